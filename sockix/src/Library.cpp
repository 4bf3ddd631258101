// Exported free functions, the library core and the load and unload hooks.

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/host_name.hpp>
#include <asio/ip/tcp.hpp>

#include "Core.h"
#include "Errors.h"
#include "basekit/IgnoreExceptions.h"
#include "basekit/Version.h"
#include "sockix/sockix.h"

namespace tq::sockix {

namespace {

constexpr unsigned int kBasekitInterfaceVersion = 203;

std::atomic<bool> coreCreated{false};
// Set when the load check failed: the library then refuses to work (an ELF constructor
// cannot make the load itself fail).
std::atomic<bool> loadRefused{false};

// Text of an IPv4 address, the platform's text-to-address conversion; 0 on success.
bool parseIPv4(std::string const& text, std::uint32_t& hostOrder, TQ_SOCKIX_Error& error)
{
    in_addr a{};
    int const rc = ::inet_pton(AF_INET, text.c_str(), &a);
    if (rc == 1) {
        hostOrder = ntohl(a.s_addr);
        return true;
    }
    // inet_pton reports text that is no address as 0 (invalid argument).
    TQ_SOCKIX_Error const mapped = convertError(asio::error::invalid_argument);
    error = mapped == InvalidParameter ? InvalidIpAddress : mapped;
    return false;
}

std::string dotted(std::uint32_t hostOrder)
{
    return asio::ip::address_v4(hostOrder).to_string();
}

} // namespace

// ---- Core ---------------------------------------------------------------------------

Core::Core()
    : m_ioContext(std::make_shared<asio::io_context>(1))
    , m_runner(m_ioContext)
{
    coreCreated = true;
}

Core::~Core()
{
    // A destructor: a stop that cannot join the I/O thread (the core destroyed on it)
    // leaves that thread to end by itself, which is all that can be done here.
    basekit::ignoreExceptions([&] { m_runner.stop(); });
    coreCreated = false;
}

std::shared_ptr<Core> Core::getInstance()
{
    static std::shared_ptr<Core> instance = std::make_shared<Core>();
    return instance;
}

bool Core::isCreated()
{
    return coreCreated.load();
}

void Core::restartIfStopped()
{
    m_runner.restartIfStopped();
}

void Core::shutdown()
{
    m_runner.stop();
}

// ---- exported functions ---------------------------------------------------------------

std::string getVersion()
{
    return "3.1.0";
}

unsigned int getInterfaceVersion()
{
    return kInterfaceVersion;
}

bool isCompatibleWithInterfaceVersion(unsigned int interfaceVersion)
{
    return !loadRefused && interfaceVersion == kInterfaceVersion;
}

void initialize()
{
    Core::getInstance()->restartIfStopped();
}

void uninitialize()
{
    if (!Core::isCreated())
        return;
    Core::getInstance()->shutdown();
}

SocketError enumerateAddresses(std::function<void(std::string const& address, AddressFamily family)> const& handler)
{
    if (!handler)
        return SocketError::NoError;
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::string const host = asio::ip::host_name(); // throws std::system_error
    std::error_code ec;
    auto const results = resolver.resolve(host, "", asio::ip::resolver_base::address_configured, ec);
    if (ec)
        return toSocketError(convertError(ec));
    for (auto const& entry : results) {
        auto const address = entry.endpoint().address();
        handler(address.to_string(), address.is_v4() ? AddressFamily::IPv4 : AddressFamily::IPv6);
    }
    return SocketError::NoError;
}

SocketError resolveHostname(std::string const& hostname, AddressFamily family,
                            std::function<void(std::string const& address)> const& handler)
{
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    auto const results = resolver.resolve(hostname, "", asio::ip::resolver_base::address_configured, ec);
    if (ec)
        return toSocketError(convertError(ec));
    for (auto const& entry : results) {
        auto const address = entry.endpoint().address();
        AddressFamily const f = address.is_v4() ? AddressFamily::IPv4 : AddressFamily::IPv6;
        if (f != family)
            continue;
        handler(address.to_string());
    }
    return SocketError::NoError;
}

SocketError getNetmask(std::string const& address, std::string& netmask)
{
    std::uint32_t value = 0;
    TQ_SOCKIX_Error error = NoError;
    if (!parseIPv4(address, value, error))
        return toSocketError(error);
    std::uint32_t mask;
    if ((value & 0x80000000u) == 0)
        mask = 0xFF000000u;
    else if ((value & 0xC0000000u) == 0x80000000u)
        mask = 0xFFFF0000u;
    else if ((value & 0xE0000000u) == 0xC0000000u)
        mask = 0xFFFFFF00u;
    else
        mask = 0xFFFFFFFFu;
    netmask = dotted(mask);
    return SocketError::NoError;
}

SocketError getBroadcastAddress(std::string const& address, std::string const& netmask, std::string& broadcastAddress)
{
    std::uint32_t a = 0;
    std::uint32_t m = 0;
    TQ_SOCKIX_Error error = NoError;
    if (!parseIPv4(address, a, error) || !parseIPv4(netmask, m, error))
        return toSocketError(error);
    broadcastAddress = dotted(a | ~m);
    return SocketError::NoError;
}

SocketError getUniversalAddress(AddressFamily family, std::string& address)
{
    switch (family) {
    case AddressFamily::IPv4: address = "0.0.0.0"; return SocketError::NoError;
    case AddressFamily::IPv6: address = "::"; return SocketError::NoError;
    }
    return SocketError::InvalidParameter;
}

// ---- load and unload ------------------------------------------------------------------

namespace {

// The debugger output of this platform: standard error.
void debugOutput(std::string const& text)
{
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

bool checkBasekitInterfaceVersion()
{
    if (basekit::isCompatibleWithInterfaceVersion(kBasekitInterfaceVersion))
        return true;
    std::ostringstream text;
    text << "sockix: basekit shared library interface version invalid:\n"
         << "Compiled with interface v" << kBasekitInterfaceVersion << " (basekit v" << basekit::getVersion()
         << "), but running interface v" << basekit::getInterfaceVersion() << "\n";
    debugOutput(text.str());
    return false;
}

__attribute__((constructor)) void sockixLoaded()
{
    if (!checkBasekitInterfaceVersion())
        loadRefused = true;
}

__attribute__((destructor)) void sockixUnloaded()
{
    // The core's static may already be gone at this point (static destructors run
    // first at exit); coreCreated is cleared by the core's destructor.
    uninitialize();
}

} // namespace

} // namespace tq::sockix
