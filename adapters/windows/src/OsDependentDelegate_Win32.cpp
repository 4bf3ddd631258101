/*
 * Runs the Windows adapter poller: startThread launches observerThread, which loops on the steady
 * clock and calls runCycle once per Timing::period, handing each complete InterfaceMap to the
 * owner through onNewInterfacesList. While COM is initialised, runCycle uses enumerateWithWmi,
 * which lists MSFT_NetAdapter objects and then merges unicast addresses and gateways from the
 * adapter-address list by adapter name. Otherwise, or after repeated WMI failures,
 * enumerateWithIpHelper builds the map from the address list alone. m_mutex guards the enumerated,
 * stop and exited flags that ensureEnumerated waits on, and m_controlMutex serialises start and
 * stop. stopThread must not be called from the polling thread.
 */
#include "adapters/windows/OsDependentDelegate_Win32.h"

#include "basekit/Thread.h"
#include "basekit/Utf8.h"
#include "winadapters/winadapters.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace tq::adapters {

namespace w = tq::winadapters;

namespace {

// Buffers come from calloc, so they must be released with free rather than delete.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using AddressBuffer = std::unique_ptr<w::IP_ADAPTER_ADDRESSES, FreeDeleter>;

// Reads the IPv4 adapter-address list: a size query, then a zeroed buffer of that
// size. The list can grow between the two calls, so the pair is tried a few times.
// ERROR_SUCCESS with an empty buffer means there is no adapter at all.
std::uint32_t readAddressList(AddressBuffer& buffer)
{
    std::uint32_t constexpr flags = w::GAA_FLAG_INCLUDE_PREFIX | w::GAA_FLAG_INCLUDE_GATEWAYS;
    // This starting value is kept only if the loop never runs; otherwise it holds the last call's
    // result for the final return.
    std::uint32_t result = w::ERROR_NO_DATA;
    for (int attempt = 0; attempt < OsDependentDelegate_Win32::kAddressListAttempts; ++attempt) {
        buffer.reset();
        std::uint32_t size = 0;
        // The size query passes a null buffer and expects ERROR_BUFFER_OVERFLOW, with the needed
        // byte count written into size.
        result = w::GetAdaptersAddresses(AF_INET, flags, nullptr, nullptr, &size);
        if (result == w::ERROR_NO_DATA) {
            return w::ERROR_SUCCESS;
        }
        // Any other result, or a zero size, uses up this attempt and the query is retried.
        if (result != w::ERROR_BUFFER_OVERFLOW || size == 0) {
            continue;
        }
        buffer.reset(static_cast<w::IP_ADAPTER_ADDRESSES*>(std::calloc(1, size)));
        if (!buffer) {
            result = w::ERROR_NOT_ENOUGH_MEMORY;
            continue;
        }
        result = w::GetAdaptersAddresses(AF_INET, flags, nullptr, buffer.get(), &size);
        if (result == w::ERROR_SUCCESS) {
            return result;
        }
        // The adapters vanished between the two calls, so this is treated like the size query's
        // ERROR_NO_DATA: an empty list.
        if (result == w::ERROR_NO_DATA) {
            buffer.reset();
            return w::ERROR_SUCCESS;
        }
    }
    buffer.reset();
    // After all attempts fail, a success code is never returned: a leftover ERROR_SUCCESS becomes
    // ERROR_NOT_ENOUGH_MEMORY, so callers skip the cycle.
    return result == w::ERROR_SUCCESS ? w::ERROR_NOT_ENOUGH_MEMORY : result;
}

IPAddress netmaskOf(unsigned prefixLength)
{
    // Zero and 32 or more are handled apart because shifting a 32-bit value by 32 is undefined;
    // e.g. prefix 24 gives 0xFFFFFFFF << 8 = 0xFFFFFF00.
    if (prefixLength == 0) {
        return IPAddress(std::uint32_t{0});
    }
    if (prefixLength >= 32) {
        return IPAddress(std::uint32_t{0xFFFFFFFFu});
    }
    return IPAddress(static_cast<std::uint32_t>(0xFFFFFFFFu << (32 - prefixLength)));
}

MacAddress physicalAddressOf(w::IP_ADAPTER_ADDRESSES const& a)
{
    // Only six-byte hardware addresses fit MacAddress; any other length yields a default
    // MacAddress.
    if (a.PhysicalAddressLength != 6) {
        return MacAddress();
    }
    std::array<std::uint8_t, 6> bytes{};
    for (std::size_t i = 0; i < 6; ++i) {
        bytes[i] = a.PhysicalAddress[i];
    }
    return MacAddress(bytes);
}

std::string wideText(wchar_t const* text)
{
    return text != nullptr ? basekit::toUtf8(text) : std::string();
}

// Appends the unicast addresses and the gateways of one address-list entry.
void appendAddresses(Interface& record, w::IP_ADAPTER_ADDRESSES const& a)
{
    for (auto const* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
        // Non-AF_INET entries are skipped; s_addr is in network byte order, so ntohl turns it into
        // the host-order value that IPAddress takes.
        if (u->Address.sin_family != AF_INET) {
            continue;
        }
        record.ipAddressInfos.push_back(
            IPAddressInfo{IPAddress(static_cast<std::uint32_t>(ntohl(u->Address.sin_addr.s_addr))),
                          netmaskOf(u->OnLinkPrefixLength)});
    }
    for (auto const* g = a.FirstGatewayAddress; g != nullptr; g = g->Next) {
        if (g->Address.sin_family != AF_INET) {
            continue;
        }
        record.gateways.push_back(IPAddress(static_cast<std::uint32_t>(ntohl(g->Address.sin_addr.s_addr))));
    }
}

bool readProperty(w::WbemClassObject& object, wchar_t const* name, w::Variant& value)
{
    // The reset comes first so that a failed Get leaves nothing from the previous property; an
    // Empty variant also counts as missing.
    value = w::Variant{};
    return w::SUCCEEDED(object.Get(name, value)) && value.type != w::Variant::Type::Empty;
}

} // namespace

std::unique_ptr<OsDependentDelegate> OsDependentDelegate::create(CommonDelegate& owner)
{
    return std::make_unique<OsDependentDelegate_Win32>(owner);
}

OsDependentDelegate_Win32::OsDependentDelegate_Win32(CommonDelegate& owner)
    : OsDependentDelegate_Win32(owner, Timing{})
{}

OsDependentDelegate_Win32::OsDependentDelegate_Win32(CommonDelegate& owner, Timing timing)
    : m_owner(owner)
    , m_timing(timing)
{}

OsDependentDelegate_Win32::~OsDependentDelegate_Win32()
{
    try {
        // stopThread throws when the destructor runs on the polling thread, and the catch keeps
        // that exception from leaving the destructor.
        stopThread();
    } catch (...) {
        // Destroyed on the polling thread itself or the join failed: nothing more to do.
    }
    // This is still true only when the thread did not reach its exit path, as when the object is
    // destroyed from the polling thread, the thread that initialised COM.
    if (m_comInitialized) {
        w::CoUninitialize();
        m_comInitialized = false;
    }
    if (m_thread.joinable()) {
        m_thread.detach(); // only reachable when destroyed from the polling thread
    }
}

void OsDependentDelegate_Win32::ensureEnumerated()
{
    startThread();
    // This is the fast path once a first cycle has finished; the flag stays true until stopThread
    // resets it after the join.
    if (m_enumerated.load()) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // Enumerated, or the thread was asked to stop or has ended: never wait forever.
    m_enumeratedCondition.wait(lock, [this] { return m_enumerated.load() || m_stop.load() || m_exited.load(); });
}

void OsDependentDelegate_Win32::startObserving()
{
    startThread();
}

void OsDependentDelegate_Win32::stopObserving()
{
    stopThread();
}

void OsDependentDelegate_Win32::startThread()
{
    std::lock_guard<std::mutex> control(m_controlMutex);
    // The exchange makes a second call a no-op while the thread runs; the flags are reset before
    // launch so that a restart after a stop does not see the old stop request.
    if (m_started.exchange(true)) {
        return;
    }
    m_stop.store(false);
    m_exited.store(false);
    try {
        m_thread = std::thread(&OsDependentDelegate_Win32::observerThread, this);
    } catch (std::system_error const&) {
        m_started.store(false);
        // m_started is rolled back so that a later call can try again.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start the adapter polling thread");
    }
}

void OsDependentDelegate_Win32::stopThread()
{
    // A join from the polling thread itself would deadlock, so the call is refused before the
    // control mutex is taken.
    if (m_pollingThreadId.load() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                "the adapter polling thread cannot stop itself");
    }
    std::lock_guard<std::mutex> control(m_controlMutex);
    {
        // m_stop is stored under m_mutex so that a waiter that has just tested its predicate
        // cannot miss the notifications that follow.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop.store(true);
    }
    m_enumeratedCondition.notify_all();
    m_wakeCondition.notify_all();
    // If the thread was never started, m_stop simply stays true until the next startThread clears
    // it.
    if (!m_thread.joinable()) {
        return;
    }
    m_thread.join();
    // These are reset only after the join, so the next startThread creates a new thread and
    // ensureEnumerated waits for that thread's first cycle.
    m_started.store(false);
    m_enumerated.store(false);
}

void OsDependentDelegate_Win32::observerThread()
{
    m_pollingThreadId.store(std::this_thread::get_id());
    basekit::setCurrentThreadName("adapterWatch::ObserverPolling");

    // COM is initialised on the polling thread because the apartment belongs to the calling
    // thread; if this fails, WMI is never tried and every cycle uses the address list.
    w::HRESULT const hr = w::CoInitializeEx(nullptr, w::COINIT_APARTMENTTHREADED);
    if (w::SUCCEEDED(hr)) {
        if (m_comInitialized) {
            w::CoUninitialize();
        }
        m_comInitialized = true;
    }
    m_usingWmi.store(m_comInitialized);

    bool wmiWorked = false;
    int wmiFailures = 0;
    // The schedule follows the steady clock: setting the system clock must not
    // hold back or hurry the next cycle. Between cycles the thread sleeps until the
    // next one is due or a stop request wakes it (seen at once, and without waking
    // a hundred times a second to look).
    auto next = std::chrono::steady_clock::time_point::min();
    // next starts at the minimum time point, so the first cycle runs at once. With the default
    // 1000 ms period, a cycle that begins at t schedules the next for t+1000 ms however long it
    // ran; if it ran longer than that, the next cycle starts right away.
    while (!m_stop.load()) {
        auto const now = std::chrono::steady_clock::now();
        if (now >= next) {
            try {
                runCycle(wmiWorked, wmiFailures);
            } catch (...) {
                // One bad cycle (an observer that threw, a failing system call) must
                // not end the thread: the next cycle tries again.
                m_cycleErrors.fetch_add(1);
            }
            // The counter is bumped and m_enumerated set even when the cycle threw or was skipped,
            // so ensureEnumerated returns after the first attempt whether or not a map was
            // delivered.
            m_cycles.fetch_add(1);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_enumerated.store(true);
            }
            m_enumeratedCondition.notify_all();
            next = now + m_timing.period;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate re-checks m_stop, so a stop stored before this wait begins is not missed,
        // and spurious wakeups go back to sleep.
        m_wakeCondition.wait_until(lock, next, [this] { return m_stop.load(); });
    }

    if (m_comInitialized) {
        w::CoUninitialize();
        m_comInitialized = false;
    }
    m_usingWmi.store(false);
    m_pollingThreadId.store(std::thread::id());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_exited.store(true);
    }
    m_enumeratedCondition.notify_all();
}

void OsDependentDelegate_Win32::runCycle(bool& wmiWorked, int& wmiFailures)
{
    InterfaceMap map;
    map.max_load_factor(1.0f);
    if (m_comInitialized) {
        if (enumerateWithWmi(map)) {
            wmiWorked = true;
            wmiFailures = 0;
        } else {
            // The partial WMI map is discarded so that it neither reaches the owner nor mixes with
            // address-list results.
            map.clear();
            ++wmiFailures;
            // With kWmiFailuresBeforeFallback at 3, once WMI has worked, failures 1 and 2 skip the
            // cycle and the third switches to the address list; if WMI never worked, the first
            // failure switches.
            if (wmiWorked && wmiFailures < kWmiFailuresBeforeFallback) {
                // A passing WMI failure: keep the last map rather than report
                // every adapter as gone, and try WMI again next cycle.
                m_skippedCycles.fetch_add(1);
                return;
            }
            // WMI is not usable on this thread: the address list from now on.
            w::CoUninitialize();
            // Once cleared, the flag stays false for the rest of this thread, so every later cycle
            // takes the address-list path and the exit path does not uninitialise COM again.
            m_comInitialized = false;
            m_usingWmi.store(false);
        }
    }
    if (!m_comInitialized && !enumerateWithIpHelper(map)) {
        // Could not read the list even after retrying: skip the cycle. An empty
        // map would tell the watcher that every adapter was removed.
        m_skippedCycles.fetch_add(1);
        return;
    }
    // This is reached only with a complete map; an exception thrown by the owner is counted in
    // observerThread's catch.
    m_owner.onNewInterfacesList(std::move(map));
}

bool OsDependentDelegate_Win32::enumerateWithWmi(InterfaceMap& map)
{
    std::unique_ptr<w::WbemLocator> locator;
    // Each setup step returns false with the map still empty, and the unique_ptrs release whatever
    // objects already exist.
    if (w::FAILED(w::CoCreateWbemAdministrativeLocator(locator)) || !locator) {
        return false;
    }
    std::unique_ptr<w::WbemServices> services;
    if (w::FAILED(locator->ConnectServer(L"root\\StandardCimv2", w::WBEM_FLAG_CONNECT_USE_MAX_WAIT, services)) ||
        !services) {
        return false;
    }
    if (w::FAILED(w::CoSetProxyBlanket(*services, w::RPC_C_AUTHN_DEFAULT, w::RPC_C_AUTHZ_DEFAULT, nullptr,
                                       w::RPC_C_AUTHN_LEVEL_DEFAULT, w::RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                                       w::EOAC_DEFAULT))) {
        return false;
    }
    std::unique_ptr<w::EnumWbemClassObject> enumerator;
    if (w::FAILED(
            services->ExecQuery(L"WQL", L"SELECT * FROM MSFT_NetAdapter", w::WBEM_FLAG_FORWARD_ONLY, enumerator)) ||
        !enumerator) {
        return false;
    }

    for (;;) {
        std::unique_ptr<w::WbemClassObject> object;
        std::uint32_t returned = 0;
        // This blocks until the next object arrives or the results end; an error, zero objects or
        // a null object all end the loop, keeping what was collected.
        w::HRESULT const hr = enumerator->Next(w::WBEM_INFINITE, object, returned);
        if (w::FAILED(hr) || returned == 0 || !object) {
            break;
        }
        w::Variant v;
        // Adapters whose Hidden property is missing, not Bool, or true are left out.
        if (!readProperty(*object, L"Hidden", v) || v.type != w::Variant::Type::Bool || v.boolValue) {
            continue;
        }
        Interface record;
        if (!readProperty(*object, L"InterfaceType", v) || v.type != w::Variant::Type::Int32) {
            continue;
        }
        // Only these three InterfaceType values are kept, mapped as shown; any other value skips
        // the adapter.
        switch (v.intValue) {
        case 6: record.type = Interface::Type::Ethernet; break;
        case 24: record.type = Interface::Type::Loopback; break;
        case 71: record.type = Interface::Type::WiFi; break;
        default: continue;
        }
        if (!readProperty(*object, L"DeviceID", v) || v.type != w::Variant::Type::String) {
            continue;
        }
        record.id = wideText(v.stringValue.c_str());
        if (!readProperty(*object, L"PermanentAddress", v) || v.type != w::Variant::Type::String) {
            continue;
        }
        std::string const mac = wideText(v.stringValue.c_str());
        if (mac.empty()) {
            continue;
        }
        try {
            // Separator 0 keeps every character, so the whole text is read as one hex number; text
            // that does not parse skips the adapter.
            record.macAddress = MacAddress(mac, 0);
        } catch (std::invalid_argument const&) {
            continue;
        }
        if (readProperty(*object, L"InterfaceDescription", v) && v.type == w::Variant::Type::String) {
            record.description = wideText(v.stringValue.c_str());
        }
        if (readProperty(*object, L"Name", v) && v.type == w::Variant::Type::String) {
            record.alias = wideText(v.stringValue.c_str());
        }
        // A missing State or InterfaceOperationalStatus counts as enabled or connected; when
        // present, only Int32 values 2 and 1 respectively do.
        record.isEnabled =
            !readProperty(*object, L"State", v) || (v.type == w::Variant::Type::Int32 && v.intValue == 2);
        record.isConnected = !readProperty(*object, L"InterfaceOperationalStatus", v) ||
                             (v.type == w::Variant::Type::Int32 && v.intValue == 1);
        record.isVirtual = readProperty(*object, L"Virtual", v) && v.type == w::Variant::Type::Bool && v.boolValue;
        std::string id = record.id;
        // operator[] lets a later object with the same DeviceID replace an earlier one, unlike
        // enumerateWithIpHelper, which keeps the first.
        map[id] = std::move(record);
    }
    enumerator.reset();
    services.reset();
    locator.reset();

    AddressBuffer list;
    // A failed list read fails the whole WMI enumeration, and runCycle then clears the map.
    if (readAddressList(list) != w::ERROR_SUCCESS) {
        return false;
    }
    for (auto const* a = list.get(); a != nullptr; a = a->Next) {
        std::string const name = a->AdapterName != nullptr ? a->AdapterName : "";
        // Address-list entries are matched to WMI records by AdapterName equal to DeviceID;
        // unmatched entries are dropped, except a software loopback, which gets a record of its
        // own.
        auto it = map.find(name);
        if (it == map.end()) {
            if (a->IfType != w::IF_TYPE_SOFTWARE_LOOPBACK) {
                continue;
            }
            Interface loopback;
            loopback.id = name;
            loopback.description = wideText(a->Description);
            loopback.alias = wideText(a->FriendlyName);
            loopback.macAddress = physicalAddressOf(*a);
            loopback.type = Interface::Type::Loopback;
            loopback.isEnabled = true;
            loopback.isConnected = a->OperStatus == w::IfOperStatusUp;
            loopback.isVirtual = true;
            it = map.emplace(name, std::move(loopback)).first;
        }
        appendAddresses(it->second, *a);
    }
    return true;
}

bool OsDependentDelegate_Win32::enumerateWithIpHelper(InterfaceMap& map)
{
    AddressBuffer list;
    if (readAddressList(list) != w::ERROR_SUCCESS) {
        return false;
    }
    for (auto const* a = list.get(); a != nullptr; a = a->Next) {
        Interface record;
        // Only Ethernet, software-loopback and IEEE 802.11 entries are kept; each kept entry is
        // reported as enabled, and only the loopback as virtual.
        switch (a->IfType) {
        case w::IF_TYPE_ETHERNET_CSMACD: record.type = Interface::Type::Ethernet; break;
        case w::IF_TYPE_SOFTWARE_LOOPBACK: record.type = Interface::Type::Loopback; break;
        case w::IF_TYPE_IEEE80211: record.type = Interface::Type::WiFi; break;
        default: continue;
        }
        record.id = a->AdapterName != nullptr ? a->AdapterName : "";
        record.description = wideText(a->Description);
        record.alias = wideText(a->FriendlyName);
        record.macAddress = physicalAddressOf(*a);
        record.isEnabled = true;
        record.isConnected = a->OperStatus == w::IfOperStatusUp;
        record.isVirtual = record.type == Interface::Type::Loopback;
        appendAddresses(record, *a);
        std::string id = record.id;
        map.emplace(std::move(id), std::move(record)); // an earlier record with the same id stays
    }
    return true;
}

} // namespace tq::adapters
