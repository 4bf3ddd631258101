/*
 * Emulates IOKit matching notifications with ids kept in state maps. An iterator queues service
 * ids; IOIteratorNext hands them out and arms the iterator once it is empty. Script's
 * addController and removeController call controllerEvent, which queues a new service on each live
 * iterator of the right kind and, for armed ones, posts deliver to the port's dispatch queue.
 * deliver checks under the lock that the iterator and port still exist, then runs the callback
 * unlocked. An iterator that was never drained is never armed, so it gets no callback.
 */
#include "State.h"

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tq::macsystem {

using namespace detail;

// ---- IOKit ----

struct IONotificationPort {
    int id = 0;
    dispatch_queue_t queue = nullptr;
};

namespace {

// The caller holds the lock; services and iterators draw on one counter, so their ids are
// distinct.
io_object_t newService(State& s, std::string const& name)
{
    io_object_t const id = s.nextIoObject++;
    IoObject o;
    o.serviceName = name;
    s.ioObjects.emplace(id, std::move(o));
    return id;
}

// Only deliveries that pass the liveness check are counted. The callback runs unlocked so other
// threads are not blocked while it runs.
void deliver(io_iterator_t iterator)
{
    IOServiceMatchingCallback callback = nullptr;
    void* refCon = nullptr;
    std::function<void()> hook;
    {
        Lock lock(state().mutex);
        State& s = state();
        auto const it = s.ioObjects.find(iterator);
        if (it == s.ioObjects.end() || s.livePorts.count(it->second.portId) == 0) {
            return; // released or its port destroyed: nothing to deliver
        }
        callback = it->second.callback;
        refCon = it->second.refCon;
        hook = s.deliveryHook;
        ++s.counters.callbacksDelivered;
    }
    // Past this point the callback runs even when its port goes meanwhile, as on
    // macOS, where a handler already running on the queue is not called back.
    if (hook) {
        hook();
    }
    callback(refCon, iterator);
}

} // namespace

namespace detail {

// Adds a service to every live iterator of the kind; fires those that are armed.
void controllerEvent(std::string const& name, bool terminated)
{
    Lock lock(state().mutex);
    State& s = state();
    std::vector<io_iterator_t> fire;
    std::vector<std::pair<io_iterator_t, std::string>> targets;
    // Targets are gathered before any service is created, because newService inserts into the
    // unordered_map being walked and a rehash would break the loop.
    for (auto& entry : s.ioObjects) {
        if (entry.second.isIterator && entry.second.terminated == terminated &&
            s.livePorts.count(entry.second.portId) != 0) {
            targets.emplace_back(entry.first, name);
        }
    }
    for (auto const& t : targets) {
        io_object_t const service = newService(s, t.second);
        IoObject& it = s.ioObjects.at(t.first);
        it.services.push_back(service);
        // Once disarmed, further events before the callback drains the iterator only add services;
        // one delivery covers all of them.
        if (it.armed) {
            it.armed = false;
            fire.push_back(t.first);
        }
    }
    for (auto i : fire) {
        auto const q = s.portQueues.find(s.ioObjects.at(i).portId);
        // With no queue set on the port nothing is posted and the iterator stays disarmed, so its
        // services wait for the next IOIteratorNext.
        if (q != s.portQueues.end()) {
            dispatchAsync(q->second, [i] { deliver(i); });
        }
    }
}

} // namespace detail

kern_return_t IOMasterPort(mach_port_t, mach_port_t* masterPort)
{
    *masterPort = 0x1003;
    return KERN_SUCCESS;
}

IONotificationPortRef IONotificationPortCreate(mach_port_t masterPort)
{
    Lock lock(state().mutex);
    State& s = state();
    if (s.failures.notificationPort || masterPort == MACH_PORT_NULL) {
        return nullptr;
    }
    auto* port = new IONotificationPort();
    port->id = s.nextPort++;
    s.livePorts.insert(port->id);
    return port;
}

// Removing the id makes pending deliveries return early and stops controllerEvent feeding this
// port's iterators; the iterators stay until they are released.
void IONotificationPortDestroy(IONotificationPortRef port)
{
    if (port == nullptr) {
        return;
    }
    {
        Lock lock(state().mutex);
        state().livePorts.erase(port->id);
        state().portQueues.erase(port->id);
    }
    if (port->queue != nullptr) {
        dispatch_release(port->queue); // what is queued keeps the queue alive
    }
    delete port;
}

// The port holds a reference of its queue until it is destroyed, as the dispatch
// source behind it does on macOS.
void IONotificationPortSetDispatchQueue(IONotificationPortRef port, dispatch_queue_t queue)
{
    // The new queue is retained before the previous one is released, so setting the same queue
    // twice cannot free it in between.
    dispatch_retain(queue);
    dispatch_queue_t const previous = port->queue;
    port->queue = queue;
    {
        Lock lock(state().mutex);
        state().portQueues[port->id] = queue;
    }
    if (previous != nullptr) {
        dispatch_release(previous);
    }
}

CFMutableDictionaryRef IOServiceMatching(char const* className)
{
    return new DictionaryObject({{"IOProviderClass", new StringObject(className)}});
}

// Accepts only the matched and terminated types on a live port. A matched iterator starts with one
// service per current controller, which the caller drains to arm it; a terminated one starts
// empty. matching is released on every path.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef port, char const* notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* iterator)
{
    std::string const type = notificationType;
    kern_return_t result = KERN_FAILURE;
    {
        Lock lock(state().mutex);
        State& s = state();
        if (port != nullptr && s.livePorts.count(port->id) != 0 &&
            (type == kIOMatchedNotification || type == kIOTerminatedNotification)) {
            IoObject it;
            it.isIterator = true;
            it.portId = port->id;
            it.terminated = type == kIOTerminatedNotification;
            it.callback = callback;
            it.refCon = refCon;
            if (!it.terminated) {
                for (auto const& c : s.controllers) {
                    it.services.push_back(newService(s, c));
                }
            }
            io_iterator_t const id = s.nextIoObject++;
            s.ioObjects.emplace(id, std::move(it));
            *iterator = id;
            result = KERN_SUCCESS;
        }
    }
    CFRelease(matching); // consumed, as IOKit does
    return result;
}

io_object_t IOIteratorNext(io_iterator_t iterator)
{
    Lock lock(state().mutex);
    State& s = state();
    auto it = s.ioObjects.find(iterator);
    if (it == s.ioObjects.end() || !it->second.isIterator) {
        return 0;
    }
    if (it->second.services.empty()) {
        it->second.armed = true;
        return 0;
    }
    io_object_t const service = it->second.services.front();
    it->second.services.pop_front();
    return service;
}

// Services still queued in a released iterator are erased with it; ones already handed out stay
// until they are released themselves.
kern_return_t IOObjectRelease(io_object_t object)
{
    Lock lock(state().mutex);
    auto& objects = state().ioObjects;
    auto const it = objects.find(object);
    if (it == objects.end()) {
        return KERN_FAILURE;
    }
    std::deque<io_object_t> const queued = it->second.services; // an iterator's undrained services go with it
    objects.erase(it);
    for (auto service : queued) {
        objects.erase(service);
    }
    return KERN_SUCCESS;
}

AutoreleasePool::AutoreleasePool() = default;
AutoreleasePool::~AutoreleasePool() = default;

} // namespace tq::macsystem
