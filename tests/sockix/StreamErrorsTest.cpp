// Stream sockets through the exported interface (libsockix.so): every error-table row a
// stream can meet, provoked for real (routes in a child inside a network namespace of
// its own), the remote getters once the peer has reset the connection, and what several
// pending operations report when the peer ends the connection.

#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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

// ---- several operations pending in one direction when the peer ends the connection ---------

// How the raw peer ends: close() (an end of stream; a reset when bytes it never read are
// left), a reset (linger 0), a shutdown of its sending side only (it stays open and never
// reads, or then reads everything), or nothing at all.
enum class PeerEnd { Close, Reset, HalfClose, HalfCloseThenReads, Silent };

enum class Kind { Receive, ReceiveAll, Send };

struct PendingOp {
    Kind kind;
    std::chrono::milliseconds timeout;
    SocketError expected;
    std::size_t received = 0; // a receive's buffer size once reported
};

struct PendingCase {
    char const* name;
    std::vector<PendingOp> ops; // started in this order
    std::string peerSends;      // sent by the peer before it ends
    PeerEnd end;
};

std::ostream& operator<<(std::ostream& out, PendingCase const& c)
{
    return out << c.name;
}

// What each operation reported, when, and how often.
class Reports {
public:
    using Clock = std::chrono::steady_clock;

    explicit Reports(std::size_t n)
        : m_count(n, 0)
        , m_error(n, SocketError::NoError)
        , m_size(n, 0)
        , m_at(n)
    {}

    void add(std::size_t i, SocketError error, std::size_t size)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (++m_count[i] == 1) {
            m_error[i] = error;
            m_size[i] = size;
            m_at[i] = Clock::now();
        }
        m_changed.notify_all();
    }

    // Until every operation that `which` selects has reported; false when that did not
    // happen within limit.
    template <class Which>
    bool waitFor(Which const& which, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] {
            for (std::size_t i = 0; i < m_count.size(); ++i)
                if (which(i) && m_count[i] == 0)
                    return false;
            return true;
        });
    }
    bool waitAll(std::chrono::milliseconds limit)
    {
        return waitFor([](std::size_t) { return true; }, limit);
    }

    int count(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count[i];
    }
    SocketError error(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_error[i];
    }
    std::size_t size(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_size[i];
    }
    Clock::time_point at(std::size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_at[i];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_count;
    std::vector<SocketError> m_error;
    std::vector<std::size_t> m_size;
    std::vector<Clock::time_point> m_at;
};

// This process's descriptor of the TCP socket bound to localPort; -1 when there is none.
int streamDescriptorOnPort(std::uint16_t localPort)
{
    int found = -1;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent const* e = ::readdir(d)) {
            int const fd = std::atoi(e->d_name);
            int type = 0;
            socklen_t typeLength = sizeof(type);
            sockaddr_in a{};
            socklen_t length = sizeof(a);
            if (fd > 2 && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 && a.sin_family == AF_INET &&
                ntohs(a.sin_port) == localPort)
                found = fd;
        }
        ::closedir(d);
    }
    return found;
}

// Until the system takes no more bytes on fd (its send buffer is full); false when that
// did not happen within limit.
bool sendBufferFull(int fd, std::chrono::milliseconds limit)
{
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) == 0)
            return true;
        std::this_thread::yield();
    }
    return false;
}

class PendingWhenThePeerEnds : public testing::TestWithParam<PendingCase> {};

// Every pending operation reports once: with the end of the connection when the peer
// closed or reset it, and a timed one with TimedOut at its deadline, not before, when the
// peer left that direction alone. A direction the peer did not end goes on.
TEST_P(PendingWhenThePeerEnds, EachReportsOnce)
{
    PendingCase const& c = GetParam();
    constexpr std::size_t kSendSize = 8 * 1024 * 1024; // more than the peer and the system hold
    // Declared before the manager: a report it still delivers when the test ends early
    // finds them.
    Reports reports(c.ops.size());
    std::vector<DataBuffer> buffers(c.ops.size());
    RawListener l;
    ASSERT_TRUE(l.ok());
    int const small = 64 * 1024; // the accepted peer takes this; a send of kSendSize stays pending
    ASSERT_EQ(::setsockopt(l.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);
    ASSERT_TRUE(p.peer.valid());

    // Every buffer is ready before the first operation starts: a time-out taken over by a
    // later operation must be taken over before it could expire.
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
        DataBuffer& b = buffers[i];
        if (c.ops[i].kind == Kind::Send) {
            b.resize(kSendSize);
            for (std::size_t k = 0; k < kSendSize; ++k)
                b.data()[k] = static_cast<std::uint8_t>(k % 251);
        } else {
            b.resize(8);
            b.clear();
        }
    }
    // A send settles before the next operation starts: the system holds no more of it (its
    // send buffer is full), and the I/O thread has run every completion it had (a receive
    // of nothing reports behind them). The sends then wait in the order they started.
    int fd = -1;
    if (std::any_of(c.ops.begin(), c.ops.end(), [](PendingOp const& op) { return op.kind == Kind::Send; })) {
        std::uint16_t localPort = 0;
        ASSERT_EQ(p.stream->getLocalPort(&localPort), SocketError::NoError);
        fd = streamDescriptorOnPort(localPort);
        ASSERT_GE(fd, 0) << "the stream's descriptor was not found";
    }
    auto const settle = [&] {
        if (fd >= 0)
            ASSERT_TRUE(sendBufferFull(fd, 5s)) << "the sends did not fill the send buffer";
        // Shared: the report may come after a failed wait has left this scope.
        auto idle = std::make_shared<std::promise<SocketError>>();
        auto idleFuture = idle->get_future();
        ASSERT_EQ(p.stream->receiveAsync(
                      nullptr, false,
                      [idle](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) { idle->set_value(e); },
                      kNoTimeout),
                  SocketError::NoError);
        ASSERT_EQ(waitFor(idleFuture), SocketError::NoError);
    };

    auto const start = Reports::Clock::now();
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
        PendingOp const& op = c.ops[i];
        DataBuffer& b = buffers[i];
        SocketError started = SocketError::InternalError;
        if (op.kind == Kind::Send) {
            started = p.stream->sendAsync(
                b,
                [&reports, i](std::shared_ptr<SocketStream>, SocketError e, DataBuffer const*) {
                    reports.add(i, e, 0);
                },
                op.timeout);
        } else {
            started = p.stream->receiveAsync(
                &b, op.kind == Kind::ReceiveAll,
                [&reports, i](std::shared_ptr<SocketStream>, SocketError e, DataBuffer* got) {
                    reports.add(i, e, got->size());
                },
                op.timeout);
        }
        ASSERT_EQ(started, SocketError::NoError) << "operation " << i;
        if (op.kind == Kind::Send)
            ASSERT_NO_FATAL_FAILURE(settle());
    }
    ASSERT_NO_FATAL_FAILURE(settle());

    if (!c.peerSends.empty())
        ASSERT_TRUE(p.peer.sendAll(c.peerSends));
    switch (c.end) {
    case PeerEnd::Close: p.peer.close(); break;
    case PeerEnd::Reset: p.peer.reset(); break;
    case PeerEnd::HalfClose: ASSERT_EQ(::shutdown(p.peer.fd(), SHUT_WR), 0); break;
    case PeerEnd::HalfCloseThenReads: ASSERT_EQ(::shutdown(p.peer.fd(), SHUT_WR), 0); break;
    case PeerEnd::Silent: break;
    }
    std::string delivered;
    if (c.end == PeerEnd::HalfCloseThenReads) {
        // Read only once the receives have met the end: the send was pending then.
        EXPECT_TRUE(reports.waitFor([&](std::size_t i) { return c.ops[i].kind != Kind::Send; }, 10s))
            << "the receives did not report within 10 s";
        delivered = p.peer.readExactly(kSendSize, 10000);
    }

    bool const all = reports.waitAll(10s); // hang guard
    // Whatever is still pending reports now (Aborted), and nothing reports twice.
    manager->stop();
    EXPECT_TRUE(all) << "not every operation reported within 10 s";
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
        PendingOp const& op = c.ops[i];
        EXPECT_EQ(reports.count(i), 1) << "operation " << i;
        EXPECT_EQ(errorToString(reports.error(i)), errorToString(op.expected)) << "operation " << i;
        if (op.kind != Kind::Send)
            EXPECT_EQ(reports.size(i), op.received) << "operation " << i;
        if (op.expected == SocketError::TimedOut)
            EXPECT_GE(reports.at(i) - start, op.timeout) << "operation " << i << " timed out early";
        // One send, read whole by the peer: every byte once, in order.
        if (c.end == PeerEnd::HalfCloseThenReads && op.kind == Kind::Send)
            EXPECT_TRUE(delivered == text(buffers[i]))
                << "the peer read " << delivered.size() << " bytes, not the " << kSendSize << " sent";
    }
}

std::vector<PendingCase> pendingCases()
{
    auto const D = SocketError::Disconnected;
    return {
        // Only the latest timed operation of a direction has a deadline (5000 ms here; the
        // 500 ms one is taken over as soon as the next operation starts).
        {"ThreeReceivesPeerCloses",
         {{Kind::Receive, kNoTimeout, D}, {Kind::Receive, 500ms, D}, {Kind::Receive, 5000ms, D}},
         "",
         PeerEnd::Close},
        {"ThreeReceivesPeerResets",
         {{Kind::Receive, kNoTimeout, D}, {Kind::Receive, 500ms, D}, {Kind::Receive, 5000ms, D}},
         "",
         PeerEnd::Reset},
        // The read-all receive keeps the bytes that came before the end.
        {"ReadAllWithBytesThenPeerCloses",
         {{Kind::ReceiveAll, kNoTimeout, D, 3}, {Kind::Receive, kNoTimeout, D}},
         "abc",
         PeerEnd::Close},
        {"ThreeSendsPeerResets",
         {{Kind::Send, kNoTimeout, D}, {Kind::Send, 500ms, D}, {Kind::Send, 5000ms, D}},
         "",
         PeerEnd::Reset},
        // A peer that closes with bytes it never read resets the connection.
        {"ThreeSendsPeerClosesUnread",
         {{Kind::Send, kNoTimeout, D}, {Kind::Send, 500ms, D}, {Kind::Send, 5000ms, D}},
         "",
         PeerEnd::Close},
        // Both directions meet the reset.
        {"ReceivesAndSendsPeerResets",
         {{Kind::Receive, kNoTimeout, D},
          {Kind::Receive, 5000ms, D},
          {Kind::Send, kNoTimeout, D},
          {Kind::Send, 5000ms, D}},
         "",
         PeerEnd::Reset},
        // The receive ends; the send goes on until its own deadline (long enough for the
        // send buffer to fill before the peer ends).
        {"ReceiveEndsTimedSendGoesOn",
         {{Kind::Receive, kNoTimeout, D}, {Kind::Send, 1500ms, SocketError::TimedOut}},
         "",
         PeerEnd::HalfClose},
        // The receive ends; the send goes on, every byte once.
        {"ReceiveEndsSendCompletes",
         {{Kind::Receive, kNoTimeout, D}, {Kind::Send, kNoTimeout, SocketError::NoError}},
         "",
         PeerEnd::HalfCloseThenReads},
        // The time-out closes the connection: the other receive is aborted.
        {"TwoReceivesSilentPeer",
         {{Kind::Receive, kNoTimeout, SocketError::Aborted}, {Kind::Receive, 300ms, SocketError::TimedOut}},
         "",
         PeerEnd::Silent},
    };
}

INSTANTIATE_TEST_SUITE_P(SockixStream, PendingWhenThePeerEnds, testing::ValuesIn(pendingCases()),
                         [](testing::TestParamInfo<PendingCase> const& info) { return std::string(info.param.name); });

} // namespace
