#pragma once

// The fake's own objects and the one state its pieces share (one source file per
// group of calls: CoreFoundation, Dispatch, RunLoop, DynamicStore, IOKit, Bsd,
// Foundation, Script). Tests do not include this: they drive the fake through
// macsystem/Fake.h.

#include "macsystem/Fake.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tq::macsystem {

namespace detail {

enum TypeIds : CFTypeID {
    kStringType = 1,
    kArrayType,
    kDictionaryType,
    kBooleanType,
    kNumberType,
    kStoreType,
    kSourceType,
};

inline std::atomic<long> g_liveObjects{0};
inline std::atomic<long> g_liveStores{0};

} // namespace detail

struct CFObject {
    explicit CFObject(CFTypeID t)
        : type(t)
    {
        detail::g_liveObjects.fetch_add(1);
    }
    virtual ~CFObject() { detail::g_liveObjects.fetch_sub(1); }
    CFObject(CFObject const&) = delete;
    CFObject& operator=(CFObject const&) = delete;

    CFTypeID const type;
    mutable std::atomic<long> refs{1};
};

namespace detail {

struct StringObject final : CFObject {
    explicit StringObject(std::string t)
        : CFObject(kStringType)
        , text(std::move(t))
    {}
    std::string const text;
};

struct ArrayObject final : CFObject {
    explicit ArrayObject(std::vector<CFTypeRef> v)
        : CFObject(kArrayType)
        , values(std::move(v))
    {}
    ~ArrayObject() override
    {
        for (auto const* v : values) {
            CFRelease(v);
        }
    }
    std::vector<CFTypeRef> const values; // owned references
};

struct DictionaryObject final : CFObject {
    explicit DictionaryObject(std::vector<std::pair<std::string, CFTypeRef>> e)
        : CFObject(kDictionaryType)
        , entries(std::move(e))
    {}
    ~DictionaryObject() override
    {
        for (auto const& e : entries) {
            CFRelease(e.second);
        }
    }
    std::vector<std::pair<std::string, CFTypeRef>> const entries; // owned references
};

struct BooleanObject final : CFObject {
    explicit BooleanObject(bool v)
        : CFObject(kBooleanType)
        , value(v)
    {}
    bool const value;
};

struct NumberObject final : CFObject {
    explicit NumberObject(long v)
        : CFObject(kNumberType)
        , value(v)
    {}
    long const value;
};

struct SourceObject;

struct StoreObject final : CFObject {
    StoreObject(std::string n, SCDynamicStoreCallBack c, void* i)
        : CFObject(kStoreType)
        , name(std::move(n))
        , callout(c)
        , info(i)
    {
        g_liveStores.fetch_add(1);
    }
    ~StoreObject() override;

    std::string const name;
    SCDynamicStoreCallBack const callout;
    void* const info;
    // Guarded by the fake's lock.
    std::vector<std::string> keys;
    std::vector<std::regex> patterns;
    std::vector<std::string> pending;
    std::vector<SourceObject*> sources; // not owned: each source holds the store
};

struct SourceObject final : CFObject {
    SourceObject()
        : CFObject(kSourceType)
    {}
    ~SourceObject() override;

    void (*perform)(void* info) = nullptr;
    void* info = nullptr;
    StoreObject* store = nullptr; // owned reference, for a store's source
    // Guarded by the fake's lock.
    bool signalled = false;
    std::vector<CFRunLoop*> loops;
};

// ---- the dispatch queue: one worker thread ----

// The worker of one queue. It is shared by the queue and its thread, so that a queue
// freed while its thread still winds down leaves that thread something to finish on.
struct Worker {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool busy = false;
    bool quit = false;

    // Runs the tasks in order. An exception that leaves a task ends the process, as
    // one that leaves a block does under libdispatch.
    static void run(std::shared_ptr<Worker> const& self)
    {
        std::unique_lock<std::mutex> lock(self->mutex);
        for (;;) {
            self->cv.wait(lock, [&] { return self->quit || !self->tasks.empty(); });
            if (self->tasks.empty()) {
                return;
            }
            auto task = std::move(self->tasks.front());
            self->tasks.pop_front();
            self->busy = true;
            lock.unlock();
            task();
            task = nullptr; // what the task held goes before the queue counts as idle
            lock.lock();
            self->busy = false;
            self->cv.notify_all();
        }
    }
};

class Queue {
public:
    Queue() = default;
    Queue(Queue const&) = delete;
    Queue& operator=(Queue const&) = delete;
    // Only the global queue is destroyed this way, at exit: its thread is joined.
    ~Queue()
    {
        retire();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    void post(std::function<void()> fn)
    {
        std::lock_guard<std::mutex> lock(m_worker->mutex);
        if (!m_thread.joinable() && !m_worker->quit) {
            m_thread = std::thread(&Worker::run, m_worker);
        }
        m_worker->tasks.push_back(std::move(fn));
        m_worker->cv.notify_all();
    }
    std::size_t pending()
    {
        std::lock_guard<std::mutex> lock(m_worker->mutex);
        return m_worker->tasks.size();
    }
    void drain()
    {
        std::unique_lock<std::mutex> lock(m_worker->mutex);
        m_worker->cv.wait(lock, [this] { return m_worker->tasks.empty() && !m_worker->busy; });
    }
    // Lets the thread end once nothing is left to run, without waiting for it: the
    // last reference of a queue may go on its own thread, or on a caller's that must
    // not block.
    void retire()
    {
        {
            std::lock_guard<std::mutex> lock(m_worker->mutex);
            m_worker->quit = true;
        }
        m_worker->cv.notify_all();
    }
    void detach()
    {
        if (m_thread.joinable()) {
            m_thread.detach();
        }
    }

private:
    std::shared_ptr<Worker> const m_worker = std::make_shared<Worker>();
    std::thread m_thread;
};

} // namespace detail

// A serial queue with its own worker thread (the global queue is one as well). As with
// libdispatch, a queue lives while it has references: its creator's, one per retain,
// one held by each block queued on it until the block has run, and one held by a
// notification port set to deliver on it. Releasing never waits for anything.
struct DispatchQueue {
    detail::Queue queue;
    std::atomic<long> refs{1};
};

// The calling thread's run loop.
struct CFRunLoop {
    CFRunLoop() = default;
    ~CFRunLoop();
    CFRunLoop(CFRunLoop const&) = delete;
    CFRunLoop& operator=(CFRunLoop const&) = delete;

    // Guarded by the fake's lock.
    std::vector<detail::SourceObject*> sources; // owned references
    bool running = false;
    bool stop = false;
    std::condition_variable_any cv;
};

namespace detail {

struct IoObject {
    bool isIterator = false;
    std::string serviceName; // service object
    // iterator
    int portId = 0;
    bool terminated = false;
    std::deque<io_object_t> services; // handed out by IOIteratorNext
    bool armed = false;
    IOServiceMatchingCallback callback = nullptr;
    void* refCon = nullptr;
};

struct IfaddrsBlock {
    std::vector<ifaddrs> nodes;
    std::vector<std::string> names;
    std::vector<std::vector<unsigned char>> addresses;
};

struct State {
    std::recursive_mutex mutex;
    // dynamic store
    std::map<std::string, fake::Value> values;
    std::vector<StoreObject*> stores;
    fake::Failures failures;
    std::function<void()> runLoopSourceHook;
    std::function<void()> deliveryHook;
    std::function<void()> storeDeliveryHook;
    // IOKit
    std::set<std::string> controllers;
    std::set<int> livePorts;
    int nextPort = 1;
    std::unordered_map<io_object_t, IoObject> ioObjects;
    io_object_t nextIoObject = 100;
    // BSD
    std::vector<fake::BsdInterface> bsd;
    std::map<ifaddrs*, std::unique_ptr<IfaddrsBlock>> ifaddrsLists;
    std::set<int> sockets;
    int nextSocket = 1000;
    // Foundation
    std::map<std::pair<unsigned long, unsigned long>, std::vector<std::string>> searchPaths;
    std::string home = "/Users/unit";
    std::string temporary = "/private/var/folders/xy/T/";
    fake::BundleScript bundle;
    std::string processName = "TQ Kelvane";
    std::set<std::string> existing;
    fake::Counters counters;

    std::map<int, dispatch_queue_t> portQueues;
    std::set<dispatch_queue_t> createdQueues;
    DispatchQueue globalQueue; // last member: joined first
};

State& state();

using Lock = std::unique_lock<std::recursive_mutex>;

// Core Foundation values (CoreFoundation.cpp).
StringObject const& asString(CFTypeRef ref);
CFTypeRef makeObject(fake::Value const& value);
CFArrayRef makeStringArray(std::vector<std::string> const& texts);
std::vector<std::string> stringsOf(CFArrayRef array);

// Queues block on the queue, which it keeps alive until it has run (Dispatch.cpp).
void dispatchAsync(dispatch_queue_t queue, std::function<void()> block);

// A controller appears or goes: its notifications fire (IOKit.cpp).
void controllerEvent(std::string const& name, bool terminated);

} // namespace detail

} // namespace tq::macsystem
