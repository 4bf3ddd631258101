#pragma once

// The macOS back end of AdapterWatch. The adapters come from the SystemConfiguration
// dynamic store (the network services' interface entities, link and IPv4 state),
// completed with the hardware addresses of the BSD interface list. Network
// controllers appearing and vanishing (IOKit notifications on the default global
// dispatch queue) and changes of the interface list, of a service's interface, of
// link state and of IPv4 addresses (dynamic-store notifications serviced by a
// run-loop thread of this object) are reported through the owner. On Linux the
// macOS calls come from the macsystem stand-in layer (platform_standins/macsystem).
//
// Locks: the callback mutex is held for the whole of each system callback, so at
// most one reports at a time; inside it the service-map mutex or the owner's lock
// may be taken, never the other way round. ensureEnumerated takes neither.

#include "adapters/OsDependentDelegate.h"
#include "macsystem/macsystem.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tq::adapters {

class OsDependentDelegate_MacOS final : public OsDependentDelegate {
public:
    struct Timing {
        // How long startObserving waits for the run-loop thread to come up.
        std::chrono::nanoseconds startWait{2'000'000'000};
    };

    explicit OsDependentDelegate_MacOS(CommonDelegate& owner);
    OsDependentDelegate_MacOS(CommonDelegate& owner, Timing timing);
    ~OsDependentDelegate_MacOS() override;

    void ensureEnumerated() override;
    void startObserving() override;
    void stopObserving() override;

    // The steps of an enumeration and the service map, open for tests.
    void enumerateInterfaces(InterfaceMap& map);
    void setOtherFieldsFromIOCTL(InterfaceMap& map);
    std::vector<IPAddressInfo> readIPv4AddressInfos(macsystem::SCDynamicStoreRef store, std::string const& bsdName);
    static std::vector<IPAddressInfo> readAddressInfosFromKey(macsystem::SCDynamicStoreRef store,
                                                              macsystem::CFStringRef key);
    void recordServiceId(std::string const& bsdName, std::string const& serviceId);
    void clearServiceMap();
    std::optional<std::string> serviceIdOfInterface(std::string const& bsdName);
    std::optional<std::string> interfaceOfServiceId(std::string const& serviceId);

    // For tests: whether the run-loop thread has published its run loop, and whether
    // a stop has been asked of the thread.
    bool isRunLoopPublished();
    bool isStopRequested();

private:
    static void onNetworkControllerNotification(void* refCon, macsystem::io_iterator_t iterator);
    static void onDynamicStoreChange(macsystem::SCDynamicStoreRef store, macsystem::CFArrayRef changedKeys, void* info);
    static void onStopSignal(void* info);
    static void runLoopThread(OsDependentDelegate_MacOS* self, std::shared_ptr<std::promise<void>> started);
    void enumerateAndReport();
    // The teardown shared by stopObserving, the destructor and a second start: the controller
    // notifications (iterators, port, and the queue once its last callback is done), then the
    // notifying store connection. Each step leaves its fields empty, so repeating is harmless.
    void releaseControllerNotifications();
    void releaseStore();

    CommonDelegate& m_owner;
    std::thread m_thread;
    std::atomic<bool> m_enumerated{false};
    macsystem::IONotificationPortRef m_notificationPort = nullptr;
    // The serial queue the port delivers on (at the global queue's default priority):
    // after the port is gone, one empty task through it waits out a callback that
    // was already under way.
    macsystem::dispatch_queue_t m_notificationQueue = nullptr;
    macsystem::io_iterator_t m_matchedIterator = 0;
    macsystem::io_iterator_t m_terminatedIterator = 0;
    macsystem::SCDynamicStoreRef m_store = nullptr;
    macsystem::CFRunLoopRef m_runLoop = nullptr; // guarded by m_runLoopMutex
    std::mutex m_serviceMapMutex;
    std::mutex m_callbackMutex;
    std::unordered_map<std::string, std::string> m_serviceIds; // BSD name -> service id

    Timing const m_timing;
    bool m_stopping = false; // guarded by m_callbackMutex: callbacks return at once
    std::mutex m_runLoopMutex;
    bool m_stopRequested = false;                         // guarded by m_runLoopMutex
    macsystem::CFRunLoopSourceRef m_stopSource = nullptr; // guarded by m_runLoopMutex
};

} // namespace tq::adapters
