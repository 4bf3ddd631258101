#pragma once

// Unit: a TCP session with one unit: requests, batches and auto-push subscriptions.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "basekit/Observer.h"
#include "varnlib/DataBuffer.h"
#include "varnlib/Request.h"

namespace tq::varn {

class Unit;
class UnitAutoPushObserver;

// Tells the unit's auto-push subject apart from other subjects.
struct AutoPushSubjectTag {};

using AutoPushSubject = basekit::TypedSubject<AutoPushSubjectTag, UnitAutoPushObserver, std::recursive_mutex>;

// One unit, reached over TCP at its IP address. Create with Unit::create (a shared
// pointer whose deleter calls destroy) or createRawUnit (free with destroy). Neither
// throws; the session is set up by checkConnection or by the first request.
//
// The unit is the subject of its auto-push observers. Pushed values are delivered on
// the unit's own dispatch thread (never the socket reader, never a caller's thread)
// without any lock of the library held, so a subscriber may hold its own mutex across
// subscribeAutoPush and take it in onAutoPush.
//
// Every operation returns an int (0 = success, unitresult::*) first.
// A time-out argument of 0 means the default (DefaultTimeout).
class Unit : public AutoPushSubject {
public:
    using AutoPushObserver = UnitAutoPushObserver;
    // Called, when given, for every value pushed for that subscription, on the
    // dispatch thread, before the observers.
    using AutoPushCallback = std::function<void(unsigned int objectId, DataBuffer const& value)>;

    static constexpr std::uint32_t DefaultTimeout = 3000; // ms, per answer
    static constexpr std::uint32_t ConnectTimeout = 2000; // ms
    static constexpr std::size_t MaxBatchRequests = 255;

    // Never throws; returns null only when out of memory. Text that is not an IPv4
    // address gives a unit whose every operation returns unitresult::InvalidAddress.
    static Unit* createRawUnit(std::string const& ip) noexcept;
    // Never throws; empty only when out of memory. Observers get this shared
    // pointer (weakly) in onAutoPush.
    static std::shared_ptr<Unit> create(std::string const& ip) noexcept;

    std::string const& address() const noexcept { return m_address; }

    // Sets up the session when there is none (connect and hello), else checks it with
    // a ping. 0 when the unit answered.
    virtual int checkConnection() = 0;

    // One request; the result's value is the object's value as the unit answers it
    // (for Set: the value now stored). A refused request gives Rejected.
    virtual std::pair<int, DataBuffer> sendRequest(Request const& request, std::uint32_t timeoutMs) = 0;

    // All requests of the batch in one message, applied in order by the unit. The
    // vector holds the unit's status per request (unitstatus::*); the int is Ok when
    // all were 0, Rejected when any was not.
    virtual std::pair<int, std::vector<int>> sendBatch(Batch const& batch, std::uint32_t timeoutMs) = 0;

    // Subscribes `observer` to pushes of objectId (registering it with this subject
    // when it is not yet) and returns the object's current value. callback may be
    // empty. Pushes come on the dispatch thread, after this call has returned.
    virtual std::pair<int, DataBuffer> subscribeAutoPush(unsigned int objectId, AutoPushObserver* observer,
                                                         AutoPushCallback callback) = 0;
    // Ends the subscription of objectId (every observer of it stays registered with
    // the subject for other objects).
    virtual int unsubscribeAutoPush(unsigned int objectId) = 0;

    // Closes the session, stops pushes and unregisters every observer. Afterwards
    // every operation returns ShutDown and the library holds no reference to the
    // unit. Waits for a notification in progress unless called from inside one (so do
    // not call it holding a mutex that an observer's onAutoPush takes).
    virtual void shutdown() noexcept = 0;

    // shutdown(), then frees the unit. May be called from inside a notification.
    virtual void destroy() noexcept = 0;

protected:
    explicit Unit(std::string address)
        : m_address(std::move(address))
    {}
    ~Unit() override = default;

private:
    std::string m_address;
};

// Observer of a unit's pushed values. Both notifications come on the unit's dispatch
// thread with no lock of the library held. Once unregisterObserver (or the observer's
// destruction) has returned, the observer is not called again: leaving waits for a call
// in progress to return, so do not leave while holding a mutex that your onAutoPush takes.
class UnitAutoPushObserver : public basekit::Observer<AutoPushSubject> {
public:
    ~UnitAutoPushObserver() override = default;

    // A subscribed object changed on the unit.
    virtual void onAutoPush(std::weak_ptr<Unit> unit, unsigned int objectId, DataBuffer const& value) = 0;
    // The session ended by itself (the unit closed it or stopped answering): no more
    // pushes until a new subscription.
    virtual void onConnectionLost(std::weak_ptr<Unit> unit) { unit.reset(); }
};

} // namespace tq::varn
