// Datagram sockets through the exported interface: bind and connect rules, sends and
// receives against raw POSIX peers, truncation, read-all across datagrams, buffers
// without storage, time-outs, close from another thread, release and the Delegate.
// Broadcast and multicast run in a child inside a network namespace of its own.

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Peers.h"

using namespace tq::sockix;
using namespace udptest;
using tq::basekit::DataBuffer;

namespace {

constexpr auto kNoTimeout = std::chrono::milliseconds(0);

std::uint16_t localPort(SocketDatagram& s)
{
    std::uint16_t port = 0;
    EXPECT_EQ(s.getLocalPort(&port), SocketError::NoError);
    return port;
}

// A datagram socket bound to 127.0.0.1 on a free port.
std::shared_ptr<SocketDatagram> boundSocket(SocketManager& manager)
{
    auto s = manager.createSocketDatagram();
    EXPECT_EQ(s->bind(0, "127.0.0.1", false, false), SocketError::NoError);
    return s;
}

DataBuffer withCapacity(std::size_t capacity)
{
    DataBuffer b;
    b.reserve(capacity);
    return b;
}

// Records every Delegate notification of datagram sockets.
struct Recorder : SocketManager::Delegate {
    struct Event {
        std::string what;
        SocketError error;
        void const* buffer;
        std::string address;
        std::uint16_t port;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Event> events;
    std::promise<void> first;
    bool signalled = false;

    void add(Event e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        e.thread = std::this_thread::get_id();
        events.push_back(std::move(e));
        if (!signalled) {
            signalled = true;
            first.set_value();
        }
    }
    std::vector<Event> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    void onConnectResult(std::shared_ptr<SocketDatagram>, SocketError const& e) override
    {
        add({"connect", e, nullptr, "", 0, {}});
    }
    void onDataSent(std::shared_ptr<SocketDatagram>, SocketError const& e) override
    {
        add({"dataSent", e, nullptr, "", 0, {}});
    }
    void onBufferSent(std::shared_ptr<SocketDatagram>, SocketError const& e, DataBuffer const* b) override
    {
        add({"bufferSent", e, b, "", 0, {}});
    }
    void onDataReceived(std::shared_ptr<SocketDatagram>, SocketError const& e, DataBuffer* b) override
    {
        add({"received", e, b, "", 0, {}});
    }
    void onDataSentTo(std::shared_ptr<SocketDatagram>, SocketError const& e, std::string const& a,
                      std::uint16_t p) override
    {
        add({"dataSentTo", e, nullptr, a, p, {}});
    }
    void onBufferSentTo(std::shared_ptr<SocketDatagram>, SocketError const& e, DataBuffer const* b,
                        std::string const& a, std::uint16_t p) override
    {
        add({"bufferSentTo", e, b, a, p, {}});
    }
    void onDataReceivedFrom(std::shared_ptr<SocketDatagram>, SocketError const& e, DataBuffer* b, std::string const& a,
                            std::uint16_t p) override
    {
        add({"receivedFrom", e, b, a, p, {}});
    }
};

} // namespace

// ---- bind and connect ------------------------------------------------------------------

TEST(SockixDatagram, UnusableSocketRefusesEverything)
{
    auto manager = makeManager();
    auto s = manager->createSocketDatagram();
    DataBuffer b = withCapacity(10);
    std::string address = "unchanged";
    std::uint16_t port = 9;
    EXPECT_EQ(s->send(DataBuffer(std::string("x"))), SocketError::NotConnected);
    EXPECT_EQ(s->sendTo(DataBuffer(std::string("x")), "127.0.0.1", 9), SocketError::NotConnected);
    EXPECT_EQ(s->receive(b, false), SocketError::NotConnected);
    EXPECT_EQ(s->receiveFrom(b, address, &port), SocketError::NotConnected);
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
    EXPECT_EQ(moved.size(), 0u);
}

TEST(SockixDatagram, BindRules)
{
    auto manager = makeManager();
    auto s = manager->createSocketDatagram();
    EXPECT_EQ(s->bind(0, "1.2.3.300", false, false), SocketError::InvalidParameter);
    EXPECT_EQ(s->bind(0, "127.0.0.1", false, false), SocketError::NoError);
    EXPECT_EQ(s->bind(0, "127.0.0.1", false, false), SocketError::AlreadyBound);
    std::string address;
    EXPECT_EQ(s->getLocalAddress(address), SocketError::NoError);
    EXPECT_EQ(address, "127.0.0.1");
    std::uint16_t const port = localPort(*s);
    EXPECT_NE(port, 0);
    EXPECT_NE(s->getRemoteAddress(address), SocketError::NoError); // bound only: no peer

    // The same port without address reuse is in use; with reuse on both it is shared.
    auto other = manager->createSocketDatagram();
    EXPECT_EQ(other->bind(port, "127.0.0.1", false, false), SocketError::PortInUse);
    auto a = manager->createSocketDatagram();
    auto b = manager->createSocketDatagram();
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
    EXPECT_EQ(s->sendTo(DataBuffer(std::string("x")), "127.0.0.1", peer.port()), SocketError::InvalidAddressFamily);
    EXPECT_EQ(s->sendTo(DataBuffer(std::string("back")), "::ffff:127.0.0.1", peer.port()), SocketError::NoError);
    EXPECT_EQ(peer.receive(), "back");

    // IPv6 only, on ::1 (where the system has IPv6).
    auto v6 = manager->createSocketDatagram();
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
    EXPECT_EQ(v6->sendTo(DataBuffer(std::string("x")), "127.0.0.1", 9), SocketError::InvalidAddressFamily);
}

TEST(SockixDatagram, ConnectAndExchange)
{
    auto manager = makeManager();
    auto s = manager->createSocketDatagram();
    RawUdp peer;
    EXPECT_EQ(s->connect("127.0.0.1", 0), SocketError::InvalidParameter);
    ASSERT_EQ(s->connect("127.0.0.1", peer.port()), SocketError::NoError);
    EXPECT_EQ(s->bind(0, "127.0.0.1", false, false), SocketError::AlreadyBound);
    std::string address;
    std::uint16_t port = 0;
    EXPECT_EQ(s->getRemoteAddress(address), SocketError::NoError);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(s->getRemotePort(&port), SocketError::NoError);
    EXPECT_EQ(port, peer.port());

    EXPECT_EQ(s->send(DataBuffer(std::string("ping"))), SocketError::NoError);
    std::uint16_t from = 0;
    EXPECT_EQ(peer.receive(5000, &from), "ping");
    EXPECT_EQ(from, localPort(*s));
    ASSERT_TRUE(peer.sendTo("pong", from));
    DataBuffer b = withCapacity(16);
    EXPECT_EQ(s->receive(b, false), SocketError::NoError);
    EXPECT_EQ(text(b), "pong");

    // A new connect first closes the socket; port 0 leaves it closed.
    EXPECT_EQ(s->connect("127.0.0.1", 0), SocketError::InvalidParameter);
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
    auto handler = [&](std::shared_ptr<SocketDatagram> self, SocketError e) {
        EXPECT_EQ(self, s);
        reports.emplace_back(e, std::this_thread::get_id());
    };
    EXPECT_EQ(s->connectAsync("127.0.0.1", peer.port(), handler), SocketError::NoError);
    EXPECT_EQ(s->connectAsync("127.0.0.1", 0, handler), SocketError::NoError);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].first, SocketError::NoError);
    EXPECT_EQ(reports[1].first, SocketError::InvalidParameter);
    EXPECT_EQ(reports[0].second, std::this_thread::get_id());

    EXPECT_EQ(s->connectAsync("127.0.0.1", peer.port()), SocketError::NoError);
    auto const events = recorder.snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].what, "connect");
    EXPECT_EQ(events[0].error, SocketError::NoError);
    EXPECT_EQ(events[0].thread, std::this_thread::get_id());
}

// ---- receive ----------------------------------------------------------------------------

// A 100-byte datagram into 40 bytes of space: 40 bytes, no error; the rest is lost and
// the next receive gets the next datagram.
TEST(SockixDatagram, TruncationLosesTheRest)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    RawUdp peer;
    ASSERT_TRUE(peer.sendTo(std::string(100, 'a'), localPort(*s)));
    ASSERT_TRUE(peer.sendTo("second", localPort(*s)));
    DataBuffer b = withCapacity(40);
    EXPECT_EQ(s->receive(b, false), SocketError::NoError);
    EXPECT_EQ(text(b), std::string(40, 'a'));
    DataBuffer next = withCapacity(40);
    std::promise<SocketError> done;
    ASSERT_EQ(s->receiveAsync(
                  &next, false, [&](auto, SocketError e, DataBuffer*) { done.set_value(e); }, kNoTimeout),
              SocketError::NoError);
    auto f = done.get_future();
    EXPECT_EQ(waitFor(f), SocketError::NoError);
    EXPECT_EQ(text(next), "second");
}

// read-all fills the free space across datagrams; the last one is cut to what is left.
TEST(SockixDatagram, ReadAllAcrossDatagrams)
{
    struct Case {
        std::size_t capacity;
        std::string expected;
    };
    for (Case const& c : {Case{30, "aaaaaaaaaabbbbbbbbbbcccccccccc"}, Case{25, "aaaaaaaaaabbbbbbbbbbccccc"}}) {
        SCOPED_TRACE(c.capacity);
        auto manager = makeManager();
        auto s = boundSocket(*manager);
        RawUdp peer;
        DataBuffer b = withCapacity(c.capacity);
        std::atomic<int> reports{0};
        std::promise<SocketError> done;
        ASSERT_EQ(s->receiveAsync(
                      &b, true,
                      [&](auto, SocketError e, DataBuffer*) {
                          ++reports;
                          done.set_value(e);
                      },
                      kNoTimeout),
                  SocketError::NoError);
        ASSERT_TRUE(peer.sendTo(std::string(10, 'a'), localPort(*s)));
        ASSERT_TRUE(peer.sendTo("", localPort(*s))); // a zero-length datagram adds nothing
        ASSERT_TRUE(peer.sendTo(std::string(10, 'b'), localPort(*s)));
        ASSERT_TRUE(peer.sendTo(std::string(10, 'c'), localPort(*s)));
        auto f = done.get_future();
        EXPECT_EQ(waitFor(f), SocketError::NoError);
        EXPECT_EQ(text(b), c.expected);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(reports.load(), 1);

        // The same synchronously.
        DataBuffer sync = withCapacity(c.capacity);
        ASSERT_TRUE(peer.sendTo(std::string(10, 'a'), localPort(*s)));
        ASSERT_TRUE(peer.sendTo(std::string(10, 'b'), localPort(*s)));
        ASSERT_TRUE(peer.sendTo(std::string(10, 'c'), localPort(*s)));
        EXPECT_EQ(s->receive(sync, true), SocketError::NoError);
        EXPECT_EQ(text(sync), c.expected);
    }
}

// A full buffer: read-all returns at once; a plain receive consumes one datagram and
// leaves the size.
TEST(SockixDatagram, FullBuffer)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    RawUdp peer;
    DataBuffer full(std::string("full"));
    ASSERT_EQ(full.size(), full.capacity());
    EXPECT_EQ(s->receive(full, true), SocketError::NoError); // nothing waiting, yet no block
    ASSERT_TRUE(peer.sendTo("dropped", localPort(*s)));
    ASSERT_TRUE(peer.sendTo("kept", localPort(*s)));
    EXPECT_EQ(s->receive(full, false), SocketError::NoError);
    EXPECT_EQ(text(full), "full");
    DataBuffer b = withCapacity(16);
    EXPECT_EQ(s->receive(b, false), SocketError::NoError);
    EXPECT_EQ(text(b), "kept");
}

// A buffer without storage asks for the pending datagram's size and leaves it queued.
TEST(SockixDatagram, PeekWithoutStorage)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    RawUdp peer;
    ASSERT_TRUE(peer.sendTo("twelve bytes", localPort(*s)));

    DataBuffer none;
    ASSERT_EQ(none.data(), nullptr);
    EXPECT_EQ(s->receive(none, false), SocketError::NoError);
    EXPECT_EQ(none.size(), 12u); // allocated to the pending size, contents undefined
    none.resize(0);
    EXPECT_EQ(s->receive(none, false), SocketError::NoError);
    EXPECT_EQ(text(none), "twelve bytes");

    // Asynchronously, with a buffer without storage and with a null pointer; and the
    // sender of a peek through receiveFromAsync.
    ASSERT_TRUE(peer.sendTo("seven b", localPort(*s)));
    DataBuffer async;
    std::promise<std::size_t> grown;
    ASSERT_EQ(s->receiveAsync(
                  &async, false, [&](auto, SocketError, DataBuffer* b) { grown.set_value(b->size()); }, kNoTimeout),
              SocketError::NoError);
    auto fg = grown.get_future();
    EXPECT_EQ(waitFor(fg), 7u);
    std::promise<DataBuffer*> nullReport;
    ASSERT_EQ(s->receiveAsync(
                  nullptr, false, [&](auto, SocketError, DataBuffer* b) { nullReport.set_value(b); }, kNoTimeout),
              SocketError::NoError);
    auto fn = nullReport.get_future();
    EXPECT_EQ(waitFor(fn), nullptr);
    std::promise<std::pair<std::string, std::uint16_t>> sender;
    DataBuffer peekFrom;
    ASSERT_EQ(s->receiveFromAsync(
                  &peekFrom,
                  [&](auto, SocketError, DataBuffer*, std::string const& a, std::uint16_t p) {
                      sender.set_value({a, p});
                  },
                  kNoTimeout),
              SocketError::NoError);
    auto fs = sender.get_future();
    auto const [address, port] = waitFor(fs);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, peer.port());
    EXPECT_EQ(peekFrom.size(), 7u);
    DataBuffer b = withCapacity(16);
    EXPECT_EQ(s->receive(b, false), SocketError::NoError); // still queued
    EXPECT_EQ(text(b), "seven b");
}

TEST(SockixDatagram, ReceiveFromTellsTheSender)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    RawUdp peer;
    ASSERT_TRUE(peer.sendTo("sync", localPort(*s)));
    ASSERT_TRUE(peer.sendTo("async", localPort(*s)));
    DataBuffer b = withCapacity(16);
    std::string address;
    std::uint16_t port = 0;
    EXPECT_EQ(s->receiveFrom(b, address, &port), SocketError::NoError);
    EXPECT_EQ(text(b), "sync");
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, peer.port());
    DataBuffer a = withCapacity(16);
    std::promise<std::tuple<SocketError, std::string, std::uint16_t>> got;
    ASSERT_EQ(s->receiveFromAsync(
                  &a,
                  [&](auto, SocketError e, DataBuffer*, std::string const& from, std::uint16_t p) {
                      got.set_value({e, from, p});
                  },
                  kNoTimeout),
              SocketError::NoError);
    auto f = got.get_future();
    auto const [e, from, p] = waitFor(f);
    EXPECT_EQ(e, SocketError::NoError);
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(p, peer.port());
    EXPECT_EQ(text(a), "async");
}

// ---- send ------------------------------------------------------------------------------

TEST(SockixDatagram, SendForms)
{
    Recorder recorder;
    auto manager = makeManager(&recorder);
    auto s = boundSocket(*manager);
    RawUdp peer;

    // Borrowed buffer with handler: the same address, destination text and port back.
    DataBuffer borrowed(std::string("borrowed"));
    std::promise<std::tuple<SocketError, DataBuffer const*, std::string, std::uint16_t>> sentTo;
    ASSERT_EQ(s->sendToAsync(borrowed, "127.0.0.1", peer.port(),
                             [&](auto, SocketError e, DataBuffer const* b, std::string const& a, std::uint16_t p) {
                                 sentTo.set_value({e, b, a, p});
                             }),
              SocketError::NoError);
    auto f1 = sentTo.get_future();
    auto const [e1, b1, a1, p1] = waitFor(f1);
    EXPECT_EQ(e1, SocketError::NoError);
    EXPECT_EQ(b1, &borrowed);
    EXPECT_EQ(a1, "127.0.0.1");
    EXPECT_EQ(p1, peer.port());
    EXPECT_EQ(peer.receive(), "borrowed");

    // Moved buffer: the caller's object is empty at once, the datagram carries the bytes.
    DataBuffer moved(std::string("moved bytes"));
    std::promise<SocketError> movedDone;
    ASSERT_EQ(s->sendToAsync(std::move(moved), "127.0.0.1", peer.port(),
                             [&](auto, SocketError e, std::string const&, std::uint16_t) { movedDone.set_value(e); }),
              SocketError::NoError);
    EXPECT_EQ(moved.size(), 0u);
    auto f2 = movedDone.get_future();
    EXPECT_EQ(waitFor(f2), SocketError::NoError);
    EXPECT_EQ(peer.receive(), "moved bytes");

    // Text that is no address: refused, no report.
    EXPECT_EQ(s->sendToAsync(borrowed, "1.2.3.300", peer.port(), [](auto, auto, auto, auto, auto) { FAIL(); }),
              SocketError::InvalidIpAddress);
    EXPECT_EQ(s->sendTo(borrowed, "not an address", peer.port()), SocketError::InvalidIpAddress);

    // Delegate forms.
    DataBuffer viaDelegate(std::string("delegate"));
    ASSERT_EQ(s->sendToAsync(viaDelegate, "127.0.0.1", peer.port()), SocketError::NoError);
    EXPECT_EQ(peer.receive(), "delegate");
    ASSERT_EQ(s->sendToAsync(DataBuffer(std::string("m")), "127.0.0.1", peer.port()), SocketError::NoError);
    EXPECT_EQ(peer.receive(), "m");
    for (int i = 0; i < 100 && recorder.snapshot().size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    auto const events = recorder.snapshot();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].what, "bufferSentTo");
    EXPECT_EQ(events[0].buffer, &viaDelegate);
    EXPECT_EQ(events[0].address, "127.0.0.1");
    EXPECT_EQ(events[0].port, peer.port());
    EXPECT_EQ(events[1].what, "dataSentTo");
    EXPECT_EQ(events[0].thread, manager->getThreadId());

    // Connected sends: borrowed and moved.
    auto c = manager->createSocketDatagram();
    ASSERT_EQ(c->connect("127.0.0.1", peer.port()), SocketError::NoError);
    DataBuffer ten(std::string("0123456789"));
    std::promise<DataBuffer const*> sentBack;
    ASSERT_EQ(c->sendAsync(
                  ten, [&](auto, SocketError, DataBuffer const* b) { sentBack.set_value(b); }, kNoTimeout),
              SocketError::NoError);
    auto f3 = sentBack.get_future();
    EXPECT_EQ(waitFor(f3), &ten);
    EXPECT_EQ(peer.receive(), "0123456789");
    DataBuffer gone(std::string("gone"));
    std::promise<SocketError> goneDone;
    ASSERT_EQ(c->sendAsync(
                  std::move(gone), [&](auto, SocketError e) { goneDone.set_value(e); }, 1000ms),
              SocketError::NoError);
    EXPECT_EQ(gone.size(), 0u);
    auto f4 = goneDone.get_future();
    EXPECT_EQ(waitFor(f4), SocketError::NoError);
    EXPECT_EQ(peer.receive(), "gone");
}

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
TEST(SockixDatagram, LaterTimedReceiveTakesTheDeadline)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    DataBuffer early = withCapacity(8);
    DataBuffer late = withCapacity(8);
    std::promise<SocketError> earlyReport;
    std::promise<SocketError> lateReport;
    ASSERT_EQ(s->receiveAsync(
                  &early, false, [&](auto, SocketError e, auto) { earlyReport.set_value(e); }, 30ms),
              SocketError::NoError);
    ASSERT_EQ(s->receiveFromAsync(
                  &late, [&](auto, SocketError e, auto, auto const&, auto) { lateReport.set_value(e); }, 5000ms),
              SocketError::NoError);
    auto fe = earlyReport.get_future();
    EXPECT_EQ(fe.wait_for(200ms), std::future_status::timeout); // its 30 ms deadline is gone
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

// ---- broadcast and multicast (network namespace of their own) --------------------------------

void broadcastAndMulticast()
{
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
    ASSERT_EQ(member->bind(0, "0.0.0.0", false, true), SocketError::NoError);
    std::uint16_t const groupPort = localPort(*member);
    ASSERT_EQ(member->joinMulticastGroup("239.1.2.3", "127.0.0.1"), SocketError::NoError);
    EXPECT_EQ(sender->sendTo(DataBuffer(std::string("group")), "239.1.2.3", groupPort), SocketError::NoError);
    DataBuffer m = withCapacity(32);
    std::string from;
    EXPECT_EQ(member->receiveFrom(m, from, nullptr), SocketError::NoError);
    EXPECT_EQ(text(m), "group");
    EXPECT_EQ(from, "127.0.0.1");
    ASSERT_EQ(member->leaveMulticastGroup("239.1.2.3", "127.0.0.1"), SocketError::NoError);
    EXPECT_EQ(sender->sendTo(DataBuffer(std::string("late")), "239.1.2.3", groupPort), SocketError::NoError);
    DataBuffer none = withCapacity(32);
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
    EXPECT_EQ(failed->connect("127.0.0.1", port), SocketError::NoError);
    EXPECT_EQ(failed->send(hello), SocketError::NoError);
}

TEST(SockixDatagramNetns, BroadcastAndMulticast)
{
    TQ_EXPECT_PASSES_IN_CHILD(broadcastAndMulticast());
}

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
