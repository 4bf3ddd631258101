#include "State.h"

#include <functional>
#include <future>
#include <mutex>
#include <utility>

namespace tq::macsystem {

using namespace detail;

// ---- dispatch queues ----

namespace {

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

} // namespace

namespace detail {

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

} // namespace detail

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

} // namespace tq::macsystem
