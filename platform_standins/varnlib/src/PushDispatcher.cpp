#include "PushDispatcher.h"

#include <cstdio>
#include <system_error>

#include "basekit/IgnoreExceptions.h"

namespace tq::varn {

PushDispatcher::PushDispatcher(std::function<void()> deleteUnit)
    : m_deleteUnit(std::move(deleteUnit))
{}

PushDispatcher::~PushDispatcher()
{
    stop();
}

void PushDispatcher::setUnit(std::weak_ptr<Unit> unit)
{
    m_unit = std::move(unit);
}

bool PushDispatcher::isKnown(Observer* observer)
{
    std::lock_guard lock(m_subMutex);
    return m_known.count(observer) != 0;
}

void PushDispatcher::observerRegistered(Observer* observer)
{
    std::lock_guard lock(m_subMutex);
    m_known.insert(observer);
}

void PushDispatcher::observerUnregistered(Observer* observer)
{
    std::unique_lock lock(m_subMutex);
    m_known.erase(observer);
    if (std::this_thread::get_id() != m_dispatcherId)
        m_deliveredCv.wait(lock, [&] { return m_delivering != observer; });
    for (auto it = m_subscribers.begin(); it != m_subscribers.end();) {
        it->second.erase(observer);
        if (it->second.empty()) {
            m_callbacks.erase(it->first);
            it = m_subscribers.erase(it);
        } else {
            ++it;
        }
    }
}

void PushDispatcher::subscribe(unsigned int objectId, Observer* observer, Callback callback)
{
    std::lock_guard lock(m_subMutex);
    m_subscribers[objectId].insert(observer);
    if (callback)
        m_callbacks[objectId].push_back(std::move(callback));
}

void PushDispatcher::drop(unsigned int objectId, Observer* observer)
{
    std::lock_guard lock(m_subMutex);
    auto it = m_subscribers.find(objectId);
    if (it == m_subscribers.end())
        return;
    it->second.erase(observer);
    if (it->second.empty()) {
        m_subscribers.erase(it);
        m_callbacks.erase(objectId);
    }
}

void PushDispatcher::unsubscribe(unsigned int objectId)
{
    std::lock_guard lock(m_subMutex);
    m_subscribers.erase(objectId);
    m_callbacks.erase(objectId);
}

void PushDispatcher::start()
{
    std::lock_guard lock(m_queueMutex);
    if (m_dispatcher.joinable() || m_dispatcherStop)
        return;
    try {
        m_dispatcher = std::thread([this] { dispatchLoop(); });
    } catch (std::system_error const& e) {
        // Pushes queue up (bounded) until a later subscribe starts the thread.
        std::fprintf(stderr, "varnlib: cannot start the auto-push dispatcher: %s\n", e.what());
    }
}

void PushDispatcher::stop()
{
    std::thread t;
    {
        std::lock_guard lock(m_queueMutex);
        m_dispatcherStop = true;
        m_queue.clear();
        m_queueCv.notify_all();
        t = std::move(m_dispatcher);
    }
    if (!t.joinable())
        return;
    if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
        std::lock_guard lock(m_queueMutex);
        m_dispatcherDetached = true;
        return;
    }
    t.join();
}

std::set<PushDispatcher::Observer*> PushDispatcher::forgetAll()
{
    std::lock_guard lock(m_subMutex);
    m_subscribers.clear();
    m_callbacks.clear();
    return m_known;
}

bool PushDispatcher::deferUnitDeletion()
{
    std::lock_guard lock(m_queueMutex);
    if (m_dispatcherDetached && !m_dispatcherExited) {
        m_deleteUnitOnExit = true;
        return true;
    }
    return false;
}

void PushDispatcher::push(unsigned int objectId, DataBuffer value)
{
    Event event;
    event.objectId = objectId;
    event.value = std::move(value);
    enqueue(std::move(event));
}

void PushDispatcher::endSubscriptions()
{
    std::lock_guard lock(m_subMutex);
    for (auto const& [id, set] : m_subscribers)
        m_lostTargets.insert(set.begin(), set.end());
    m_subscribers.clear();
    m_callbacks.clear();
}

void PushDispatcher::reportLost(bool deliver)
{
    Event lost;
    lost.lost = true;
    {
        std::lock_guard lock(m_subMutex);
        lost.lostTargets.swap(m_lostTargets);
    }
    if (deliver && !lost.lostTargets.empty())
        enqueue(std::move(lost));
}

void PushDispatcher::enqueue(Event event)
{
    std::lock_guard lock(m_queueMutex);
    if (m_dispatcherStop)
        return;
    if (m_queue.size() >= 4096)
        m_queue.pop_front(); // a unit flooding pushes loses the oldest, never memory
    m_queue.push_back(std::move(event));
    m_queueCv.notify_one();
}

void PushDispatcher::dispatchLoop()
{
    m_dispatcherId = std::this_thread::get_id();
    for (;;) {
        Event event;
        {
            std::unique_lock lock(m_queueMutex);
            m_queueCv.wait(lock, [&] { return m_dispatcherStop || !m_queue.empty(); });
            if (m_dispatcherStop)
                break;
            event = std::move(m_queue.front());
            m_queue.pop_front();
        }
        deliver(event);
    }
    bool deleteNow;
    {
        std::lock_guard lock(m_queueMutex);
        m_dispatcherExited = true;
        deleteNow = m_deleteUnitOnExit;
    }
    // Once m_dispatcherExited is set another thread may free the unit (and this
    // dispatcher with it): nothing of it is touched after this point unless this thread
    // is the one to free it, and then only through a copy of the deleter, which outlives
    // the dispatcher it came from.
    if (deleteNow) {
        std::function<void()> const deleteUnit = m_deleteUnit;
        deleteUnit();
    }
}

// Calls the subscribers of the event on this (the dispatch) thread, with no lock of the
// library held: a subscriber may hold its own mutex while it subscribes, and take it in
// onAutoPush, without any lock-order problem. An observer that leaves (from another thread)
// waits in observerUnregistered until a call to it in progress has returned, so it is never
// called once it has left.
void PushDispatcher::deliver(Event const& event)
{
    std::vector<Observer*> targets;
    std::vector<Callback> callbacks;
    {
        std::lock_guard lock(m_subMutex);
        if (event.lost) {
            targets.assign(event.lostTargets.begin(), event.lostTargets.end());
        } else {
            auto it = m_subscribers.find(event.objectId);
            if (it == m_subscribers.end())
                return;
            targets.assign(it->second.begin(), it->second.end());
            if (auto c = m_callbacks.find(event.objectId); c != m_callbacks.end())
                callbacks = c->second;
        }
    }
    for (auto const& cb : callbacks) {
        if (stopRequested())
            return;
        // A subscriber's callback must not end the dispatcher or the other deliveries.
        basekit::ignoreExceptions([&] { cb(event.objectId, event.value); });
    }
    for (Observer* o : targets) {
        {
            std::lock_guard lock(m_subMutex);
            if (m_known.count(o) == 0)
                continue; // left meanwhile
            m_delivering = o;
        }
        if (!stopRequested()) {
            // As for the callbacks: one observer's failure stops no delivery.
            basekit::ignoreExceptions([&] {
                if (event.lost)
                    o->onConnectionLost(m_unit);
                else
                    o->onAutoPush(m_unit, event.objectId, event.value);
            });
        }
        std::lock_guard lock(m_subMutex);
        m_delivering = nullptr;
        m_deliveredCv.notify_all();
    }
}

bool PushDispatcher::stopRequested()
{
    std::lock_guard lock(m_queueMutex);
    return m_dispatcherStop;
}

} // namespace tq::varn
