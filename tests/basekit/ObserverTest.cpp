/*
 * Tests basekit's Subject and Observer pair, in which each side tracks the other, so the subject's
 * observerCount and the observer's subjectCount must agree after each scenario. Source logs the
 * four registration hooks in call order and fires onEvent through notifyObservers. Recorder
 * records each value and can run an action inside the callback, letting a test unregister,
 * re-register, delete itself or throw in the middle of a notification. The cases cover
 * registration errors, removal deferred during notification, destruction of either side first, one
 * class observing two TypedSubject kinds, and concurrent use from several threads.
 */
#include "basekit/Observer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bk = tq::basekit;

namespace {

// Declared ahead so that ListenerSubject can name Listener before Listener, which derives from
// Observer<ListenerSubject>, is defined.
class Listener;
using ListenerSubject = bk::Subject<Listener>;

class Listener : public bk::Observer<ListenerSubject> {
public:
    virtual void onEvent(int value) = 0;
};

// A subject that records its hooks and can notify.
class Source : public ListenerSubject {
public:
    // Hook names in the order the subject called them, which the tests compare whole.
    std::vector<std::string> log;

    void fire(int value)
    {
        // notifyObservers calls this lambda once for each registered observer.
        notifyObservers([value](Listener* l) { l->onEvent(value); });
    }

protected:
    void onFirstObserverRegistered() override { log.push_back("first"); }
    void onObserverRegistered(Listener*) override { log.push_back("registered"); }
    void onObserverUnregistered(Listener*) override { log.push_back("unregistered"); }
    void onLastObserverUnregistered() override { log.push_back("last"); }
};

class Recorder : public Listener {
public:
    std::vector<int> seen;
    // An optional step run after the value is recorded. It is given this observer, so the step can
    // act on it from inside the notification.
    std::function<void(Recorder*, int)> action;

    void onEvent(int value) override
    {
        seen.push_back(value);
        if (action)
            action(this, value);
    }
};

// Returns what() of a std::invalid_argument, or a sentinel text when nothing was thrown.
// Exceptions of other types pass through.
template <typename Fn>
std::string messageOf(Fn&& fn)
{
    try {
        fn();
    } catch (std::invalid_argument const& e) {
        return e.what();
    }
    return "(no exception)";
}

using Log = std::vector<std::string>;

} // namespace

TEST(Subject, RegistrationHooksAndErrors)
{
    Source source;
    Recorder a, b;
    EXPECT_EQ(messageOf([&] { source.registerObserver(nullptr); }), "Observer cannot be nullptr");
    EXPECT_EQ(messageOf([&] { source.unregisterObserver(nullptr); }), "Observer cannot be nullptr");

    source.registerObserver(&a);
    // The first registration runs the "first" hook before "registered".
    EXPECT_EQ(source.log, (Log{"first", "registered"}));
    EXPECT_EQ(messageOf([&] { source.registerObserver(&a); }), "Observer already registered");
    // A refused duplicate registration must not run any hook.
    EXPECT_EQ(source.log.size(), 2u) << "no hook for a refused registration";
    source.registerObserver(&b);
    EXPECT_EQ(source.log, (Log{"first", "registered", "registered"}));

    source.fire(1);
    EXPECT_EQ(a.seen, std::vector<int>{1});
    EXPECT_EQ(b.seen, std::vector<int>{1});

    source.log.clear();
    source.unregisterObserver(&a);
    EXPECT_EQ(source.log, Log{"unregistered"});
    // Removing an observer that was already removed fails with a different text depending on the
    // call. unregisterObserver reports "Subject not registered", while removeObserver reports
    // "Observer not registered".
    EXPECT_EQ(messageOf([&] { source.unregisterObserver(&a); }), "Subject not registered");
    EXPECT_EQ(messageOf([&] { source.removeObserver(&a); }), "Observer not registered");
    source.unregisterObserver(&b);
    // The last unregistration runs "unregistered" and then "last".
    EXPECT_EQ(source.log, (Log{"unregistered", "unregistered", "last"}));
    EXPECT_EQ(a.subjectCount(), 0u);
    EXPECT_EQ(source.observerCount(), 0u);
}

TEST(Subject, RemovalDuringNotificationIsDeferred)
{
    Source source;
    Recorder first, second;
    source.registerObserver(&first);
    // Inside a notification, the "unregistered" hook runs and isRegistered turns false at once,
    // but the "last" hook waits until the notification loop ends.
    first.action = [&](Recorder* self, int) {
        source.log.clear();
        source.unregisterObserver(self);
        EXPECT_EQ(source.log, Log{"unregistered"}) << "no last-observer hook while notifying";
        EXPECT_FALSE(source.isRegistered(self));
    };
    source.fire(7);
    EXPECT_EQ(source.log, (Log{"unregistered", "last"})) << "the loop's end applies the removal";
    EXPECT_EQ(source.observerCount(), 0u);

    // One observer removes another that has not been called yet: it is skipped.
    Recorder a, b;
    source.registerObserver(&a);
    source.registerObserver(&b);
    // The test assumes observers are called in ascending address order. The lower-addressed one
    // runs first and removes the other before its turn, so the removed observer is never called.
    Recorder* lower = &a < &b ? &a : &b;
    Recorder* higher = lower == &a ? &b : &a;
    lower->action = [&](Recorder*, int) { source.unregisterObserver(higher); };
    source.fire(3);
    EXPECT_EQ(lower->seen, std::vector<int>{3});
    EXPECT_TRUE(higher->seen.empty());
    EXPECT_EQ(source.observerCount(), 1u);
    // With the action cleared, later notifications reach only the survivor.
    lower->action = nullptr;
    source.fire(4);
    EXPECT_EQ(lower->seen, (std::vector<int>{3, 4}));
    EXPECT_TRUE(higher->seen.empty());
}

// An observer already waiting for its removal is removed again inside the same
// notification (by the subject's side and then by the observer leaving all its
// subjects): nothing throws, it stays pending and goes when the loop ends.
TEST(Subject, RemovingAPendingObserverAgainKeepsItPending)
{
    Source source;
    Recorder r;
    source.registerObserver(&r);
    r.action = [&](Recorder* self, int) {
        // The second removeObserver and unregisterFromAllSubjects both meet an observer whose
        // removal is still pending, and both must accept it.
        source.removeObserver(self);
        EXPECT_NO_THROW(source.removeObserver(self));
        EXPECT_NO_THROW(self->unregisterFromAllSubjects());
        EXPECT_FALSE(source.isRegistered(self));
        EXPECT_EQ(source.observerCount(), 0u);
    };
    source.log.clear();
    source.fire(1);
    // The deferred removal is applied when the loop ends, and only then does the "last" hook run.
    EXPECT_EQ(source.log.back(), "last");
    EXPECT_EQ(source.observerCount(), 0u);
    EXPECT_EQ(r.subjectCount(), 0u);
    // Outside a notification an observer the subject does not list is an error.
    EXPECT_EQ(messageOf([&] { source.removeObserver(&r); }), "Observer not registered");
}

TEST(Subject, ObserverLeavingAndComingBackDuringNotificationStays)
{
    Source source;
    Recorder r;
    source.registerObserver(&r);
    // Leaving and rejoining within one notification leaves the observer registered once, with a
    // subject count of 1.
    r.action = [&](Recorder* self, int) {
        source.unregisterObserver(self);
        source.registerObserver(self);
    };
    source.fire(1);
    EXPECT_TRUE(source.isRegistered(&r));
    EXPECT_EQ(r.subjectCount(), 1u);
    r.action = nullptr;
    source.fire(2);
    EXPECT_EQ(r.seen, (std::vector<int>{1, 2}));
}

TEST(Subject, ObserverDestroyedDuringNotification)
{
    Source source;
    auto* doomed = new Recorder;
    Recorder survivor;
    source.registerObserver(doomed);
    source.registerObserver(&survivor);
    // The observer deletes itself inside its callback. Its destructor takes it out of the subject,
    // and the loop must not touch it again.
    doomed->action = [](Recorder* self, int) { delete self; };
    source.fire(5); // ASan: the deleted observer is not called again
    EXPECT_EQ(survivor.seen, std::vector<int>{5});
    EXPECT_EQ(source.observerCount(), 1u);
    source.fire(6);
    EXPECT_EQ(survivor.seen, (std::vector<int>{5, 6}));
}

TEST(Subject, ExceptionFromObserverEndsNotificationCleanly)
{
    Source source;
    Recorder r;
    source.registerObserver(&r);
    // The observer unregisters and then throws. The exception must leave fire(), the removal must
    // still be applied, and the subject must not stay in its notifying state.
    r.action = [&](Recorder* self, int) {
        source.unregisterObserver(self);
        throw std::runtime_error("observer failed");
    };
    EXPECT_THROW(source.fire(1), std::runtime_error);
    EXPECT_EQ(source.observerCount(), 0u);
    Recorder other;
    // Outside a notification, hooks and removal must act at once again.
    source.registerObserver(&other); // not stuck in the notifying state
    source.unregisterObserver(&other);
    EXPECT_EQ(source.observerCount(), 0u);
}

TEST(Observer, DestructorLeavesSubjectsAndNeverThrows)
{
    Source s1, s2;
    {
        Recorder r;
        s1.registerObserver(&r);
        s2.registerObserver(&r);
        EXPECT_EQ(r.subjectCount(), 2u);
        s1.log.clear();
    }
    // The observer's destructor takes it out of every subject, running both s1 hooks in order.
    EXPECT_EQ(s1.log, (Log{"unregistered", "last"}));
    EXPECT_EQ(s1.observerCount(), 0u);
    EXPECT_EQ(s2.observerCount(), 0u);

    // The subject dropped the observer behind its back: the observer still lists the
    // subject and its destructor meets "Observer not registered", which must not escape.
    auto r = std::make_unique<Recorder>();
    s1.registerObserver(r.get());
    // Removal done from the subject side only: the observer still counts the subject. Its
    // destructor then meets an error it must swallow.
    s1.removeObserver(r.get());
    EXPECT_EQ(r->subjectCount(), 1u);
    EXPECT_NO_THROW(r.reset());

    // A subject hook that throws while the observer is being destroyed.
    class ThrowingSource : public ListenerSubject {
    protected:
        // This hook throws during the observer's destructor. The destructor must neither throw nor
        // stop, so both subjects still end up with no observers.
        void onObserverUnregistered(Listener*) override { throw std::runtime_error("hook failed"); }
    };
    ThrowingSource t1, t2;
    auto r2 = std::make_unique<Recorder>();
    t1.registerObserver(r2.get());
    t2.registerObserver(r2.get());
    EXPECT_NO_THROW(r2.reset());
    EXPECT_EQ(t1.observerCount(), 0u);
    EXPECT_EQ(t2.observerCount(), 0u) << "the second subject is left too";
}

TEST(Observer, UnregisterFromAllSubjects)
{
    Source s1, s2;
    Recorder r;
    s1.registerObserver(&r);
    s2.registerObserver(&r);
    r.unregisterFromAllSubjects();
    EXPECT_EQ(r.subjectCount(), 0u);
    EXPECT_EQ(s1.observerCount(), 0u);
    EXPECT_EQ(s2.observerCount(), 0u);
    // The last observer leaving through unregisterFromAllSubjects also runs the "last" hook.
    EXPECT_EQ(s1.log.back(), "last");
    s1.registerObserver(&r); // can come back
    EXPECT_TRUE(s1.isRegistered(&r));

    // A subject that dropped the observer behind its back is a real error, reported
    // once every other subject was left.
    s2.registerObserver(&r);
    s1.removeObserver(&r);
    // s1 no longer lists r, so the call throws. It still leaves s2 first and ends with a subject
    // count of 0.
    EXPECT_EQ(messageOf([&] { r.unregisterFromAllSubjects(); }), "Observer not registered");
    EXPECT_EQ(r.subjectCount(), 0u);
    EXPECT_EQ(s2.observerCount(), 0u);
}

TEST(Observer, SubjectDestroyedFirstIsForgotten)
{
    Recorder r;
    {
        Source s;
        s.registerObserver(&r);
    }
    // The destroyed subject removed itself from the observer's list.
    EXPECT_EQ(r.subjectCount(), 0u);
} // r's destructor must not touch the destroyed subject (ASan)

namespace {
// Empty tag types make two different subject types for the same observer class, so MultiListener
// can derive from Observer twice without the bases clashing.
struct AutoPushTag {};
struct DiscoveryTag {};
class MultiListener;
using PushSubject = bk::TypedSubject<AutoPushTag, MultiListener>;
using DiscoverySubject = bk::TypedSubject<DiscoveryTag, MultiListener>;
class MultiListener : public bk::Observer<PushSubject>, public bk::Observer<DiscoverySubject> {
public:
    int pushes = 0;
};
class Pusher : public PushSubject {
public:
    void push()
    {
        notifyObservers([](MultiListener* l) { ++l->pushes; });
    }
};
} // namespace

TEST(TypedSubject, OneObserverOfTwoSubjectKinds)
{
    Pusher pusher;
    DiscoverySubject discovery;
    {
        MultiListener l;
        pusher.registerObserver(&l);
        discovery.registerObserver(&l);
        pusher.push();
        EXPECT_EQ(l.pushes, 1);
        // The base must be named, because subjectCount is inherited from both Observer bases.
        EXPECT_EQ(l.bk::Observer<PushSubject>::subjectCount(), 1u);
        EXPECT_EQ(l.bk::Observer<DiscoverySubject>::subjectCount(), 1u);
    }
    // l's destructor left both subjects.
    EXPECT_EQ(pusher.observerCount(), 0u);
    EXPECT_EQ(discovery.observerCount(), 0u);
}

// Threads register, notify and leave at once; each observer's own register and
// leave stay on one thread, as the lock nesting requires, and each observer leaves
// before its derived part is destroyed.
TEST(Subject, ConcurrentRegistrationAndNotification)
{
    // events is atomic because onEvent runs on the notifier thread. Its value is never checked, so
    // relaxed order is enough.
    class Counter : public Listener {
    public:
        std::atomic<int> events{0};
        void onEvent(int) override { events.fetch_add(1, std::memory_order_relaxed); }
    };
    class QuietSource : public ListenerSubject {
    public:
        void fire()
        {
            notifyObservers([](Listener* l) { l->onEvent(1); });
        }
    };
    QuietSource source;
    std::atomic<bool> stop{false};
    // Keeps notifying until every worker is done, so registrations and removals overlap with
    // notifications.
    std::thread notifier([&] {
        while (!stop.load())
            source.fire();
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        // Each of 4 workers does 300 rounds. Even rounds leave from the subject side and odd
        // rounds from the observer side. Each Counter is destroyed at the end of its round, after
        // it has left.
        workers.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                Counter c;
                source.registerObserver(&c);
                if (i % 2 == 0)
                    source.unregisterObserver(&c);
                else
                    c.unregisterFromAllSubjects();
            }
        });
    }
    for (auto& w : workers)
        w.join();
    // Notifications stop only after all workers have joined, and no observer may remain.
    stop = true;
    notifier.join();
    EXPECT_EQ(source.observerCount(), 0u);
}
