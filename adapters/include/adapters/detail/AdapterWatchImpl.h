#pragma once

// The watcher behind AdapterWatch. Internal: tests build their own instances of
// it around test back ends; everyone else uses AdapterWatch::getInstance().

#include "adapters/AdapterWatch.h"
#include "adapters/OsDependentDelegate.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace tq::adapters {

class AdapterWatchImpl final : public CommonDelegate, public AdapterWatch {
public:
    using Factory = std::function<std::unique_ptr<OsDependentDelegate>(CommonDelegate&)>;

    // The back end comes from OsDependentDelegate::create.
    AdapterWatchImpl();
    explicit AdapterWatchImpl(Factory const& factory);
    // Destroys the back end first (stopping its threads); no notification is sent.
    ~AdapterWatchImpl() override;

    void registerObserverImpl(Observer* observer);
    void unregisterObserverImpl(Observer* observer);
    Interface getInterfaceByNameImpl(std::string const& id);
    void forEachInterfaceImpl(std::function<void(Interface const&)> const& fn);

    // CommonDelegate: reports from the back end, on any thread.
    void onNewInterfacesList(InterfaceMap&& interfaces) override;
    void onEnabledStateChanged(std::string const& id, bool isEnabled) override;
    void onConnectedStateChanged(std::string const& id, bool isConnected) override;
    void onAliasChanged(std::string const& id, std::string const& alias) override;
    void onIPAddressInfosChanged(std::string const& id, std::vector<IPAddressInfo>&& infos) override;
    void onGatewaysChanged(std::string const& id, std::vector<IPAddress>&& gateways) override;

    // True while the calling thread holds the watcher's lock (for tests and probes).
    bool isLockHeldByCurrentThread() const noexcept;

private:
    class Locked;

    void insertAndReplay(Observer* observer);
    // Brings the back end in line with the observer set (started while there is
    // one, stopped when none is left). Only from an outermost frame: the watcher's
    // lock must not be held, and m_backendMutex must be.
    void reconcileBackend();
    template <typename Fn>
    void notify(Fn&& fn);

    std::recursive_mutex m_mutex;
    std::set<Observer*> m_observers;
    InterfaceMap m_interfaces;
    std::unique_ptr<OsDependentDelegate> m_delegate;

    // Which thread holds m_mutex, and how deep (depth only touched under m_mutex).
    std::atomic<std::thread::id> m_lockOwner{};
    int m_lockDepth = 0;
    // Serialises the calls into the back end made from outermost frames.
    std::mutex m_backendMutex;
    bool m_observing = false; // guarded by m_backendMutex
};

} // namespace tq::adapters
