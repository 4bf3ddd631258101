// Datagram sockets through the exported interface: what an unusable socket refuses,
// bind and connect rules, dual-stack binding, connectAsync's report on the calling
// thread; broadcast and multicast in a child inside a network namespace of its own.

#include <gtest/gtest.h>

#include <sched.h>

#include <cstring>
#include <thread>
#include <vector>

#include "ChildProcess.h"

#include "DatagramHelpers.h"

using namespace tq::sockix;
using namespace udptest;
using tq::basekit::DataBuffer;

// ---- bind and connect ------------------------------------------------------------------

TEST(SockixDatagram, UnusableSocketRefusesEverything)
{
    // A socket fresh from createSocketDatagram is neither bound nor connected, so every call below
    // is expected to report NotConnected.
    auto manager = makeManager();
    auto s = manager->createSocketDatagram();
    DataBuffer b = withCapacity(10);
    // The address and port hold marker values, so the checks at the end prove that the refused
    // getters leave their out-parameters untouched.
    std::string address = "unchanged";
    std::uint16_t port = 9;
    EXPECT_EQ(s->send(DataBuffer(std::string("x"))), SocketError::NotConnected);
    EXPECT_EQ(s->sendTo(DataBuffer(std::string("x")), "127.0.0.1", 9), SocketError::NotConnected);
    EXPECT_EQ(s->receive(b, false), SocketError::NotConnected);
    EXPECT_EQ(s->receiveFrom(b, address, &port), SocketError::NotConnected);
    // The handler fails the test if it ever runs: a refused asynchronous receive reports only
    // through its return value, not through the callback.
    EXPECT_EQ(s->receiveAsync(
                  &b, false, [](auto, auto, auto) { FAIL(); }, kNoTimeout),
              SocketError::NotConnected);
    EXPECT_EQ(s->setBroadcast(true), SocketError::NotConnected);
    EXPECT_EQ(s->getRemoteAddress(address), SocketError::NotConnected);
    EXPECT_EQ(s->getLocalAddress(address), SocketError::NotConnected);
    EXPECT_EQ(s->getLocalPort(&port), SocketError::NotConnected);
    EXPECT_EQ(s->close(true), SocketError::NotConnected);
    EXPECT_EQ(address, "unchanged");
    EXPECT_EQ(port, 9);
    // A moved buffer refused by an unusable socket is gone with the operation.
    DataBuffer moved(std::string("payload"));
    EXPECT_EQ(s->sendAsync(
                  std::move(moved), [](auto, auto) { FAIL(); }, kNoTimeout),
              SocketError::NotConnected);
    // sendAsync takes the moved buffer even when it refuses the send, so the caller's DataBuffer
    // is left with size 0 instead of keeping its payload.
    EXPECT_EQ(moved.size(), 0u);
}

TEST(SockixDatagram, BindRules)
{
    auto manager = makeManager();
    auto s = manager->createSocketDatagram();
    // 300 is not a valid IPv4 octet, so the text does not parse and bind reports InvalidParameter;
    // the next bind on the same socket still succeeds.
    EXPECT_EQ(s->bind(0, "1.2.3.300", false, false), SocketError::InvalidParameter);
    EXPECT_EQ(s->bind(0, "127.0.0.1", false, false), SocketError::NoError);
    // A second bind on a bound socket is refused with AlreadyBound rather than moving it to a new
    // port.
    EXPECT_EQ(s->bind(0, "127.0.0.1", false, false), SocketError::AlreadyBound);
    std::string address;
    EXPECT_EQ(s->getLocalAddress(address), SocketError::NoError);
    EXPECT_EQ(address, "127.0.0.1");
    // Port 0 let the system choose a port; localPort reads back that choice, which must be
    // non-zero.
    std::uint16_t const port = localPort(*s);
    EXPECT_NE(port, 0);
    // Bound only: no peer, and nothing written on standard output.
    testing::internal::CaptureStdout();
    std::uint16_t remotePort = 0;
    SocketError const remoteAddress = s->getRemoteAddress(address);
    SocketError const remote = s->getRemotePort(&remotePort);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(remoteAddress, SocketError::NotConnected);
    EXPECT_EQ(remote, SocketError::NotConnected);

    // The same port without address reuse is in use; with reuse on both it is shared.
    auto other = manager->createSocketDatagram();
    // other asks for the exact port s already holds, without reuse, and gets PortInUse.
    EXPECT_EQ(other->bind(port, "127.0.0.1", false, false), SocketError::PortInUse);
    auto a = manager->createSocketDatagram();
    auto b = manager->createSocketDatagram();
    // The last bind argument turns on address reuse; because both a and b set it, b can bind the
    // port a already holds.
    ASSERT_EQ(a->bind(0, "127.0.0.1", false, true), SocketError::NoError);
    EXPECT_EQ(b->bind(localPort(*a), "127.0.0.1", false, true), SocketError::NoError);

    // Closed, the socket can be bound again.
    EXPECT_EQ(s->close(true), SocketError::NoError);
    EXPECT_EQ(s->bind(0, "127.0.0.1", false, false), SocketError::NoError);
}

// "" binds the IPv6 any-address; dual-stack it receives IPv4, but sendTo only takes
// IPv6 text.
TEST(SockixDatagram, DualStackBind)
{
    auto manager = makeManager();
    auto s = manager->createSocketDatagram();
    // An empty address binds the IPv6 any-address with the third argument false, so the socket is
    // dual-stack and IPv4 datagrams also arrive.
    ASSERT_EQ(s->bind(0, "", false, false), SocketError::NoError);
    std::string address;
    EXPECT_EQ(s->getLocalAddress(address), SocketError::NoError);
    EXPECT_EQ(address, "::");
    RawUdp peer;
    ASSERT_TRUE(peer.sendTo("v4 datagram", localPort(*s)));
    DataBuffer b = withCapacity(64);
    std::uint16_t from = 0;
    EXPECT_EQ(s->receiveFrom(b, address, &from), SocketError::NoError);
    EXPECT_EQ(text(b), "v4 datagram");
    EXPECT_EQ(address, "::ffff:127.0.0.1");
    EXPECT_EQ(from, peer.port());
    // Plain IPv4 text is refused with InvalidAddressFamily on this socket; the same peer is
    // reached through its mapped form instead.
    EXPECT_EQ(s->sendTo(DataBuffer(std::string("x")), "127.0.0.1", peer.port()), SocketError::InvalidAddressFamily);
    EXPECT_EQ(s->sendTo(DataBuffer(std::string("back")), "::ffff:127.0.0.1", peer.port()), SocketError::NoError);
    EXPECT_EQ(peer.receive(), "back");

    // IPv6 only, on ::1 (where the system has IPv6).
    auto v6 = manager->createSocketDatagram();
    // The third argument true asks for IPv6 only; if ::1 cannot be bound, the rest of the test is
    // skipped instead of failing.
    SocketError const bound = v6->bind(0, "::1", true, false);
    if (bound != SocketError::NoError)
        GTEST_SKIP() << "no IPv6 loopback here";
    auto v6peer = manager->createSocketDatagram();
    ASSERT_EQ(v6peer->bind(0, "::1", true, false), SocketError::NoError);
    EXPECT_EQ(v6->sendTo(DataBuffer(std::string("six")), "::1", localPort(*v6peer)), SocketError::NoError);
    DataBuffer six = withCapacity(8);
    EXPECT_EQ(v6peer->receiveFrom(six, address, &from), SocketError::NoError);
    EXPECT_EQ(text(six), "six");
    EXPECT_EQ(address, "::1");
    EXPECT_EQ(from, localPort(*v6));
    // An IPv6-only socket refuses an IPv4 destination with InvalidAddressFamily.
    EXPECT_EQ(v6->sendTo(DataBuffer(std::string("x")), "127.0.0.1", 9), SocketError::InvalidAddressFamily);
}

TEST(SockixDatagram, ConnectAndExchange)
{
    auto manager = makeManager();
    auto s = manager->createSocketDatagram();
    RawUdp peer;
    // Port 0 is not a valid destination, so connect reports InvalidParameter.
    EXPECT_EQ(s->connect("127.0.0.1", 0), SocketError::InvalidParameter);
    ASSERT_EQ(s->connect("127.0.0.1", peer.port()), SocketError::NoError);
    // A successful connect leaves the socket bound to a local port, so an explicit bind afterwards
    // is refused with AlreadyBound.
    EXPECT_EQ(s->bind(0, "127.0.0.1", false, false), SocketError::AlreadyBound);
    std::string address;
    std::uint16_t port = 0;
    EXPECT_EQ(s->getRemoteAddress(address), SocketError::NoError);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(s->getRemotePort(&port), SocketError::NoError);
    EXPECT_EQ(port, peer.port());

    EXPECT_EQ(s->send(DataBuffer(std::string("ping"))), SocketError::NoError);
    std::uint16_t from = 0;
    // from receives the sender's port, which must equal the local port that connect gave s.
    EXPECT_EQ(peer.receive(5000, &from), "ping");
    EXPECT_EQ(from, localPort(*s));
    ASSERT_TRUE(peer.sendTo("pong", from));
    DataBuffer b = withCapacity(16);
    EXPECT_EQ(s->receive(b, false), SocketError::NoError);
    EXPECT_EQ(text(b), "pong");

    // A new connect first closes the socket; port 0 leaves it closed.
    EXPECT_EQ(s->connect("127.0.0.1", 0), SocketError::InvalidParameter);
    // With the socket left closed, send reports NotConnected instead of reaching the earlier peer.
    EXPECT_EQ(s->send(DataBuffer(std::string("x"))), SocketError::NotConnected);
}

// connectAsync reports on the calling thread before it returns, and returns NoError
// also when the report is an error.
TEST(SockixDatagram, ConnectAsyncReportsOnTheCallingThread)
{
    Recorder recorder;
    auto manager = makeManager(&recorder);
    auto s = manager->createSocketDatagram();
    RawUdp peer;
    std::vector<std::pair<SocketError, std::thread::id>> reports;
    // The handler checks that it is called with s itself, then records the error and the thread it
    // ran on.
    auto handler = [&](std::shared_ptr<SocketDatagram> self, SocketError e) {
        EXPECT_EQ(self, s);
        reports.emplace_back(e, std::this_thread::get_id());
    };
    EXPECT_EQ(s->connectAsync("127.0.0.1", peer.port(), handler), SocketError::NoError);
    // Port 0 fails, yet connectAsync still returns NoError; InvalidParameter reaches the caller
    // only through the handler.
    EXPECT_EQ(s->connectAsync("127.0.0.1", 0, handler), SocketError::NoError);
    // Both reports are already recorded when the calls return, so the test needs no waiting.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].first, SocketError::NoError);
    EXPECT_EQ(reports[1].first, SocketError::InvalidParameter);
    EXPECT_EQ(reports[0].second, std::this_thread::get_id());

    // Without a handler the report goes to the Recorder given to makeManager, as a single
    // "connect" event on the calling thread.
    EXPECT_EQ(s->connectAsync("127.0.0.1", peer.port()), SocketError::NoError);
    auto const events = recorder.snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, "connect");
    EXPECT_EQ(events[0].error, SocketError::NoError);
    EXPECT_EQ(events[0].thread, std::this_thread::get_id());
}

// ---- broadcast and multicast (network namespace of their own) --------------------------------

void broadcastAndMulticast()
{
    // unshare gives this process a new network namespace, so the broadcast and multicast traffic
    // below stays apart from the host's interfaces.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up && ip link set lo multicast on && "
                          "ip route add 239.0.0.0/8 dev lo"),
              0);
    auto manager = makeManager();

    // Broadcast to 127.255.255.255: refused without the option, delivered with it.
    auto receiver = manager->createSocketDatagram();
    ASSERT_EQ(receiver->bind(0, "0.0.0.0", false, false), SocketError::NoError);
    std::uint16_t const port = localPort(*receiver);
    auto sender = boundSocket(*manager);
    DataBuffer hello(std::string("broadcast"));
    // Without the broadcast option the system refuses a send to a broadcast address, and sendTo
    // reports that as AccessDenied.
    EXPECT_EQ(sender->sendTo(hello, "127.255.255.255", port), SocketError::AccessDenied);
    ASSERT_EQ(sender->setBroadcast(true), SocketError::NoError);
    EXPECT_EQ(sender->sendTo(hello, "127.255.255.255", port), SocketError::NoError);
    DataBuffer got = withCapacity(32);
    EXPECT_EQ(receiver->receive(got, false), SocketError::NoError);
    EXPECT_EQ(text(got), "broadcast");
    ASSERT_EQ(sender->setBroadcast(false), SocketError::NoError);
    EXPECT_EQ(sender->sendTo(hello, "127.255.255.255", port), SocketError::AccessDenied);

    // Multicast on lo: a member receives, after leaving it no longer does.
    auto member = manager->createSocketDatagram();
    // The member binds the any-address on a chosen port; groupPort is where the sender aims its
    // group datagrams.
    ASSERT_EQ(member->bind(0, "0.0.0.0", false, true), SocketError::NoError);
    std::uint16_t const groupPort = localPort(*member);
    ASSERT_EQ(member->joinMulticastGroup("239.1.2.3", "127.0.0.1"), SocketError::NoError);
    EXPECT_EQ(sender->sendTo(DataBuffer(std::string("group")), "239.1.2.3", groupPort), SocketError::NoError);
    DataBuffer m = withCapacity(32);
    std::string from;
    // Passing nullptr for the port shows that the port out-parameter may be omitted; the address
    // is still filled in.
    EXPECT_EQ(member->receiveFrom(m, from, nullptr), SocketError::NoError);
    EXPECT_EQ(text(m), "group");
    EXPECT_EQ(from, "127.0.0.1");
    ASSERT_EQ(member->leaveMulticastGroup("239.1.2.3", "127.0.0.1"), SocketError::NoError);
    EXPECT_EQ(sender->sendTo(DataBuffer(std::string("late")), "239.1.2.3", groupPort), SocketError::NoError);
    DataBuffer none = withCapacity(32);
    // After the member has left the group, a 200 ms asynchronous receive must end in TimedOut,
    // showing the "late" datagram was not delivered.
    std::promise<SocketError> nothing;
    ASSERT_EQ(member->receiveAsync(
                  &none, false, [&](auto, SocketError e, auto) { nothing.set_value(e); }, 200ms),
              SocketError::NoError);
    auto f = nothing.get_future();
    EXPECT_EQ(waitFor(f), SocketError::TimedOut);

    // Bad group texts throw.
    EXPECT_THROW(member->joinMulticastGroup("ff02::1", "127.0.0.1"), std::exception);
    EXPECT_THROW(member->joinMulticastGroup("no address", "127.0.0.1"), std::system_error);

    // A failed connect (no route here; nothing is sent) leaves the socket open but
    // unusable: bind refuses, close has nothing to close; a new connect recovers it.
    auto failed = manager->createSocketDatagram();
    EXPECT_EQ(failed->connect("192.0.2.1", 9), SocketError::DestinationUnreachable);
    EXPECT_EQ(failed->bind(0, "127.0.0.1", false, false), SocketError::AlreadyBound);
    EXPECT_EQ(failed->close(true), SocketError::NotConnected);
    EXPECT_EQ(failed->send(hello), SocketError::NotConnected);
    // Connecting to the receiver's port turns the failed socket usable again, so the following
    // send succeeds.
    EXPECT_EQ(failed->connect("127.0.0.1", port), SocketError::NoError);
    EXPECT_EQ(failed->send(hello), SocketError::NoError);
}

TEST(SockixDatagramNetns, BroadcastAndMulticast)
{
    // The body runs in a child process, so the unshare and the changes to lo stay out of the test
    // runner's own process; the macro expects the child to pass.
    TQ_EXPECT_PASSES_IN_CHILD(broadcastAndMulticast());
}
