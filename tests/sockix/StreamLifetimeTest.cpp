// Stream sockets through the exported interface (libsockix.so): threading rules (the
// manager's I/O thread, stop and close from callbacks and other threads), the registry
// and the lifetime of streams and managers.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "StreamHelpers.h"

using namespace tq::sockix;
using namespace streamtest;
using tq::basekit::DataBuffer;

namespace {

// ---- threading ------------------------------------------------------------------------------

TEST(SockixThreading, CompletionsRunOnTheManagersThread)
{
    RawListener l;
    auto manager = makeManager();
    auto stream = manager->createSocketStream();
    std::promise<std::pair<std::thread::id, std::thread::id>> ids;
    ASSERT_EQ(stream->connectAsync("127.0.0.1", l.port(),
                                   [&](std::shared_ptr<SocketStream>, SocketError) {
                                       // Both ids are read inside the completion. The check passes
                                       // only if the thread running it is the one the manager
                                       // reports, and that thread is not the test's own.
                                       ids.set_value({std::this_thread::get_id(), manager->getThreadId()});
                                   }),
              SocketError::NoError);
    auto f = ids.get_future();
    // waitFor throws std::runtime_error if no value arrives within its default 5000 ms, so a lost
    // completion fails the test instead of hanging it. The connect's error is ignored because only
    // the thread matters here.
    auto const [here, reported] = waitFor(f);
    EXPECT_EQ(here, reported);
    EXPECT_NE(here, std::this_thread::get_id());
}

TEST(SockixThreading, StopFromACompletionThrows)
{
    RawListener l;
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);
    std::promise<bool> threw;
    DataBuffer in;
    in.resize(4);
    in.clear();
    ASSERT_EQ(p.stream->receiveAsync(
                  &in, false,
                  [&](std::shared_ptr<SocketStream>, SocketError, DataBuffer*) {
                      try {
                          // stop() is called on the manager's own I/O thread, which cannot join
                          // itself. The expected outcome is a std::system_error carrying
                          // resource_deadlock_would_occur, the code std::thread::join uses for a
                          // self-join.
                          manager->stop();
                          threw.set_value(false);
                      } catch (std::system_error const& e) {
                          threw.set_value(e.code() == std::errc::resource_deadlock_would_occur);
                      }
                  },
                  kNoTimeout),
              SocketError::NoError);
    // One byte from the peer completes the pending receive, so the completion that calls stop()
    // runs.
    p.peer.sendAll("x");
    auto f = threw.get_future();
    EXPECT_TRUE(waitFor(f));
    // It had closed every socket before it threw.
    EXPECT_TRUE(p.peer.peerClosed());
    // The stop closed the stream, so a synchronous send on it now answers NotConnected.
    EXPECT_EQ(p.stream->send(DataBuffer(std::string("late"))), SocketError::NotConnected);
    // start() later works: the old thread is not overwritten while joinable.
    for (int i = 0; i < 100; ++i)
        std::this_thread::sleep_for(10ms), manager->start();
    // The loop above calls start() 100 times over about one second, so a call made while the old
    // thread is still winding down is followed by later ones. A fresh pair must then connect and
    // complete a send.
    Pair q = connectPair(*manager, l);
    std::promise<SocketError> again;
    ASSERT_EQ(q.stream->sendAsync(
                  DataBuffer(std::string("ok")),
                  [&](std::shared_ptr<SocketStream>, SocketError e) { again.set_value(e); }, kNoTimeout),
              SocketError::NoError);
    auto af = again.get_future();
    EXPECT_EQ(waitFor(af), SocketError::NoError);
}

TEST(SockixThreading, CloseFromAnotherThreadEndsABlockingReceive)
{
    RawListener l;
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);
    auto result = std::async(std::launch::async, [&] {
        DataBuffer in;
        in.resize(16);
        in.clear();
        return p.stream->receive(in, true);
    });
    // The 100 ms pause lets the blocking receive start before the close. It is only a delay, which
    // is why NotConnected is also accepted below.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(p.stream->close(false), SocketError::NoError);
    // The 2 s bound turns a receive that never ends into a failure instead of a hang.
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    // Aborted; NotConnected only when the close came before the receive started.
    SocketError const r = result.get();
    EXPECT_TRUE(r == SocketError::Aborted || r == SocketError::NotConnected) << errorToString(r);
}

TEST(SockixThreading, CloseWaitFromACompletionDoesNotWait)
{
    RawListener l;
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);
    std::promise<std::chrono::milliseconds> took;
    DataBuffer in;
    in.resize(4);
    in.clear();
    ASSERT_EQ(p.stream->receiveAsync(
                  &in, false,
                  [&](std::shared_ptr<SocketStream> s, SocketError, DataBuffer*) {
                      auto const t0 = std::chrono::steady_clock::now();
                      // close(true) runs here on the I/O thread itself. It must return without
                      // waiting on that thread, and the check below bounds it to under 1000 ms.
                      s->close(true);
                      took.set_value(
                          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
                  },
                  kNoTimeout),
              SocketError::NoError);
    p.peer.sendAll("x");
    auto f = took.get_future();
    EXPECT_LT(waitFor(f), 1000ms);
}

// ---- registry and lifetime ---------------------------------------------------------------

TEST(SockixLifetime, ReleasedStreamAnswersInvalidSocketButCloses)
{
    RawListener l;
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);
    // After release(), every call on the stream except close answers InvalidSocket, yet close
    // still ends the peer's connection.
    p.stream->release();
    DataBuffer b(std::string("x"));
    EXPECT_EQ(p.stream->send(b), SocketError::InvalidSocket);
    EXPECT_EQ(p.stream->connect("127.0.0.1", l.port()), SocketError::InvalidSocket);
    int calls = 0;
    EXPECT_EQ(p.stream->receiveAsync(
                  &b, false, [&](auto, auto, auto) { ++calls; }, kNoTimeout),
              SocketError::InvalidSocket);
    // std::move is only a cast. A sendAsync refused with InvalidSocket leaves the buffer's
    // contents with the caller.
    DataBuffer keep(std::string("keep"));
    EXPECT_EQ(p.stream->sendAsync(
                  std::move(keep), [&](auto, auto) { ++calls; }, kNoTimeout),
              SocketError::InvalidSocket);
    EXPECT_EQ(text(keep), "keep"); // stays with the caller
    EXPECT_EQ(p.stream->close(false), SocketError::NoError);
    EXPECT_TRUE(p.peer.peerClosed());
    // Refused calls never run their handlers, so the counter stays at zero.
    EXPECT_EQ(calls, 0);

    // Not connected: the moved buffer is taken and freed.
    auto fresh = manager->createSocketStream();
    // In contrast with the released stream, a never-connected stream's sendAsync takes the moved
    // buffer and empties it while answering NotConnected, still without calling the handler.
    DataBuffer gone(std::string("gone"));
    EXPECT_EQ(fresh->sendAsync(
                  std::move(gone), [&](auto, auto) { ++calls; }, kNoTimeout),
              SocketError::NotConnected);
    EXPECT_EQ(gone.size(), 0u);
    EXPECT_EQ(calls, 0);
}

TEST(SockixLifetime, HashedRegistryWithManySockets)
{
    auto manager = makeManager();
    std::vector<std::shared_ptr<SocketStream>> streams;
    for (int i = 0; i < 10000; ++i)
        streams.push_back(manager->createSocketStream());
    for (std::size_t i = 0; i < streams.size(); i += 2)
        streams[i]->release();
    std::string a;
    for (std::size_t i = 0; i < streams.size(); ++i)
        ASSERT_EQ(streams[i]->getRemoteAddress(a), i % 2 ? SocketError::NotConnected : SocketError::InvalidSocket) << i;
}

// Released with operations pending: they still report (exactly once), and stop() and
// destroy() do not wait forever for them.
TEST(SockixLifetime, ReleaseWithPendingOperations)
{
    RawListener l;
    auto manager = makeManager();
    std::atomic<int> receives{0};
    std::atomic<int> lastReceive{-1};
    {
        Pair p = connectPair(*manager, l);
        auto in = std::make_shared<DataBuffer>();
        in->resize(8);
        in->clear();
        ASSERT_EQ(p.stream->receiveAsync(
                      in.get(), false,
                      [&, in](std::shared_ptr<SocketStream> s, SocketError e, DataBuffer*) {
                          EXPECT_NE(s, nullptr);
                          lastReceive = static_cast<int>(e);
                          ++receives;
                      },
                      kNoTimeout),
                  SocketError::NoError);
        p.stream->release();
        // With the test's last pointer gone, the handler must still receive a non-null stream.
        p.stream.reset(); // the pending operation keeps the stream alive
        p.peer.sendAll("data");
        // This polls for up to about one second for the single report.
        for (int i = 0; i < 500 && receives == 0; ++i)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(receives.load(), 1);
        EXPECT_EQ(lastReceive.load(), static_cast<int>(SocketError::NoError));
    }
    // A released stream whose receive never completes on its own.
    Pair q = connectPair(*manager, l);
    DataBuffer in;
    in.resize(8);
    in.clear();
    std::atomic<int> pendingReports{0};
    std::atomic<int> pendingError{-1};
    ASSERT_EQ(q.stream->receiveAsync(
                  &in, false,
                  [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) {
                      pendingError = static_cast<int>(e);
                      ++pendingReports;
                  },
                  kNoTimeout),
              SocketError::NoError);
    q.stream->release();
    q.stream.reset();
    // stop() runs on another thread so that a hang can be noticed. If it has not returned after 5
    // s, closing the peer ends the receive, so stopped.wait() returns and the test fails instead
    // of blocking.
    auto stopped = std::async(std::launch::async, [&] { manager->stop(); });
    bool const returned = stopped.wait_for(5s) == std::future_status::ready;
    if (!returned)
        q.peer.close();
    stopped.wait();
    EXPECT_TRUE(returned);
    // The released stream's receive, which nothing else would complete, reports exactly once, with
    // Aborted.
    EXPECT_EQ(pendingReports.load(), 1);
    EXPECT_EQ(pendingError.load(), static_cast<int>(SocketError::Aborted));
}

// A timed receive whose data and deadline both arrive while the I/O thread is busy: its
// completion runs first and the user releases and drops the stream there; the expired
// timer's handler, queued behind it, runs before the stream goes. Then a request-reply
// loop of untimed operations started from the completions (their records reuse each
// other's memory) reports every round trip once.
TEST(SockixLifetime, StreamDroppedInItsCompletionOutlivesItsExpiredTimer)
{
    RawListener l;
    auto manager = makeManager();

    // Hold the I/O thread inside another stream's completion.
    Pair holder = connectPair(*manager, l);
    std::promise<void> entered;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    DataBuffer hb;
    hb.resize(8);
    hb.clear();
    // The holder's completion signals entered and then blocks until the gate opens, keeping the
    // manager's I/O thread busy.
    ASSERT_EQ(holder.stream->receiveAsync(
                  &hb, false,
                  [&entered, opened](auto, SocketError, auto) {
                      entered.set_value();
                      opened.wait();
                  },
                  kNoTimeout),
              SocketError::NoError);
    ASSERT_TRUE(holder.peer.sendAll("hold"));
    auto fe = entered.get_future();
    waitFor(fe);

    Pair p = connectPair(*manager, l);
    std::weak_ptr<SocketStream> watch = p.stream;
    DataBuffer b;
    b.resize(8);
    b.clear();
    std::promise<SocketError> reported;
    // Spinning until three times the 20 ms timeout (60 ms) after the receive was issued lets both
    // the data and the deadline arrive while the I/O thread is held.
    auto const timeout = 20ms;
    auto const issued = std::chrono::steady_clock::now();
    ASSERT_EQ(p.stream->receiveAsync(
                  &b, false,
                  [&](std::shared_ptr<SocketStream> self, SocketError e, auto) {
                      // Inside its own completion the stream is released and the test's pointer is
                      // dropped. The expired timer's handler is still queued behind this
                      // completion.
                      self->release();
                      p.stream.reset();
                      reported.set_value(e);
                  },
                  timeout),
              SocketError::NoError);
    ASSERT_TRUE(p.peer.sendAll("data"));
    while (std::chrono::steady_clock::now() < issued + 3 * timeout)
        std::this_thread::yield();
    gate.set_value();

    auto fr = reported.get_future();
    // The data won over the deadline, so the report is NoError and the buffer holds the four bytes
    // sent.
    EXPECT_EQ(waitFor(fr), SocketError::NoError);
    EXPECT_EQ(text(b), "data");
    auto const limit = std::chrono::steady_clock::now() + 5s;
    // watch expires only once every owner has let go, within 5 s of the report.
    while (!watch.expired() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_TRUE(watch.expired());

    // Request-reply from the completions: the peer echoes every byte.
    constexpr int kRounds = 200;
    DataBuffer out;
    out.resize(1);
    DataBuffer in;
    in.resize(1);
    std::atomic<int> sends{0};
    std::atomic<int> receives{0};
    std::promise<SocketError> finished;
    std::function<void()> ping;
    // The loop ends on an error, a reply of the wrong size, or the 200th reply, since ++receives
    // equals kRounds at that point. Otherwise the next round starts from inside this completion.
    SocketStream::ReceiveHandler onReply = [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer* buf) {
        if (e != SocketError::NoError || buf->size() != 1 || ++receives == kRounds)
            return finished.set_value(e);
        ping();
    };
    ping = [&] {
        // The byte sent is the count of replies so far, cast to uint8_t. With 200 rounds it never
        // wraps.
        out.data()[0] = static_cast<std::uint8_t>(receives.load());
        in.clear();
        EXPECT_EQ(holder.stream->sendAsync(
                      out, [&](auto, SocketError e, auto) { sends += e == SocketError::NoError; }, kNoTimeout),
                  SocketError::NoError);
        EXPECT_EQ(holder.stream->receiveAsync(&in, true, onReply, kNoTimeout), SocketError::NoError);
    };
    // MSG_WAITALL waits for the single byte, and MSG_NOSIGNAL turns a write to a closed socket
    // into an error instead of SIGPIPE. Any failure ends the echo loop early.
    std::thread echo([&] {
        std::uint8_t c = 0;
        for (int i = 0; i < kRounds; ++i) {
            if (::recv(holder.peer.fd(), &c, 1, MSG_WAITALL) != 1 || ::send(holder.peer.fd(), &c, 1, MSG_NOSIGNAL) != 1)
                break;
        }
    });
    ping();
    auto ff = finished.get_future();
    bool const ended = ff.wait_for(10s) == std::future_status::ready;
    // Shutting the peer down makes recv return 0, so the echo thread leaves its loop and join()
    // returns.
    if (!ended)
        ::shutdown(holder.peer.fd(), SHUT_RDWR); // let the echo thread go
    echo.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ff.get(), SocketError::NoError);
    EXPECT_EQ(receives.load(), kRounds);
    // sends is checked only after close(true) returns, by which time each send's completion is
    // expected to have counted its success.
    EXPECT_EQ(holder.stream->close(true), SocketError::NoError);
    EXPECT_EQ(sends.load(), kRounds);
}

TEST(SockixLifetime, DestroyWithThousandSocketsPendingSendAndReceive)
{
    // The baseline count of open descriptors is compared at the end to show that destroy() and the
    // closed peers released every socket.
    int const baseline = sockixtest::openDescriptors();
    constexpr int kSockets = 1000;
    std::atomic<int> sends{0};
    std::atomic<int> receives{0};
    std::mutex m;
    std::map<SocketStream*, int> perSocket;
    DataBuffer payload;
    // Each socket queues a 256 KiB send toward a peer that never reads, so sends can still be
    // pending at destroy time. Their error codes are not checked, only that each one reports.
    payload.resize(256 * 1024);
    std::memset(payload.data(), 'p', payload.size());
    std::vector<DataBuffer> inputs(kSockets);
    {
        RawListener l(kSockets);
        std::vector<RawConnection> peers;
        auto manager = makeManager();
        for (int i = 0; i < kSockets; ++i) {
            auto s = manager->createSocketStream();
            ASSERT_EQ(s->connect("127.0.0.1", l.port()), SocketError::NoError);
            peers.push_back(l.accept());
            inputs[i].resize(64);
            inputs[i].clear();
            // Reports are counted per stream pointer under the mutex, since handlers may run on
            // the I/O thread while the test thread reads the map.
            auto count = [&](std::shared_ptr<SocketStream> const& socket) {
                std::lock_guard<std::mutex> lock(m);
                ++perSocket[socket.get()];
            };
            ASSERT_EQ(s->sendAsync(
                          payload,
                          [&, count](std::shared_ptr<SocketStream> socket, SocketError, DataBuffer const*) {
                              ++sends;
                              count(socket);
                          },
                          kNoTimeout),
                      SocketError::NoError);
            ASSERT_EQ(s->receiveAsync(
                          &inputs[i], false,
                          [&, count](std::shared_ptr<SocketStream> socket, SocketError e, DataBuffer*) {
                              // The peers never send, so every receive can only end through
                              // destroy(), which must report Aborted.
                              EXPECT_EQ(e, SocketError::Aborted);
                              ++receives;
                              count(socket);
                          },
                          kNoTimeout),
                      SocketError::NoError);
            if (i % 2)
                s->release(); // half of them released, half still registered
        }
        // Resetting the ManagerPtr runs ManagerDeleter, which calls destroy(). By then each of the
        // 1000 streams, released or not, must have reported its send and its receive.
        manager.reset(); // destroy()
        EXPECT_EQ(sends.load(), kSockets);
        EXPECT_EQ(receives.load(), kSockets);
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(perSocket.size(), static_cast<std::size_t>(kSockets));
        for (auto const& [socket, n] : perSocket)
            EXPECT_EQ(n, 2);
    }
    // descriptorsSettle is given the baseline, and after the listener, the peers and the streams
    // are gone the count must be back at that baseline.
    EXPECT_EQ(sockixtest::descriptorsSettle(baseline), baseline);
}

TEST(SockixLifetime, StopStartCyclesUnderTraffic)
{
    sockixtest::RawPeerServer l(sockixtest::RawPeerServer::Mode::Echo, 16);
    ASSERT_TRUE(l.ok());

    auto manager = makeManager();
    auto stream = manager->createSocketStream();
    std::atomic<long> echoed{0};
    std::atomic<int> started{0};
    std::atomic<int> reported{0};
    DataBuffer out(std::string(512, 'e'));
    DataBuffer in;
    std::function<void()> pump;
    // Send, then receive; every completion starts the next round until an error.
    pump = [&] {
        in.resize(4096);
        in.clear();
        ++started;
        if (stream->sendAsync(
                out,
                [&](std::shared_ptr<SocketStream> s, SocketError e, DataBuffer const*) {
                    ++reported;
                    if (e != SocketError::NoError)
                        return;
                    ++started;
                    if (s->receiveAsync(
                            &in, false,
                            [&](std::shared_ptr<SocketStream>, SocketError e2, DataBuffer* b) {
                                ++reported;
                                if (e2 != SocketError::NoError)
                                    return;
                                echoed += static_cast<long>(b->size());
                                pump();
                            },
                            kNoTimeout) != SocketError::NoError)
                        --started;
                },
                kNoTimeout) != SocketError::NoError)
            --started;
    };
    for (int cycle = 0; cycle < 10; ++cycle) {
        // stop() closed the stream in the previous cycle, so each cycle reconnects the same stream
        // before restarting the manager.
        ASSERT_EQ(stream->connect("127.0.0.1", l.port()), SocketError::NoError) << cycle;
        long const before = echoed;
        manager->start();
        pump();
        // This waits up to about two seconds for at least 4096 more echoed bytes. Only some
        // progress is required below.
        for (int i = 0; i < 2000 && echoed < before + 4096; ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_GT(echoed.load(), before) << cycle;
        // stop() is called from the test thread, outside any completion, so it joins the I/O
        // thread.
        manager->stop(); // closes the stream; every started operation has reported
        EXPECT_EQ(started.load(), reported.load()) << cycle;
    }
}

} // namespace
