#pragma once

#include "basekit/IgnoreExceptions.h"

#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace tq::basekit {

template <typename S>
class Observer;

// Observer registration for a subject whose observers implement ObserverT.
//
// ObserverT derives from basekit::Observer<Subject<ObserverT, MutexT, Tag>> (or of the
// matching TypedSubject). The subject guards its set with a recursive mutex, so a
// thread that is notifying may register or remove observers from inside a callback;
// removals asked for while notifying are deferred until the notification ends.
//
// Hooks run after the subject's mutex is released, on the registering or removing
// thread: onFirstObserverRegistered (empty -> one), onObserverRegistered,
// onObserverUnregistered and onLastObserverUnregistered (one -> empty).
//
// Lock nesting: registerObserver (and a callback that unregisters during a
// notification) holds the subject's mutex while it takes the observer's; an observer
// leaving all its subjects takes its subject set under its own mutex and then leaves
// each subject without holding it, so the two mutexes never nest the other way.
template <typename ObserverT, typename MutexT = std::recursive_mutex, typename Tag = void>
class Subject {
public:
    using ObserverType = ObserverT;
    using MutexType = MutexT;
    using TagType = Tag;
    using SubjectBase = Subject;
    using ObserverBase = basekit::Observer<Subject>;

    Subject() = default;
    Subject(Subject const&) = delete;
    Subject& operator=(Subject const&) = delete;

    // Observers still registered are told that this subject is gone, so that their
    // own destruction does not reach back into it.
    virtual ~Subject()
    {
        std::set<ObserverT*> remaining;
        {
            std::lock_guard lock(m_mutex);
            remaining.swap(m_observers);
            for (ObserverT* p : m_pendingRemovals)
                remaining.erase(p);
            m_pendingRemovals.clear();
        }
        for (ObserverT* o : remaining)
            static_cast<ObserverBase*>(o)->forgetSubject(this);
    }

    void registerObserver(ObserverT* observer)
    {
        if (observer == nullptr)
            throw std::invalid_argument("Observer cannot be nullptr");
        bool first = false;
        {
            std::lock_guard lock(m_mutex);
            bool const present = m_observers.count(observer) != 0;
            // An observer that left during the notification in progress and comes back
            // stays registered instead of being dropped when the loop ends.
            bool const leaving = present && m_pendingRemovals.count(observer) != 0;
            if (present && !leaving)
                throw std::invalid_argument("Observer already registered");
            try {
                static_cast<ObserverBase*>(observer)->registerSubject(this);
            } catch (std::invalid_argument const&) {
                // "Subject already registered": the observer side is already in place.
            }
            if (leaving) {
                m_pendingRemovals.erase(observer);
            } else {
                first = m_observers.empty();
                m_observers.insert(observer);
            }
        }
        if (first)
            onFirstObserverRegistered();
        onObserverRegistered(observer);
    }

    void unregisterObserver(ObserverT* observer)
    {
        if (observer == nullptr)
            throw std::invalid_argument("Observer cannot be nullptr");
        static_cast<ObserverBase*>(observer)->unregisterSubject(this);
        removeObserver(observer);
    }

    // Called by observers when they leave. During a notification an observer already
    // waiting for its removal is still listed: removing it again keeps it pending.
    void removeObserver(ObserverT* observer)
    {
        std::size_t remaining = 0;
        {
            std::lock_guard lock(m_mutex);
            if (m_observers.count(observer) == 0)
                throw std::invalid_argument("Observer not registered");
            if (m_notifying)
                m_pendingRemovals.insert(observer);
            else
                m_observers.erase(observer);
            remaining = m_observers.size();
        }
        onObserverUnregistered(observer);
        if (remaining == 0)
            onLastObserverUnregistered();
    }

    std::size_t observerCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_observers.size() - m_pendingRemovals.size();
    }

    bool isRegistered(ObserverT const* observer) const
    {
        std::lock_guard lock(m_mutex);
        auto* key = const_cast<ObserverT*>(observer);
        return m_observers.count(key) != 0 && m_pendingRemovals.count(key) == 0;
    }

protected:
    virtual void onFirstObserverRegistered() {}
    virtual void onObserverRegistered(ObserverT* /*observer*/) {}
    virtual void onObserverUnregistered(ObserverT* /*observer*/) {}
    virtual void onLastObserverUnregistered() {}

    // Calls fn(observer) for every observer registered when the call starts, in
    // address order, with the mutex held and notifying set. Observers removed in the
    // meantime (by a callback, or by another thread's removal being deferred) are
    // skipped. When the outermost notification ends the deferred removals are applied,
    // and onLastObserverUnregistered runs (after unlocking) if that emptied the set.
    // An exception from fn ends the loop and leaves after the same clean-up.
    template <typename Fn>
    void notifyObservers(Fn&& fn)
    {
        bool becameEmpty = false;
        std::exception_ptr failure;
        {
            std::lock_guard lock(m_mutex);
            bool const outermost = !m_notifying;
            m_notifying = true;
            std::vector<ObserverT*> snapshot(m_observers.begin(), m_observers.end());
            try {
                for (ObserverT* o : snapshot) {
                    if (m_observers.count(o) == 0 || m_pendingRemovals.count(o) != 0)
                        continue;
                    fn(o);
                }
            } catch (...) {
                failure = std::current_exception();
            }
            if (outermost) {
                m_notifying = false;
                bool const removed = !m_pendingRemovals.empty();
                for (ObserverT* p : m_pendingRemovals)
                    m_observers.erase(p);
                m_pendingRemovals.clear();
                becameEmpty = removed && m_observers.empty();
            }
        }
        if (becameEmpty)
            onLastObserverUnregistered();
        if (failure)
            std::rethrow_exception(failure);
    }

    MutexT& mutex() const { return m_mutex; }

private:
    mutable MutexT m_mutex;
    std::set<ObserverT*> m_observers;
    bool m_notifying = false;
    std::set<ObserverT*> m_pendingRemovals;
};

// A Subject told apart from others over the same observer type by an empty tag type,
// so that one class can observe several kinds of subject.
template <typename Tag, typename ObserverT, typename MutexT = std::recursive_mutex>
using TypedSubject = Subject<ObserverT, MutexT, Tag>;

// Base of observer interfaces: remembers the subjects it is registered with and
// leaves them when destroyed. S is the Subject (or TypedSubject) being observed.
template <typename S>
class Observer {
public:
    using SubjectType = typename S::SubjectBase;
    using ObserverType = typename S::ObserverType;

    Observer() = default;
    Observer(Observer const&) = delete;
    Observer& operator=(Observer const&) = delete;

    // Never throws: a subject that no longer lists this observer, or a hook that
    // fails, does not stop the observer from going away.
    virtual ~Observer()
    {
        for (SubjectType* s : takeSubjects())
            ignoreExceptions([&] { s->removeObserver(m_self); });
    }

    // Called by Subject::registerObserver.
    void registerSubject(SubjectType* subject)
    {
        std::lock_guard lock(m_mutex);
        if (m_subjects.count(subject) != 0)
            throw std::invalid_argument("Subject already registered");
        m_self = static_cast<ObserverType*>(this);
        m_subjects.insert(subject);
    }

    // Called by Subject::unregisterObserver.
    void unregisterSubject(SubjectType* subject)
    {
        std::lock_guard lock(m_mutex);
        if (m_subjects.erase(subject) == 0)
            throw std::invalid_argument("Subject not registered");
    }

    // Leaves every subject. An error of one subject (one that no longer lists this
    // observer: "Observer not registered", or a failing hook) is thrown once every
    // other subject was left; the first such error is the one thrown.
    void unregisterFromAllSubjects()
    {
        std::exception_ptr failure;
        for (SubjectType* s : takeSubjects()) {
            try {
                s->removeObserver(m_self);
            } catch (...) {
                if (!failure)
                    failure = std::current_exception();
            }
        }
        if (failure)
            std::rethrow_exception(failure);
    }

    std::size_t subjectCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_subjects.size();
    }

private:
    friend SubjectType;

    // Empties the subject set under the observer's mutex and hands it over, so that the
    // subjects are then left without holding it: the only nesting of the two mutexes
    // is subject, then observer (in registerObserver), which cannot deadlock.
    std::set<SubjectType*> takeSubjects()
    {
        std::lock_guard lock(m_mutex);
        std::set<SubjectType*> taken;
        taken.swap(m_subjects);
        return taken;
    }

    // Called by a subject that is being destroyed.
    void forgetSubject(SubjectType* subject) noexcept
    {
        std::lock_guard lock(m_mutex);
        m_subjects.erase(subject);
    }

    mutable std::recursive_mutex m_mutex;
    std::set<SubjectType*> m_subjects;
    ObserverType* m_self = nullptr;
};

} // namespace tq::basekit
