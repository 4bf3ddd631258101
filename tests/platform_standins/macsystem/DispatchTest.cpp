// Dispatch queues of the macsystem fake live as libdispatch's do: a release never
// waits, and a queue goes once its last reference has gone and the blocks queued on
// it have run. A fake that blocked in dispatch_release would turn a use after free in
// the code above it into a hang instead of a fault.
#include "Waiting.h"
#include "macsystem/Fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mac = tq::macsystem;
namespace fake = tq::macsystem::fake;

using tqtest::Gate;
using tqtest::waitUntil;

namespace {

std::atomic<int> g_callbacks{0};

void onController(void*, mac::io_iterator_t iterator)
{
    g_callbacks.fetch_add(1);
    while (mac::io_object_t const service = mac::IOIteratorNext(iterator)) {
        mac::IOObjectRelease(service);
    }
}

// A notification port delivering "IOServiceMatched" on a queue of its own, armed.
struct Watched {
    mac::dispatch_queue_t queue = mac::dispatch_queue_create("test", mac::DISPATCH_QUEUE_SERIAL);
    mac::IONotificationPortRef port = nullptr;
    mac::io_iterator_t iterator = 0;

    Watched()
    {
        mac::mach_port_t master = mac::MACH_PORT_NULL;
        mac::IOMasterPort(mac::MACH_PORT_NULL, &master);
        port = mac::IONotificationPortCreate(master);
        mac::IONotificationPortSetDispatchQueue(port, queue);
        mac::IOServiceAddMatchingNotification(port, mac::kIOMatchedNotification,
                                              mac::IOServiceMatching("IONetworkController"), &onController, nullptr,
                                              &iterator);
        onController(nullptr, iterator); // drains: arms the notification
    }
};

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        g_callbacks.store(0);
    }
    void TearDown() override
    {
        fake::drainQueue();
        EXPECT_EQ(fake::counters().liveQueues, 0);
        fake::reset();
    }
};

TEST_F(Dispatch, ReleaseReturnsAtOnceAndTheQueueGoesAfterItsBlocks)
{
    Watched w;
    EXPECT_EQ(g_callbacks.load(), 1);
    Gate running;
    fake::setDeliveryHook([&] { running.pass(); });
    fake::addController("en0");
    ASSERT_TRUE(running.waitArrived()) << "the callback is under way on the queue";

    // The port and the last reference of its creator go while the block runs: neither
    // call waits for it.
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        mac::IOObjectRelease(w.iterator);
        mac::IONotificationPortDestroy(w.port);
        mac::dispatch_release(w.queue);
        released.store(true);
    });
    EXPECT_TRUE(waitUntil([&] { return released.load(); })) << "dispatch_release must not block";
    EXPECT_EQ(fake::counters().liveQueues, 1) << "the running block keeps its queue";
    running.open();
    releaser.join();
    EXPECT_TRUE(waitUntil([&] { return fake::counters().liveQueues == 0; })) << "freed after its block";
    EXPECT_EQ(g_callbacks.load(), 2) << "a callback already under way still runs";
}

TEST_F(Dispatch, ThePortKeepsItsQueue)
{
    Watched w;
    mac::dispatch_release(w.queue);
    EXPECT_EQ(fake::counters().liveQueues, 1) << "held by the port";
    fake::addController("en1");
    fake::drainQueue();
    EXPECT_EQ(g_callbacks.load(), 2) << "and still delivering on it";
    mac::IOObjectRelease(w.iterator);
    mac::IONotificationPortDestroy(w.port);
    EXPECT_EQ(fake::counters().liveQueues, 0);
}

TEST_F(Dispatch, RetainAndReleaseCountReferences)
{
    mac::dispatch_queue_t const queue = mac::dispatch_queue_create("test", mac::DISPATCH_QUEUE_SERIAL);
    mac::dispatch_retain(queue);
    mac::dispatch_release(queue);
    EXPECT_EQ(fake::counters().liveQueues, 1);
    std::vector<int> order;
    for (int i = 0; i < 3; ++i) {
        mac::dispatch_sync_f(queue, &order, [](void* context) {
            auto* o = static_cast<std::vector<int>*>(context);
            o->push_back(static_cast<int>(o->size()));
        });
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    mac::dispatch_release(queue);
    EXPECT_EQ(fake::counters().liveQueues, 0);

    // The global queue is never freed: releasing it does nothing.
    mac::dispatch_queue_t const global = mac::dispatch_get_global_queue(mac::DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
    mac::dispatch_release(global);
    int ran = 0;
    mac::dispatch_sync_f(global, &ran, [](void* context) { *static_cast<int*>(context) = 1; });
    EXPECT_EQ(ran, 1);
}

} // namespace
