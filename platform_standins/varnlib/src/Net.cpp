/*
 * Thin POSIX wrappers for the socket code. Failures come back as values rather than exceptions: an
 * errno, false, an empty name or an invalid Fd. makeWakeFd, wake and drainWake work as a pair:
 * another thread writes to the eventfd to interrupt a poll, and the polling thread reads it to
 * reset it. pollTimeout turns a steady-clock deadline into poll's millisecond argument.
 */
#include "Net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tq::varn::net {

void Fd::reset(int fd)
{
    // A negative descriptor means none is held, so resetting an empty Fd closes nothing.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

sockaddr_in makeAddress(std::uint32_t hostOrderIp, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(hostOrderIp);
    return a;
}

std::string errorText(int error)
{
    char buf[128];
    // GNU strerror_r returns the text (maybe not in buf).
    char const* text = strerror_r(error, buf, sizeof buf);
    return text ? std::string(text) : std::string("error ") + std::to_string(error);
}

int bindToDevice(int fd, std::string const& ifname)
{
    if (ifname.empty())
        return 0;
    // Names of IFNAMSIZ or more cannot fit the kernel's name field and get ENODEV without a system
    // call. The passed length counts the terminating zero.
    if (ifname.size() >= IFNAMSIZ)
        return ENODEV;
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), static_cast<socklen_t>(ifname.size() + 1)) != 0)
        return errno;
    return 0;
}

bool interfaceExists(std::string const& ifname)
{
    return !ifname.empty() && ifname.size() < IFNAMSIZ && ::if_nametoindex(ifname.c_str()) != 0;
}

bool interfaceUp(std::string const& ifname)
{
    if (ifname.empty() || ifname.size() >= IFNAMSIZ)
        return false;
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid())
        return false;
    ifreq req{};
    // req is zero-initialised and the name is shorter than IFNAMSIZ, so the copy stays
    // zero-terminated.
    std::memcpy(req.ifr_name, ifname.c_str(), ifname.size());
    if (::ioctl(s.get(), SIOCGIFFLAGS, &req) != 0)
        return false;
    return (req.ifr_flags & IFF_UP) != 0;
}

std::string interfaceOfAddress(std::uint32_t hostOrderIp)
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::string name;
    // The first interface holding the address wins. Entries without an address or of another
    // family are skipped.
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr)
            continue;
        auto const* sin = reinterpret_cast<sockaddr_in const*>(i->ifa_addr);
        if (ntohl(sin->sin_addr.s_addr) == hostOrderIp) {
            name = i->ifa_name;
            break;
        }
    }
    ::freeifaddrs(list);
    return name;
}

Fd makeWakeFd()
{
    return Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

void wake(int fd)
{
    if (fd < 0)
        return;
    // The eventfd adds each written value to its counter, and one read returns and clears the
    // whole counter. Any number of wakes is therefore cleared by a single drain.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

void drainWake(int fd)
{
    std::uint64_t v;
    [[maybe_unused]] auto n = ::read(fd, &v, sizeof v);
}

int pollTimeout(Clock::time_point deadline)
{
    auto const now = Clock::now();
    if (deadline <= now)
        return 0;
    // Rounding up makes a deadline 0.2 ms away give 1 rather than 0, so poll does not spin. The
    // 1000 cap makes a poll return at least once a second even when the deadline is far off.
    auto const ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return ms > 1000 ? 1000 : static_cast<int>(ms);
}

} // namespace tq::varn::net
