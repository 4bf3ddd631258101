// Stream sockets through the exported interface (libsockix.so): every error-table row a
// stream can meet, provoked for real (routes in a child inside a network namespace of
// its own), and the remote getters once the peer has reset the connection.

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "StreamHelpers.h"

using namespace tq::sockix;
using namespace streamtest;
using tq::basekit::DataBuffer;

namespace {

// ---- every error a stream can meet, provoked for real --------------------------------------

TEST(SockixErrorRows, RefusedResetTimedOutUnknownHost)
{
    auto manager = makeManager();
    auto stream = manager->createSocketStream();
    std::uint16_t const closed = sockixtest::closedPort();

    // Refused, blocking and asynchronous.
    EXPECT_EQ(stream->connect("127.0.0.1", closed), SocketError::ConnectionRefused);
    std::promise<SocketError> refused;
    ASSERT_EQ(stream->connectAsync("127.0.0.1", closed,
                                   [&](std::shared_ptr<SocketStream>, SocketError e) { refused.set_value(e); }),
              SocketError::NoError);
    auto rf = refused.get_future();
    EXPECT_EQ(waitFor(rf), SocketError::ConnectionRefused);

    // Unknown host: reported on the calling thread before connectAsync returns.
    std::thread::id reportedOn;
    SocketError unknown = SocketError::NoError;
    EXPECT_EQ(stream->connectAsync("a..b", 80,
                                   [&](std::shared_ptr<SocketStream>, SocketError e) {
                                       unknown = e;
                                       reportedOn = std::this_thread::get_id();
                                   }),
              SocketError::NoError);
    EXPECT_EQ(unknown, SocketError::UnknownHostname);
    EXPECT_EQ(reportedOn, std::this_thread::get_id());
    EXPECT_EQ(stream->connect("a..b", 80), SocketError::UnknownHostname);
    // Port 0.
    EXPECT_EQ(stream->connect("127.0.0.1", 0), SocketError::InvalidParameter);

    // Port in use: a listener on a port a raw socket listens on.
    {
        RawListener busy;
        auto listener = manager->createSocketListener();
        ASSERT_NE(listener, nullptr);
        EXPECT_EQ(listener->listen(busy.port(), 4), SocketError::PortInUse);
        listener->release();
    }

    // Reset by the peer (linger 0).
    RawListener l;
    Pair p = connectPair(*manager, l);
    DataBuffer in;
    in.resize(8);
    in.clear();
    std::promise<SocketError> reset;
    ASSERT_EQ(p.stream->receiveAsync(
                  &in, false, [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) { reset.set_value(e); },
                  kNoTimeout),
              SocketError::NoError);
    p.peer.reset();
    auto resetF = reset.get_future();
    EXPECT_EQ(waitFor(resetF), SocketError::Disconnected);

    // Time-out on a silent peer: TimedOut, size unchanged, socket Disconnected, once.
    Pair q = connectPair(*manager, l);
    DataBuffer silent;
    silent.resize(8);
    silent.clear();
    std::atomic<int> reports{0};
    std::promise<SocketError> timedOut;
    ASSERT_EQ(q.stream->receiveAsync(
                  &silent, false,
                  [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) {
                      if (++reports == 1)
                          timedOut.set_value(e);
                  },
                  100ms),
              SocketError::NoError);
    auto tf = timedOut.get_future();
    EXPECT_EQ(waitFor(tf), SocketError::TimedOut);
    EXPECT_EQ(silent.size(), 0u);
    EXPECT_TRUE(q.peer.peerClosed());
    EXPECT_EQ(q.stream->send(DataBuffer(std::string("x"))), SocketError::NotConnected);
    manager->stop();
    EXPECT_EQ(reports.load(), 1);
}

// Child: routes of its own in a network namespace of its own.
void unreachableAndProhibitedRoutes()
{
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up && ip route add unreachable 192.0.2.0/24 && "
                          "ip route add prohibit 198.51.100.0/24"),
              0);
    auto manager = makeManager();
    auto stream = manager->createSocketStream();
    EXPECT_EQ(stream->connect("192.0.2.1", 80), SocketError::DestinationUnreachable);
    EXPECT_EQ(stream->connect("198.51.100.1", 80), SocketError::AccessDenied);
    EXPECT_EQ(stream->connect("10.11.12.13", 80), SocketError::DestinationUnreachable); // no route at all
    std::promise<SocketError> async;
    ASSERT_EQ(stream->connectAsync("192.0.2.1", 80,
                                   [&](std::shared_ptr<SocketStream>, SocketError e) { async.set_value(e); }),
              SocketError::NoError);
    auto f = async.get_future();
    EXPECT_EQ(waitFor(f), SocketError::DestinationUnreachable);
}

TEST(SockixErrorRows, UnreachableAndProhibitedRoutes)
{
    TQ_EXPECT_PASSES_IN_CHILD(unreachableAndProhibitedRoutes());
}

// The peer resets the connection before any operation of the stream has seen it: the
// stream has no peer any more. The remote getters say NotConnected, and the library
// writes nothing on standard output (as it does for an error it has no mapping for).
TEST(SockixErrorRows, RemoteEndpointAfterAPeerReset)
{
    auto manager = makeManager();
    RawListener l;
    Pair p = connectPair(*manager, l);
    std::uint16_t port = 0;
    ASSERT_EQ(p.stream->getRemotePort(&port), SocketError::NoError);
    p.peer.reset();
    testing::internal::CaptureStdout();
    // Until the reset has arrived (on loopback normally at once).
    SocketError portResult = SocketError::NoError;
    auto const end = std::chrono::steady_clock::now() + 5s;
    while ((portResult = p.stream->getRemotePort(&port)) == SocketError::NoError &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    std::string address = "unchanged";
    SocketError const addressResult = p.stream->getRemoteAddress(address);
    std::string const out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(errorToString(portResult), errorToString(SocketError::NotConnected));
    EXPECT_EQ(errorToString(addressResult), errorToString(SocketError::NotConnected));
    EXPECT_EQ(address, "unchanged");
    EXPECT_EQ(out, "");
}

} // namespace
