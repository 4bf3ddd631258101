#pragma once

// The auto-push side of a unit: who subscribed to which object, and the dispatch thread that
// calls them (observers and subscription callbacks) one event at a time, with no lock of the
// library held. Pushes and the end of a session come in from the session's reader thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "varnlib/Unit.h"

namespace tq::varn {

class PushDispatcher {
public:
    using Observer = Unit::AutoPushObserver;
    using Callback = Unit::AutoPushCallback;

    // deleteUnit frees the unit that owns this dispatcher; it is called on the dispatch
    // thread when the unit was destroyed from inside one of its notifications.
    explicit PushDispatcher(std::function<void()> deleteUnit);
    ~PushDispatcher();
    PushDispatcher(PushDispatcher const&) = delete;
    PushDispatcher& operator=(PushDispatcher const&) = delete;

    // The unit as observers are given it.
    void setUnit(std::weak_ptr<Unit> unit);

    // Observers registered with the unit (its basekit subject).
    bool isKnown(Observer* observer);
    void observerRegistered(Observer* observer);
    // Forgets the observer's subscriptions; a call to it in progress on the dispatch thread
    // ends first (unless it is leaving from inside that very call).
    void observerUnregistered(Observer* observer);

    // Subscriptions. subscribe puts one in place before the unit is asked, so that no push
    // is missed; drop takes back one that did not come about.
    void subscribe(unsigned int objectId, Observer* observer, Callback callback);
    void drop(unsigned int objectId, Observer* observer);
    void unsubscribe(unsigned int objectId);

    // The dispatch thread: started by the first subscription, stopped for good at shutdown
    // (queued events are dropped). Stopped from the dispatch thread itself, the thread is let
    // go and ends after the notification in progress.
    void start();
    void stop();
    // At shutdown, after stop: every known observer, with all subscriptions forgotten.
    std::set<Observer*> forgetAll();
    // When the unit is destroyed from inside a notification: true when the dispatch thread
    // frees it once that notification has returned (the caller must not).
    bool deferUnitDeletion();

    // From the session's reader thread.
    void push(unsigned int objectId, DataBuffer value);
    // The session ends: the unit forgot its subscriptions with it (a later session starts
    // afresh) ...
    void endSubscriptions();
    // ... and, once callers can see that it is gone, its subscribers hear that pushes have
    // ended (not when `deliver` is false: at shutdown).
    void reportLost(bool deliver);

private:
    struct Event {
        bool lost = false; // the session ended: tell `lostTargets`
        unsigned int objectId = 0;
        DataBuffer value;
        std::set<Observer*> lostTargets;
    };

    void enqueue(Event event);
    void dispatchLoop();
    void deliver(Event const& event);
    bool stopRequested();

    std::function<void()> const m_deleteUnit;
    std::weak_ptr<Unit> m_unit;

    std::mutex m_subMutex;       // the members down to m_deliveredCv
    std::set<Observer*> m_known; // observers registered with the subject
    std::map<unsigned int, std::set<Observer*>> m_subscribers;
    std::map<unsigned int, std::vector<Callback>> m_callbacks;
    std::set<Observer*> m_lostTargets; // subscribers of a session that is ending
    Observer* m_delivering = nullptr;  // being called on the dispatch thread
    std::condition_variable m_deliveredCv;
    std::atomic<std::thread::id> m_dispatcherId{};

    std::mutex m_queueMutex; // the members below
    std::condition_variable m_queueCv;
    std::deque<Event> m_queue;
    std::thread m_dispatcher;
    bool m_dispatcherStop = false;
    bool m_dispatcherDetached = false; // stop ran on the dispatch thread
    bool m_dispatcherExited = false;   // the detached dispatcher has finished
    bool m_deleteUnitOnExit = false;   // the unit was destroyed while it had not
};

} // namespace tq::varn
