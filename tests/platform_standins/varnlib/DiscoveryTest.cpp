// Discovery against in-test units on the loopback of a namespace made by this test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "FakeUnits.h"
#include "VarnValues.h"
#include "Waiting.h"
#include "varnlib/varnlib.h"

using namespace std::chrono_literals;
using tq::adapters::IPAddress;
using tq::adapters::MacAddress;
using tq::varn::DataBuffer;
using tq::varn::DataType;
using tq::varn::Discovery;
using varntest::ip;

using tqtest::int32;

namespace {

// Records every notification with the thread it came on.
class Recorder : public Discovery::Observer {
public:
    // what holds the kind, with errors written as "error:" plus the message. thread is filled in
    // by add.
    struct Event {
        std::string what; // "started", "units", "finished", "error"
        std::thread::id thread;
        IPAddress address;
        tq::varn::DiscoveredUnits units;
    };

    // The error code is dropped; only the message is kept.
    void onError(int, std::string const& message) override { add({"error:" + message, {}, {}, {}}); }
    void onScanStarted() override { add({"started", {}, {}, {}}); }
    void onScanFinished() override { add({"finished", {}, {}, {}}); }
    // onUnits runs on the notifying thread after the event is stored, so a hook that unregisters
    // or destroys acts from inside the notification.
    void onUnitsDiscovered(IPAddress const& address, tq::varn::DiscoveredUnits const& units) override
    {
        add({"units", {}, address, units});
        if (onUnits)
            onUnits();
    }

    // The predicate form covers spurious wakeups and also a finished event recorded before the
    // wait began.
    bool waitFinished(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return finished; });
    }
    // Returns a copy taken under the lock, so callers can read it while notifications keep
    // arriving.
    std::vector<Event> snapshot()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return events.size();
    }

    std::function<void()> onUnits;

private:
    // The thread id is taken before locking, on the thread that sends the notification. finished
    // is set under the same mutex the waiter uses, so the notify_all cannot be missed.
    void add(Event e)
    {
        e.thread = std::this_thread::get_id();
        std::lock_guard lock(mutex);
        if (e.what == "finished")
            finished = true;
        events.push_back(std::move(e));
        cv.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Event> events;
    bool finished = false;
};

// Discovery is released through destroy() rather than delete, so unique_ptr needs this deleter.
struct DiscoveryDeleter {
    void operator()(Discovery* d) const { d->destroy(); }
};
using DiscoveryPtr = std::unique_ptr<Discovery, DiscoveryDeleter>;

class VarnDiscovery : public ::testing::Test {
protected:
    // Runs once per suite. If the namespace cannot be entered, s_error keeps the reason and every
    // test skips in SetUp; the library is initialized and the object list loaded only after entry.
    static void SetUpTestSuite()
    {
        // Each test process runs one test (CTest); the namespace is this process's own.
        if (!s_entered && !varntest::enterPrivateNetns(s_error))
            return;
        s_entered = true;
        tq::varn::initialize();
        tq::varn::objectlist::loadObjectListFromFile(std::string(TQ_SOURCE_DIR) +
                                                     "/platform_standins/varnlib/resources/obj_tq.eol");
    }

    void SetUp() override
    {
        if (!s_entered)
            GTEST_SKIP() << "no private network namespace: " << s_error;
        // The units helper must report ok before any scan is started.
        ASSERT_TRUE(units.ok());
    }

    // Binds to loopback, sets zero retries, the given time-out and the default pacing, and
    // requests the three objects the units answer with. The time-out defaults to 300 ms.
    DiscoveryPtr makeDiscovery(std::uint32_t timeoutMs = 300)
    {
        DiscoveryPtr d(Discovery::createRawDiscovery("lo", IPAddress(std::string("127.0.0.1"))));
        d->setPingParameters(0, timeoutMs, Discovery::DefaultPingMaxIPsPerInterval, Discovery::DefaultPingInterval);
        d->setRequestedObjects({0x10001, 0x10002, 0xF0015}, 360, 1000);
        return d;
    }

    // The MAC's last byte is last, which the scan test matches against the address's last byte.
    // Object 0x10001 holds the type and 0x10002 the name.
    varntest::FakeUnit unit(std::uint8_t last, std::int32_t type, std::string const& name)
    {
        varntest::FakeUnit u;
        u.mac = MacAddress(std::array<std::uint8_t, 6>{0x02, 0x54, 0x51, 0, 0, last});
        u.objects[0x10001] = int32(type);
        u.objects[0x10002] = DataBuffer(name);
        return u;
    }

    varntest::FakeUnits units;
    static inline bool s_entered = false;
    static inline std::string s_error;
};

} // namespace

TEST_F(VarnDiscovery, ScanReportsEveryUnitInOrderOnOneLibraryThread)
{
    units.setUnit(ip("127.0.0.10"), unit(10, 0x200, "VS-9"));
    units.setUnit(ip("127.0.0.20"), unit(20, 0x400, "VL-6"));
    auto third = unit(30, 0x20, "VP-8");
    third.objects.erase(0x10002); // a unit without a name: the object is missing
    units.setUnit(ip("127.0.0.30"), third);

    Recorder rec;
    auto d = makeDiscovery();
    d->registerObserver(&rec);
    d->startScan(IPAddress(std::string("127.0.0.1")), IPAddress(std::string("127.0.0.254")));
    ASSERT_TRUE(rec.waitFinished(10s));
    d->unregisterObserver(&rec);

    auto const events = rec.snapshot();
    // Five events: started, three unit answers and finished. The 251 silent addresses of the 254
    // add nothing.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events.front().what, "started");
    EXPECT_EQ(events.back().what, "finished");
    std::map<std::string, tq::varn::ObjectValues> byAddress;
    for (auto const& e : events) {
        // All notifications share one thread, and the check below shows it is not the test's own.
        EXPECT_EQ(e.thread, events.front().thread);
        if (e.what == "units") {
            ASSERT_EQ(e.units.size(), 1u);
            byAddress[e.address.toString()] = e.units.begin()->second;
            // Ties each answer to the unit set up at that address, through the matching last
            // bytes.
            EXPECT_EQ(e.units.begin()->first.first.getBytes()[5], e.address.getIPV4Bytes()[3]);
        }
    }
    EXPECT_NE(events.front().thread, std::this_thread::get_id());
    ASSERT_EQ(byAddress.size(), 3u);
    EXPECT_EQ(byAddress["127.0.0.10"].at(0x10002).string(), "VS-9");
    EXPECT_EQ(byAddress["127.0.0.20"].at(0x10001).int32At(0), 0x400);
    // A missing object is absent from the map, not present as an empty value.
    EXPECT_EQ(byAddress["127.0.0.30"].count(0x10002), 0u);
    // The units' thread counts the probes it has read: it may still be reading.
    EXPECT_TRUE(tqtest::waitUntil([&] { return units.probesReceived() >= 254u; }, 30s)) << units.probesReceived();
    // Exactly one probe per address from 1 to 254: with zero retries, no address is probed twice.
    EXPECT_EQ(units.probesReceived(), 254u);
}

TEST_F(VarnDiscovery, EmptyAndRefusedRanges)
{
    Recorder rec;
    auto d = makeDiscovery();
    d->registerObserver(&rec);
    // A /31 or /32 subnet: first above last.
    d->startScan(IPAddress(std::string("127.0.0.2")), IPAddress(std::string("127.0.0.1")));
    ASSERT_TRUE(rec.waitFinished(5s));
    auto const events = rec.snapshot();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, "started");
    EXPECT_EQ(events[1].what, "finished");
    // An empty range sends no probe, yet both started and finished are reported.
    EXPECT_EQ(units.probesReceived(), 0u);

    // Larger than a /16, IPv6, and a scan while one runs are refused on the caller's thread.
    while (d->isScanning())
        std::this_thread::sleep_for(1ms);
    EXPECT_THROW(d->startScan(IPAddress(std::string("10.0.0.0")), IPAddress(std::string("10.1.0.0"))),
                 Discovery::Exception);
    EXPECT_THROW(d->startScan(IPAddress(std::string("::1")), IPAddress(std::string("::2"))), Discovery::Exception);
    // 256 object ids are refused.
    EXPECT_THROW(d->setRequestedObjects(std::vector<std::uint32_t>(256, 1), 360, 1000), Discovery::Exception);
    // Refusals notify no observer: the count stays at the two events of the first scan.
    EXPECT_EQ(rec.count(), 2u);
    d->unregisterObserver(&rec);

    // Creation checks the adapter and the address.
    EXPECT_THROW(Discovery::createRawDiscovery("lo", IPAddress(std::string("::1"))), Discovery::Exception);
    EXPECT_THROW(Discovery::createRawDiscovery("nosuchif0", IPAddress(std::string("127.0.0.1"))), Discovery::Exception);
    EXPECT_THROW(Discovery::createRawDiscovery("", IPAddress(std::string("192.0.2.1"))), Discovery::Exception);
}

TEST_F(VarnDiscovery, SocketErrorGivesOnErrorThenStillFinished)
{
    Recorder rec;
    DiscoveryPtr d(Discovery::createRawDiscovery("", IPAddress(std::string("127.0.0.1"))));
    // Zero retries, a 100 ms time-out and 64 addresses per 1 ms interval.
    d->setPingParameters(0, 100, 64, 1);
    d->registerObserver(&rec);
    // No route to 10.9.9.0/24 in this namespace: the first probe fails.
    d->startScan(IPAddress(std::string("10.9.9.1")), IPAddress(std::string("10.9.9.3")));
    ASSERT_TRUE(rec.waitFinished(5s));
    auto const events = rec.snapshot();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].what, "started");
    // Exactly one error notification for three addresses, and finished still follows it.
    EXPECT_EQ(events[1].what.rfind("error:", 0), 0u);
    EXPECT_EQ(events[2].what, "finished");
    d->unregisterObserver(&rec);
}

TEST_F(VarnDiscovery, MalformedLateAndForeignAnswersAreDropped)
{
    // noisy sends garbage and an answer with the wrong scan id before its real answer; only the
    // real one may be reported.
    auto noisy = unit(10, 0x200, "noisy");
    noisy.garbageFirst = true;
    noisy.wrongScanIdFirst = true;
    units.setUnit(ip("127.0.0.10"), noisy);
    auto twice = unit(11, 0x200, "twice");
    // twice repeats its answer, and each copy is reported, so duplicate answers are not filtered
    // out.
    twice.answerCopies = 2;
    units.setUnit(ip("127.0.0.11"), twice);

    Recorder rec;
    auto d = makeDiscovery();
    d->registerObserver(&rec);
    d->startScan(IPAddress(std::string("127.0.0.10")), IPAddress(std::string("127.0.0.11")));
    ASSERT_TRUE(rec.waitFinished(5s));
    d->unregisterObserver(&rec);
    std::map<std::string, int> answers;
    for (auto const& e : rec.snapshot())
        if (e.what == "units")
            ++answers[e.address.toString()];
    EXPECT_EQ(answers["127.0.0.10"], 1); // the good answer only
    EXPECT_EQ(answers["127.0.0.11"], 2); // each copy is an answer
}

TEST_F(VarnDiscovery, NothingIsCalledAfterUnregisterOrDestroy)
{
    // 200 units answering three times each give a long stream of notifications, so observers are
    // removed while it is still running.
    for (int i = 1; i <= 200; ++i) {
        auto u = unit(static_cast<std::uint8_t>(i), 0x200, "u");
        u.answerCopies = 3;
        units.setUnit(ip("127.0.1.0") + static_cast<std::uint32_t>(i), u);
    }
    // An observer that leaves from inside its own notification, one that is
    // unregistered from this thread while answers come in, and a destroy mid-scan.
    Recorder selfLeaving, leaving, staying;
    auto d = makeDiscovery(2000);
    Discovery* raw = d.get();
    std::atomic<bool> left{false};
    // exchange lets only the first answer trigger the unregister, even if notifications overlap.
    selfLeaving.onUnits = [&] {
        if (!left.exchange(true))
            raw->unregisterObserver(&selfLeaving);
    };
    d->registerObserver(&selfLeaving);
    d->registerObserver(&leaving);
    d->registerObserver(&staying);
    d->startScan(IPAddress(std::string("127.0.1.1")), IPAddress(std::string("127.0.1.200")));
    while (leaving.count() < 20)
        std::this_thread::sleep_for(1ms);
    d->unregisterObserver(&leaving);
    // Counts taken right after unregister returns must not grow later, so no notification to that
    // observer may still be running or pending once it returns.
    std::size_t const frozen = leaving.count();
    std::size_t const selfFrozen = selfLeaving.count();
    while (staying.count() < 100)
        std::this_thread::sleep_for(1ms);
    d->unregisterObserver(&staying);
    d.reset(); // destroy while the scan still runs (its time-out is 2 s)
    std::size_t const stayingFrozen = staying.count();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(leaving.count(), frozen);
    EXPECT_EQ(selfLeaving.count(), selfFrozen);
    EXPECT_EQ(selfLeaving.count(), 2u); // started, the first answer
    EXPECT_EQ(staying.count(), stayingFrozen);
}

TEST_F(VarnDiscovery, DestroyFromInsideANotification)
{
    units.setUnit(ip("127.0.0.10"), unit(10, 0x200, "a"));
    Recorder rec;
    // The hook destroys the object itself, so ownership leaves the unique_ptr and d must not be
    // destroyed again.
    Discovery* d = makeDiscovery().release();
    std::atomic<bool> destroyed{false};
    rec.onUnits = [&] {
        d->unregisterObserver(&rec);
        d->destroy();
        destroyed = true;
    };
    d->registerObserver(&rec);
    d->startScan(IPAddress(std::string("127.0.0.9")), IPAddress(std::string("127.0.0.11")));
    // Polls up to 500 times at 10 ms, five seconds in all, for the hook to run.
    for (int i = 0; i < 500 && !destroyed; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(destroyed);
    std::this_thread::sleep_for(50ms);
    auto const events = rec.snapshot();
    ASSERT_EQ(events.size(), 2u); // started, the answer; nothing after
}

TEST_F(VarnDiscovery, CreateScanDestroyLoopWhileUnitsFlood)
{
    for (int i = 1; i <= 50; ++i) {
        auto u = unit(static_cast<std::uint8_t>(i), 0x200, "flood");
        u.answerCopies = 10;
        units.setUnit(ip("127.0.2.0") + static_cast<std::uint32_t>(i), u);
    }
    // Delays cycle through 0 to 40 ms in steps of 10. Odd rounds destroy with the observer still
    // registered, so destroy alone must stop the notifications.
    for (int round = 0; round < 25; ++round) {
        Recorder rec;
        auto d = makeDiscovery(50);
        d->registerObserver(&rec);
        d->startScan(IPAddress(std::string("127.0.2.1")), IPAddress(std::string("127.0.2.50")));
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5 * 10));
        if (round % 2 == 0)
            d->unregisterObserver(&rec);
        d.reset();
        std::size_t const n = rec.count();
        std::this_thread::sleep_for(2ms);
        // Once reset has returned, the count must not move.
        EXPECT_EQ(rec.count(), n);
    }
}

TEST_F(VarnDiscovery, PacingAndRetriesAreKept)
{
    units.setUnit(ip("127.0.3.5"), unit(5, 0x200, "only"));
    Recorder rec;
    DiscoveryPtr d(Discovery::createRawDiscovery("lo", IPAddress(std::string("127.0.0.1"))));
    // 20 addresses, 4 per 30 ms: the fifth round of probes cannot leave before 120 ms.
    d->setPingParameters(2, 50, 4, 30);
    d->setRequestedObjects({0x10001}, 0, 0);
    d->registerObserver(&rec);
    auto const start = std::chrono::steady_clock::now();
    d->startScan(IPAddress(std::string("127.0.3.1")), IPAddress(std::string("127.0.3.20")));
    ASSERT_TRUE(rec.waitFinished(10s));
    auto const elapsed = std::chrono::steady_clock::now() - start;
    d->unregisterObserver(&rec);
    // Every silent address is probed three times (two retries), the answering one once.
    EXPECT_TRUE(tqtest::waitUntil([&] { return units.probesReceived() >= 20u + 2u * 19u; }, 30s))
        << units.probesReceived();
    // 20 first probes plus two retries for each of the 19 silent addresses: 20 + 38 = 58.
    EXPECT_EQ(units.probesReceived(), 20u + 2u * 19u);
    // Three rounds of five pacing steps each, and a time-out after each round.
    EXPECT_GE(elapsed, 3 * (4 * 30ms + 50ms));
    int answers = 0;
    for (auto const& e : rec.snapshot())
        answers += e.what == "units";
    // The answering unit is reported once, and is not probed again in the retry rounds.
    EXPECT_EQ(answers, 1);
}
