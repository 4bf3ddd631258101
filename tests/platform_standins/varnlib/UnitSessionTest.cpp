// Unit sessions and the raw sender against in-test units on the loopback of a namespace
// made by this test.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ChildProcess.h"
#include "FakeUnits.h"
#include "RefuseSocketOption.h"
#include "VarnValues.h"
#include "varnlib/varnlib.h"

using namespace std::chrono_literals;
using tq::adapters::IPAddress;
using tq::adapters::MacAddress;
using tq::varn::Batch;
using tq::varn::DataBuffer;
using tq::varn::DataType;
using tq::varn::Request;
using tq::varn::Unit;
namespace unitresult = tq::varn::unitresult;
using varntest::ip;

using tqtest::int32;

namespace {

constexpr std::uint32_t UnitName = 0x10003;
constexpr std::uint32_t Blink = 0x40001;
constexpr std::uint32_t UpdateStatus = 0x40002;

class VarnUnit : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The static flag keeps a repeated suite setup from entering another namespace; initialize
        // runs only once the namespace has been entered.
        if (!s_entered && !varntest::enterPrivateNetns(s_error))
            return;
        s_entered = true;
        tq::varn::initialize();
    }

    void SetUp() override
    {
        if (!s_entered)
            GTEST_SKIP() << "no private network namespace: " << s_error;
        // Stops the test when the fake units report they are not usable.
        ASSERT_TRUE(units.ok());
        varntest::FakeUnit u;
        u.mac = MacAddress(std::array<std::uint8_t, 6>{0x02, 0x54, 0x51, 0, 0, 0x10});
        u.objects[UnitName] = DataBuffer(std::string("old"));
        u.objects[Blink] = int32(0);
        u.objects[UpdateStatus] = int32(0);
        // Object 0x10001 is refused, which RequestAndBatch relies on to get a Refused status.
        u.refused.insert(0x10001);
        units.setUnit(ip("127.0.0.10"), u);
    }

    // unitsHolder is declared first, so it is constructed before units binds to the object it
    // owns; each test gets a fresh set of fake units.
    std::unique_ptr<varntest::FakeUnits> unitsHolder = std::make_unique<varntest::FakeUnits>();
    varntest::FakeUnits& units = *unitsHolder;
    static inline bool s_entered = false;
    static inline std::string s_error;
};

// Waits for pushes the way the firmware updater does: its own mutex is held from before
// subscribeAutoPush until the wait begins.
class Waiter : public Unit::AutoPushObserver {
public:
    // Drops the weak reference at once so the observer never keeps the unit, records the calling
    // thread and the value (-1 when there is no Int32 at offset 0), then runs the hook after
    // releasing the mutex.
    void onAutoPush(std::weak_ptr<Unit> unit, unsigned int objectId, DataBuffer const& value) override
    {
        unit.reset();
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
            values.push_back({objectId, value.int32At(0).value_or(-1)});
            cv.notify_all();
            hook = onPush;
        }
        // The hook runs outside the lock: the blocking hook in the push test spins while the test
        // thread keeps taking this mutex, which would otherwise deadlock.
        if (hook)
            hook();
    }
    void onConnectionLost(std::weak_ptr<Unit>) override
    {
        std::lock_guard lock(mutex);
        lost = true;
        cv.notify_all();
    }
    // Returns false if fewer than n values arrived before the timeout.
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return values.size() >= n; });
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<unsigned int, std::int32_t>> values;
    std::set<std::thread::id> threads;
    bool lost = false;
    std::function<void()> onPush;
};

} // namespace

TEST_F(VarnUnit, RequestAndBatch)
{
    auto unit = Unit::create("127.0.0.10");
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->checkConnection(), unitresult::Ok);
    EXPECT_EQ(unit->checkConnection(), unitresult::Ok); // the second one pings

    auto [r, value] =
        unit->sendRequest(Request{Request::Set, 0, UnitName, DataBuffer(std::string("Stage left")), 0}, 0);
    EXPECT_EQ(r, unitresult::Ok);
    // The Set answers with the stored value, and the fake unit holds it too.
    EXPECT_EQ(value.string(), "Stage left");
    EXPECT_EQ(units.objectValue(ip("127.0.0.10"), UnitName).string(), "Stage left");

    auto [g, read] = unit->sendRequest(Request{Request::Get, 0, Blink, DataBuffer(), 0}, 0);
    EXPECT_EQ(g, unitresult::Ok);
    EXPECT_EQ(read.int32At(0), 0);

    // The batch as a whole is Rejected once any request fails, yet the successful first request is
    // still applied; statuses hold 0 for success, Refused for the refused object and UnknownObject
    // for id 0.
    auto batch = Batch::create();
    batch->addRequests({Request{Request::Set, 0, Blink, int32(1), 0}, Request{Request::Set, 0, 0x10001, int32(7), 0},
                        Request{Request::Set, 0, 0, int32(1), 0}});
    auto [b, statuses] = unit->sendBatch(*batch, 0);
    EXPECT_EQ(b, unitresult::Rejected);
    EXPECT_EQ(statuses, (std::vector<int>{0, tq::varn::unitstatus::Refused, tq::varn::unitstatus::UnknownObject}));
    EXPECT_EQ(units.objectValue(ip("127.0.0.10"), Blink).int32At(0), 1); // applied in order

    auto empty = Batch::create();
    // Both errors are caught before sending: an empty batch, and an Int32 buffer of 3 bytes, one
    // short of an Int32.
    EXPECT_EQ(unit->sendBatch(*empty, 0).first, unitresult::InvalidArgument);
    DataBuffer broken(std::vector<std::uint8_t>(3, 0), DataType::Int32);
    EXPECT_EQ(unit->sendRequest(Request{Request::Set, 0, Blink, broken, 0}, 0).first, unitresult::InvalidArgument);
}

TEST_F(VarnUnit, BadAddressesAndDeadUnitsNeverThrow)
{
    // createRawUnit returns a raw pointer released with destroy(); an unparseable address yields
    // InvalidAddress from every call rather than an exception.
    Unit* bad = Unit::createRawUnit("not an address");
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->checkConnection(), unitresult::InvalidAddress);
    EXPECT_EQ(bad->sendRequest(Request{}, 0).first, unitresult::InvalidAddress);
    bad->destroy();

    auto nobody = Unit::create("127.0.0.77"); // nothing listens for it: closed at once
    EXPECT_NE(nobody->checkConnection(), unitresult::Ok);

    varntest::FakeUnit silent;
    silent.sessionSilent = true;
    units.setUnit(ip("127.0.0.11"), silent);
    auto quiet = Unit::create("127.0.0.11");
    // A unit that never answers the hello must fail within 5 s, so the handshake wait is bounded.
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(quiet->checkConnection(), unitresult::ConnectFailed); // no hello answer
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    varntest::FakeUnit garbage;
    garbage.sessionGarbage = true;
    units.setUnit(ip("127.0.0.12"), garbage);
    auto junk = Unit::create("127.0.0.12");
    EXPECT_EQ(junk->sendRequest(Request{Request::Set, 0, Blink, int32(1), 0}, 500).first, unitresult::ProtocolError);
}

TEST_F(VarnUnit, PushesArriveOnTheDispatchThreadWhileTheSubscriberHoldsItsMutex)
{
    auto unit = Unit::create("127.0.0.10");
    Waiter waiter;
    std::unique_lock lock(waiter.mutex); // held across subscribeAutoPush, as the updater does
    std::atomic<int> callbackCalls{0};
    // Holding waiter.mutex here would deadlock if subscribeAutoPush notified on this thread, since
    // onAutoPush takes the same mutex; the call instead returns the object's current value.
    auto [r, current] =
        unit->subscribeAutoPush(UpdateStatus, &waiter, [&](unsigned int, DataBuffer const&) { ++callbackCalls; });
    ASSERT_EQ(r, unitresult::Ok);
    EXPECT_EQ(current.int32At(0), 0);
    // push returns the number of sessions reached: 1 here, 0 once the unit has closed its session.
    EXPECT_EQ(units.push(ip("127.0.0.10"), UpdateStatus, int32(1)), 1);
    EXPECT_EQ(units.push(ip("127.0.0.10"), UpdateStatus, int32(2)), 1);
    // wait_for releases the mutex while waiting, so the dispatch thread can record both pushes;
    // the subscribe callback also runs once per push.
    ASSERT_TRUE(waiter.cv.wait_for(lock, 5s, [&] { return waiter.values.size() >= 2; }));
    lock.unlock();
    EXPECT_EQ(waiter.values[0], std::make_pair(UpdateStatus, 1));
    EXPECT_EQ(waiter.values[1], std::make_pair(UpdateStatus, 2));
    EXPECT_EQ(callbackCalls.load(), 2);
    // Both pushes came on one thread, and not on the test thread.
    ASSERT_EQ(waiter.threads.size(), 1u);
    EXPECT_NE(*waiter.threads.begin(), std::this_thread::get_id());

    // Not the socket reader: while a push notification blocks, requests still get
    // their answers.
    std::atomic<bool> release{false};
    waiter.onPush = [&] {
        while (!release)
            std::this_thread::sleep_for(1ms);
    };
    units.push(ip("127.0.0.10"), UpdateStatus, int32(3));
    // Busy-waits until the third push is recorded, so the hook is blocking the dispatch thread
    // when the request goes out.
    while (true) {
        std::lock_guard l(waiter.mutex);
        if (waiter.values.size() >= 3)
            break;
    }
    EXPECT_EQ(unit->sendRequest(Request{Request::Set, 0, Blink, int32(1), 0}, 2000).first, unitresult::Ok);
    // Releasing the hook lets the dispatch thread finish before shutdown.
    release = true;

    // shutdown closes the session (so no push can come), unregisters the observer and
    // leaves no reference behind.
    unit->shutdown();
    EXPECT_EQ(unit.use_count(), 1);
    EXPECT_EQ(waiter.subjectCount(), 0u);
    EXPECT_EQ(unit->checkConnection(), unitresult::ShutDown);
    // The unit closed its session; the fake server notices on its own thread.
    ASSERT_TRUE(units.waitForNoSessions(ip("127.0.0.10"), 5000));
    EXPECT_EQ(units.push(ip("127.0.0.10"), UpdateStatus, int32(4)), 0);
}

// Each observer gets only pushes for its own object; after Blink is unsubscribed and the fake
// units drop every session, only the observer still subscribed hears of the loss.
TEST_F(VarnUnit, ObserversOnlyHearWhatTheySubscribedAndLearnOfALostSession)
{
    auto unit = Unit::create("127.0.0.10");
    Waiter status, blink;
    ASSERT_EQ(unit->subscribeAutoPush(UpdateStatus, &status, {}).first, unitresult::Ok);
    ASSERT_EQ(unit->subscribeAutoPush(Blink, &blink, {}).first, unitresult::Ok);
    units.push(ip("127.0.0.10"), Blink, int32(1));
    units.push(ip("127.0.0.10"), UpdateStatus, int32(2));
    ASSERT_TRUE(status.waitFor(1, 5s));
    ASSERT_TRUE(blink.waitFor(1, 5s));
    EXPECT_EQ(status.values.size(), 1u);
    EXPECT_EQ(blink.values[0].first, Blink);

    EXPECT_EQ(unit->unsubscribeAutoPush(Blink), unitresult::Ok);
    units.dropSessions();
    {
        std::unique_lock lock(status.mutex);
        EXPECT_TRUE(status.cv.wait_for(lock, 5s, [&] { return status.lost; }));
    }
    EXPECT_FALSE(blink.lost);
    // A new session comes up on the next call.
    EXPECT_EQ(unit->checkConnection(), unitresult::Ok);
}

// The hook drops the last strong reference on the dispatch thread, so the unit must be destroyable
// from inside its own notification; the test polls up to 500 × 10 ms = 5 s, then allows 50 ms for
// the destruction to finish.
TEST_F(VarnUnit, DestroyFromInsideAPushAndObserverGoingFirst)
{
    auto unit = Unit::create("127.0.0.10");
    Waiter waiter;
    std::weak_ptr<Unit> weak = unit;
    ASSERT_EQ(unit->subscribeAutoPush(UpdateStatus, &waiter, {}).first, unitresult::Ok);
    // Moving out leaves unit empty, so held is the only strong reference.
    std::shared_ptr<Unit> held = std::move(unit);
    std::atomic<bool> done{false};
    waiter.onPush = [&] {
        held.reset(); // the last strong reference goes inside the notification
        done = true;
    };
    units.push(ip("127.0.0.10"), UpdateStatus, int32(1));
    for (int i = 0; i < 500 && !done; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(done);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(weak.expired());

    // An observer destroyed before its unit leaves it cleanly.
    auto other = Unit::create("127.0.0.10");
    {
        Waiter shortLived;
        ASSERT_EQ(other->subscribeAutoPush(UpdateStatus, &shortLived, {}).first, unitresult::Ok);
    }
    // The Waiter's destructor unsubscribed it, so the push below has no observer to reach; the
    // sleep gives it time to be dispatched.
    EXPECT_EQ(other->observerCount(), 0u);
    units.push(ip("127.0.0.10"), UpdateStatus, int32(2));
    std::this_thread::sleep_for(50ms);
}

// Two fake units share the loopback; the raw sender must deliver to the one with the given MAC,
// whatever IP address comes with it.
TEST_F(VarnUnit, RawSenderReachesOnlyTheAddressedMac)
{
    varntest::FakeUnit second;
    second.mac = MacAddress(std::array<std::uint8_t, 6>{0x02, 0x54, 0x51, 0, 0, 0x20});
    second.objects[Blink] = int32(0);
    units.setUnit(ip("127.0.0.20"), second);

    // An unknown interface and an IPv6 address both make the sender constructor throw.
    EXPECT_THROW(tq::varn::RawSender::createRawRawSender("nosuchif0", IPAddress(std::string("127.0.0.1"))),
                 tq::varn::RawSender::Exception);
    EXPECT_THROW(tq::varn::RawSender::createRawRawSender("lo", IPAddress(std::string("::1"))),
                 tq::varn::RawSender::Exception);
    auto sender = tq::varn::RawSender::create("lo", IPAddress(std::string("127.0.0.1")));
    auto batch = Batch::create();
    batch->addRequest(Request{Request::Set, 0, Blink, int32(1), 0});
    // The address given is stale (another subnet): the MAC decides.
    EXPECT_EQ(sender->send(second.mac, IPAddress(std::string("192.168.99.5")), *batch), 0);
    // The raw batch arrives asynchronously; the test polls up to 200 × 5 ms = 1 s.
    for (int i = 0; i < 200 && units.rawBatches().empty(); ++i)
        std::this_thread::sleep_for(5ms);
    auto const records = units.rawBatches();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].receivedBy, ip("127.0.0.20"));
    EXPECT_EQ(units.objectValue(ip("127.0.0.20"), Blink).int32At(0), 1);
    EXPECT_EQ(units.objectValue(ip("127.0.0.10"), Blink).int32At(0), 0);

    auto empty = Batch::create();
    EXPECT_EQ(sender->send(second.mac, IPAddress(), *empty), tq::varn::rawresult::InvalidArgument);
    auto huge = Batch::create();
    for (int i = 0; i < 10; ++i)
        huge->addRequest(Request{Request::Set, 0, UnitName, DataBuffer(std::string(200, 'x')), 0});
    // Ten 200-byte values, 2000 bytes before any framing, exceed what one raw send accepts.
    EXPECT_EQ(sender->send(second.mac, IPAddress(), *huge), tq::varn::rawresult::BatchTooLarge);
}

// The 1 s send time-out is what keeps RawSender::send from blocking, and the session's send
// time-out what keeps a stalled unit from holding a request: without them there is no sender
// (an exception saying why) and no session (ConnectFailed).
TEST_F(VarnUnit, NoSendTimeOutNoSenderAndNoSession)
{
    // Runs in a child process because the seccomp filter that makes setting SO_SNDTIMEO fail with
    // EPERM cannot be removed once installed.
    auto const refused = [&] {
        if (!tqtest::refuseSocketOption(SOL_SOCKET, SO_SNDTIMEO, EPERM)) {
            ADD_FAILURE() << "cannot install the seccomp filter";
        } else {
            try {
                tq::varn::RawSender::create("lo", IPAddress(std::string("127.0.0.1")));
                ADD_FAILURE() << "a sender without its send time-out";
            } catch (tq::varn::RawSender::Exception const& e) {
                EXPECT_NE(std::string(e.what()).find("cannot set the send time-out"), std::string::npos) << e.what();
            }
            auto unit = Unit::create("127.0.0.10");
            ASSERT_NE(unit, nullptr);
            // Creating the unit still succeeds; the missing time-out shows only when a session is
            // opened.
            EXPECT_EQ(unit->checkConnection(), unitresult::ConnectFailed);
            Request const blink{Request::Set, 0, Blink, int32(1), 0};
            EXPECT_EQ(unit->sendRequest(blink, 500).first, unitresult::ConnectFailed);
            EXPECT_EQ(units.objectValue(ip("127.0.0.10"), Blink).int32At(0), 0) << "nothing was sent";
        }
    };
    TQ_EXPECT_PASSES_IN_CHILD(refused());
}
