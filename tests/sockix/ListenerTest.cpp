// Listening sockets: listen and its errors, blocking and asynchronous accepts from raw
// POSIX clients, close waking a blocked accept, release and the manager's stop.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Peers.h"

using namespace tq::sockix;
using namespace udptest;
using tq::basekit::DataBuffer;

namespace {

// A raw TCP client connected (or trying to connect) to 127.0.0.1:port; -1 on failure.
int rawConnect(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t localPort(SocketListener& l)
{
    std::uint16_t port = 0;
    EXPECT_EQ(l.getLocalPort(&port), SocketError::NoError);
    return port;
}

} // namespace

TEST(SockixListener, ListenRules)
{
    auto manager = makeManager();
    auto first = manager->createSocketListener();
    auto second = manager->createSocketListener();
    ASSERT_TRUE(first && second);

    // Not listening yet: everything but listen reports NotListening.
    std::string address = "unchanged";
    std::uint16_t port = 7;
    EXPECT_EQ(first->getLocalAddress(address), SocketError::NotListening);
    EXPECT_EQ(first->getLocalPort(&port), SocketError::NotListening);
    EXPECT_EQ(address, "unchanged");
    EXPECT_EQ(port, 7);
    auto const [err, stream] = first->accept();
    EXPECT_EQ(err, SocketError::NotListening);
    EXPECT_FALSE(stream);
    EXPECT_EQ(first->acceptAsync([](auto, auto, auto) { FAIL() << "no report expected"; }), SocketError::NotListening);
    EXPECT_EQ(first->close(true), SocketError::NotListening);

    // Port 0 picks a free port on the any-address.
    ASSERT_EQ(first->listen(0, 8), SocketError::NoError);
    EXPECT_EQ(first->listen(0, 8), SocketError::AlreadyListening);
    EXPECT_EQ(first->getLocalAddress(address), SocketError::NoError);
    EXPECT_EQ(address, "0.0.0.0");
    std::uint16_t const taken = localPort(*first);
    EXPECT_NE(taken, 0);
    EXPECT_EQ(first->getLocalPort(nullptr), SocketError::NoError);

    // The same port again: in use, and the failed listener stays idle and usable.
    EXPECT_EQ(second->listen(taken, 8), SocketError::PortInUse);
    EXPECT_EQ(second->getLocalPort(&port), SocketError::NotListening);
    EXPECT_EQ(second->listen(0, 8), SocketError::NoError);
    EXPECT_NE(localPort(*second), taken);

    // Close, then listen again (on port 0: the old port may linger in TIME_WAIT).
    EXPECT_EQ(first->close(true), SocketError::NoError);
    EXPECT_EQ(first->close(true), SocketError::NotListening);
    EXPECT_EQ(first->listen(0, 8), SocketError::NoError);
}

TEST(SockixListener, BlockingAcceptHandsOutARegisteredStream)
{
    auto manager = makeManager();
    auto listener = manager->createSocketListener();
    ASSERT_EQ(listener->listen(0, 8), SocketError::NoError);
    std::uint16_t const port = localPort(*listener);

    int const client = rawConnect(port);
    ASSERT_GE(client, 0);
    sockaddr_in mine{};
    socklen_t len = sizeof(mine);
    ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);

    auto [err, stream] = listener->accept();
    ASSERT_EQ(err, SocketError::NoError);
    ASSERT_TRUE(stream);
    std::string remote;
    std::uint16_t remotePort = 0;
    EXPECT_EQ(stream->getRemoteAddress(remote), SocketError::NoError);
    EXPECT_EQ(remote, "127.0.0.1");
    EXPECT_EQ(stream->getRemotePort(&remotePort), SocketError::NoError);
    EXPECT_EQ(remotePort, ntohs(mine.sin_port));

    // Connected: bytes go both ways.
    EXPECT_EQ(stream->send(DataBuffer(std::string("hello"))), SocketError::NoError);
    char buf[5];
    EXPECT_EQ(::recv(client, buf, 5, MSG_WAITALL), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    // The stream is released on its own; the listener keeps working.
    stream->release();
    EXPECT_EQ(stream->send(DataBuffer(std::string("x"))), SocketError::InvalidSocket);
    EXPECT_EQ(stream->close(true), SocketError::NoError);
    ::close(client);
    int const second = rawConnect(port);
    ASSERT_GE(second, 0);
    auto next = listener->accept();
    EXPECT_EQ(next.first, SocketError::NoError);
    EXPECT_TRUE(next.second);
    ::close(second);
}

// A close from another thread wakes a blocked accept at once, which reports Aborted; a
// client that connects afterwards is refused rather than handed to a closed listener.
TEST(SockixListener, CloseWakesABlockedAccept)
{
    auto manager = makeManager();
    auto listener = manager->createSocketListener();
    ASSERT_EQ(listener->listen(0, 8), SocketError::NoError);
    std::uint16_t const port = localPort(*listener);

    std::promise<std::pair<SocketError, bool>> result;
    std::promise<pid_t> acceptorId;
    std::thread acceptor([&] {
        acceptorId.set_value(threadId());
        auto r = listener->accept();
        result.set_value({r.first, static_cast<bool>(r.second)});
    });
    // Closed once the accept waits for a connection.
    auto id = acceptorId.get_future();
    EXPECT_TRUE(waitUntilWaiting(waitFor(id)));
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(listener->close(false), SocketError::NoError);
    auto f = result.get_future();
    auto const [err, gotStream] = waitFor(f, 2000ms);
    auto const took = std::chrono::steady_clock::now() - start;
    acceptor.join();
    EXPECT_EQ(err, SocketError::Aborted);
    EXPECT_FALSE(gotStream);
    EXPECT_LT(took, 1000ms); // woken by the shutdown

    EXPECT_EQ(rawConnect(port), -1);
    EXPECT_EQ(listener->listen(0, 8), SocketError::NoError);
}

TEST(SockixListener, AcceptAsync)
{
    auto manager = makeManager();
    auto listener = manager->createSocketListener();
    ASSERT_EQ(listener->listen(0, 8), SocketError::NoError);
    std::uint16_t const port = localPort(*listener);

    struct Report {
        SocketError error;
        std::shared_ptr<SocketStream> stream;
        bool onIoThread;
        bool sameListener;
    };
    std::promise<Report> accepted;
    ASSERT_EQ(
        listener->acceptAsync([&](std::shared_ptr<SocketListener> l, SocketError e, std::shared_ptr<SocketStream> s) {
            accepted.set_value({e, s, std::this_thread::get_id() == manager->getThreadId(), l == listener});
        }),
        SocketError::NoError);
    int const client = rawConnect(port);
    ASSERT_GE(client, 0);
    auto f = accepted.get_future();
    Report r = waitFor(f);
    EXPECT_EQ(r.error, SocketError::NoError);
    ASSERT_TRUE(r.stream);
    EXPECT_TRUE(r.onIoThread);
    EXPECT_TRUE(r.sameListener);
    EXPECT_EQ(r.stream->send(DataBuffer(std::string("ok"))), SocketError::NoError);
    char buf[2];
    EXPECT_EQ(::recv(client, buf, 2, MSG_WAITALL), 2);

    // Close while an accept is pending: Aborted with no stream; listening again works.
    std::promise<Report> aborted;
    ASSERT_EQ(
        listener->acceptAsync([&](std::shared_ptr<SocketListener>, SocketError e, std::shared_ptr<SocketStream> s) {
            aborted.set_value({e, s, true, true});
        }),
        SocketError::NoError);
    EXPECT_EQ(listener->close(true), SocketError::NoError);
    auto fa = aborted.get_future();
    Report a = waitFor(fa);
    EXPECT_EQ(a.error, SocketError::Aborted);
    EXPECT_FALSE(a.stream);
    EXPECT_EQ(listener->listen(0, 8), SocketError::NoError);

    // The accepted stream is registered with the manager: stop() closes it.
    manager->stop();
    char c;
    EXPECT_EQ(::recv(client, &c, 1, 0), 0);
    ::close(client);
}

// An accept pending when the user drops every pointer still reports: the operation
// holds the listener.
TEST(SockixListener, PendingAcceptKeepsTheListener)
{
    auto manager = makeManager();
    auto listener = manager->createSocketListener();
    ASSERT_EQ(listener->listen(0, 8), SocketError::NoError);
    std::uint16_t const port = localPort(*listener);
    std::promise<SocketError> done;
    ASSERT_EQ(listener->acceptAsync([&](auto, SocketError e, auto) { done.set_value(e); }), SocketError::NoError);
    listener->release();
    listener.reset();
    int const client = rawConnect(port);
    ASSERT_GE(client, 0);
    auto f = done.get_future();
    EXPECT_EQ(waitFor(f), SocketError::NoError);
    ::close(client);
}

TEST(SockixListener, ReleasedListener)
{
    auto manager = makeManager();
    auto listener = manager->createSocketListener();
    ASSERT_EQ(listener->listen(0, 8), SocketError::NoError);
    listener->release();
    std::string address;
    std::uint16_t port = 0;
    EXPECT_EQ(listener->listen(0, 8), SocketError::InvalidSocket);
    auto const r = listener->accept();
    EXPECT_EQ(r.first, SocketError::InvalidSocket);
    EXPECT_FALSE(r.second);
    EXPECT_EQ(listener->acceptAsync([](auto, auto, auto) {}), SocketError::InvalidSocket);
    EXPECT_EQ(listener->getLocalAddress(address), SocketError::InvalidSocket);
    EXPECT_EQ(listener->getLocalPort(&port), SocketError::InvalidSocket);
    EXPECT_EQ(listener->close(true), SocketError::NoError); // close needs no registration
}

// stop() closes listeners: a pending accept has reported Aborted when stop() returns.
TEST(SockixListener, StopEndsPendingAccepts)
{
    auto manager = makeManager();
    auto listener = manager->createSocketListener();
    ASSERT_EQ(listener->listen(0, 8), SocketError::NoError);
    std::atomic<int> reports{0};
    std::atomic<int> last{-1};
    ASSERT_EQ(listener->acceptAsync([&](auto, SocketError e, auto) {
        last = static_cast<int>(e);
        ++reports;
    }),
              SocketError::NoError);
    manager->stop();
    EXPECT_EQ(reports.load(), 1);
    EXPECT_EQ(last.load(), static_cast<int>(SocketError::Aborted));
    manager->start();
    EXPECT_EQ(listener->listen(0, 8), SocketError::NoError);
}

// Many connect/accept/close rounds from several clients: each accept hands out exactly
// one working stream.
TEST(SockixListener, AcceptLoopFromHandler)
{
    auto manager = makeManager();
    auto listener = manager->createSocketListener();
    ASSERT_EQ(listener->listen(0, 64), SocketError::NoError);
    std::uint16_t const port = localPort(*listener);
    constexpr int kClients = 40;
    std::atomic<int> accepted{0};
    std::promise<void> all;
    SocketListener::AcceptHandler next;
    next = [&](std::shared_ptr<SocketListener> l, SocketError e, std::shared_ptr<SocketStream> s) {
        if (e != SocketError::NoError)
            return;
        s->send(DataBuffer(std::string("!")));
        s->release();
        if (++accepted == kClients)
            all.set_value();
        else
            l->acceptAsync(next);
    };
    ASSERT_EQ(listener->acceptAsync(next), SocketError::NoError);
    std::vector<std::thread> clients;
    std::atomic<int> greeted{0};
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&] {
            for (int i = 0; i < kClients / 4; ++i) {
                int const fd = rawConnect(port);
                char c = 0;
                if (fd >= 0 && ::recv(fd, &c, 1, 0) == 1 && c == '!')
                    ++greeted;
                if (fd >= 0)
                    ::close(fd);
            }
        });
    for (auto& c : clients)
        c.join();
    auto f = all.get_future();
    EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(greeted.load(), kClients);
    listener->close(true);
}

// Clients keep connecting while one thread re-issues accepts from their reports and
// another closes and listens again; every accept that started reports exactly once,
// with a stream exactly when it reports NoError.
TEST(SockixListener, RacingAcceptsAndClosesReportOnce)
{
    auto manager = makeManager();
    auto listener = manager->createSocketListener();
    ASSERT_EQ(listener->listen(0, 64), SocketError::NoError);
    std::uint16_t port = localPort(*listener);
    std::atomic<std::uint16_t> currentPort{port};
    std::atomic<int> started{0};
    std::atomic<int> reported{0};
    std::atomic<int> badStreams{0};
    std::atomic<bool> stop{false};

    SocketListener::AcceptHandler handler;
    handler = [&](std::shared_ptr<SocketListener> l, SocketError e, std::shared_ptr<SocketStream> s) {
        ++reported;
        if ((e == SocketError::NoError) != static_cast<bool>(s))
            ++badStreams;
        if (s) {
            // (Its client may have reset it already, or stop() closed it at once.)
            s->close(false);
            s->release();
        }
        if (!stop && l->acceptAsync(handler) == SocketError::NoError)
            ++started;
    };
    std::thread clients([&] {
        while (!stop) {
            // Non-blocking, at most 20 ms: a SYN that a full backlog drops would
            // otherwise wait a second for its retransmission.
            int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a = loopback(currentPort);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
            ::close(fd);
        }
    });
    std::thread closer([&] {
        for (int i = 0; i < 40; ++i) {
            if (listener->acceptAsync(handler) == SocketError::NoError)
                ++started;
            std::this_thread::sleep_for(3ms);
            listener->close(false);
            if (listener->listen(0, 64) == SocketError::NoError)
                currentPort = localPort(*listener);
        }
    });
    closer.join();
    stop = true;
    clients.join();
    manager->stop(); // every outstanding report has run on return
    EXPECT_GT(started.load(), 0);
    EXPECT_EQ(reported.load(), started.load());
    EXPECT_EQ(badStreams.load(), 0);
    handler = nullptr;
}
