/*
 * Emulates the SCDynamicStore calls over the fake's shared state. Key lookups and key lists read
 * the scripted values map, while the keys and patterns set on a store decide which changed keys
 * Script's notifyChanged appends to that store's pending list. A store's run-loop source, once on
 * a run loop and signalled, runs storePerform on that loop's thread, which hands the pending keys
 * to the store's callout. Each source holds a reference to its store and lists itself in the
 * store's sources; the destructors undo these links under the shared lock.
 */
#include "State.h"

#include <algorithm>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tq::macsystem {

using namespace detail;

// ---- dynamic store ----

namespace {

// Runs as a store source's perform. It swaps the pending keys out under the lock, so keys noted
// during the callout wait for the next signal. The hook and callout run unlocked, and neither runs
// when no keys are pending.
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

} // namespace

namespace detail {

StoreObject::~StoreObject()
{
    {
        Lock lock(state().mutex);
        auto& stores = state().stores;
        stores.erase(std::remove(stores.begin(), stores.end(), this), stores.end());
    }
    g_liveStores.fetch_sub(1);
}

// The source is unlinked from its store before its reference is released, because that release may
// free the store.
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

} // namespace detail

// Counts every attempt, failed ones included. failures.storeCreate fails any creation, or only
// stores with a callout when notifyingStoreOnly is also set.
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

// Replaces the store's keys and patterns rather than adding to them; the sets given are also
// recorded in counters.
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

// The hook runs before the lock is taken. A source created while keys are pending starts
// signalled, so the first loop it joins delivers them.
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

// Only "%@" is replaced, at every occurrence, so "State:/Network/Interface/%@/Link" with "en0"
// gives "State:/Network/Interface/en0/Link"; a lone '%' is copied.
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

} // namespace tq::macsystem
