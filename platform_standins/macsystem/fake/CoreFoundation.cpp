#include "macsystem/Fake.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace tq::macsystem {

// ---- Core Foundation objects ----

namespace {

enum TypeIds : CFTypeID {
    kStringType = 1,
    kArrayType,
    kDictionaryType,
    kBooleanType,
    kNumberType,
    kStoreType,
    kSourceType,
};

std::atomic<long> g_liveObjects{0};
std::atomic<long> g_liveStores{0};

} // namespace

struct CFObject {
    explicit CFObject(CFTypeID t)
        : type(t)
    {
        g_liveObjects.fetch_add(1);
    }
    virtual ~CFObject() { g_liveObjects.fetch_sub(1); }
    CFObject(CFObject const&) = delete;
    CFObject& operator=(CFObject const&) = delete;

    CFTypeID const type;
    mutable std::atomic<long> refs{1};
};

namespace {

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

} // namespace

// A serial queue with its own worker thread (the global queue is one as well). As with
// libdispatch, a queue lives while it has references: its creator's, one per retain,
// one held by each block queued on it until the block has run, and one held by a
// notification port set to deliver on it. Releasing never waits for anything.
struct DispatchQueue {
    Queue queue;
    std::atomic<long> refs{1};
};

namespace {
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

State& state()
{
    static State s;
    return s;
}

using Lock = std::unique_lock<std::recursive_mutex>;

StringObject const& asString(CFTypeRef ref)
{
    if (ref == nullptr || ref->type != kStringType) {
        throw std::logic_error("macsystem fake: not a CFString");
    }
    return static_cast<StringObject const&>(*ref);
}

CFTypeRef makeObject(fake::Value const& value)
{
    struct Maker {
        CFTypeRef operator()(bool b) const { return new BooleanObject(b); }
        CFTypeRef operator()(long n) const { return new NumberObject(n); }
        CFTypeRef operator()(std::string const& s) const { return new StringObject(s); }
        CFTypeRef operator()(fake::Value::Array const& a) const
        {
            std::vector<CFTypeRef> items;
            for (auto const& v : a) {
                items.push_back(makeObject(v));
            }
            return new ArrayObject(std::move(items));
        }
        CFTypeRef operator()(fake::Value::Dictionary const& d) const
        {
            std::vector<std::pair<std::string, CFTypeRef>> entries;
            for (auto const& e : d) {
                entries.emplace_back(e.first, makeObject(e.second));
            }
            return new DictionaryObject(std::move(entries));
        }
    };
    return std::visit(Maker{}, value.data);
}

CFArrayRef makeStringArray(std::vector<std::string> const& texts)
{
    std::vector<CFTypeRef> items;
    for (auto const& t : texts) {
        items.push_back(new StringObject(t));
    }
    return new ArrayObject(std::move(items));
}

std::vector<std::string> stringsOf(CFArrayRef array)
{
    std::vector<std::string> out;
    if (array == nullptr) {
        return out;
    }
    if (array->type != kArrayType) {
        throw std::logic_error("macsystem fake: not a CFArray");
    }
    for (auto const* v : static_cast<ArrayObject const*>(array)->values) {
        out.push_back(asString(v).text);
    }
    return out;
}

void storePerform(void* info)
{
    auto* source = static_cast<SourceObject*>(info);
    StoreObject* store = source->store;
    std::vector<std::string> keys;
    std::function<void()> hook;
    {
        Lock lock(state().mutex);
        keys.swap(store->pending);
        hook = state().storeDeliveryHook;
    }
    if (keys.empty() || store->callout == nullptr) {
        return;
    }
    if (hook) {
        hook();
    }
    CFArrayRef array = makeStringArray(keys);
    store->callout(store, array, store->info);
    CFRelease(array);
}

StoreObject::~StoreObject()
{
    {
        Lock lock(state().mutex);
        auto& stores = state().stores;
        stores.erase(std::remove(stores.begin(), stores.end(), this), stores.end());
    }
    g_liveStores.fetch_sub(1);
}

SourceObject::~SourceObject()
{
    if (store != nullptr) {
        {
            Lock lock(state().mutex);
            auto& s = store->sources;
            s.erase(std::remove(s.begin(), s.end(), this), s.end());
        }
        CFRelease(store);
    }
}

} // namespace

// The calling thread's run loop.
struct CFRunLoop {
    ~CFRunLoop()
    {
        std::vector<SourceObject*> held;
        {
            Lock lock(state().mutex);
            held.swap(sources);
            for (auto* s : held) {
                auto& l = s->loops;
                l.erase(std::remove(l.begin(), l.end(), this), l.end());
            }
        }
        for (auto* s : held) {
            CFRelease(s);
        }
    }
    // Guarded by the fake's lock.
    std::vector<SourceObject*> sources; // owned references
    bool running = false;
    bool stop = false;
    std::condition_variable_any cv;
};

namespace {
thread_local std::unique_ptr<CFRunLoop> t_runLoop;
thread_local std::string t_threadName;
} // namespace

CFArrayCallBacks const kCFTypeArrayCallBacks{};
CFRunLoopMode const kCFRunLoopCommonModes = new StringObject("kCFRunLoopCommonModes");
CFRunLoopMode const kCFRunLoopDefaultMode = new StringObject("kCFRunLoopDefaultMode");

CFTypeID CFGetTypeID(CFTypeRef object)
{
    return object->type;
}
CFTypeID CFStringGetTypeID()
{
    return kStringType;
}
CFTypeID CFArrayGetTypeID()
{
    return kArrayType;
}
CFTypeID CFDictionaryGetTypeID()
{
    return kDictionaryType;
}
CFTypeID CFBooleanGetTypeID()
{
    return kBooleanType;
}
CFTypeID CFNumberGetTypeID()
{
    return kNumberType;
}

CFTypeRef CFRetain(CFTypeRef object)
{
    if (object == nullptr) {
        throw std::logic_error("CFRetain(NULL)");
    }
    object->refs.fetch_add(1);
    return object;
}

void CFRelease(CFTypeRef object)
{
    if (object == nullptr) {
        throw std::logic_error("CFRelease(NULL)");
    }
    if (object->refs.fetch_sub(1) == 1) {
        delete object;
    }
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, char const* text, CFStringEncoding encoding)
{
    if (text == nullptr || encoding != kCFStringEncodingUTF8) {
        return nullptr;
    }
    return new StringObject(text);
}

CFIndex CFStringGetLength(CFStringRef text)
{
    // UTF-16 units: every non-continuation byte starts a code point; four-byte
    // sequences take two units.
    CFIndex units = 0;
    for (unsigned char c : asString(text).text) {
        if ((c & 0xC0) != 0x80) {
            units += c >= 0xF0 ? 2 : 1;
        }
    }
    return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding)
{
    return length * 3;
}

Boolean CFStringGetCString(CFStringRef text, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    std::string const& s = asString(text).text;
    if (encoding != kCFStringEncodingUTF8 || bufferSize <= 0 || static_cast<std::size_t>(bufferSize) < s.size() + 1) {
        return false;
    }
    std::memcpy(buffer, s.c_str(), s.size() + 1);
    return true;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, CFTypeRef const* values, CFIndex count, CFArrayCallBacks const*)
{
    std::vector<CFTypeRef> items;
    for (CFIndex i = 0; i < count; ++i) {
        items.push_back(CFRetain(values[i]));
    }
    return new ArrayObject(std::move(items));
}

CFIndex CFArrayGetCount(CFArrayRef array)
{
    if (array == nullptr || array->type != kArrayType) {
        throw std::logic_error("CFArrayGetCount: not a CFArray");
    }
    return static_cast<CFIndex>(static_cast<ArrayObject const*>(array)->values.size());
}

CFTypeRef CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index)
{
    auto const& values = static_cast<ArrayObject const*>(array)->values;
    if (array->type != kArrayType || index < 0 || static_cast<std::size_t>(index) >= values.size()) {
        throw std::logic_error("CFArrayGetValueAtIndex: bad array or index");
    }
    return values[static_cast<std::size_t>(index)];
}

CFTypeRef CFDictionaryGetValue(CFDictionaryRef dictionary, CFTypeRef key)
{
    if (dictionary == nullptr || dictionary->type != kDictionaryType) {
        throw std::logic_error("CFDictionaryGetValue: not a CFDictionary");
    }
    std::string const& k = asString(key).text;
    for (auto const& e : static_cast<DictionaryObject const*>(dictionary)->entries) {
        if (e.first == k) {
            return e.second;
        }
    }
    return nullptr;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    if (boolean == nullptr || boolean->type != kBooleanType) {
        throw std::logic_error("CFBooleanGetValue: not a CFBoolean");
    }
    return static_cast<BooleanObject const*>(boolean)->value;
}

// ---- run loop ----

CFRunLoopRef CFRunLoopGetCurrent()
{
    if (!t_runLoop) {
        t_runLoop = std::make_unique<CFRunLoop>();
    }
    return t_runLoop.get();
}

void CFRunLoopAddSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFRunLoopMode)
{
    auto* s = const_cast<SourceObject*>(static_cast<SourceObject const*>(source));
    if (source->type != kSourceType) {
        throw std::logic_error("CFRunLoopAddSource: not a source");
    }
    Lock lock(state().mutex);
    if (std::find(runLoop->sources.begin(), runLoop->sources.end(), s) != runLoop->sources.end()) {
        return;
    }
    CFRetain(s);
    runLoop->sources.push_back(s);
    s->loops.push_back(runLoop);
    runLoop->cv.notify_all();
}

void CFRunLoopRemoveSource(CFRunLoopRef runLoop, CFRunLoopSourceRef source, CFRunLoopMode)
{
    auto* s = const_cast<SourceObject*>(static_cast<SourceObject const*>(source));
    {
        Lock lock(state().mutex);
        auto it = std::find(runLoop->sources.begin(), runLoop->sources.end(), s);
        if (it == runLoop->sources.end()) {
            return;
        }
        runLoop->sources.erase(it);
        s->loops.erase(std::remove(s->loops.begin(), s->loops.end(), runLoop), s->loops.end());
    }
    CFRelease(s);
}

void CFRunLoopRun()
{
    CFRunLoop* rl = CFRunLoopGetCurrent();
    Lock lock(state().mutex);
    if (rl->sources.empty()) {
        return;
    }
    rl->running = true;
    rl->stop = false;
    for (;;) {
        rl->cv.wait(lock, [rl] {
            return rl->stop ||
                   std::any_of(rl->sources.begin(), rl->sources.end(), [](SourceObject* s) { return s->signalled; });
        });
        if (rl->stop) {
            break;
        }
        std::vector<SourceObject*> ready;
        for (auto* s : rl->sources) {
            if (s->signalled) {
                s->signalled = false;
                CFRetain(s);
                ready.push_back(s);
            }
        }
        lock.unlock();
        for (auto* s : ready) {
            if (s->perform != nullptr) {
                s->perform(s->info);
            }
            CFRelease(s);
        }
        lock.lock();
    }
    rl->running = false;
    rl->stop = false;
}

void CFRunLoopStop(CFRunLoopRef runLoop)
{
    Lock lock(state().mutex);
    if (runLoop->running) {
        runLoop->stop = true;
        runLoop->cv.notify_all();
    }
}

void CFRunLoopWakeUp(CFRunLoopRef runLoop)
{
    Lock lock(state().mutex);
    runLoop->cv.notify_all();
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef, CFIndex, CFRunLoopSourceContext* context)
{
    auto* s = new SourceObject();
    s->perform = context->perform;
    s->info = context->info;
    return s;
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source)
{
    auto* s = const_cast<SourceObject*>(static_cast<SourceObject const*>(source));
    Lock lock(state().mutex);
    s->signalled = true;
    for (auto* rl : s->loops) {
        rl->cv.notify_all();
    }
}

// ---- dynamic store ----

SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef, CFStringRef name, SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext* context)
{
    std::string const n = asString(name).text;
    Lock lock(state().mutex);
    State& s = state();
    ++s.counters.storeCreates;
    if (s.failures.storeCreate && (!s.failures.notifyingStoreOnly || callout != nullptr)) {
        return nullptr;
    }
    auto* store = new StoreObject(n, callout, context != nullptr ? context->info : nullptr);
    s.stores.push_back(store);
    return store;
}

CFArrayRef SCDynamicStoreCopyKeyList(SCDynamicStoreRef store, CFStringRef pattern)
{
    if (store == nullptr || store->type != kStoreType) {
        throw std::logic_error("SCDynamicStoreCopyKeyList: not a store");
    }
    std::regex const re(asString(pattern).text);
    std::vector<std::string> keys;
    {
        Lock lock(state().mutex);
        ++state().counters.keyListCopies;
        if (state().failures.keyList) {
            return nullptr;
        }
        for (auto const& entry : state().values) {
            if (std::regex_match(entry.first, re)) {
                keys.push_back(entry.first);
            }
        }
    }
    return makeStringArray(keys);
}

CFPropertyListRef SCDynamicStoreCopyValue(SCDynamicStoreRef store, CFStringRef key)
{
    if (store == nullptr || store->type != kStoreType) {
        throw std::logic_error("SCDynamicStoreCopyValue: not a store");
    }
    std::string const& k = asString(key).text;
    Lock lock(state().mutex);
    auto const it = state().values.find(k);
    return it == state().values.end() ? nullptr : makeObject(it->second);
}

Boolean SCDynamicStoreSetNotificationKeys(SCDynamicStoreRef store, CFArrayRef keys, CFArrayRef patterns)
{
    auto* s = const_cast<StoreObject*>(static_cast<StoreObject const*>(store));
    std::vector<std::string> const k = stringsOf(keys);
    std::vector<std::string> const p = stringsOf(patterns);
    Lock lock(state().mutex);
    if (state().failures.notificationKeys) {
        return false;
    }
    s->keys = k;
    s->patterns.clear();
    for (auto const& text : p) {
        s->patterns.emplace_back(text);
    }
    state().counters.notificationKeys = k;
    state().counters.notificationPatterns = p;
    return true;
}

CFRunLoopSourceRef SCDynamicStoreCreateRunLoopSource(CFAllocatorRef, SCDynamicStoreRef store, CFIndex)
{
    std::function<void()> hook;
    {
        Lock lock(state().mutex);
        hook = state().runLoopSourceHook;
    }
    if (hook) {
        hook();
    }
    Lock lock(state().mutex);
    if (state().failures.runLoopSource || store == nullptr) {
        return nullptr;
    }
    auto* s = new SourceObject();
    s->store = const_cast<StoreObject*>(static_cast<StoreObject const*>(CFRetain(store)));
    s->perform = &storePerform;
    s->info = s;
    s->store->sources.push_back(s);
    if (!s->store->pending.empty()) {
        s->signalled = true;
    }
    return s;
}

CFStringRef SCDynamicStoreKeyCreate(CFAllocatorRef, CFStringRef format, CFStringRef argument)
{
    std::string const& f = asString(format).text;
    std::string const& a = asString(argument).text;
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '@') {
            out += a;
            ++i;
        } else {
            out += f[i];
        }
    }
    return new StringObject(out);
}

// ---- IOKit ----

struct IONotificationPort {
    int id = 0;
    dispatch_queue_t queue = nullptr;
};

namespace {

// Queues block on the queue, which it keeps alive until it has run.
void dispatchAsync(dispatch_queue_t queue, std::function<void()> block);

io_object_t newService(State& s, std::string const& name)
{
    io_object_t const id = s.nextIoObject++;
    IoObject o;
    o.serviceName = name;
    s.ioObjects.emplace(id, std::move(o));
    return id;
}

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

// Adds a service to every live iterator of the kind; fires those that are armed.
void controllerEvent(std::string const& name, bool terminated)
{
    Lock lock(state().mutex);
    State& s = state();
    std::vector<io_iterator_t> fire;
    std::vector<std::pair<io_iterator_t, std::string>> targets;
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
        if (it.armed) {
            it.armed = false;
            fire.push_back(t.first);
        }
    }
    for (auto i : fire) {
        auto const q = s.portQueues.find(s.ioObjects.at(i).portId);
        if (q != s.portQueues.end()) {
            dispatchAsync(q->second, [i] { deliver(i); });
        }
    }
}

bool isGlobal(dispatch_queue_t queue)
{
    return queue == &state().globalQueue;
}

// The last reference has gone: nothing is queued any more (each queued block held a
// reference). The thread ends on its own; nobody waits for it.
void freeQueue(dispatch_queue_t queue)
{
    {
        Lock lock(state().mutex);
        state().createdQueues.erase(queue);
    }
    queue->queue.retire();
    queue->queue.detach();
    delete queue;
}

void dispatchAsync(dispatch_queue_t queue, std::function<void()> block)
{
    if (isGlobal(queue)) {
        queue->queue.post(std::move(block));
        return;
    }
    dispatch_retain(queue);
    queue->queue.post([queue, block = std::move(block)] {
        block();
        dispatch_release(queue);
    });
}

} // namespace

dispatch_queue_t dispatch_get_global_queue(long, unsigned long)
{
    return &state().globalQueue;
}

dispatch_queue_t dispatch_queue_create(char const*, dispatch_queue_attr_t)
{
    auto* q = new DispatchQueue();
    Lock lock(state().mutex);
    state().createdQueues.insert(q);
    return q;
}

void dispatch_set_target_queue(dispatch_queue_t, dispatch_queue_t) {}

void dispatch_sync_f(dispatch_queue_t queue, void* context, void (*work)(void*))
{
    std::promise<void> done;
    queue->queue.post([&] {
        work(context);
        done.set_value();
    });
    done.get_future().wait();
}

void dispatch_retain(dispatch_queue_t queue)
{
    if (isGlobal(queue)) {
        return;
    }
    queue->refs.fetch_add(1);
}

void dispatch_release(dispatch_queue_t queue)
{
    if (isGlobal(queue)) {
        return; // global queues are never freed
    }
    if (queue->refs.fetch_sub(1) == 1) {
        freeQueue(queue);
    }
}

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

// ---- BSD ----

int getifaddrs(ifaddrs** list)
{
    Lock lock(state().mutex);
    State& s = state();
    if (s.failures.getifaddrs) {
        errno = ENOMEM;
        return -1;
    }
    auto block = std::make_unique<IfaddrsBlock>();
    std::size_t count = 0;
    for (auto const& i : s.bsd) {
        count += i.hasInetEntry ? 2 : 1;
    }
    block->nodes.resize(count);
    block->names.reserve(count);
    block->addresses.reserve(count);
    std::size_t n = 0;
    for (auto const& i : s.bsd) {
        for (int entry = 0; entry < (i.hasInetEntry ? 2 : 1); ++entry) {
            block->names.push_back(i.name);
            std::vector<unsigned char> addr;
            if (entry == 0) {
                std::size_t const len = offsetof(sockaddr_dl, sdl_data) + i.name.size() + i.linkAddress.size();
                addr.assign(std::max(len, sizeof(sockaddr_dl)), 0);
                auto* dl = reinterpret_cast<sockaddr_dl*>(addr.data());
                dl->sdl_len = static_cast<std::uint8_t>(addr.size());
                dl->sdl_family = AF_LINK;
                dl->sdl_nlen = static_cast<std::uint8_t>(i.name.size());
                dl->sdl_alen = static_cast<std::uint8_t>(i.linkAddress.size());
                unsigned char* data = addr.data() + offsetof(sockaddr_dl, sdl_data);
                std::copy(i.name.begin(), i.name.end(), data);
                std::copy(i.linkAddress.begin(), i.linkAddress.end(), data + i.name.size());
            } else {
                addr.assign(16, 0);
                auto* sa = reinterpret_cast<sockaddr*>(addr.data());
                sa->sa_len = 16;
                sa->sa_family = MAC_AF_INET;
            }
            block->addresses.push_back(std::move(addr));
            ifaddrs& node = block->nodes[n];
            node = ifaddrs{};
            node.ifa_name = block->names.back().data();
            node.ifa_addr = reinterpret_cast<sockaddr*>(block->addresses.back().data());
            node.ifa_next = n + 1 < count ? &block->nodes[n + 1] : nullptr;
            ++n;
        }
    }
    if (count == 0) {
        *list = nullptr;
        return 0;
    }
    *list = block->nodes.data();
    s.ifaddrsLists.emplace(*list, std::move(block));
    return 0;
}

void freeifaddrs(ifaddrs* list)
{
    if (list == nullptr) {
        return;
    }
    Lock lock(state().mutex);
    if (state().ifaddrsLists.erase(list) == 0) {
        throw std::logic_error("freeifaddrs: not a list of getifaddrs");
    }
}

int socket(int domain, int type, int)
{
    Lock lock(state().mutex);
    State& s = state();
    if (s.failures.socket || domain != MAC_AF_INET || type != MAC_SOCK_DGRAM) {
        errno = EMFILE;
        return -1;
    }
    int const fd = s.nextSocket++;
    s.sockets.insert(fd);
    return fd;
}

int ioctl(int fd, unsigned long request, void* argument)
{
    Lock lock(state().mutex);
    State& s = state();
    if (s.sockets.count(fd) == 0 || request != SIOCGIFMEDIA || argument == nullptr) {
        errno = EBADF;
        return -1;
    }
    // As the kernel does: copy in exactly the bytes the request number encodes, answer
    // in that copy and copy it back out.
    ifmediareq req;
    std::memcpy(&req, argument, ioctlParameterLength(request));
    std::string const name(req.ifm_name, strnlen(req.ifm_name, IFNAMSIZ));
    ++s.counters.mediaRequests;
    s.counters.mediaNames.push_back(name);
    for (auto const& i : s.bsd) {
        if (i.name == name && i.answersMedia) {
            req.ifm_count = 1;
            req.ifm_active = 0x20;
            req.ifm_status = 0x3;
            std::memcpy(argument, &req, ioctlParameterLength(request));
            return 0;
        }
    }
    errno = EINVAL;
    return -1;
}

int close(int fd)
{
    Lock lock(state().mutex);
    return state().sockets.erase(fd) != 0 ? 0 : -1;
}

// ---- Foundation ----

std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domains, bool expandTilde)
{
    Lock lock(state().mutex);
    State& s = state();
    auto const it = s.searchPaths.find({directory, domains});
    if (it == s.searchPaths.end()) {
        return {};
    }
    std::vector<std::string> out = it->second;
    if (expandTilde) {
        for (auto& p : out) {
            if (!p.empty() && p[0] == '~') {
                p = s.home + p.substr(1);
            }
        }
    }
    return out;
}

std::string NSTemporaryDirectory()
{
    Lock lock(state().mutex);
    return state().temporary;
}

Bundle* Bundle::mainBundle()
{
    static Bundle bundle;
    return &bundle;
}

std::optional<std::string> Bundle::bundleIdentifier() const
{
    Lock lock(state().mutex);
    return state().bundle.identifier;
}

std::string Bundle::bundlePath() const
{
    Lock lock(state().mutex);
    return state().bundle.path;
}

std::string Bundle::resourcePath() const
{
    Lock lock(state().mutex);
    return state().bundle.resourcePath;
}

std::optional<std::string> Bundle::objectForInfoDictionaryKey(std::string const& key) const
{
    Lock lock(state().mutex);
    auto const& info = state().bundle.info;
    auto const it = info.find(key);
    return it == info.end() ? std::nullopt : std::optional<std::string>(it->second);
}

FileManager* FileManager::defaultManager()
{
    static FileManager manager;
    return &manager;
}

bool FileManager::fileExistsAtPath(std::string const& path) const
{
    Lock lock(state().mutex);
    return state().existing.count(path) != 0;
}

ProcessInfo* ProcessInfo::processInfo()
{
    static ProcessInfo info;
    return &info;
}

std::string ProcessInfo::processName() const
{
    Lock lock(state().mutex);
    return state().processName;
}

int pthread_setname_np(char const* name)
{
    if (std::strlen(name) >= 64) {
        return ENAMETOOLONG;
    }
    t_threadName = name;
    return 0;
}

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

void addController(std::string const& name)
{
    {
        Lock lock(state().mutex);
        state().controllers.insert(name);
    }
    controllerEvent(name, false);
}

void removeController(std::string const& name)
{
    {
        Lock lock(state().mutex);
        state().controllers.erase(name);
    }
    controllerEvent(name, true);
}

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

std::string currentThreadName()
{
    return t_threadName;
}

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
