#pragma once

// The scripted fake behind macsystem.h, for tests. Everything here is thread-safe:
// tests change the script while the back ends run on their own threads.
//
// The dynamic store is a key/value table; notifyChanged() hands the changed keys to
// every notifying store connection whose keys or patterns match them, through the
// run-loop sources made for it. IOKit controllers appear and vanish with
// addController()/removeController(); their notifications arrive on the dispatch
// queue set for their port. Each queue is one worker thread; releasing a queue never
// blocks, it is freed once its last reference has gone and its blocks have run, and an
// exception that leaves a block ends the process, as under libdispatch. The BSD
// interface list and the media answers come from setBsdInterfaces(); Foundation's
// answers from the setters below.

#include "macsystem/macsystem.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tq::macsystem::fake {

// A property-list value as the store holds it.
struct Value {
    using Array = std::vector<Value>;
    using Dictionary = std::vector<std::pair<std::string, Value>>;
    std::variant<bool, long, std::string, Array, Dictionary> data;
};

Value text(std::string const& s);
Value boolean(bool b);
Value number(long n);
Value array(Value::Array items);
Value texts(std::vector<std::string> const& items); // an array of strings
Value dictionary(Value::Dictionary entries);

// ---- dynamic store ----
void setValue(std::string const& key, Value value);
void removeValue(std::string const& key);
// Queues the keys for every notifying connection that watches them (and wakes
// its run loop); keys nobody watches are dropped.
void notifyChanged(std::vector<std::string> const& keys);

// Typical entries.
void addService(std::string const& serviceId, std::string const& bsdName, std::optional<std::string> hardware,
                std::optional<std::string> userDefinedName);
void setLink(std::string const& bsdName, std::optional<bool> active);
void setStateIPv4(std::string const& bsdName, std::vector<std::string> addresses,
                  std::optional<std::vector<std::string>> masks);
void setSetupIPv4(std::string const& serviceId, std::vector<std::string> addresses,
                  std::optional<std::vector<std::string>> masks);

// ---- BSD interfaces ----
struct BsdInterface {
    std::string name;
    std::vector<std::uint8_t> linkAddress; // usually 6 bytes
    bool answersMedia = true;              // SIOCGIFMEDIA succeeds
    bool hasInetEntry = true;              // also list an AF_INET entry for it
};
void setBsdInterfaces(std::vector<BsdInterface> interfaces);

// ---- IOKit ----
void addController(std::string const& name);
void removeController(std::string const& name);
// Waits until the dispatch queues (the global one and those created) have run
// everything queued so far.
void drainQueue();

// ---- failure points and hooks ----
struct Failures {
    bool storeCreate = false;        // SCDynamicStoreCreate returns null
    bool notifyingStoreOnly = false; // ... only for connections with a callout
    bool keyList = false;            // SCDynamicStoreCopyKeyList returns null
    bool notificationKeys = false;   // SCDynamicStoreSetNotificationKeys fails
    bool runLoopSource = false;      // SCDynamicStoreCreateRunLoopSource returns null
    bool notificationPort = false;   // IONotificationPortCreate returns null
    bool getifaddrs = false;
    bool socket = false;
};
void setFailures(Failures const& failures);

// Runs inside SCDynamicStoreCreateRunLoopSource (on the caller's thread, outside the
// fake's lock) before it answers: tests hold a starting run-loop thread there.
void setRunLoopSourceHook(std::function<void()> hook);
// Runs on the dispatch queue just before each IOKit callback, once the fake has
// decided to deliver it (its port and iterator were alive then).
void setDeliveryHook(std::function<void()> hook);
// Runs on the run-loop thread just before each dynamic-store callback, with the
// changed keys taken from the store.
void setStoreDeliveryHook(std::function<void()> hook);

struct Counters {
    long liveObjects = 0; // Core Foundation objects not yet freed
    long liveStores = 0;
    long livePorts = 0;
    long liveIoObjects = 0; // iterators and service objects not released
    long liveIfaddrs = 0;   // lists not freed
    long openSockets = 0;
    long liveQueues = 0;  // created dispatch queues not yet freed: a released queue lives
                          // on while a block queued on it or a port set to it holds it
    long queuedTasks = 0; // on created queues, not yet started
    long mediaRequests = 0;
    long storeCreates = 0;
    long keyListCopies = 0;
    long callbacksDelivered = 0;                   // IOKit callbacks run
    std::vector<std::string> notificationKeys;     // of the last successful SetNotificationKeys
    std::vector<std::string> notificationPatterns; // idem
    std::vector<std::string> mediaNames;           // names passed to SIOCGIFMEDIA
};
Counters counters();

// ---- Foundation and threads ----
void setSearchPath(NSSearchPathDirectory directory, NSSearchPathDomainMask domain, std::vector<std::string> paths);
void setHomeFolder(std::string const& home); // for tilde expansion
void setTemporaryDirectory(std::string const& path);
struct BundleScript {
    std::optional<std::string> identifier;
    std::string path;
    std::string resourcePath;
    std::map<std::string, std::string> info;
};
void setMainBundle(BundleScript bundle);
void setProcessName(std::string const& name);
void setExistingPaths(std::set<std::string> paths);
// The calling thread's name as pthread_setname_np left it.
std::string currentThreadName();

// Back to the empty script: no values, no interfaces, no controllers, no failures,
// no hooks; counters of calls zeroed. The dispatch queue is drained first.
void reset();

} // namespace tq::macsystem::fake
