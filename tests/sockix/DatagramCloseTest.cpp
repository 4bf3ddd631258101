// Datagram sockets through the exported interface: close and stop with operations
// pending, blocking receives ended by a close or a connect on another thread, destroy
// after stop, release and the Delegate.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "RawPeer.h"

#include "DatagramHelpers.h"

using namespace tq::sockix;
using namespace udptest;
using tq::basekit::DataBuffer;

// destroy() of a stopped manager delivers the completions still queued, once, inside
// the call and on a thread of its own; the callback may release and drop its socket.
TEST(SockixDatagram, DestroyAfterStopRunsQueuedCompletionsInsideTheCall)
{
    auto manager = makeManager();
    manager->stop();
    auto s = boundSocket(*manager); // made while stopped: its operations wait for an I/O thread
    DataBuffer b = withCapacity(8);
    std::atomic<int> reports{0};
    SocketError error = SocketError::NoError;
    std::thread::id thread;
    ASSERT_EQ(s->receiveAsync(
                  &b, false,
                  [&](std::shared_ptr<SocketDatagram> self, SocketError e, auto) {
                      error = e;
                      thread = std::this_thread::get_id();
                      self->release();
                      s.reset();
                      ++reports;
                  },
                  kNoTimeout),
              SocketError::NoError);
    EXPECT_EQ(reports.load(), 0);
    manager.reset(); // destroy()
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(error, SocketError::Aborted);
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(s, nullptr);
}

// ---- close -----------------------------------------------------------------------------

// A blocking receive woken by a close made on another thread reports Aborted, at once:
// on a socket only ever read with blocking receives (its descriptor outside the
// manager's reactor) and on one that has had an asynchronous receive before.
TEST(SockixDatagram, CloseWakesABlockedReceive)
{
    auto manager = makeManager();
    for (bool afterAsync : {false, true}) {
        for (bool from : {false, true}) {
            SCOPED_TRACE(std::string(from ? "receiveFrom" : "receive") + (afterAsync ? " after receiveAsync" : ""));
            auto s = boundSocket(*manager);
            if (afterAsync) {
                RawUdp peer;
                DataBuffer first = withCapacity(8);
                std::promise<SocketError> received;
                ASSERT_EQ(s->receiveAsync(
                              &first, false, [&](auto, SocketError e, auto) { received.set_value(e); }, kNoTimeout),
                          SocketError::NoError);
                ASSERT_TRUE(peer.sendTo("first", localPort(*s)));
                auto fr = received.get_future();
                ASSERT_EQ(waitFor(fr), SocketError::NoError);
                EXPECT_EQ(text(first), "first");
            }
            std::promise<std::pair<SocketError, std::size_t>> result;
            std::promise<pid_t> receiverId;
            std::thread receiver([&] {
                receiverId.set_value(threadId());
                DataBuffer b = withCapacity(16);
                std::string address;
                SocketError const e = from ? s->receiveFrom(b, address, nullptr) : s->receive(b, false);
                result.set_value({e, b.size()});
            });
            // Closed once the receive waits for the socket (closed before it began, the
            // receive would find the socket unusable: NotConnected).
            auto id = receiverId.get_future();
            EXPECT_TRUE(waitUntilWaiting(waitFor(id)));
            auto const start = std::chrono::steady_clock::now();
            EXPECT_EQ(s->close(false), SocketError::NoError);
            auto f = result.get_future();
            auto const [e, size] = waitFor(f, 2000ms);
            receiver.join();
            EXPECT_EQ(e, SocketError::Aborted);
            EXPECT_EQ(size, 0u);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms); // woken by the shutdown
        }
    }
}

// Blocking and asynchronous receives on one socket, in both orders, and an asynchronous
// receive timing out (which cancels the socket's asynchronous operations) while a
// blocking receive waits on another thread: that receive goes on waiting and gets the
// next datagram.
TEST(SockixDatagram, BlockingAndAsynchronousReceivesMix)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    std::uint16_t const port = localPort(*s);
    RawUdp peer;
    DataBuffer b = withCapacity(16);
    ASSERT_TRUE(peer.sendTo("one", port));
    EXPECT_EQ(s->receive(b, false), SocketError::NoError);
    EXPECT_EQ(text(b), "one");

    std::promise<std::pair<SocketError, std::string>> two;
    b.clear();
    ASSERT_EQ(s->receiveFromAsync(
                  &b,
                  [&](auto, SocketError e, DataBuffer* buffer, std::string const& address, std::uint16_t from) {
                      EXPECT_EQ(address, "127.0.0.1");
                      EXPECT_EQ(from, peer.port());
                      two.set_value({e, text(*buffer)});
                  },
                  kNoTimeout),
              SocketError::NoError);
    ASSERT_TRUE(peer.sendTo("two", port));
    auto f2 = two.get_future();
    EXPECT_EQ(waitFor(f2), std::make_pair(SocketError::NoError, std::string("two")));

    ASSERT_TRUE(peer.sendTo("three", port));
    b.clear();
    std::string address;
    std::uint16_t from = 0;
    EXPECT_EQ(s->receiveFrom(b, address, &from), SocketError::NoError);
    EXPECT_EQ(text(b), "three");
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(from, peer.port());

    std::promise<std::pair<SocketError, std::string>> blocked;
    std::promise<pid_t> receiverId;
    std::thread receiver([&] {
        receiverId.set_value(threadId());
        DataBuffer r = withCapacity(16);
        SocketError const e = s->receive(r, false);
        blocked.set_value({e, text(r)});
    });
    auto id = receiverId.get_future();
    EXPECT_TRUE(waitUntilWaiting(waitFor(id)));
    std::promise<SocketError> timedOut;
    DataBuffer t = withCapacity(16);
    ASSERT_EQ(s->receiveAsync(
                  &t, false, [&](auto, SocketError e, auto) { timedOut.set_value(e); }, 50ms),
              SocketError::NoError);
    auto ft = timedOut.get_future();
    EXPECT_EQ(waitFor(ft), SocketError::TimedOut);
    ASSERT_TRUE(peer.sendTo("four", port));
    auto fb = blocked.get_future();
    EXPECT_EQ(waitFor(fb), std::make_pair(SocketError::NoError, std::string("four")));
    receiver.join();
    EXPECT_EQ(s->close(true), SocketError::NoError);
}

// close(false) with a receive pending: Aborted later, on the I/O thread. stop() closes
// every datagram socket; the reports have run when it returns.
TEST(SockixDatagram, CloseAndStopAbortPendingReceives)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    DataBuffer b = withCapacity(8);
    std::promise<std::pair<SocketError, bool>> aborted;
    ASSERT_EQ(s->receiveAsync(
                  &b, false,
                  [&](auto, SocketError e, auto) {
                      aborted.set_value({e, std::this_thread::get_id() == manager->getThreadId()});
                  },
                  kNoTimeout),
              SocketError::NoError);
    EXPECT_EQ(s->close(false), SocketError::NoError);
    auto f = aborted.get_future();
    auto const [e, onIoThread] = waitFor(f);
    EXPECT_EQ(e, SocketError::Aborted);
    EXPECT_TRUE(onIoThread);

    auto t = boundSocket(*manager);
    std::atomic<int> reports{0};
    ASSERT_EQ(t->receiveFromAsync(
                  &b, [&](auto, SocketError, auto, auto const&, auto) { ++reports; }, 10s),
              SocketError::NoError);
    manager->stop();
    EXPECT_EQ(reports.load(), 1);
    manager->start();
    EXPECT_EQ(t->bind(0, "127.0.0.1", false, false), SocketError::NoError);
}

// close(true) made on the I/O thread cannot see its marker run: it returns after the
// 5 s limit, not sooner and not much later.
TEST(SockixDatagram, CloseWithWaitOnTheIoThreadIsBounded)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    auto c = manager->createSocketDatagram();
    ASSERT_EQ(c->connect("127.0.0.1", localPort(*s)), SocketError::NoError);
    std::promise<std::pair<SocketError, std::chrono::steady_clock::duration>> closed;
    ASSERT_EQ(c->sendAsync(
                  DataBuffer(std::string("x")),
                  [&](std::shared_ptr<SocketDatagram> self, SocketError) {
                      auto const start = std::chrono::steady_clock::now();
                      SocketError const e = self->close(true);
                      closed.set_value({e, std::chrono::steady_clock::now() - start});
                  },
                  kNoTimeout),
              SocketError::NoError);
    auto f = closed.get_future();
    auto const [e, took] = waitFor(f, 10s);
    EXPECT_EQ(e, SocketError::NoError);
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 7s);
}

namespace {

// Shuts down every datagram socket of this process but `keep`: wakes a receive that a
// faulty close left waiting on a descriptor the socket no longer knows, so that a
// failing test still ends.
void wakeStrandedReceives(int keep)
{
    for (int fd = 3; fd < 65536; ++fd) {
        int type = 0;
        socklen_t length = sizeof(type);
        if (fd != keep && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM)
            ::shutdown(fd, SHUT_RDWR);
    }
}

} // namespace

// While a thread waits in blocking receives, two other threads connect the socket again
// and again, or one connects while the other closes and binds it: each connect and
// close ends the receive waiting then (Aborted), so no receive waits on a descriptor the
// socket has let go. The close at the end ends the last receive at once, and no
// descriptor is left open.
TEST(SockixDatagramStress, ConnectsAndClosesOnOtherThreadsEndBlockedReceives)
{
    constexpr int kRounds = 1500;
    for (bool closeAndBind : {false, true}) {
        SCOPED_TRACE(closeAndBind ? "connect against close and bind" : "two threads connecting");
        auto manager = makeManager();
        RawUdp peer;
        auto s = manager->createSocketDatagram();
        // The first connect also makes what the manager keeps for resolving names.
        ASSERT_EQ(s->connect("127.0.0.1", peer.port()), SocketError::NoError);
        ASSERT_EQ(s->close(false), SocketError::NoError);
        int const before = sockixtest::openDescriptors();
        ASSERT_EQ(s->connect("127.0.0.1", peer.port()), SocketError::NoError);
        std::atomic<bool> stop{false};
        std::promise<void> receiverEnded;
        std::thread receiver([&] {
            while (!stop) {
                DataBuffer b = withCapacity(16);
                if (s->receive(b, false) == SocketError::NotConnected)
                    std::this_thread::yield();
            }
            receiverEnded.set_value();
        });
        auto churn = [&](bool connects) {
            for (int i = 0; i < kRounds; ++i) {
                if (connects) {
                    s->connect("127.0.0.1", peer.port());
                } else {
                    s->close(false);
                    s->bind(0, "127.0.0.1", false, false);
                }
            }
        };
        std::thread first(churn, true);
        std::thread second(churn, !closeAndBind);
        first.join();
        second.join();
        stop = true;
        s->close(false);
        auto ended = receiverEnded.get_future();
        bool const endedInTime = ended.wait_for(5s) == std::future_status::ready;
        if (!endedInTime)
            wakeStrandedReceives(peer.fd());
        receiver.join();
        EXPECT_TRUE(endedInTime) << "a blocking receive still waited 5 s after the socket was closed";
        EXPECT_EQ(sockixtest::openDescriptors(), before);
        s->release();
    }
}

// ---- release and the Delegate -------------------------------------------------------------

TEST(SockixDatagram, ReleaseSemantics)
{
    Recorder recorder;
    auto manager = makeManager(&recorder);
    auto s = boundSocket(*manager);
    RawUdp peer;
    std::uint16_t const port = localPort(*s);
    DataBuffer viaHandler = withCapacity(16);
    DataBuffer viaDelegate = withCapacity(16);
    std::promise<SocketError> handled;
    ASSERT_EQ(s->receiveAsync(
                  &viaHandler, false, [&](auto, SocketError e, auto) { handled.set_value(e); }, kNoTimeout),
              SocketError::NoError);
    s->release();

    std::string address;
    DataBuffer kept(std::string("kept"));
    DataBuffer b = withCapacity(4);
    EXPECT_EQ(s->bind(0, "127.0.0.1", false, false), SocketError::InvalidSocket);
    EXPECT_EQ(s->send(kept), SocketError::InvalidSocket);
    EXPECT_EQ(s->receive(b, false), SocketError::InvalidSocket);
    EXPECT_EQ(s->receiveAsync(&viaDelegate, false, kNoTimeout), SocketError::InvalidSocket);
    EXPECT_EQ(s->getLocalAddress(address), SocketError::InvalidSocket);
    EXPECT_EQ(s->sendAsync(
                  std::move(kept), [](auto, auto) { FAIL(); }, kNoTimeout),
              SocketError::InvalidSocket);
    EXPECT_EQ(text(kept), "kept"); // stays with the caller
    EXPECT_EQ(s->connectAsync("127.0.0.1", 9, [](auto, auto) { FAIL(); }), SocketError::InvalidSocket);

    // The pending receive still reports. (Had the user dropped the socket too, the
    // completion would hold the last reference and the destruction's close with wait
    // would block the I/O thread for 5 s.)
    ASSERT_TRUE(peer.sendTo("late", port));
    auto f = handled.get_future();
    EXPECT_EQ(waitFor(f), SocketError::NoError);
    EXPECT_EQ(text(viaHandler), "late");
    EXPECT_EQ(s->close(false), SocketError::NoError);

    // Delegate form on a released socket, and close after release.
    auto d = boundSocket(*manager);
    std::uint16_t const delegatePort = localPort(*d);
    ASSERT_EQ(d->receiveAsync(&viaDelegate, false, kNoTimeout), SocketError::NoError);
    d->release();
    ASSERT_TRUE(peer.sendTo("to delegate", delegatePort));
    auto fr = recorder.first.get_future();
    EXPECT_EQ(fr.wait_for(5s), std::future_status::ready);
    auto const events = recorder.snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, "received");
    EXPECT_EQ(events[0].buffer, &viaDelegate);
    EXPECT_EQ(text(viaDelegate), "to delegate");
    EXPECT_EQ(d->close(true), SocketError::NoError);
}

// Without a Delegate the Delegate forms report nothing; a receive writes the bytes into
// the free space but leaves the size.
TEST(SockixDatagram, DelegateFormsWithoutDelegate)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    RawUdp peer;
    DataBuffer b = withCapacity(16);
    ASSERT_EQ(s->receiveAsync(&b, false, kNoTimeout), SocketError::NoError);
    // A second receive, queued behind the first, tells when the first has completed.
    DataBuffer marker = withCapacity(16);
    std::promise<void> behind;
    ASSERT_EQ(s->receiveAsync(
                  &marker, false, [&](auto, auto, auto) { behind.set_value(); }, kNoTimeout),
              SocketError::NoError);
    ASSERT_TRUE(peer.sendTo("silent", localPort(*s)));
    ASSERT_TRUE(peer.sendTo("marker", localPort(*s)));
    auto f = behind.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(text(marker), "marker");
    EXPECT_EQ(std::memcmp(b.data(), "silent", 6), 0);
    EXPECT_EQ(b.size(), 0u);
}
