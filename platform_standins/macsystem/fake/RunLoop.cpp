/*
 * Emulates CFRunLoop per thread: each thread gets its own loop on first use, freed when the thread
 * exits. A source is retained while it is on a loop and records the loops it is on, so signalling
 * it wakes each of those loops. CFRunLoopRun waits on the shared lock, clears the signalled flags
 * and calls perform on those sources with the lock released.
 */
#include "State.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace tq::macsystem {

using namespace detail;

// ---- run loop ----

namespace {
thread_local std::unique_ptr<CFRunLoop> t_runLoop;
} // namespace

CFRunLoopMode const kCFRunLoopCommonModes = new StringObject("kCFRunLoopCommonModes");
CFRunLoopMode const kCFRunLoopDefaultMode = new StringObject("kCFRunLoopDefaultMode");

// Sources are unlinked under the lock and released after it; those releases may free the sources
// and their stores.
CFRunLoop::~CFRunLoop()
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
    // Adding a source twice does nothing, so a single removal undoes it.
    if (std::find(runLoop->sources.begin(), runLoop->sources.end(), s) != runLoop->sources.end()) {
        return;
    }
    CFRetain(s);
    runLoop->sources.push_back(s);
    s->loops.push_back(runLoop);
    // Wakes a running loop so that a source added already signalled is seen.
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
    // A thread with no sources returns at once instead of waiting with nothing to wake it.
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
                // Each ready source is retained while its perform runs, so removing it from
                // another thread meanwhile cannot free it.
                CFRetain(s);
                ready.push_back(s);
            }
        }
        // perform runs unlocked so other threads can signal or stop the loop; a source signalled
        // during perform is picked up on the next pass.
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
    // A stop sent to a loop that is not running is ignored, so it cannot end a later run early.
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

} // namespace tq::macsystem
