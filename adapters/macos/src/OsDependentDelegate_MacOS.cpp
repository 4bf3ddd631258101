#include "adapters/macos/OsDependentDelegate_MacOS.h"

#include "basekit/IgnoreExceptions.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace tq::adapters {

namespace mac = tq::macsystem;

namespace {

constexpr char const* kStoreName = "adapterWatch";
constexpr char const* kServiceInterfacePattern = "Setup:/Network/Service/[^/]+/Interface";
constexpr char const* kServicePrefix = "Setup:/Network/Service/";
constexpr char const* kInterfaceSuffix = "/Interface";
constexpr char const* kStatePrefix = "State:/Network/Interface/";
constexpr char const* kLinkSuffix = "/Link";
constexpr char const* kIPv4Suffix = "/IPv4";
constexpr char const* kLinkKeyFormat = "State:/Network/Interface/%@/Link";
constexpr char const* kStateIPv4KeyFormat = "State:/Network/Interface/%@/IPv4";
constexpr char const* kSetupIPv4KeyFormat = "Setup:/Network/Service/%@/IPv4";
constexpr char const* kDefaultNetmask = "255.255.255.255";
// The list of the system's network interfaces: it changes when a BSD interface
// comes or goes, which the controller notifications may come too early or too late
// to see.
constexpr char const* kInterfaceListKey = "State:/Network/Interface";
constexpr std::array<char const*, 4> kNotificationPatterns{
    "State:/Network/Interface/[^/]+/Link",
    "State:/Network/Interface/[^/]+/IPv4",
    "Setup:/Network/Service/[^/]+/IPv4",
    kServiceInterfacePattern,
};
constexpr char const* kControllerClass = "IONetworkController";

// Holds one reference of a Core Foundation object (a Create or Copy result).
class CFRef {
public:
    CFRef() = default;
    explicit CFRef(mac::CFTypeRef ref)
        : m_ref(ref)
    {}
    ~CFRef()
    {
        if (m_ref != nullptr) {
            mac::CFRelease(m_ref);
        }
    }
    CFRef(CFRef&& other) noexcept
        : m_ref(std::exchange(other.m_ref, nullptr))
    {}
    CFRef(CFRef const&) = delete;
    CFRef& operator=(CFRef const&) = delete;
    CFRef& operator=(CFRef&&) = delete;
    mac::CFTypeRef get() const noexcept { return m_ref; }
    explicit operator bool() const noexcept { return m_ref != nullptr; }

private:
    mac::CFTypeRef m_ref = nullptr;
};

CFRef cfString(std::string const& text)
{
    return CFRef(mac::CFStringCreateWithCString(mac::kCFAllocatorDefault, text.c_str(), mac::kCFStringEncodingUTF8));
}

bool isOfType(mac::CFTypeRef ref, mac::CFTypeID type)
{
    return ref != nullptr && mac::CFGetTypeID(ref) == type;
}

// The UTF-8 text of a string object; none for anything else.
std::optional<std::string> textOf(mac::CFTypeRef ref)
{
    if (!isOfType(ref, mac::CFStringGetTypeID())) {
        return std::nullopt;
    }
    mac::CFIndex const size =
        mac::CFStringGetMaximumSizeForEncoding(mac::CFStringGetLength(ref), mac::kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<std::size_t>(size), '\0');
    if (!mac::CFStringGetCString(ref, buffer.data(), size, mac::kCFStringEncodingUTF8)) {
        return std::nullopt;
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// The dictionary's value for key (borrowed), or null when it is absent.
mac::CFTypeRef valueOf(mac::CFTypeRef dictionary, char const* key)
{
    if (!isOfType(dictionary, mac::CFDictionaryGetTypeID())) {
        return nullptr;
    }
    CFRef const k = cfString(key);
    return mac::CFDictionaryGetValue(dictionary, k.get());
}

std::optional<std::string> textValueOf(mac::CFTypeRef dictionary, char const* key)
{
    return textOf(valueOf(dictionary, key));
}

// The text between prefix and suffix, when key is made of the three and it is not empty.
std::optional<std::string> between(std::string const& key, std::string const& prefix, std::string const& suffix)
{
    if (key.size() <= prefix.size() + suffix.size() || key.compare(0, prefix.size(), prefix) != 0 ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    return key.substr(prefix.size(), key.size() - prefix.size() - suffix.size());
}

CFRef keyFor(char const* format, std::string const& argument)
{
    CFRef const f = cfString(format);
    CFRef const a = cfString(argument);
    return CFRef(mac::SCDynamicStoreKeyCreate(mac::kCFAllocatorDefault, f.get(), a.get()));
}

// "Active" of the interface's link entity; a missing entity or value, or one that
// is not a boolean, reads as not connected.
bool readLinkActive(mac::SCDynamicStoreRef store, std::string const& bsdName)
{
    CFRef const key = keyFor(kLinkKeyFormat, bsdName);
    if (!key) {
        return false;
    }
    CFRef const value(mac::SCDynamicStoreCopyValue(store, key.get()));
    mac::CFTypeRef const active = valueOf(value.get(), "Active");
    return isOfType(active, mac::CFBooleanGetTypeID()) && mac::CFBooleanGetValue(active);
}

// An array value of the dictionary; a missing or wrongly typed value is none.
mac::CFTypeRef arrayValueOf(mac::CFTypeRef dictionary, char const* key)
{
    mac::CFTypeRef const value = valueOf(dictionary, key);
    return isOfType(value, mac::CFArrayGetTypeID()) ? value : nullptr;
}

void drainIterator(mac::io_iterator_t iterator)
{
    while (mac::io_object_t const object = mac::IOIteratorNext(iterator)) {
        mac::IOObjectRelease(object);
    }
}

Interface::Type typeOfHardware(std::string const& hardware)
{
    if (hardware == "AirPort") {
        return Interface::Type::WiFi;
    }
    if (hardware == "Ethernet") {
        return Interface::Type::Ethernet;
    }
    return Interface::Type::Other;
}

struct IfaddrsDeleter {
    void operator()(mac::ifaddrs* list) const noexcept { mac::freeifaddrs(list); }
};

class SocketCloser {
public:
    explicit SocketCloser(int fd)
        : m_fd(fd)
    {}
    ~SocketCloser() { mac::close(m_fd); }
    SocketCloser(SocketCloser const&) = delete;
    SocketCloser& operator=(SocketCloser const&) = delete;

private:
    int const m_fd;
};

} // namespace

std::unique_ptr<OsDependentDelegate> OsDependentDelegate::create(CommonDelegate& owner)
{
    return std::make_unique<OsDependentDelegate_MacOS>(owner);
}

OsDependentDelegate_MacOS::OsDependentDelegate_MacOS(CommonDelegate& owner)
    : OsDependentDelegate_MacOS(owner, Timing{})
{}

OsDependentDelegate_MacOS::OsDependentDelegate_MacOS(CommonDelegate& owner, Timing timing)
    : m_owner(owner)
    , m_timing(timing)
{
    m_serviceIds.max_load_factor(1.0f);
}

OsDependentDelegate_MacOS::~OsDependentDelegate_MacOS()
{
    // Destroyed on its own run-loop thread, the join fails (the thread is let go
    // below); a destructor has nobody to tell.
    basekit::ignoreExceptions([&] { stopObserving(); });
    if (m_thread.joinable()) {
        m_thread.detach();
    }
    // What a failed stop left (the join fails before the store is released).
    releaseControllerNotifications();
    releaseStore();
}

// ---- enumeration ----

void OsDependentDelegate_MacOS::ensureEnumerated()
{
    if (m_enumerated.load()) {
        return;
    }
    InterfaceMap map;
    map.max_load_factor(1.0f);
    enumerateInterfaces(map);
    m_owner.onNewInterfacesList(std::move(map));
    m_enumerated.exchange(true);
}

void OsDependentDelegate_MacOS::enumerateAndReport()
{
    InterfaceMap map;
    map.max_load_factor(1.0f);
    enumerateInterfaces(map);
    m_owner.onNewInterfacesList(std::move(map));
}

void OsDependentDelegate_MacOS::enumerateInterfaces(InterfaceMap& map)
{
    clearServiceMap();
    CFRef const name = cfString(kStoreName);
    CFRef const store(mac::SCDynamicStoreCreate(mac::kCFAllocatorDefault, name.get(), nullptr, nullptr));
    if (!store) {
        return;
    }
    CFRef const pattern = cfString(kServiceInterfacePattern);
    CFRef const keys(mac::SCDynamicStoreCopyKeyList(store.get(), pattern.get()));
    if (isOfType(keys.get(), mac::CFArrayGetTypeID())) {
        mac::CFIndex const count = mac::CFArrayGetCount(keys.get());
        for (mac::CFIndex i = 0; i < count; ++i) {
            mac::CFTypeRef const key = mac::CFArrayGetValueAtIndex(keys.get(), i);
            std::optional<std::string> const keyText = textOf(key);
            if (!keyText) {
                continue;
            }
            CFRef const value(mac::SCDynamicStoreCopyValue(store.get(), key));
            if (!value) {
                continue;
            }
            std::optional<std::string> const deviceName = textValueOf(value.get(), "DeviceName");
            std::optional<std::string> const hardware = textValueOf(value.get(), "Hardware");
            std::optional<std::string> const userDefinedName = textValueOf(value.get(), "UserDefinedName");
            if (!deviceName || !hardware) {
                continue;
            }
            if (auto const serviceId = between(*keyText, kServicePrefix, kInterfaceSuffix)) {
                recordServiceId(*deviceName, *serviceId);
            }
            Interface record;
            record.id = *deviceName;
            // A service without a name of its own is shown under its BSD name.
            record.description = userDefinedName.value_or(*deviceName);
            record.alias = record.description + " (" + *deviceName + ")";
            record.ipAddressInfos = readIPv4AddressInfos(store.get(), *deviceName);
            record.type = typeOfHardware(*hardware);
            record.isEnabled = true;
            record.isConnected = readLinkActive(store.get(), *deviceName);
            record.isVirtual = deviceName->rfind("bridge", 0) == 0;
            map[record.id] = std::move(record);
        }
    }
    setOtherFieldsFromIOCTL(map);
    for (auto it = map.begin(); it != map.end();) {
        if (it->second.macAddress == MacAddress() || it->second.type == Interface::Type::Other) {
            it = map.erase(it);
        } else {
            ++it;
        }
    }
}

void OsDependentDelegate_MacOS::setOtherFieldsFromIOCTL(InterfaceMap& map)
{
    mac::ifaddrs* first = nullptr;
    if (mac::getifaddrs(&first) != 0) {
        return;
    }
    std::unique_ptr<mac::ifaddrs, IfaddrsDeleter> const list(first);
    int const fd = mac::socket(mac::MAC_AF_INET, mac::MAC_SOCK_DGRAM, 0);
    if (fd < 0) {
        return;
    }
    SocketCloser const closer(fd);
    for (mac::ifaddrs const* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != mac::AF_LINK || entry->ifa_name == nullptr) {
            continue;
        }
        auto const it = map.find(entry->ifa_name);
        if (it == map.end()) {
            continue;
        }
        mac::ifmediareq request{};
        std::strncpy(request.ifm_name, entry->ifa_name, mac::IFNAMSIZ - 1);
        if (mac::ioctl(fd, mac::SIOCGIFMEDIA, &request) == -1) {
            continue;
        }
        auto const* link = reinterpret_cast<mac::sockaddr_dl const*>(entry->ifa_addr);
        if (link->sdl_alen != 6) {
            continue;
        }
        std::array<std::uint8_t, 6> bytes{};
        std::memcpy(bytes.data(), mac::LLADDR(link), bytes.size());
        it->second.macAddress = MacAddress(bytes);
    }
}

std::vector<IPAddressInfo> OsDependentDelegate_MacOS::readIPv4AddressInfos(mac::SCDynamicStoreRef store,
                                                                           std::string const& bsdName)
{
    {
        CFRef const key = keyFor(kStateIPv4KeyFormat, bsdName);
        if (key) {
            std::vector<IPAddressInfo> infos = readAddressInfosFromKey(store, key.get());
            if (!infos.empty()) {
                return infos;
            }
        }
    }
    std::optional<std::string> const serviceId = serviceIdOfInterface(bsdName);
    if (!serviceId) {
        return {};
    }
    CFRef const key = keyFor(kSetupIPv4KeyFormat, *serviceId);
    return key ? readAddressInfosFromKey(store, key.get()) : std::vector<IPAddressInfo>{};
}

std::vector<IPAddressInfo> OsDependentDelegate_MacOS::readAddressInfosFromKey(mac::SCDynamicStoreRef store,
                                                                              mac::CFStringRef key)
{
    std::vector<IPAddressInfo> infos;
    CFRef const value(mac::SCDynamicStoreCopyValue(store, key));
    // A service without a lease has a setup entity without "Addresses" (and a
    // value of another kind is as good as none): no addresses then.
    mac::CFTypeRef const addresses = arrayValueOf(value.get(), "Addresses");
    if (addresses == nullptr) {
        return infos;
    }
    mac::CFTypeRef const masks = arrayValueOf(value.get(), "SubnetMasks");
    mac::CFIndex const count = mac::CFArrayGetCount(addresses);
    if (masks != nullptr && mac::CFArrayGetCount(masks) != count) {
        return infos;
    }
    for (mac::CFIndex i = 0; i < count; ++i) {
        std::optional<std::string> const address = textOf(mac::CFArrayGetValueAtIndex(addresses, i));
        std::optional<std::string> mask = masks != nullptr ? textOf(mac::CFArrayGetValueAtIndex(masks, i))
                                                           : std::optional<std::string>(std::string());
        if (!address || !mask) {
            continue; // an element that is not a text
        }
        if (mask->empty()) {
            mask = kDefaultNetmask;
        }
        std::optional<IPAddressInfo> info;
        // A pair that does not parse is left out (the text is the system's, not ours
        // to correct); the next follows.
        basekit::ignoreExceptions([&] { info = IPAddressInfo{IPAddress(*address), IPAddress(*mask)}; });
        if (info) {
            infos.push_back(std::move(*info));
        }
    }
    return infos;
}

// ---- service map ----

void OsDependentDelegate_MacOS::recordServiceId(std::string const& bsdName, std::string const& serviceId)
{
    std::lock_guard<std::mutex> lock(m_serviceMapMutex);
    m_serviceIds[bsdName] = serviceId;
}

void OsDependentDelegate_MacOS::clearServiceMap()
{
    std::lock_guard<std::mutex> lock(m_serviceMapMutex);
    m_serviceIds.clear();
}

std::optional<std::string> OsDependentDelegate_MacOS::serviceIdOfInterface(std::string const& bsdName)
{
    std::lock_guard<std::mutex> lock(m_serviceMapMutex);
    auto const it = m_serviceIds.find(bsdName);
    return it == m_serviceIds.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<std::string> OsDependentDelegate_MacOS::interfaceOfServiceId(std::string const& serviceId)
{
    std::lock_guard<std::mutex> lock(m_serviceMapMutex);
    for (auto const& entry : m_serviceIds) {
        if (entry.second == serviceId) {
            return entry.first;
        }
    }
    return std::nullopt;
}

// ---- observing ----

void OsDependentDelegate_MacOS::startObserving()
{
    if (m_thread.joinable() || m_notificationPort != nullptr || m_notificationQueue != nullptr ||
        m_matchedIterator != 0 || m_terminatedIterator != 0 || m_store != nullptr) {
        // Started twice: the old thread, port, iterators and store must not be overwritten.
        stopObserving();
    }
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_stopping = false;
    }

    // IOKit: network controllers matched and terminated.
    mac::mach_port_t masterPort = mac::MACH_PORT_NULL;
    if (mac::IOMasterPort(mac::MACH_PORT_NULL, &masterPort) == mac::KERN_SUCCESS) {
        m_notificationPort = mac::IONotificationPortCreate(masterPort);
    }
    if (m_notificationPort != nullptr) {
        m_notificationQueue = mac::dispatch_queue_create("adapterWatch", mac::DISPATCH_QUEUE_SERIAL);
        mac::dispatch_set_target_queue(m_notificationQueue,
                                       mac::dispatch_get_global_queue(mac::DISPATCH_QUEUE_PRIORITY_DEFAULT, 0));
        mac::IONotificationPortSetDispatchQueue(m_notificationPort, m_notificationQueue);
        mac::CFMutableDictionaryRef const matching = mac::IOServiceMatching(kControllerClass);
        if (matching != nullptr) {
            mac::CFRetain(matching); // each notification consumes one reference
            mac::IOServiceAddMatchingNotification(m_notificationPort, mac::kIOMatchedNotification, matching,
                                                  &OsDependentDelegate_MacOS::onNetworkControllerNotification, this,
                                                  &m_matchedIterator);
            mac::IOServiceAddMatchingNotification(m_notificationPort, mac::kIOTerminatedNotification, matching,
                                                  &OsDependentDelegate_MacOS::onNetworkControllerNotification, this,
                                                  &m_terminatedIterator);
            mac::AutoreleasePool const pool;
            drainIterator(m_matchedIterator); // arms the notifications
            drainIterator(m_terminatedIterator);
        }
    }

    // Dynamic store: the notifying connection and its keys.
    mac::SCDynamicStoreContext context{0, this, nullptr, nullptr, nullptr};
    {
        CFRef const name = cfString(kStoreName);
        m_store = mac::SCDynamicStoreCreate(mac::kCFAllocatorDefault, name.get(),
                                            &OsDependentDelegate_MacOS::onDynamicStoreChange, &context);
    }
    if (m_store == nullptr) {
        return;
    }
    std::vector<CFRef> patternTexts;
    std::vector<mac::CFTypeRef> patternRefs;
    for (char const* p : kNotificationPatterns) {
        patternTexts.push_back(cfString(p));
        patternRefs.push_back(patternTexts.back().get());
    }
    CFRef const listKey = cfString(kInterfaceListKey);
    mac::CFTypeRef const keyRefs[] = {listKey.get()};
    CFRef const keys(mac::CFArrayCreate(mac::kCFAllocatorDefault, keyRefs, 1, &mac::kCFTypeArrayCallBacks));
    CFRef const patterns(mac::CFArrayCreate(mac::kCFAllocatorDefault, patternRefs.data(),
                                            static_cast<mac::CFIndex>(patternRefs.size()),
                                            &mac::kCFTypeArrayCallBacks));
    if (!mac::SCDynamicStoreSetNotificationKeys(m_store, keys.get(), patterns.get())) {
        return;
    }

    // The run-loop thread. The promise is shared with it: the thread may fulfil it
    // after this wait has given up.
    {
        std::lock_guard<std::mutex> lock(m_runLoopMutex);
        m_stopRequested = false;
    }
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> const running = started->get_future();
    m_thread = std::thread(&OsDependentDelegate_MacOS::runLoopThread, this, started);
    running.wait_for(m_timing.startWait);
}

void OsDependentDelegate_MacOS::runLoopThread(OsDependentDelegate_MacOS* self,
                                              std::shared_ptr<std::promise<void>> started)
{
    mac::CFRunLoopSourceRef source = nullptr;
    mac::CFRunLoopSourceRef stopSource = nullptr;
    bool fulfilled = false;
    // No source for the store ("Ref is nullptr"): there are no link or IPv4
    // notifications then, which the controller notifications and the next
    // enumeration survive; the loop stays unpublished and the starter is let go below.
    basekit::ignoreExceptions([&] {
        if (self->m_store != nullptr) {
            source = mac::SCDynamicStoreCreateRunLoopSource(mac::kCFAllocatorDefault, self->m_store, 0);
        }
        if (source == nullptr) {
            throw std::runtime_error("Ref is nullptr");
        }
        // Our own source: a stop signalled on it waits in the loop until the loop
        // runs, where a plain stop request made a moment too early would be lost.
        mac::CFRunLoopSourceContext stopContext{};
        stopContext.info = self;
        stopContext.perform = &OsDependentDelegate_MacOS::onStopSignal;
        stopSource = mac::CFRunLoopSourceCreate(mac::kCFAllocatorDefault, 0, &stopContext);
        if (stopSource == nullptr) {
            throw std::runtime_error("Ref is nullptr");
        }
        mac::CFRunLoopRef const runLoop = mac::CFRunLoopGetCurrent();
        bool run = false;
        {
            std::lock_guard<std::mutex> lock(self->m_runLoopMutex);
            if (!self->m_stopRequested) {
                mac::CFRunLoopAddSource(runLoop, source, mac::kCFRunLoopCommonModes);
                mac::CFRunLoopAddSource(runLoop, stopSource, mac::kCFRunLoopCommonModes);
                self->m_runLoop = runLoop;
                self->m_stopSource = stopSource;
                run = true;
            }
        }
        started->set_value();
        fulfilled = true;
        if (run) {
            mac::CFRunLoopRun();
            {
                std::lock_guard<std::mutex> lock(self->m_runLoopMutex);
                self->m_runLoop = nullptr;
                self->m_stopSource = nullptr;
            }
            mac::CFRunLoopRemoveSource(runLoop, stopSource, mac::kCFRunLoopCommonModes);
            mac::CFRunLoopRemoveSource(runLoop, source, mac::kCFRunLoopCommonModes);
        }
    });
    if (!fulfilled) {
        // The starter may still wait on the promise; setting it fails only when it
        // has been set already, and then nobody waits.
        basekit::ignoreExceptions([&] { started->set_value(); });
    }
    if (stopSource != nullptr) {
        mac::CFRelease(stopSource);
    }
    if (source != nullptr) {
        mac::CFRelease(source);
    }
}

void OsDependentDelegate_MacOS::onStopSignal(void*)
{
    mac::CFRunLoopStop(mac::CFRunLoopGetCurrent());
}

void OsDependentDelegate_MacOS::stopObserving()
{
    // From here on a callback that is delivered (or already waiting for the mutex)
    // returns without touching anything; one that is running is waited for.
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        m_stopping = true;
    }
    releaseControllerNotifications();
    if (m_thread.joinable()) {
        {
            // Not yet published: the thread sees the request and does not run.
            std::lock_guard<std::mutex> lock(m_runLoopMutex);
            m_stopRequested = true;
            if (m_runLoop != nullptr) {
                mac::CFRunLoopSourceSignal(m_stopSource);
                mac::CFRunLoopWakeUp(m_runLoop);
            }
        }
        m_thread.join();
        m_enumerated.store(false);
    }
    releaseStore();
}

void OsDependentDelegate_MacOS::releaseControllerNotifications()
{
    if (m_terminatedIterator != 0) {
        mac::IOObjectRelease(m_terminatedIterator);
        m_terminatedIterator = 0;
    }
    if (m_matchedIterator != 0) {
        mac::IOObjectRelease(m_matchedIterator);
        m_matchedIterator = 0;
    }
    if (m_notificationPort != nullptr) {
        mac::IONotificationPortDestroy(m_notificationPort);
        m_notificationPort = nullptr;
    }
    if (m_notificationQueue != nullptr) {
        // No callback is queued after the port has gone; wait for one that was.
        mac::dispatch_sync_f(m_notificationQueue, nullptr, [](void*) {});
        mac::dispatch_release(m_notificationQueue);
        m_notificationQueue = nullptr;
    }
}

void OsDependentDelegate_MacOS::releaseStore()
{
    if (m_store != nullptr) {
        mac::CFRelease(m_store);
        m_store = nullptr;
    }
}

bool OsDependentDelegate_MacOS::isRunLoopPublished()
{
    std::lock_guard<std::mutex> lock(m_runLoopMutex);
    return m_runLoop != nullptr;
}

bool OsDependentDelegate_MacOS::isStopRequested()
{
    std::lock_guard<std::mutex> lock(m_runLoopMutex);
    return m_stopRequested;
}

// ---- system callbacks ----

void OsDependentDelegate_MacOS::onNetworkControllerNotification(void* refCon, mac::io_iterator_t iterator)
{
    auto* self = static_cast<OsDependentDelegate_MacOS*>(refCon);
    std::lock_guard<std::mutex> lock(self->m_callbackMutex);
    if (self->m_stopping) {
        return;
    }
    // An observer that threw must not end the dispatch queue's work (an exception
    // leaving a block ends the process); the iterator is drained below all the same,
    // or no further event would come.
    basekit::ignoreExceptions([&] { self->enumerateAndReport(); });
    mac::AutoreleasePool const pool;
    drainIterator(iterator);
}

void OsDependentDelegate_MacOS::onDynamicStoreChange(mac::SCDynamicStoreRef store, mac::CFArrayRef changedKeys,
                                                     void* info)
{
    auto* self = static_cast<OsDependentDelegate_MacOS*>(info);
    std::lock_guard<std::mutex> lock(self->m_callbackMutex);
    if (self->m_stopping || !isOfType(changedKeys, mac::CFArrayGetTypeID())) {
        return;
    }
    bool enumerated = false;
    mac::CFIndex const count = mac::CFArrayGetCount(changedKeys);
    for (mac::CFIndex i = 0; i < count; ++i) {
        std::optional<std::string> const key = textOf(mac::CFArrayGetValueAtIndex(changedKeys, i));
        if (!key) {
            continue;
        }
        // One key's report failed (an observer threw): the run loop must go on, and
        // the next key follows.
        basekit::ignoreExceptions([&] {
            if (*key == kInterfaceListKey || between(*key, kServicePrefix, kInterfaceSuffix)) {
                // An interface or a service came or went: one fresh map per call.
                if (!enumerated) {
                    enumerated = true;
                    self->enumerateAndReport();
                }
            } else if (auto const linkName = between(*key, kStatePrefix, kLinkSuffix)) {
                self->m_owner.onConnectedStateChanged(*linkName, readLinkActive(store, *linkName));
            } else if (auto const ipv4Name = between(*key, kStatePrefix, kIPv4Suffix)) {
                self->m_owner.onIPAddressInfosChanged(*ipv4Name, self->readIPv4AddressInfos(store, *ipv4Name));
            } else if (auto const serviceId = between(*key, kServicePrefix, kIPv4Suffix)) {
                if (auto const bsdName = self->interfaceOfServiceId(*serviceId)) {
                    self->m_owner.onIPAddressInfosChanged(*bsdName, self->readIPv4AddressInfos(store, *bsdName));
                }
            }
        });
    }
}

} // namespace tq::adapters
