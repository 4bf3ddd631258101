#include "adapters/AdapterWatch.h"

#include "adapters/detail/AdapterWatchImpl.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace tq::adapters {

namespace {

// Set once the process-wide watcher has been destroyed (static destruction), so
// that an observer destroyed later does not reach a dead object.
std::atomic<bool> g_instanceGone{false};

struct SingletonWatch final {
    AdapterWatchImpl impl;
    ~SingletonWatch() { g_instanceGone.store(true); }
};

// A forEachInterface callback threw (std::bad_alloc included). Written with stdio, which
// needs no allocation of its own, so that it works when memory has run out.
void logCallbackFailure(std::string const& id, char const* what)
{
    std::fprintf(stderr, "adapterWatch: forEachInterface: the callback failed for adapter %s: %s\n", id.c_str(), what);
    std::fflush(stderr);
}

} // namespace

// The watcher's lock, remembering which thread holds it so that a call from
// inside an observer (same thread, lock already held) is recognised as nested.
class AdapterWatchImpl::Locked {
public:
    explicit Locked(AdapterWatchImpl& watch)
        : m_watch(watch)
    {
        m_watch.m_mutex.lock();
        if (m_watch.m_lockDepth++ == 0) {
            m_watch.m_lockOwner.store(std::this_thread::get_id());
        }
    }
    ~Locked()
    {
        if (--m_watch.m_lockDepth == 0) {
            m_watch.m_lockOwner.store(std::thread::id());
        }
        m_watch.m_mutex.unlock();
    }
    Locked(Locked const&) = delete;
    Locked& operator=(Locked const&) = delete;

private:
    AdapterWatchImpl& m_watch;
};

// ---- AdapterWatch: the public face ----

AdapterWatch& AdapterWatch::getInstance()
{
    static SingletonWatch instance;
    return instance.impl;
}

void AdapterWatch::registerObserver(Observer* observer)
{
    static_cast<AdapterWatchImpl*>(this)->registerObserverImpl(observer);
}

void AdapterWatch::unregisterObserver(Observer* observer)
{
    static_cast<AdapterWatchImpl*>(this)->unregisterObserverImpl(observer);
}

Interface AdapterWatch::getInterfaceByName(std::string const& id)
{
    return static_cast<AdapterWatchImpl*>(this)->getInterfaceByNameImpl(id);
}

void AdapterWatch::forEachInterface(std::function<void(Interface const&)> const& fn)
{
    static_cast<AdapterWatchImpl*>(this)->forEachInterfaceImpl(fn);
}

AdapterWatch::Observer::~Observer()
{
    if (g_instanceGone.load()) {
        return;
    }
    try {
        AdapterWatch::getInstance().unregisterObserver(this);
    } catch (...) {
        // A destructor must not throw; stopping the back end failed, nothing to undo.
    }
}

// ---- AdapterWatchImpl ----

AdapterWatchImpl::AdapterWatchImpl()
    : AdapterWatchImpl(&OsDependentDelegate::create)
{}

AdapterWatchImpl::AdapterWatchImpl(Factory const& factory)
{
    m_delegate = factory(*this);
}

AdapterWatchImpl::~AdapterWatchImpl()
{
    m_delegate.reset();
    m_interfaces.clear();
    m_observers.clear();
}

bool AdapterWatchImpl::isLockHeldByCurrentThread() const noexcept
{
    return m_lockOwner.load() == std::this_thread::get_id();
}

template <typename Fn>
void AdapterWatchImpl::notify(Fn&& fn)
{
    // An observer may unregister itself or others from inside a call (nested):
    // work on a copy and skip those that have left in the meantime.
    std::vector<Observer*> const snapshot(m_observers.begin(), m_observers.end());
    for (Observer* observer : snapshot) {
        if (m_observers.count(observer) != 0) {
            fn(*observer);
        }
    }
}

void AdapterWatchImpl::insertAndReplay(Observer* observer)
{
    if (observer == nullptr || m_observers.count(observer) != 0) {
        return;
    }
    m_observers.insert(observer);
    std::vector<std::string> ids;
    ids.reserve(m_interfaces.size());
    for (auto const& entry : m_interfaces) {
        ids.push_back(entry.first);
    }
    for (auto const& id : ids) {
        if (m_observers.count(observer) == 0) {
            return; // it left during its own replay
        }
        auto const it = m_interfaces.find(id);
        if (it != m_interfaces.end()) {
            observer->onInterfaceAdded(it->second);
        }
    }
}

void AdapterWatchImpl::reconcileBackend()
{
    for (;;) {
        bool wanted;
        {
            Locked lock(*this);
            wanted = !m_observers.empty();
        }
        if (wanted == m_observing) {
            return;
        }
        if (wanted) {
            m_delegate->startObserving();
            m_observing = true;
        } else {
            m_observing = false;
            m_delegate->stopObserving();
        }
    }
}

void AdapterWatchImpl::registerObserverImpl(Observer* observer)
{
    if (isLockHeldByCurrentThread()) {
        // From inside an observer call: the back end may be delivering right now on
        // this very thread, so neither wait for it nor start it here. The replay
        // uses what is known; the outermost frame brings the back end in line.
        Locked lock(*this);
        insertAndReplay(observer);
        return;
    }
    std::lock_guard<std::mutex> backend(m_backendMutex);
    m_delegate->ensureEnumerated();
    {
        Locked lock(*this);
        insertAndReplay(observer);
    }
    reconcileBackend();
}

void AdapterWatchImpl::unregisterObserverImpl(Observer* observer)
{
    bool const nested = isLockHeldByCurrentThread();
    {
        Locked lock(*this);
        if (observer == nullptr || m_observers.erase(observer) == 0) {
            return;
        }
    }
    if (nested) {
        return; // the outermost frame stops the back end when none is left
    }
    std::lock_guard<std::mutex> backend(m_backendMutex);
    reconcileBackend();
}

Interface AdapterWatchImpl::getInterfaceByNameImpl(std::string const& id)
{
    auto lookup = [&] {
        Locked lock(*this);
        auto const it = m_interfaces.find(id);
        if (it == m_interfaces.end()) {
            throw std::invalid_argument("getInterfaceByName() error: No interface found with specified name");
        }
        return it->second;
    };
    if (isLockHeldByCurrentThread()) {
        return lookup();
    }
    std::lock_guard<std::mutex> backend(m_backendMutex);
    m_delegate->ensureEnumerated();
    reconcileBackend();
    return lookup();
}

void AdapterWatchImpl::forEachInterfaceImpl(std::function<void(Interface const&)> const& fn)
{
    if (!fn) {
        return;
    }
    auto visit = [&] {
        Locked lock(*this);
        // One failing call must not cut the iteration short (callers rely on every entry
        // being offered): the failure is logged and the next entry follows.
        for (auto const& entry : m_interfaces) {
            try {
                fn(entry.second);
            } catch (std::exception const& e) {
                logCallbackFailure(entry.first, e.what());
            } catch (...) {
                logCallbackFailure(entry.first, "unknown exception");
            }
        }
    };
    if (isLockHeldByCurrentThread()) {
        visit();
        return;
    }
    std::unique_lock<std::mutex> backend(m_backendMutex);
    m_delegate->ensureEnumerated();
    backend.unlock();
    visit();
    // fn may have registered or unregistered observers.
    backend.lock();
    reconcileBackend();
}

void AdapterWatchImpl::onNewInterfacesList(InterfaceMap&& interfaces)
{
    Locked lock(*this);
    InterfaceMap fresh = std::move(interfaces);
    interfaces.clear();

    std::vector<std::string> removed;
    std::vector<std::string> kept;
    for (auto const& entry : m_interfaces) {
        (fresh.count(entry.first) == 0 ? removed : kept).push_back(entry.first);
    }
    std::vector<std::string> added;
    for (auto const& entry : fresh) {
        if (m_interfaces.count(entry.first) == 0) {
            added.push_back(entry.first);
        }
    }

    // The stored map follows each notification, so that an observer registered
    // from inside a call is replayed exactly what the others have been told.
    for (auto const& id : removed) {
        m_interfaces.erase(id);
        notify([&](Observer& o) { o.onInterfaceRemoved(id); });
    }
    for (auto const& id : added) {
        Interface const& record = m_interfaces.emplace(id, fresh.at(id)).first->second;
        notify([&](Observer& o) { o.onInterfaceAdded(record); });
    }
    for (auto const& id : kept) {
        Interface& stored = m_interfaces.at(id);
        Interface const& next = fresh.at(id);
        if (stored.isEnabled != next.isEnabled) {
            stored.isEnabled = next.isEnabled;
            notify([&](Observer& o) { o.onEnabledStateChanged(next.id, next.isEnabled); });
        }
        if (stored.isConnected != next.isConnected) {
            stored.isConnected = next.isConnected;
            notify([&](Observer& o) { o.onConnectedStateChanged(next.id, next.isConnected); });
        }
        if (stored.alias != next.alias) {
            stored.alias = next.alias;
            notify([&](Observer& o) { o.onAliasChanged(next.id, next.alias); });
        }
        if (stored.ipAddressInfos != next.ipAddressInfos) {
            stored.ipAddressInfos = next.ipAddressInfos;
            notify([&](Observer& o) { o.onIPAddressInfosChanged(next.id, next.ipAddressInfos); });
        }
        if (stored.gateways != next.gateways) {
            stored.gateways = next.gateways;
            notify([&](Observer& o) { o.onGatewaysChanged(next.id, next.gateways); });
        }
    }
    // Description, MAC address, type and the virtual flag are taken over silently.
    m_interfaces = std::move(fresh);
    m_interfaces.max_load_factor(1.0f);
}

void AdapterWatchImpl::onEnabledStateChanged(std::string const& id, bool isEnabled)
{
    Locked lock(*this);
    auto const it = m_interfaces.find(id);
    if (it == m_interfaces.end() || it->second.isEnabled == isEnabled) {
        return;
    }
    it->second.isEnabled = isEnabled;
    Interface const& stored = it->second;
    notify([&](Observer& o) { o.onEnabledStateChanged(stored.id, stored.isEnabled); });
}

void AdapterWatchImpl::onConnectedStateChanged(std::string const& id, bool isConnected)
{
    Locked lock(*this);
    auto const it = m_interfaces.find(id);
    if (it == m_interfaces.end() || it->second.isConnected == isConnected) {
        return;
    }
    it->second.isConnected = isConnected;
    Interface const& stored = it->second;
    notify([&](Observer& o) { o.onConnectedStateChanged(stored.id, stored.isConnected); });
}

void AdapterWatchImpl::onAliasChanged(std::string const& id, std::string const& alias)
{
    Locked lock(*this);
    auto const it = m_interfaces.find(id);
    if (it == m_interfaces.end() || it->second.alias == alias) {
        return;
    }
    it->second.alias = alias;
    Interface const& stored = it->second;
    notify([&](Observer& o) { o.onAliasChanged(stored.id, stored.alias); });
}

void AdapterWatchImpl::onIPAddressInfosChanged(std::string const& id, std::vector<IPAddressInfo>&& infos)
{
    Locked lock(*this);
    auto const it = m_interfaces.find(id);
    if (it == m_interfaces.end() || it->second.ipAddressInfos == infos) {
        return;
    }
    it->second.ipAddressInfos = std::move(infos);
    Interface const& stored = it->second;
    notify([&](Observer& o) { o.onIPAddressInfosChanged(stored.id, stored.ipAddressInfos); });
}

void AdapterWatchImpl::onGatewaysChanged(std::string const& id, std::vector<IPAddress>&& gateways)
{
    Locked lock(*this);
    auto const it = m_interfaces.find(id);
    if (it == m_interfaces.end() || it->second.gateways == gateways) {
        return;
    }
    it->second.gateways = std::move(gateways);
    Interface const& stored = it->second;
    notify([&](Observer& o) { o.onGatewaysChanged(stored.id, stored.gateways); });
}

} // namespace tq::adapters
