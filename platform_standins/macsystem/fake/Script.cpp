/*
 * Implements the test-facing script: tests build values, set or remove dynamic-store keys, script
 * services, links and addresses, add or remove controllers, set Foundation answers, install
 * failures and hooks, and read counters. Setting a value notifies no store; tests call
 * notifyChanged with the keys they changed. drainQueue waits until the queues are idle, and reset
 * drains first and then puts the scripted state back to its defaults.
 */
#include "State.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace tq::macsystem {

using namespace detail;

// ---- the script ----

namespace fake {

Value text(std::string const& s)
{
    return Value{s};
}
Value boolean(bool b)
{
    return Value{b};
}
Value number(long n)
{
    return Value{n};
}
Value array(Value::Array items)
{
    return Value{std::move(items)};
}
Value texts(std::vector<std::string> const& items)
{
    Value::Array a;
    for (auto const& s : items) {
        a.push_back(text(s));
    }
    return array(std::move(a));
}
Value dictionary(Value::Dictionary entries)
{
    return Value{std::move(entries)};
}

void setValue(std::string const& key, Value value)
{
    Lock lock(state().mutex);
    state().values[key] = std::move(value);
}

void removeValue(std::string const& key)
{
    Lock lock(state().mutex);
    state().values.erase(key);
}

void notifyChanged(std::vector<std::string> const& keys)
{
    Lock lock(state().mutex);
    for (auto* store : state().stores) {
        if (store->callout == nullptr) {
            continue;
        }
        bool any = false;
        for (auto const& key : keys) {
            bool match = std::find(store->keys.begin(), store->keys.end(), key) != store->keys.end();
            for (auto const& re : store->patterns) {
                match = match || std::regex_match(key, re);
            }
            if (match) {
                store->pending.push_back(key);
                any = true;
            }
        }
        if (any) {
            for (auto* source : store->sources) {
                source->signalled = true;
                for (auto* rl : source->loops) {
                    rl->cv.notify_all();
                }
            }
        }
    }
}

// Hardware and UserDefinedName are left out when not given: addService("S1", "en0", {}, {}) writes
// {DeviceName: en0} under Setup:/Network/Service/S1/Interface.
void addService(std::string const& serviceId, std::string const& bsdName, std::optional<std::string> hardware,
                std::optional<std::string> userDefinedName)
{
    Value::Dictionary d{{"DeviceName", text(bsdName)}};
    if (hardware) {
        d.emplace_back("Hardware", text(*hardware));
    }
    if (userDefinedName) {
        d.emplace_back("UserDefinedName", text(*userDefinedName));
    }
    setValue("Setup:/Network/Service/" + serviceId + "/Interface", dictionary(std::move(d)));
}

// Without an active value the Link dictionary is written empty.
void setLink(std::string const& bsdName, std::optional<bool> active)
{
    Value::Dictionary d;
    if (active) {
        d.emplace_back("Active", boolean(*active));
    }
    setValue("State:/Network/Interface/" + bsdName + "/Link", dictionary(std::move(d)));
}

namespace {
Value ipv4(std::vector<std::string> addresses, std::optional<std::vector<std::string>> masks)
{
    Value::Dictionary d{{"Addresses", texts(addresses)}};
    if (masks) {
        d.emplace_back("SubnetMasks", texts(*masks));
    }
    return dictionary(std::move(d));
}
} // namespace

void setStateIPv4(std::string const& bsdName, std::vector<std::string> addresses,
                  std::optional<std::vector<std::string>> masks)
{
    setValue("State:/Network/Interface/" + bsdName + "/IPv4", ipv4(std::move(addresses), std::move(masks)));
}

void setSetupIPv4(std::string const& serviceId, std::vector<std::string> addresses,
                  std::optional<std::vector<std::string>> masks)
{
    setValue("Setup:/Network/Service/" + serviceId + "/IPv4", ipv4(std::move(addresses), std::move(masks)));
}

void setBsdInterfaces(std::vector<BsdInterface> interfaces)
{
    Lock lock(state().mutex);
    state().bsd = std::move(interfaces);
}

// Adds the name for matched iterators created later, then feeds it to existing matched iterators.
void addController(std::string const& name)
{
    {
        Lock lock(state().mutex);
        state().controllers.insert(name);
    }
    controllerEvent(name, false);
}

// Only existing terminated iterators learn of the removal.
void removeController(std::string const& name)
{
    {
        Lock lock(state().mutex);
        state().controllers.erase(name);
    }
    controllerEvent(name, true);
}

// Queues are retained under the lock so that none is freed while it drains. The lock is let go
// before waiting, because queued tasks take it on their own threads. Each queue is drained once,
// the global one first.
void drainQueue()
{
    std::vector<dispatch_queue_t> queues;
    {
        Lock lock(state().mutex);
        for (auto* q : state().createdQueues) {
            dispatch_retain(q);
            queues.push_back(q);
        }
    }
    state().globalQueue.queue.drain();
    for (auto* q : queues) {
        q->queue.drain();
        dispatch_release(q);
    }
}

void setFailures(Failures const& failures)
{
    Lock lock(state().mutex);
    state().failures = failures;
}

void setRunLoopSourceHook(std::function<void()> hook)
{
    Lock lock(state().mutex);
    state().runLoopSourceHook = std::move(hook);
}

void setDeliveryHook(std::function<void()> hook)
{
    Lock lock(state().mutex);
    state().deliveryHook = std::move(hook);
}

void setStoreDeliveryHook(std::function<void()> hook)
{
    Lock lock(state().mutex);
    state().storeDeliveryHook = std::move(hook);
}

// Live counts are read at the time of the call; queuedTasks sums tasks waiting on created queues,
// leaving out the global queue and tasks already running.
Counters counters()
{
    Lock lock(state().mutex);
    State& s = state();
    Counters c = s.counters;
    c.liveObjects = g_liveObjects.load();
    c.liveStores = g_liveStores.load();
    c.livePorts = static_cast<long>(s.livePorts.size());
    c.liveIoObjects = static_cast<long>(s.ioObjects.size());
    c.liveIfaddrs = static_cast<long>(s.ifaddrsLists.size());
    c.openSockets = static_cast<long>(s.sockets.size());
    c.liveQueues = static_cast<long>(s.createdQueues.size());
    for (auto* q : s.createdQueues) {
        c.queuedTasks += static_cast<long>(q->queue.pending());
    }
    return c;
}

void setSearchPath(NSSearchPathDirectory directory, NSSearchPathDomainMask domain, std::vector<std::string> paths)
{
    Lock lock(state().mutex);
    state().searchPaths[{directory, domain}] = std::move(paths);
}

void setHomeFolder(std::string const& home)
{
    Lock lock(state().mutex);
    state().home = home;
}

void setTemporaryDirectory(std::string const& path)
{
    Lock lock(state().mutex);
    state().temporary = path;
}

void setMainBundle(BundleScript bundle)
{
    Lock lock(state().mutex);
    state().bundle = std::move(bundle);
}

void setProcessName(std::string const& name)
{
    Lock lock(state().mutex);
    state().processName = name;
}

void setExistingPaths(std::set<std::string> paths)
{
    Lock lock(state().mutex);
    state().existing = std::move(paths);
}

// Drains before taking the lock, since queued tasks need it. Queues, stores, ports, iterators and
// sockets are not cleared, so counters() still reports objects left alive.
void reset()
{
    drainQueue();
    Lock lock(state().mutex);
    State& s = state();
    s.values.clear();
    s.failures = Failures{};
    s.runLoopSourceHook = nullptr;
    s.deliveryHook = nullptr;
    s.storeDeliveryHook = nullptr;
    s.controllers.clear();
    s.bsd.clear();
    s.searchPaths.clear();
    s.home = "/Users/unit";
    s.temporary = "/private/var/folders/xy/T/";
    s.bundle = BundleScript{};
    s.processName = "TQ Kelvane";
    s.existing.clear();
    s.counters = Counters{};
}

} // namespace fake

} // namespace tq::macsystem
