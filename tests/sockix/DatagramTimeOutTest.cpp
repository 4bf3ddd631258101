// Datagram sockets through the exported interface: time-outs, the receive deadline
// shared by receiveAsync and receiveFromAsync, handlers that re-issue or throw, a time-out
// that comes after its socket was closed and bound again, and time-outs racing completions
// and closes.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "ChildProcess.h"

#include "DatagramHelpers.h"

using namespace tq::sockix;
using namespace udptest;
using tq::basekit::DataBuffer;

// ---- time-outs -------------------------------------------------------------------------

TEST(SockixDatagram, TimeOuts)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    std::mutex mutex;
    std::vector<std::pair<SocketError, std::size_t>> reports;
    DataBuffer b = withCapacity(16);
    std::promise<void> first;
    ASSERT_EQ(s->receiveAsync(
                  &b, false,
                  [&](auto, SocketError e, DataBuffer* buf) {
                      std::lock_guard<std::mutex> lock(mutex);
                      reports.emplace_back(e, buf->size());
                      if (reports.size() == 1)
                          first.set_value();
                  },
                  50ms),
              SocketError::NoError);
    auto f = first.get_future();
    waitFor(f);
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].first, SocketError::TimedOut);
        EXPECT_EQ(reports[0].second, 0u);
    }
    // The socket stays open and keeps its state.
    RawUdp peer;
    ASSERT_TRUE(peer.sendTo("after", localPort(*s)));
    EXPECT_EQ(s->receive(b, false), SocketError::NoError);
    EXPECT_EQ(text(b), "after");

    // A negative time-out expires at once; 0 never does.
    std::promise<SocketError> negative;
    DataBuffer n = withCapacity(4);
    ASSERT_EQ(s->receiveAsync(
                  &n, false, [&](auto, SocketError e, auto) { negative.set_value(e); }, std::chrono::milliseconds(-1)),
              SocketError::NoError);
    auto fn = negative.get_future();
    EXPECT_EQ(waitFor(fn, 1000ms), SocketError::TimedOut);
    std::promise<SocketError> never;
    DataBuffer z = withCapacity(4);
    ASSERT_EQ(s->receiveAsync(
                  &z, false, [&](auto, SocketError e, auto) { never.set_value(e); }, kNoTimeout),
              SocketError::NoError);
    auto fz = never.get_future();
    EXPECT_EQ(fz.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(s->close(true), SocketError::NoError);
    EXPECT_EQ(waitFor(fz), SocketError::Aborted);
}
// receiveAsync and receiveFromAsync share the receive timer: a later timed receive
// takes the deadline from an earlier one, which then ends by its own completion only.
// Both are started while the I/O thread is held, so the earlier deadline cannot run out
// before the later call takes it over; a receive on another socket whose deadline comes
// after it tells when it would have run out.
TEST(SockixDatagram, LaterTimedReceiveTakesTheDeadline)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    auto marker = boundSocket(*manager);
    DataBuffer early = withCapacity(8);
    DataBuffer late = withCapacity(8);
    DataBuffer markerBuffer = withCapacity(8);
    std::promise<SocketError> earlyReport;
    std::promise<SocketError> lateReport;
    std::promise<SocketError> markerReport;
    {
        IoThreadHold hold(*manager);
        ASSERT_EQ(s->receiveAsync(
                      &early, false, [&](auto, SocketError e, auto) { earlyReport.set_value(e); }, 30ms),
                  SocketError::NoError);
        ASSERT_EQ(s->receiveFromAsync(
                      &late, [&](auto, SocketError e, auto, auto const&, auto) { lateReport.set_value(e); }, 60s),
                  SocketError::NoError);
        ASSERT_EQ(marker->receiveAsync(
                      &markerBuffer, false, [&](auto, SocketError e, auto) { markerReport.set_value(e); }, 30ms),
                  SocketError::NoError);
    }
    auto fm = markerReport.get_future();
    EXPECT_EQ(waitFor(fm), SocketError::TimedOut);
    auto fe = earlyReport.get_future();
    EXPECT_EQ(fe.wait_for(0ms), std::future_status::timeout); // its 30 ms deadline is gone
    RawUdp peer;
    ASSERT_TRUE(peer.sendTo("first", localPort(*s)));
    EXPECT_EQ(waitFor(fe), SocketError::NoError);
    EXPECT_EQ(text(early), "first");
    EXPECT_EQ(s->close(true), SocketError::NoError);
    auto fl = lateReport.get_future();
    EXPECT_EQ(waitFor(fl), SocketError::Aborted);
}

// A timed receive issued again from its TimedOut report: the old operation's end does
// not touch the new one's deadline nor report twice, and a read-all buffer grows once.
TEST(SockixDatagram, TimedReceiveReissuedFromItsTimeOut)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    RawUdp peer;
    DataBuffer b = withCapacity(8);
    std::mutex mutex;
    std::vector<SocketError> reports;
    std::promise<void> done;
    std::promise<void> lastIssued;
    int rounds = 0;
    SocketDatagram::ReceiveHandler handler;
    handler = [&](std::shared_ptr<SocketDatagram> self, SocketError e, DataBuffer* buf) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(e);
        if (e == SocketError::TimedOut && ++rounds < 3) {
            // The first rounds time out; the last one waits long enough for the data.
            auto const timeout = rounds == 2 ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(30);
            EXPECT_EQ(self->receiveAsync(buf, true, handler, timeout), SocketError::NoError);
            if (rounds == 2)
                lastIssued.set_value();
        } else {
            done.set_value();
        }
    };
    ASSERT_EQ(s->receiveAsync(&b, true, handler, 30ms), SocketError::NoError);
    auto issued = lastIssued.get_future();
    waitFor(issued);
    std::this_thread::sleep_for(50ms); // past the old operations' ends
    ASSERT_TRUE(peer.sendTo("abcd", localPort(*s)));
    ASSERT_TRUE(peer.sendTo("efgh", localPort(*s)));
    auto f = done.get_future();
    waitFor(f);
    std::this_thread::sleep_for(100ms);
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<SocketError> const expected = {SocketError::TimedOut, SocketError::TimedOut, SocketError::NoError};
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(text(b), "abcdefgh");
    handler = nullptr;
}

// A timed receive whose datagram and deadline both arrive while the I/O thread is busy:
// its completion runs first and the user releases and drops the socket there; the
// expired timer's callback, queued behind it, still runs on a live socket (the socket's
// destructor checks that no timer callback of it is left).
TEST(SockixDatagram, SocketDroppedInItsCompletionOutlivesItsExpiredTimer)
{
    auto manager = makeManager();
    RawUdp peer;

    // Hold the I/O thread inside another socket's completion.
    auto holder = boundSocket(*manager);
    std::promise<void> entered;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    DataBuffer hb = withCapacity(8);
    ASSERT_EQ(holder->receiveAsync(
                  &hb, false,
                  [&entered, opened](auto, SocketError, auto) {
                      entered.set_value();
                      opened.wait();
                  },
                  kNoTimeout),
              SocketError::NoError);
    ASSERT_TRUE(peer.sendTo("hold", localPort(*holder)));
    auto fe = entered.get_future();
    waitFor(fe);

    auto s = boundSocket(*manager);
    std::weak_ptr<SocketDatagram> watch = s;
    std::uint16_t const port = localPort(*s);
    DataBuffer b = withCapacity(8);
    std::promise<SocketError> reported;
    auto const timeout = 20ms;
    auto const issued = std::chrono::steady_clock::now();
    ASSERT_EQ(s->receiveAsync(
                  &b, false,
                  [&](std::shared_ptr<SocketDatagram> self, SocketError e, auto) {
                      self->close(false);
                      self->release();
                      s.reset();
                      reported.set_value(e);
                  },
                  timeout),
              SocketError::NoError);
    ASSERT_TRUE(peer.sendTo("data", port));
    // Both the datagram and the deadline are there before the I/O thread goes on.
    while (std::chrono::steady_clock::now() < issued + 3 * timeout)
        std::this_thread::yield();
    gate.set_value();

    auto fr = reported.get_future();
    EXPECT_EQ(waitFor(fr), SocketError::NoError);
    EXPECT_EQ(text(b), "data");
    // The socket goes once the timer callback has run.
    auto const limit = std::chrono::steady_clock::now() + 5s;
    while (!watch.expired() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(holder->close(true), SocketError::NoError);
}

// A completion ends only its own operation's deadline: an untimed receiveFromAsync that
// completes leaves the deadline of a timed receiveAsync pending beside it, which then
// times out.
TEST(SockixDatagram, CompletionLeavesTheDeadlineOfAnotherReceive)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    RawUdp peer;
    DataBuffer first = withCapacity(8);
    DataBuffer second = withCapacity(8);
    std::promise<SocketError> firstReport;
    std::promise<SocketError> secondReport;
    {
        // Held, so the datagram is there before the deadline can be looked at.
        IoThreadHold hold(*manager);
        ASSERT_EQ(
            s->receiveFromAsync(
                &first, [&](auto, SocketError e, auto, auto const&, auto) { firstReport.set_value(e); }, kNoTimeout),
            SocketError::NoError);
        ASSERT_EQ(s->receiveAsync(
                      &second, false, [&](auto, SocketError e, auto) { secondReport.set_value(e); }, 100ms),
                  SocketError::NoError);
        ASSERT_TRUE(peer.sendTo("one", localPort(*s))); // to the receive queued first
    }
    auto f1 = firstReport.get_future();
    EXPECT_EQ(waitFor(f1), SocketError::NoError);
    EXPECT_EQ(text(first), "one");
    auto f2 = secondReport.get_future();
    EXPECT_EQ(waitFor(f2), SocketError::TimedOut);
    EXPECT_EQ(second.size(), 0u);
    EXPECT_EQ(s->close(true), SocketError::NoError);
}

// A handler that throws on its TimedOut report: the I/O thread drops the exception and
// goes on, and the socket is destroyed cleanly afterwards (its destructor checks that no
// timer callback of it is left; run in a child, where a failed check aborts).
void handlerThrowingOnItsTimeOut()
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    std::weak_ptr<SocketDatagram> watch = s;
    DataBuffer b = withCapacity(8);
    std::promise<SocketError> reported;
    ASSERT_EQ(s->receiveAsync(
                  &b, false,
                  [&](auto, SocketError e, auto) {
                      reported.set_value(e);
                      throw std::runtime_error("thrown by a handler");
                  },
                  20ms),
              SocketError::NoError);
    auto f = reported.get_future();
    EXPECT_EQ(waitFor(f), SocketError::TimedOut);
    // The I/O thread goes on: a send to itself reports.
    std::promise<SocketError> sent;
    ASSERT_EQ(s->sendToAsync(DataBuffer(std::string("after")), "127.0.0.1", localPort(*s),
                             [&](auto, SocketError e, auto const&, auto) { sent.set_value(e); }),
              SocketError::NoError);
    auto fs = sent.get_future();
    EXPECT_EQ(waitFor(fs), SocketError::NoError);
    EXPECT_EQ(s->close(true), SocketError::NoError); // the timer callback has ended
    s->release();
    s.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(SockixDatagram, HandlerThrowingOnItsTimeOutIsDropped)
{
    TQ_EXPECT_PASSES_IN_CHILD(handlerThrowingOnItsTimeOut());
}

// ---- a time-out acts only on the binding its operation was started on ------------------

// A timed receive's deadline is due while the I/O thread is busy; before its time-out runs,
// the user closes the socket, binds or connects it again and starts an untimed receive
// there. The old receive reports once (TimedOut: its deadline came first); the new one
// goes on and gets the next datagram.
namespace {

struct Rebinding {
    char const* name;
    // Starts the timed receive on the old binding.
    std::function<SocketError(SocketDatagram&, DataBuffer&, std::function<void(SocketError)>)> receiveOld;
    // Makes the new binding of the closed socket.
    std::function<SocketError(SocketDatagram&, RawUdp&)> again;
};

std::vector<Rebinding> const& rebindings()
{
    static auto const receive = [](SocketDatagram& s, DataBuffer& b, std::function<void(SocketError)> report) {
        return s.receiveAsync(
            &b, false, [report](auto, SocketError e, auto) { report(e); }, 20ms);
    };
    static auto const receiveFrom = [](SocketDatagram& s, DataBuffer& b, std::function<void(SocketError)> report) {
        return s.receiveFromAsync(
            &b, [report](auto, SocketError e, auto, auto const&, auto) { report(e); }, 20ms);
    };
    static auto const bind = [](SocketDatagram& s, RawUdp&) { return s.bind(0, "127.0.0.1", false, false); };
    static auto const connect = [](SocketDatagram& s, RawUdp& peer) { return s.connect("127.0.0.1", peer.port()); };
    static std::vector<Rebinding> const table{
        {"ReceiveThenBindAgain", receive, bind},
        {"ReceiveFromThenBindAgain", receiveFrom, bind},
        {"ReceiveThenConnect", receive, connect},
    };
    return table;
}

class OldTimeOut : public testing::TestWithParam<std::size_t> {};

TEST_P(OldTimeOut, LeavesTheNewBindingAlone)
{
    Rebinding const& r = rebindings()[GetParam()];
    // What the reports use, declared before the manager.
    std::mutex mutex;
    std::vector<SocketError> oldReports;
    std::promise<SocketError> oldReported;
    std::promise<SocketError> newReported;
    auto busyEntered = std::make_shared<std::promise<void>>();
    std::promise<void> busyGo;
    std::shared_future<void> const go = busyGo.get_future().share();
    DataBuffer oldBuffer = withCapacity(8);
    DataBuffer newBuffer = withCapacity(8);
    DataBuffer busyBuffer = withCapacity(8);
    RawUdp peer;
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    // Its deadline comes just before the old receive's; its report keeps the I/O thread
    // busy while the old receive's time-out is queued behind it.
    auto busy = boundSocket(*manager);
    {
        // Both deadlines pass while the thread is held: their time-outs are queued together,
        // in the order of their deadlines.
        IoThreadHold hold(*manager);
        ASSERT_EQ(busy->receiveAsync(
                      &busyBuffer, false,
                      [busyEntered, go](auto, SocketError, auto) {
                          busyEntered->set_value();
                          go.wait_for(10s); // hang guard
                      },
                      10ms),
                  SocketError::NoError);
        ASSERT_EQ(r.receiveOld(*s, oldBuffer,
                               [&](SocketError e) {
                                   std::lock_guard<std::mutex> lock(mutex);
                                   oldReports.push_back(e);
                                   if (oldReports.size() == 1)
                                       oldReported.set_value(e);
                               }),
                  SocketError::NoError);
        std::this_thread::sleep_for(60ms);
    }
    ASSERT_EQ(busyEntered->get_future().wait_for(5s), std::future_status::ready);

    EXPECT_EQ(s->close(false), SocketError::NoError);
    ASSERT_EQ(r.again(*s, peer), SocketError::NoError);
    ASSERT_EQ(s->receiveAsync(
                  &newBuffer, false, [&](auto, SocketError e, auto) { newReported.set_value(e); }, kNoTimeout),
              SocketError::NoError);
    busyGo.set_value();

    auto oldFuture = oldReported.get_future();
    EXPECT_EQ(waitFor(oldFuture), SocketError::TimedOut);
    ASSERT_TRUE(peer.sendTo("new", localPort(*s)));
    auto newFuture = newReported.get_future();
    EXPECT_EQ(waitFor(newFuture), SocketError::NoError);
    EXPECT_EQ(text(newBuffer), "new");
    EXPECT_EQ(s->close(true), SocketError::NoError);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(oldReports.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(SockixDatagram, OldTimeOut, testing::Range(std::size_t(0), rebindings().size()),
                         [](testing::TestParamInfo<std::size_t> const& info) {
                             return std::string(rebindings()[info.param].name);
                         });

} // namespace

// ---- bounded stress: every started operation reports exactly once ---------------------------

// Two threads issue timed receives (1-3 ms deadlines and none) while a raw peer sends and a
// third thread closes and binds the socket again; completions, time-outs and closes race.
// Once stop() has returned, every operation that returned NoError has reported exactly
// once and every refused one never.
TEST(SockixDatagramStress, RacingTimeOutsCompletionsAndClosesReportOnce)
{
    auto manager = makeManager();
    auto s = manager->createSocketDatagram();
    ASSERT_EQ(s->bind(0, "127.0.0.1", false, true), SocketError::NoError);
    std::uint16_t const port = localPort(*s);

    struct Op {
        DataBuffer buffer;
        std::atomic<int> reports{0};
        bool started = false;
    };
    constexpr int kPerThread = 400;
    std::vector<std::unique_ptr<Op>> ops[2];
    std::atomic<bool> stop{false};

    std::thread sender([&] {
        RawUdp peer;
        while (!stop)
            peer.sendTo("datagram", port);
    });
    std::thread closer([&] {
        while (!stop) {
            s->close(false);
            s->bind(port, "127.0.0.1", false, true);
            std::this_thread::sleep_for(2ms);
        }
    });
    auto issue = [&](int which) {
        for (int i = 0; i < kPerThread; ++i) {
            auto op = std::make_unique<Op>();
            op->buffer.reserve(16);
            Op* raw = op.get();
            auto const timeout = std::chrono::milliseconds(i % 4);
            SocketError e;
            if (which == 0)
                e = s->receiveAsync(
                    &raw->buffer, i % 2 == 0, [raw](auto, auto, auto) { ++raw->reports; }, timeout);
            else
                e = s->receiveFromAsync(
                    &raw->buffer, [raw](auto, auto, auto, auto const&, auto) { ++raw->reports; }, timeout);
            op->started = e == SocketError::NoError;
            ops[which].push_back(std::move(op));
            if (i % 8 == 0)
                std::this_thread::sleep_for(1ms);
        }
    };
    std::thread a(issue, 0);
    std::thread b(issue, 1);
    a.join();
    b.join();
    stop = true;
    sender.join();
    closer.join();
    manager->stop(); // closes the socket; every outstanding report has run on return

    int started = 0;
    for (auto const& list : ops)
        for (auto const& op : list) {
            started += op->started;
            EXPECT_EQ(op->reports.load(), op->started ? 1 : 0);
        }
    EXPECT_GT(started, 0);
}
