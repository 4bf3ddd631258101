// sockix through its exported interface (libsockix.so): library functions, stream
// sockets against raw POSIX peers, every error-table row a stream can meet, threading
// rules and lifetime.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "RawPeer.h"
#include "sockix/sockix.h"

using namespace tq::sockix;
using sockixtest::RawConnection;
using sockixtest::RawListener;
using tq::basekit::DataBuffer;
using namespace std::chrono_literals;

namespace {

// Used as the deadline argument wherever an operation should wait for its peer indefinitely; the
// tests that pass it expect no TimedOut, unlike the 100ms and 20ms values used for timed receives.
constexpr auto kNoTimeout = std::chrono::milliseconds(0);

// Lets std::unique_ptr end a manager through destroy() instead of delete, so resetting a
// ManagerPtr runs the library's own teardown.
struct ManagerDeleter {
    void operator()(SocketManager* m) const
    {
        // An empty ManagerPtr reaches the deleter with null; this check makes that a no-op.
        if (m)
            m->destroy();
    }
};
using ManagerPtr = std::unique_ptr<SocketManager, ManagerDeleter>;

// Wraps the raw manager in a ManagerPtr so it is destroyed at scope exit. With no delegate,
// results reach only per-call handlers, and operations started without one notify nobody. Several
// tests call reset() on the result to destroy the manager before the locals its handlers capture
// by reference go away.
ManagerPtr makeManager(SocketManager::Delegate* delegate = nullptr)
{
    return ManagerPtr(SocketManager::createRawSocketManager(delegate));
}

// Bounds every wait on a completion, 5 seconds by default, so a handler that never runs fails the
// test instead of hanging it.
template <class T>
T waitFor(std::future<T>& f, std::chrono::milliseconds limit = 5000ms)
{
    // gtest reports the uncaught runtime_error as a failure of the running test.
    if (f.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("no completion in time");
    // get() consumes the shared state, so each future can be passed here only once.
    return f.get();
}

// A connected pair: a sockix stream and the raw peer it talks to.
struct Pair {
    // Created by the manager and connected; the test still owns the handle and must release() it
    // to drop its registration.
    std::shared_ptr<SocketStream> stream;
    // The accepted raw side, used to read, write, reset or close from outside the library.
    RawConnection peer;
};

// The blocking connect returns once the kernel has queued the connection in the listener's
// backlog, so the accept that follows finds it ready.
Pair connectPair(SocketManager& manager, RawListener& listener)
{
    Pair p;
    p.stream = manager.createSocketStream();
    // EXPECT rather than ASSERT, so the Pair is still returned on failure and the caller's later
    // checks show the damage.
    EXPECT_EQ(p.stream->connect("127.0.0.1", listener.port()), SocketError::NoError);
    // listener.accept() with no argument is used for a connection already known to be queued.
    p.peer = listener.accept();
    EXPECT_TRUE(p.peer.valid());
    return p;
}

std::string text(DataBuffer const& b)
{
    // Copies exactly size() bytes, so comparisons see embedded zero bytes and never read past the
    // used part of the buffer.
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

// ---- library functions ------------------------------------------------------------------

TEST(SockixLibrary, Versions)
{
    // The library string version and the numeric interface version are checked against fixed
    // expected values; compatibility holds only for the exact interface value, not its neighbours.
    EXPECT_EQ(getVersion(), "3.1.0");
    EXPECT_EQ(getInterfaceVersion(), 300u);
    EXPECT_TRUE(isCompatibleWithInterfaceVersion(300));
    EXPECT_FALSE(isCompatibleWithInterfaceVersion(299));
    EXPECT_FALSE(isCompatibleWithInterfaceVersion(301));
}

// errorToString is checked for every value 0 to 20 and for 98 and 99; values outside that set (21,
// 97, -1) yield the same "Unknown Error" text as row 9.
TEST(SockixLibrary, ErrorTexts)
{
    // Keys are the raw integers cast to SocketError below, so the table also tests values the enum
    // may not name.
    std::map<int, std::string> const texts = {
        {0, "No error"},
        {1, "Invalid Socket"},
        {2, "Invalid parameter"},
        {3, "Unknown hostname"},
        {4, "Connection refused"},
        {5, "Timed out"},
        {6, "Not connected"},
        {7, "Not in listening state"},
        {8, "Port in use"},
        {9, "Unknown Error"},
        {10, "Disconnected"},
        {11, "Operation not supported"},
        {12, "Already listening"},
        {13, "Access denied"},
        {14, "Operation aborted"},
        {15, "Provided buffer is too small"},
        {16, "Already bound"},
        {17, "Invalid IP address"},
        {18, "Invalid address family (different than bound one)"},
        {19, "Destination unreachable"},
        {20, "Network is down"},
        {21, "Unknown Error"},
        {97, "Unknown Error"},
        {98, "Library uninitialized"},
        {99, "Internal error"},
        {-1, "Unknown Error"},
    };
    // The streamed value labels a failing row with the integer that produced it.
    for (auto const& [value, expected] : texts)
        EXPECT_EQ(errorToString(static_cast<SocketError>(value)), expected) << value;
    // operator! on SocketError is true only for NoError, so `if (!e)` reads as success; the loop
    // checks four non-zero values are truthy.
    EXPECT_TRUE(!SocketError::NoError);
    for (int v : {1, 5, 14, 99})
        EXPECT_FALSE(!static_cast<SocketError>(v));
}

TEST(SockixLibrary, NetmaskBroadcastAndUniversalAddress)
{
    // Plain pairs of C strings, so each row's expected mask can be printed on failure next to its
    // address.
    struct {
        char const* address;
        char const* mask;
    } const classes[] = {{"10.0.0.1", "255.0.0.0"},        {"172.20.1.1", "255.255.0.0"},
                         {"192.168.1.7", "255.255.255.0"}, {"224.0.0.1", "255.255.255.255"},
                         {"250.1.1.1", "255.255.255.255"}, {"127.0.0.1", "255.0.0.0"}};
    for (auto const& c : classes) {
        std::string mask;
        EXPECT_EQ(getNetmask(c.address, mask), SocketError::NoError);
        EXPECT_EQ(mask, c.mask) << c.address;
    }
    // On invalid input the output string must be left exactly as it was; "1.2.3" with three octets
    // is rejected like text.
    std::string keep = "unchanged";
    EXPECT_EQ(getNetmask("not an address", keep), SocketError::InvalidIpAddress);
    EXPECT_EQ(getNetmask("1.2.3", keep), SocketError::InvalidIpAddress);
    EXPECT_EQ(keep, "unchanged");

    std::string b;
    EXPECT_EQ(getBroadcastAddress("192.168.1.10", "255.255.255.0", b), SocketError::NoError);
    EXPECT_EQ(b, "192.168.1.255");
    EXPECT_EQ(getBroadcastAddress("10.1.2.3", "255.0.0.0", b), SocketError::NoError);
    EXPECT_EQ(b, "10.255.255.255");
    EXPECT_EQ(getBroadcastAddress("10.1.2.3", "255.0.255.0", b), SocketError::NoError); // any mask
    EXPECT_EQ(b, "10.255.2.255");
    keep = "unchanged";
    EXPECT_EQ(getBroadcastAddress("10.1.2.3", "mask", keep), SocketError::InvalidIpAddress);
    EXPECT_EQ(getBroadcastAddress("x", "255.0.0.0", keep), SocketError::InvalidIpAddress);
    EXPECT_EQ(keep, "unchanged");

    std::string u;
    EXPECT_EQ(getUniversalAddress(AddressFamily::IPv4, u), SocketError::NoError);
    EXPECT_EQ(u, "0.0.0.0");
    EXPECT_EQ(getUniversalAddress(AddressFamily::IPv6, u), SocketError::NoError);
    EXPECT_EQ(u, "::");
    u = "unchanged";
    // A family value outside the two known ones is InvalidParameter, and the output string stays
    // as it was.
    EXPECT_EQ(getUniversalAddress(static_cast<AddressFamily>(2), u), SocketError::InvalidParameter);
    EXPECT_EQ(u, "unchanged");
}

// Resolution of a literal yields the literal itself; asking for a family the literal lacks, or an
// unknown family value, is not an error but yields no callback.
TEST(SockixLibrary, ResolveAndEnumerate)
{
    // An empty callback passed to enumerateAddresses still returns NoError.
    EXPECT_EQ(enumerateAddresses({}), SocketError::NoError);

    std::vector<std::string> v4;
    EXPECT_EQ(resolveHostname("127.0.0.1", AddressFamily::IPv4, [&](std::string const& a) { v4.push_back(a); }),
              SocketError::NoError);
    EXPECT_EQ(v4, std::vector<std::string>{"127.0.0.1"});
    int calls = 0;
    EXPECT_EQ(resolveHostname("127.0.0.1", AddressFamily::IPv6, [&](std::string const&) { ++calls; }),
              SocketError::NoError);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(resolveHostname("127.0.0.1", static_cast<AddressFamily>(7), [&](std::string const&) { ++calls; }),
              SocketError::NoError);
    EXPECT_EQ(calls, 0);
    // "a..b" has an empty label, so the lookup fails with UnknownHostname before any callback.
    EXPECT_EQ(resolveHostname("a..b", AddressFamily::IPv4, [&](std::string const&) { ++calls; }),
              SocketError::UnknownHostname);
    // An empty std::function is invoked anyway on a successful lookup, so std::bad_function_call
    // reaches the caller.
    EXPECT_THROW(resolveHostname("127.0.0.1", AddressFamily::IPv4, {}), std::bad_function_call);
}

// Calling uninitialize before any initialize, calling initialize twice and uninitialize twice,
// then initialize again, must all return; the test checks nothing else.
TEST(SockixLibrary, InitializeAndUninitialize)
{
    uninitialize(); // before any initialize: nothing
    initialize();
    initialize();
    uninitialize();
    uninitialize();
    initialize(); // runs again
    uninitialize();
    SUCCEED();
}

// ---- stream basics ------------------------------------------------------------------------

TEST(SockixStream, SendAndReceiveVariants)
{
    // Default RawListener backlog; a single connection is queued and accepted.
    RawListener l;
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);

    // Blocking send, read in place.
    DataBuffer hello(std::string("hello"));
    // The blocking send has handed all five bytes to the socket by the time it returns, so the
    // peer can read them at once.
    EXPECT_EQ(p.stream->send(hello), SocketError::NoError);
    EXPECT_EQ(p.peer.readExactly(5), "hello");

    // Moved buffer: the caller's object is empty right after the call.
    DataBuffer ten(std::string("0123456789"));
    std::promise<SocketError> moved;
    // The rvalue overload takes the buffer: right after the call, before any completion, the
    // caller's object is already empty.
    EXPECT_EQ(
        p.stream->sendAsync(
            std::move(ten), [&](std::shared_ptr<SocketStream>, SocketError e) { moved.set_value(e); }, kNoTimeout),
        SocketError::NoError);
    EXPECT_EQ(ten.data(), nullptr);
    EXPECT_EQ(ten.size(), 0u);
    auto mf = moved.get_future();
    EXPECT_EQ(waitFor(mf), SocketError::NoError);
    EXPECT_EQ(p.peer.readExactly(10), "0123456789");

    // Borrowed buffer: its address comes back.
    DataBuffer borrowed(std::string("abc"));
    std::promise<DataBuffer const*> back;
    // The lvalue overload borrows the buffer and hands its address back to the handler; the caller
    // must keep it alive until then, which the wait below ensures.
    EXPECT_EQ(p.stream->sendAsync(
                  borrowed,
                  [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer const* b) {
                      EXPECT_EQ(e, SocketError::NoError);
                      back.set_value(b);
                  },
                  kNoTimeout),
              SocketError::NoError);
    auto bf = back.get_future();
    EXPECT_EQ(waitFor(bf), &borrowed);
    EXPECT_EQ(p.peer.readExactly(3), "abc");

    // Receive into the free space: capacity 100, size 40, 25 bytes arrive -> 65.
    DataBuffer in;
    // resize(100) then resize(40) leaves 100 bytes of storage with 40 in use; receive appends into
    // the 60 free bytes, so 25 arriving bytes give size 65 and the first 40 stay untouched.
    in.resize(100);
    in.resize(40);
    std::memset(in.data(), '.', 40);
    std::promise<DataBuffer*> got;
    EXPECT_EQ(p.stream->receiveAsync(
                  &in, false,
                  [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer* b) {
                      EXPECT_EQ(e, SocketError::NoError);
                      got.set_value(b);
                  },
                  kNoTimeout),
              SocketError::NoError);
    // The peer writes only after receiveAsync has been armed, so the completion is driven by real
    // readiness.
    p.peer.sendAll(std::string(25, 'r'));
    auto gf = got.get_future();
    EXPECT_EQ(waitFor(gf), &in);
    EXPECT_EQ(in.size(), 65u);
    EXPECT_EQ(text(in), std::string(40, '.') + std::string(25, 'r'));

    // A full buffer receives nothing and completes at once.
    DataBuffer full(std::string("xyz"));
    // "xyz" has no free space, so the receive reads nothing, completes NoError and leaves the
    // content as is.
    std::promise<SocketError> fullDone;
    EXPECT_EQ(p.stream->receiveAsync(
                  &full, false,
                  [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) { fullDone.set_value(e); },
                  kNoTimeout),
              SocketError::NoError);
    auto ff = fullDone.get_future();
    EXPECT_EQ(waitFor(ff), SocketError::NoError);
    EXPECT_EQ(text(full), "xyz");

    // Null buffer pointer: completes with the null pointer, nothing written.
    p.peer.sendAll("1234");
    // The pause lets "1234" arrive; the null-buffer receive must consume none of it, since the
    // next two receives still see all four bytes.
    std::this_thread::sleep_for(50ms);
    std::promise<DataBuffer*> nullDone;
    EXPECT_EQ(p.stream->receiveAsync(
                  nullptr, false,
                  [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer* b) {
                      EXPECT_EQ(e, SocketError::NoError);
                      nullDone.set_value(b);
                  },
                  kNoTimeout),
              SocketError::NoError);
    auto nf = nullDone.get_future();
    EXPECT_EQ(waitFor(nf), nullptr);

    // A buffer without storage asks for the bytes waiting.
    DataBuffer none;
    // A buffer without storage is not filled: receive only sets its size to the number of bytes
    // waiting, 4 here, and leaves them queued.
    EXPECT_EQ(p.stream->receive(none, true), SocketError::NoError);
    EXPECT_EQ(none.size(), 4u);

    // Blocking read-all receive.
    DataBuffer all;
    // resize(4) then clear() gives four bytes of storage and size 0, so the read-all receive
    // completes exactly when "1234" fills it.
    all.resize(4);
    all.clear();
    EXPECT_EQ(p.stream->receive(all, true), SocketError::NoError);
    EXPECT_EQ(text(all), "1234");

    EXPECT_EQ(p.stream->setNoDelay(true), SocketError::NoError);
    std::string addr;
    std::uint16_t port = 0;
    EXPECT_EQ(p.stream->getRemoteAddress(addr), SocketError::NoError);
    EXPECT_EQ(addr, "127.0.0.1");
    EXPECT_EQ(p.stream->getRemotePort(&port), SocketError::NoError);
    EXPECT_EQ(port, l.port());
    // A null port pointer is accepted and simply not written.
    EXPECT_EQ(p.stream->getRemotePort(nullptr), SocketError::NoError);
    EXPECT_EQ(p.stream->getLocalAddress(addr), SocketError::NoError);
    EXPECT_EQ(addr, "127.0.0.1");
    EXPECT_EQ(p.stream->getLocalPort(&port), SocketError::NoError);
    EXPECT_NE(port, 0);

    // After close(true) the stream is no longer connected: queries answer NotConnected, a second
    // close does too, and the peer sees end of stream.
    EXPECT_EQ(p.stream->close(true), SocketError::NoError);
    EXPECT_EQ(p.stream->getRemoteAddress(addr), SocketError::NotConnected);
    EXPECT_EQ(p.stream->close(true), SocketError::NotConnected);
    EXPECT_TRUE(p.peer.peerClosed());
}

// A 200000-byte payload, "abc...z" repeated, so a reordered or dropped piece changes the text
// compared at the end.
TEST(SockixStream, ReadAllInPiecesAndPeerCloseMidway)
{
    RawListener l;
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);

    std::string payload(200000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('a' + i % 26);
    DataBuffer in;
    in.resize(200000);
    in.clear();
    std::promise<SocketError> done;
    // With read-all set, the completion waits until the buffer's whole 200000-byte storage is
    // filled, however the data arrives in pieces.
    ASSERT_EQ(p.stream->receiveAsync(
                  &in, true, [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) { done.set_value(e); },
                  kNoTimeout),
              SocketError::NoError);
    // The peer writes from its own thread while this thread waits on the completion future.
    std::thread writer([&] { p.peer.sendAll(payload); });
    auto f = done.get_future();
    EXPECT_EQ(waitFor(f), SocketError::NoError);
    writer.join();
    EXPECT_EQ(text(in), payload);

    // The peer closes after 1000 bytes: Disconnected with the count 1000.
    DataBuffer part;
    // Same storage size, but the peer sends only 1000 bytes and closes, so the read-all receive
    // cannot fill it.
    part.resize(200000);
    part.clear();
    std::promise<SocketError> partDone;
    ASSERT_EQ(p.stream->receiveAsync(
                  &part, true,
                  [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) { partDone.set_value(e); },
                  kNoTimeout),
              SocketError::NoError);
    p.peer.sendAll(payload.data(), 1000);
    p.peer.close();
    auto pf = partDone.get_future();
    EXPECT_EQ(waitFor(pf), SocketError::Disconnected);
    // The asynchronous path keeps what arrived before the close: the error is Disconnected and the
    // size counts the 1000 bytes read.
    EXPECT_EQ(part.size(), 1000u);
    // Disconnected now: operations say so.
    EXPECT_EQ(p.stream->send(DataBuffer(std::string("x"))), SocketError::NotConnected);
}

// Unlike the asynchronous read-all above, a failing blocking read-all leaves the size at 0 even
// though five bytes had arrived before the close.
TEST(SockixStream, BlockingReceiveFailureLeavesSize)
{
    RawListener l;
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);
    p.peer.sendAll("12345");
    p.peer.close();
    DataBuffer in;
    in.resize(100);
    in.clear();
    EXPECT_EQ(p.stream->receive(in, true), SocketError::Disconnected);
    EXPECT_EQ(in.size(), 0u);
}

// Records every delegate callback as "<kind> <error text>" with the id of the thread it ran on, so
// a test can check both order and thread afterwards.
struct RecordingDelegate : SocketManager::Delegate {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    // Set before note() takes the mutex, so a reader holding m after waitCount sees the value of
    // the last such callback.
    DataBuffer const* bufferSent = nullptr;
    DataBuffer* bufferReceived = nullptr;

    // Appends under the lock and wakes waitCount; events and threads stay the same length.
    void note(std::string e)
    {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(std::move(e));
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    }
    // Delegate callback for connectAsync calls made without a handler.
    void onConnectResult(std::shared_ptr<SocketStream>, SocketError const& e) override
    {
        note("connect " + errorToString(e));
    }
    // Delegate callback for moved-buffer sends made without a handler.
    void onDataSent(std::shared_ptr<SocketStream>, SocketError const& e) override { note("sent " + errorToString(e)); }
    // Delegate callback for borrowed-buffer sends; it also receives the borrowed address.
    void onBufferSent(std::shared_ptr<SocketStream>, SocketError const& e, DataBuffer const* b) override
    {
        bufferSent = b;
        note("buffer " + errorToString(e));
    }
    // Delegate callback for receives without a handler; it receives the buffer pointer passed to
    // receiveAsync.
    void onDataReceived(std::shared_ptr<SocketStream>, SocketError const& e, DataBuffer* b) override
    {
        bufferReceived = b;
        note("received " + errorToString(e));
    }
    // Waits up to 5 seconds until at least n events exist; false means they did not arrive in
    // time.
    bool waitCount(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 5s, [&] { return events.size() >= n; });
    }
};

// Each operation below is started without a handler, so its result can reach only the delegate;
// waiting for each event before the next call fixes the order of the recorded list.
TEST(SockixStream, DelegateNotificationsOnTheManagersThread)
{
    RawListener l;
    RecordingDelegate delegate;
    auto manager = makeManager(&delegate);
    EXPECT_EQ(manager->getDelegate(), &delegate);
    auto stream = manager->createSocketStream();
    // The handler-less connectAsync overload reports through onConnectResult.
    ASSERT_EQ(stream->connectAsync("127.0.0.1", l.port()), SocketError::NoError);
    ASSERT_TRUE(delegate.waitCount(1));
    RawConnection peer = l.accept();

    DataBuffer borrowed(std::string("abc"));
    // Borrowed buffer: expected to report through onBufferSent with its address.
    ASSERT_EQ(stream->sendAsync(borrowed, kNoTimeout), SocketError::NoError);
    ASSERT_TRUE(delegate.waitCount(2));
    // Moved temporary: expected to report through onDataSent.
    ASSERT_EQ(stream->sendAsync(DataBuffer(std::string("de")), kNoTimeout), SocketError::NoError);
    ASSERT_TRUE(delegate.waitCount(3));
    DataBuffer in;
    in.resize(16);
    in.clear();
    ASSERT_EQ(stream->receiveAsync(&in, false, kNoTimeout), SocketError::NoError);
    // The two sends arrive in order as "abcde", and the receive completes only after the peer
    // writes "xy".
    EXPECT_EQ(peer.readExactly(5), "abcde");
    peer.sendAll("xy");
    ASSERT_TRUE(delegate.waitCount(4));

    std::lock_guard<std::mutex> lock(delegate.m);
    EXPECT_EQ(delegate.events,
              (std::vector<std::string>{"connect No error", "buffer No error", "sent No error", "received No error"}));
    EXPECT_EQ(delegate.bufferSent, &borrowed);
    EXPECT_EQ(delegate.bufferReceived, &in);
    EXPECT_EQ(text(in), "xy");
    // Every callback ran on the manager's own thread, which is not the test thread.
    for (auto const& id : delegate.threads)
        EXPECT_EQ(id, manager->getThreadId());
    EXPECT_NE(manager->getThreadId(), std::this_thread::get_id());
}

TEST(SockixStream, NoDelegateMeansNoNotificationAndNoGrowth)
{
    RawListener l;
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);
    p.peer.sendAll("zz");
    // Wait until both bytes wait in the socket (a buffer without storage only counts them).
    for (int i = 0; i < 500; ++i) {
        // A buffer without storage only counts waiting bytes, so this polls up to 500 times 2ms
        // until both bytes are queued without consuming them.
        DataBuffer count;
        ASSERT_EQ(p.stream->receive(count, false), SocketError::NoError);
        if (count.size() >= 2)
            break;
        std::this_thread::sleep_for(2ms);
    }
    DataBuffer in;
    in.resize(16);
    in.clear();
    // No handler and no delegate: nothing can report this receive.
    ASSERT_EQ(p.stream->receiveAsync(&in, false, kNoTimeout), SocketError::NoError);
    // stop() returns only after every completion has run, so the buffer's state below is final.
    manager->stop(); // every completion has run
    // The size is not grown, yet the byte below shows the data was written into the free space.
    EXPECT_EQ(in.size(), 0u);
    EXPECT_EQ(in.data()[0], 'z'); // the bytes landed in the free space
}

// ---- every error a stream can meet, provoked for real --------------------------------------

TEST(SockixErrorRows, RefusedResetTimedOutUnknownHost)
{
    // closedPort() supplies a port with no listener, so connecting to it is refused.
    auto manager = makeManager();
    auto stream = manager->createSocketStream();
    std::uint16_t const closed = sockixtest::closedPort();

    // Refused, blocking and asynchronous.
    EXPECT_EQ(stream->connect("127.0.0.1", closed), SocketError::ConnectionRefused);
    std::promise<SocketError> refused;
    // The same stream is reused after a failed connect; the asynchronous refusal arrives through
    // the handler.
    ASSERT_EQ(stream->connectAsync("127.0.0.1", closed,
                                   [&](std::shared_ptr<SocketStream>, SocketError e) { refused.set_value(e); }),
              SocketError::NoError);
    auto rf = refused.get_future();
    EXPECT_EQ(waitFor(rf), SocketError::ConnectionRefused);

    // Unknown host: reported on the calling thread before connectAsync returns.
    std::thread::id reportedOn;
    SocketError unknown = SocketError::NoError;
    // With an unknown host the handler runs on the calling thread before connectAsync returns, yet
    // the call itself returns NoError; that is why the plain locals captured by reference can be
    // read right after.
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
        // A raw socket already listens on busy.port(), so the library's listen on that port fails
        // with PortInUse.
        RawListener busy;
        auto listener = manager->createSocketListener();
        ASSERT_NE(listener, nullptr);
        EXPECT_EQ(listener->listen(busy.port(), 4), SocketError::PortInUse);
        // Released inside the block, before busy closes its port.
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
    // reset() aborts the connection (linger 0, as the comment above says), which the pending
    // receive reports as Disconnected rather than a separate reset error.
    p.peer.reset();
    auto resetF = reset.get_future();
    EXPECT_EQ(waitFor(resetF), SocketError::Disconnected);

    // Time-out on a silent peer: TimedOut, size unchanged, socket Disconnected, once.
    Pair q = connectPair(*manager, l);
    // Eight bytes of storage, size 0, and a peer that never writes.
    DataBuffer silent;
    silent.resize(8);
    silent.clear();
    // Counts every report, so the check after stop() shows the time-out was delivered once and not
    // again.
    std::atomic<int> reports{0};
    std::promise<SocketError> timedOut;
    // The 100ms deadline is the only thing that can end this receive.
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
    // A timed-out receive leaves the size unchanged and closes the socket: the peer sees it closed
    // and a later send answers NotConnected.
    EXPECT_EQ(silent.size(), 0u);
    EXPECT_TRUE(q.peer.peerClosed());
    EXPECT_EQ(q.stream->send(DataBuffer(std::string("x"))), SocketError::NotConnected);
    // stop() lets every pending completion run, so a second report would show in the count checked
    // next.
    manager->stop();
    EXPECT_EQ(reports.load(), 1);
}

// Child: routes of its own in a network namespace of its own.
void unreachableAndProhibitedRoutes()
{
    // A fresh network namespace gives the child a routing table of its own; unshare needs
    // privileges and fails otherwise.
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(std::system("ip link set lo up && ip route add unreachable 192.0.2.0/24 && "
                          "ip route add prohibit 198.51.100.0/24"),
              0);
    auto manager = makeManager();
    auto stream = manager->createSocketStream();
    // An unreachable route maps to DestinationUnreachable and a prohibit route to AccessDenied.
    EXPECT_EQ(stream->connect("192.0.2.1", 80), SocketError::DestinationUnreachable);
    EXPECT_EQ(stream->connect("198.51.100.1", 80), SocketError::AccessDenied);
    // With no route at all the result is DestinationUnreachable too.
    EXPECT_EQ(stream->connect("10.11.12.13", 80), SocketError::DestinationUnreachable); // no route at all
    std::promise<SocketError> async;
    ASSERT_EQ(stream->connectAsync("192.0.2.1", 80,
                                   [&](std::shared_ptr<SocketStream>, SocketError e) { async.set_value(e); }),
              SocketError::NoError);
    auto f = async.get_future();
    // The asynchronous connect maps the unreachable route to the same error as the blocking one.
    EXPECT_EQ(waitFor(f), SocketError::DestinationUnreachable);
}

TEST(SockixErrorRows, UnreachableAndProhibitedRoutes)
{
    TQ_EXPECT_PASSES_IN_CHILD(unreachableAndProhibitedRoutes());
}

// ---- threading ------------------------------------------------------------------------------

TEST(SockixThreading, CompletionsRunOnTheManagersThread)
{
    RawListener l;
    auto manager = makeManager();
    auto stream = manager->createSocketStream();
    std::promise<std::pair<std::thread::id, std::thread::id>> ids;
    ASSERT_EQ(stream->connectAsync("127.0.0.1", l.port(),
                                   [&](std::shared_ptr<SocketStream>, SocketError) {
                                       // The handler records both its own thread id and what the
                                       // manager reports, so the test can compare them off the
                                       // manager's thread.
                                       ids.set_value({std::this_thread::get_id(), manager->getThreadId()});
                                   }),
              SocketError::NoError);
    auto f = ids.get_future();
    auto const [here, reported] = waitFor(f);
    EXPECT_EQ(here, reported);
    // Completions run on the manager's thread, never on the thread that started the operation.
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
    // The receive completes once the peer sends a byte, so stop() below is called from the
    // manager's own thread.
    ASSERT_EQ(p.stream->receiveAsync(
                  &in, false,
                  [&](std::shared_ptr<SocketStream>, SocketError, DataBuffer*) {
                      try {
                          // stop() joins the manager's thread; joining from that same thread makes
                          // std::thread::join throw system_error with
                          // resource_deadlock_would_occur, which the handler reports.
                          manager->stop();
                          threw.set_value(false);
                      } catch (std::system_error const& e) {
                          threw.set_value(e.code() == std::errc::resource_deadlock_would_occur);
                      }
                  },
                  kNoTimeout),
              SocketError::NoError);
    p.peer.sendAll("x");
    auto f = threw.get_future();
    EXPECT_TRUE(waitFor(f));
    // start() later works: the old thread is not overwritten while joinable.
    for (int i = 0; i < 100; ++i)
        std::this_thread::sleep_for(10ms), manager->start();
    // After the start() calls spread over about a second, the manager must be running again: this
    // connect and the send below complete normally.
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
    // The blocking receive runs on its own thread so this thread can close the stream under it.
    auto result = std::async(std::launch::async, [&] {
        DataBuffer in;
        in.resize(16);
        in.clear();
        return p.stream->receive(in, true);
    });
    // The pause gives the receive time to start blocking before the close.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(p.stream->close(false), SocketError::NoError);
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    // Aborted; NotConnected only when the close came before the receive started.
    SocketError const r = result.get();
    // Which of the two errors comes back depends on whether the receive had started when close
    // ran.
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
    // The handler runs on the manager's thread and calls close(true) there.
    ASSERT_EQ(p.stream->receiveAsync(
                  &in, false,
                  [&](std::shared_ptr<SocketStream> s, SocketError, DataBuffer*) {
                      auto const t0 = std::chrono::steady_clock::now();
                      s->close(true);
                      took.set_value(
                          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
                  },
                  kNoTimeout),
              SocketError::NoError);
    p.peer.sendAll("x");
    auto f = took.get_future();
    // close(true) from a completion must return without waiting for the manager's thread, which is
    // the thread running it; under a second is the bound checked.
    EXPECT_LT(waitFor(f), 1000ms);
}

// ---- registry and lifetime ---------------------------------------------------------------

TEST(SockixLifetime, ReleasedStreamAnswersInvalidSocketButCloses)
{
    // After release() the handle still exists, but the manager no longer answers for it.
    RawListener l;
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);
    p.stream->release();
    DataBuffer b(std::string("x"));
    // Every operation on a released stream fails with InvalidSocket and never calls its handler.
    EXPECT_EQ(p.stream->send(b), SocketError::InvalidSocket);
    EXPECT_EQ(p.stream->connect("127.0.0.1", l.port()), SocketError::InvalidSocket);
    int calls = 0;
    EXPECT_EQ(p.stream->receiveAsync(
                  &b, false, [&](auto, auto, auto) { ++calls; }, kNoTimeout),
              SocketError::InvalidSocket);
    DataBuffer keep(std::string("keep"));
    EXPECT_EQ(p.stream->sendAsync(
                  std::move(keep), [&](auto, auto) { ++calls; }, kNoTimeout),
              SocketError::InvalidSocket);
    // On InvalidSocket the moved buffer is not taken: the caller still holds "keep".
    EXPECT_EQ(text(keep), "keep"); // stays with the caller
    // close() still works after release(): it returns NoError and the peer sees the connection
    // closed.
    EXPECT_EQ(p.stream->close(false), SocketError::NoError);
    EXPECT_TRUE(p.peer.peerClosed());
    EXPECT_EQ(calls, 0);

    // Not connected: the moved buffer is taken and freed.
    auto fresh = manager->createSocketStream();
    // A registered but unconnected stream behaves differently from a released one.
    DataBuffer gone(std::string("gone"));
    EXPECT_EQ(fresh->sendAsync(
                  std::move(gone), [&](auto, auto) { ++calls; }, kNoTimeout),
              SocketError::NotConnected);
    // Here the moved buffer is taken and freed although the call fails with NotConnected, and the
    // handler is not called.
    EXPECT_EQ(gone.size(), 0u);
    EXPECT_EQ(calls, 0);
}

TEST(SockixLifetime, HashedRegistryWithManySockets)
{
    // Ten thousand registered sockets, half of them released, check that lookups in the registry
    // stay correct at that size.
    auto manager = makeManager();
    std::vector<std::shared_ptr<SocketStream>> streams;
    for (int i = 0; i < 10000; ++i)
        streams.push_back(manager->createSocketStream());
    for (std::size_t i = 0; i < streams.size(); i += 2)
        streams[i]->release();
    std::string a;
    // Even indices were released and answer InvalidSocket; odd ones are still registered but
    // unconnected and answer NotConnected.
    for (std::size_t i = 0; i < streams.size(); ++i)
        ASSERT_EQ(streams[i]->getRemoteAddress(a), i % 2 ? SocketError::NotConnected : SocketError::InvalidSocket) << i;
}

// Released with operations pending: they still report (exactly once), and stop() and
// destroy() do not wait forever for them.
TEST(SockixLifetime, ReleaseWithPendingOperations)
{
    // Two cases: a released stream whose receive completes from data, and one whose receive can
    // complete only when the manager stops.
    RawListener l;
    auto manager = makeManager();
    std::atomic<int> receives{0};
    std::atomic<int> lastReceive{-1};
    {
        Pair p = connectPair(*manager, l);
        // The buffer is shared with the handler, which captures it by value, so it lives as long
        // as the handler even after this block ends.
        auto in = std::make_shared<DataBuffer>();
        in->resize(8);
        in->clear();
        ASSERT_EQ(p.stream->receiveAsync(
                      in.get(), false,
                      [&, in](std::shared_ptr<SocketStream> s, SocketError e, DataBuffer*) {
                          // The handler still receives a valid stream pointer although the test
                          // dropped its own reference.
                          EXPECT_NE(s, nullptr);
                          lastReceive = static_cast<int>(e);
                          ++receives;
                      },
                      kNoTimeout),
                  SocketError::NoError);
        p.stream->release();
        // After this reset the test holds no reference; only the pending operation keeps the
        // stream.
        p.stream.reset(); // the pending operation keeps the stream alive
        p.peer.sendAll("data");
        // Waits up to 500 times 2ms for the single report.
        for (int i = 0; i < 500 && receives == 0; ++i)
            std::this_thread::sleep_for(2ms);
        EXPECT_EQ(receives.load(), 1);
        EXPECT_EQ(lastReceive.load(), static_cast<int>(SocketError::NoError));
    }
    // A released stream whose receive never completes on its own.
    Pair q = connectPair(*manager, l);
    // This receive's peer never writes, so only stopping the manager can end it.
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
    // stop() runs on another thread so its duration can be bounded here.
    auto stopped = std::async(std::launch::async, [&] { manager->stop(); });
    bool const returned = stopped.wait_for(5s) == std::future_status::ready;
    // If stop() did not return in 5 seconds, closing the peer lets the receive end so the test can
    // finish and report the failure.
    if (!returned)
        q.peer.close();
    stopped.wait();
    EXPECT_TRUE(returned);
    EXPECT_EQ(pendingReports.load(), 1);
    // Stopping aborts the pending receive, reported exactly once with Aborted.
    EXPECT_EQ(pendingError.load(), static_cast<int>(SocketError::Aborted));
}

// A timed receive whose data and deadline both arrive while the I/O thread is busy: its
// completion runs first and the user releases and drops the stream there; the expired
// timer's handler, queued behind it, runs before the stream goes. Then a request-reply
// loop of untimed operations started from the completions (their records reuse each
// other's memory) reports every round trip once.
TEST(SockixLifetime, StreamDroppedInItsCompletionOutlivesItsExpiredTimer)
{
    // The steps depend on order: block the I/O thread, let both the data and the 20ms deadline of
    // a timed receive come due, then unblock it.
    RawListener l;
    auto manager = makeManager();

    // Hold the I/O thread inside another stream's completion.
    Pair holder = connectPair(*manager, l);
    std::promise<void> entered;
    std::promise<void> gate;
    // A shared_future is copied into the handler, so the blocked completion waits on the gate
    // without touching the promise itself.
    std::shared_future<void> opened = gate.get_future().share();
    DataBuffer hb;
    hb.resize(8);
    hb.clear();
    // This completion signals entered and then blocks on the gate, holding the manager's only
    // thread until the test opens it.
    ASSERT_EQ(holder.stream->receiveAsync(
                  &hb, false,
                  [&entered, opened](auto, SocketError, auto) {
                      entered.set_value();
                      opened.wait();
                  },
                  kNoTimeout),
              SocketError::NoError);
    // The data wakes holder's receive; waiting on entered below confirms the I/O thread is now
    // blocked.
    ASSERT_TRUE(holder.peer.sendAll("hold"));
    auto fe = entered.get_future();
    waitFor(fe);

    Pair p = connectPair(*manager, l);
    std::weak_ptr<SocketStream> watch = p.stream;
    DataBuffer b;
    b.resize(8);
    b.clear();
    std::promise<SocketError> reported;
    // Both the data and this deadline must be due before the gate opens, so the spin below waits
    // three timeouts, 60ms, from issue.
    auto const timeout = 20ms;
    auto const issued = std::chrono::steady_clock::now();
    ASSERT_EQ(p.stream->receiveAsync(
                  &b, false,
                  [&](std::shared_ptr<SocketStream> self, SocketError e, auto) {
                      // Inside its own completion the handler releases the stream and drops the
                      // test's last reference, while the expired timer's handler is still queued.
                      self->release();
                      p.stream.reset();
                      reported.set_value(e);
                  },
                  timeout),
              SocketError::NoError);
    ASSERT_TRUE(p.peer.sendAll("data"));
    while (std::chrono::steady_clock::now() < issued + 3 * timeout)
        std::this_thread::yield();
    // Opening the gate lets the blocked completion return, so the manager finds both the readable
    // data and the expired timer.
    gate.set_value();

    auto fr = reported.get_future();
    // Data wins over the deadline: the receive reports NoError with "data", and the stream object
    // must then go once its expired timer has run.
    EXPECT_EQ(waitFor(fr), SocketError::NoError);
    EXPECT_EQ(text(b), "data");
    auto const limit = std::chrono::steady_clock::now() + 5s;
    // Polls up to 5 seconds for the library's last reference to be dropped.
    while (!watch.expired() && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_TRUE(watch.expired());

    // Request-reply from the completions: the peer echoes every byte.
    constexpr int kRounds = 200;
    // One byte of storage each; out is sent borrowed every round, in receives the one-byte reply.
    DataBuffer out;
    out.resize(1);
    DataBuffer in;
    in.resize(1);
    std::atomic<int> sends{0};
    std::atomic<int> receives{0};
    std::promise<SocketError> finished;
    std::function<void()> ping;
    // Ends the loop on any error, any reply not exactly one byte, or the 200th reply; otherwise
    // the next round starts from inside this completion.
    SocketStream::ReceiveHandler onReply = [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer* buf) {
        // set_value returns void, so returning it ends the handler after setting the result once.
        if (e != SocketError::NoError || buf->size() != 1 || ++receives == kRounds)
            return finished.set_value(e);
        ping();
    };
    // Each round overwrites out's byte, clears in, then starts a send and a read-all receive of
    // one byte on holder's stream.
    ping = [&] {
        // The byte is the current reply count and wraps at 256; only the reply length is checked.
        out.data()[0] = static_cast<std::uint8_t>(receives.load());
        in.clear();
        EXPECT_EQ(holder.stream->sendAsync(
                      out, [&](auto, SocketError e, auto) { sends += e == SocketError::NoError; }, kNoTimeout),
                  SocketError::NoError);
        EXPECT_EQ(holder.stream->receiveAsync(&in, true, onReply, kNoTimeout), SocketError::NoError);
    };
    // The raw peer echoes one byte per round: MSG_WAITALL waits for the whole byte and
    // MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE.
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
    // If the loop never finished, shutting the peer down wakes the echo thread's recv so the join
    // can return.
    if (!ended)
        ::shutdown(holder.peer.fd(), SHUT_RDWR); // let the echo thread go
    echo.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ff.get(), SocketError::NoError);
    EXPECT_EQ(receives.load(), kRounds);
    EXPECT_EQ(holder.stream->close(true), SocketError::NoError);
    // The send count is read only after close(true) has returned.
    EXPECT_EQ(sends.load(), kRounds);
}

TEST(SockixLifetime, DestroyWithThousandSocketsPendingSendAndReceive)
{
    // openDescriptors() is taken before anything opens, so the count at the end shows every
    // descriptor was given back.
    int const baseline = sockixtest::openDescriptors();
    constexpr int kSockets = 1000;
    std::atomic<int> sends{0};
    std::atomic<int> receives{0};
    std::mutex m;
    std::map<SocketStream*, int> perSocket;
    DataBuffer payload;
    // 256 KiB per socket, borrowed by all 1000 sends; the peers never read, so sends may still be
    // pending when the manager is destroyed.
    payload.resize(256 * 1024);
    std::memset(payload.data(), 'p', payload.size());
    std::vector<DataBuffer> inputs(kSockets);
    {
        // Backlog 1000, so every connect finds room even before its accept.
        RawListener l(kSockets);
        std::vector<RawConnection> peers;
        auto manager = makeManager();
        for (int i = 0; i < kSockets; ++i) {
            auto s = manager->createSocketStream();
            ASSERT_EQ(s->connect("127.0.0.1", l.port()), SocketError::NoError);
            peers.push_back(l.accept());
            inputs[i].resize(64);
            inputs[i].clear();
            // Counts reports per stream object; it captures the mutex and map by reference and is
            // copied into both handlers.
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
            // The peers never send, so each receive can only end with Aborted when the manager is
            // destroyed.
            ASSERT_EQ(s->receiveAsync(
                          &inputs[i], false,
                          [&, count](std::shared_ptr<SocketStream> socket, SocketError e, DataBuffer*) {
                              EXPECT_EQ(e, SocketError::Aborted);
                              ++receives;
                              count(socket);
                          },
                          kNoTimeout),
                      SocketError::NoError);
            // Odd indices are released and even ones stay registered; both kinds must still report
            // their pending operations.
            if (i % 2)
                s->release(); // half of them released, half still registered
        }
        // Destroying the manager reports every pending operation before returning: 1000 sends,
        // 1000 receives, two per stream.
        manager.reset(); // destroy()
        EXPECT_EQ(sends.load(), kSockets);
        EXPECT_EQ(receives.load(), kSockets);
        std::lock_guard<std::mutex> lock(m);
        // Keyed by raw pointer, the map holds 1000 entries only if every stream object reported,
        // and each exactly twice.
        EXPECT_EQ(perSocket.size(), static_cast<std::size_t>(kSockets));
        for (auto const& [socket, n] : perSocket)
            EXPECT_EQ(n, 2);
    }
    // After the listener, peers and manager are gone, the descriptor count must settle back at the
    // baseline.
    EXPECT_EQ(sockixtest::descriptorsSettle(baseline), baseline);
}

TEST(SockixLifetime, StopStartCyclesUnderTraffic)
{
    // The acceptor polls with a 50ms accept timeout and each echo thread polls with a 50ms
    // timeout, so both notice running turning false.
    RawListener l(16);
    std::atomic<bool> running{true};
    // A raw echo peer for each connection that comes in.
    std::vector<std::thread> echoes;
    std::mutex echoesMutex;
    std::thread acceptor([&] {
        while (running) {
            RawConnection c = l.accept(50);
            if (!c.valid())
                continue;
            std::lock_guard<std::mutex> lock(echoesMutex);
            // Each echo thread owns its connection, moved into the lambda, and closes it when the
            // thread returns.
            echoes.emplace_back([&running, conn = std::move(c)]() mutable {
                char buf[4096];
                while (running) {
                    pollfd p{conn.fd(), POLLIN, 0};
                    if (::poll(&p, 1, 50) <= 0)
                        continue;
                    ssize_t const n = ::recv(conn.fd(), buf, sizeof(buf), 0);
                    // Zero or negative from recv, or a failed echo write, ends the thread for this
                    // connection.
                    if (n <= 0 || !conn.sendAll(buf, static_cast<std::size_t>(n)))
                        return;
                }
            });
        }
    });

    auto manager = makeManager();
    auto stream = manager->createSocketStream();
    std::atomic<long> echoed{0};
    std::atomic<int> started{0};
    std::atomic<int> reported{0};
    // 512 bytes sent borrowed each round.
    DataBuffer out(std::string(512, 'e'));
    DataBuffer in;
    std::function<void()> pump;
    // Send, then receive; every completion starts the next round until an error.
    pump = [&] {
        // Storage of 4096 with size 0, so each receive takes whatever the echo returns up to 4096
        // bytes.
        in.resize(4096);
        in.clear();
        // started is raised before each call and lowered if the call itself fails, so started
        // minus reported counts operations whose handler has not run yet.
        ++started;
        if (stream->sendAsync(
                out,
                [&](std::shared_ptr<SocketStream> s, SocketError e, DataBuffer const*) {
                    ++reported;
                    if (e != SocketError::NoError)
                        return;
                    ++started;
                    // The receive is started from the send's completion and restarts the pump from
                    // its own completion, so one send or receive is in flight at a time.
                    if (s->receiveAsync(
                            &in, false,
                            [&](std::shared_ptr<SocketStream>, SocketError e2, DataBuffer* b) {
                                ++reported;
                                if (e2 != SocketError::NoError)
                                    return;
                                // Receives may return fewer than 512 bytes, so progress is counted
                                // in bytes.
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
        // The same stream reconnects each cycle; stop() in the previous cycle closed it.
        ASSERT_EQ(stream->connect("127.0.0.1", l.port()), SocketError::NoError) << cycle;
        long const before = echoed;
        manager->start();
        pump();
        // Waits up to about 2 seconds for 4096 more echoed bytes, eight rounds of 512.
        for (int i = 0; i < 2000 && echoed < before + 4096; ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_GT(echoed.load(), before) << cycle;
        // After stop() every operation that started has reported, so the two counters must match
        // before the next start().
        manager->stop(); // closes the stream; every started operation has reported
        EXPECT_EQ(started.load(), reported.load()) << cycle;
    }
    // The acceptor exits within one accept timeout; echo threads exit on their next poll timeout
    // or on a closed connection.
    running = false;
    acceptor.join();
    for (auto& t : echoes)
        t.join();
}

// ---- bounded stress ------------------------------------------------------------------------

TEST(SockixStress, FiveThousandConnectsAgainstASmallBacklog)
{
    int const baseline = sockixtest::openDescriptors();
    {
        // A backlog of 8 against 32 concurrent connects forces the listener's queue to fill
        // repeatedly.
        RawListener l(8);
        std::atomic<bool> running{true};
        std::atomic<int> accepted{0};
        // Shared by two accept threads; each accepted connection is closed at once. EINTR and
        // ECONNABORTED are retried, and any other error, such as after the shutdown below, ends
        // the loop.
        auto acceptLoop = [&] {
            while (running) {
                int const fd = ::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    ++accepted;
                } else if (errno != EINTR && errno != ECONNABORTED) {
                    return; // shut down
                }
            }
        };
        std::thread acceptor(acceptLoop);
        std::thread acceptor2(acceptLoop);
        auto manager = makeManager();
        constexpr int kTotal = 5000;
        // Each completion starts exactly one new connect, so after 32 initial starts about 32 stay
        // in flight until the total runs out.
        constexpr int kWindow = 32; // connects in flight at any time
        std::atomic<int> startedCount{0};
        std::atomic<int> reports{0};
        std::atomic<int> ok{0};
        std::mutex m;
        std::set<int> badErrors;
        std::promise<void> all;
        std::function<void()> startOne = [&] {
            // fetch_add claims a slot atomically, so concurrent completions create exactly 5000
            // streams and any later call returns at once.
            if (startedCount.fetch_add(1) >= kTotal)
                return;
            auto s = manager->createSocketStream();
            auto const r =
                s->connectAsync("127.0.0.1", l.port(), [&](std::shared_ptr<SocketStream> socket, SocketError e) {
                    if (e == SocketError::NoError)
                        ++ok;
                    else {
                        std::lock_guard<std::mutex> lock(m);
                        badErrors.insert(static_cast<int>(e));
                    }
                    // Each stream is closed and released in its own completion, so descriptors do
                    // not pile up across 5000 connects.
                    socket->close(false);
                    socket->release();
                    // Only the completion that makes the count reach 5000 sets the promise, so it
                    // is set exactly once.
                    if (++reports == kTotal)
                        all.set_value();
                    startOne();
                });
            EXPECT_EQ(r, SocketError::NoError);
        };
        for (int i = 0; i < kWindow; ++i)
            startOne();
        // 40 seconds for all 5000 connects; on failure the message shows how many reported.
        ASSERT_EQ(all.get_future().wait_for(40s), std::future_status::ready) << reports.load();
        // Destroying the manager waits for that handler, which uses locals of this block, before
        // they go.
        manager.reset(); // the last handler may still be running startOne
        EXPECT_EQ(reports.load(), kTotal);
        EXPECT_EQ(ok.load(), kTotal) << "errors seen: " << badErrors.size();
        // The acceptors are stopped only after all connects have reported, so none is refused for
        // lack of an accept.
        running = false;
        ::shutdown(l.fd(), SHUT_RDWR); // wakes the blocking accepts
        acceptor.join();
        acceptor2.join();
    }
    // Every accepted and stream descriptor must be closed once the block ends.
    EXPECT_EQ(sockixtest::descriptorsSettle(baseline), baseline);
}

// Child: descriptor exhaustion under RLIMIT_NOFILE = 64. Connects fail with an error
// (no crash, no hang); once descriptors are free again the manager works on, and the
// listener keeps accepting.
void descriptorExhaustion()
{
    // The listener is opened before the descriptor limit is lowered.
    RawListener l(128);
    ASSERT_TRUE(l.ok());
    auto manager = makeManager();
    rlimit lim{64, 64};
    // RLIMIT_NOFILE of 64 applies to this whole process, which is why this runs only in a child.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    std::vector<std::shared_ptr<SocketStream>> streams;
    std::vector<RawConnection> peers;
    SocketError failure = SocketError::NoError;
    // Each success costs at least two descriptors in this process, the stream and its accepted
    // peer, so the loop expects a failure well before 100 and stops at the first.
    for (int i = 0; i < 100 && failure == SocketError::NoError; ++i) {
        auto s = manager->createSocketStream();
        failure = s->connect("127.0.0.1", l.port());
        if (failure == SocketError::NoError) {
            streams.push_back(s);
            // A one-second accept; when the process is out of descriptors the accept can fail, and
            // that connection is simply not kept.
            RawConnection c = l.accept(1000);
            if (c.valid())
                peers.push_back(std::move(c));
        }
    }
    EXPECT_NE(failure, SocketError::NoError);
    // Over five connections must have worked before the limit was hit.
    EXPECT_GT(streams.size(), 5u);
    // Asynchronous connects at the limit report an error too, once.
    auto s = manager->createSocketStream();
    std::promise<SocketError> asyncResult;
    // At the limit the call itself returns NoError and the failure arrives through the handler; a
    // second report would throw from set_value.
    ASSERT_EQ(s->connectAsync("127.0.0.1", l.port(),
                              [&](std::shared_ptr<SocketStream>, SocketError e) { asyncResult.set_value(e); }),
              SocketError::NoError);
    auto af = asyncResult.get_future();
    EXPECT_NE(waitFor(af), SocketError::NoError);

    // Closing and releasing every stream and dropping the peers frees descriptors for what
    // follows.
    for (auto& st : streams) {
        st->close(false);
        st->release();
    }
    streams.clear();
    peers.clear();
    // Drain what the listener still holds in its queue, then it accepts new ones.
    while (l.accept(10).valid()) {
    }
    // After the drain above, a new connection through the same manager and listener must work end
    // to end.
    Pair p = connectPair(*manager, l);
    EXPECT_EQ(p.stream->send(DataBuffer(std::string("alive"))), SocketError::NoError);
    EXPECT_EQ(p.peer.readExactly(5), "alive");
}

// Child: a sockix listener accepting raw clients until descriptors run out. A failed
// accept reports an error; once descriptors are free the same listener accepts again.
void listenerSurvivesDescriptorExhaustion()
{
    // listen(0, 128) takes a port picked by the system, read back with getLocalPort for the raw
    // clients.
    auto manager = makeManager();
    auto listener = manager->createSocketListener();
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(listener->listen(0, 128), SocketError::NoError);
    std::uint16_t port = 0;
    ASSERT_EQ(listener->getLocalPort(&port), SocketError::NoError);

    // m guards accepted and failures, which the manager's thread writes in the handler and this
    // thread reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<SocketStream>> accepted;
    int failures = 0;
    // Starting the next accept may itself fail once descriptors are gone; that counts as a
    // failed accept too (the main thread re-arms once descriptors are free).
    std::function<SocketError()> arm = [&] {
        // arm is a std::function capturing itself by reference, so the accept handler can re-arm
        // the listener with it.
        return listener->acceptAsync(
            [&](std::shared_ptr<SocketListener>, SocketError e, std::shared_ptr<SocketStream> stream) {
                // The handler holds m while it re-arms, so the re-arm from this thread later, also
                // under m, cannot interleave with it.
                std::lock_guard<std::mutex> lock(m);
                if (e == SocketError::NoError) {
                    accepted.push_back(std::move(stream));
                    if (arm() != SocketError::NoError)
                        ++failures; // next one could not even start
                } else {
                    ++failures; // not re-armed here: the main thread does it once descriptors are free
                }
                cv.notify_all();
            });
    };
    // Armed before the limit is lowered, so the first accept starts with descriptors to spare.
    ASSERT_EQ(arm(), SocketError::NoError);

    rlimit lim{64, 64};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    // The loopback address and listener port, built once for every raw client below.
    auto loopback = [port] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }();
    std::vector<RawConnection> clients;
    // Opens raw clients 1ms apart until socket() or connect() fails, so the listener's accepts run
    // out of descriptors first.
    for (int i = 0; i < 100; ++i) {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break; // this process is out of descriptors
        RawConnection c(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) != 0)
            break;
        clients.push_back(std::move(c));
        std::this_thread::sleep_for(1ms);
    }
    {
        std::unique_lock<std::mutex> lock(m);
        // Waits up to 3 seconds for a failed accept, either reported by the handler or from a
        // re-arm that could not start.
        cv.wait_for(lock, 3s, [&] { return failures > 0; });
        EXPECT_GT(failures, 0) << accepted.size() << " accepted, " << clients.size() << " clients";
        // Closing and releasing the accepted streams under m hands their descriptors back.
        for (auto& s : accepted) {
            s->close(false);
            s->release();
        }
        accepted.clear();
    }
    // Dropping the raw clients frees the rest of the descriptors.
    clients.clear();

    // Descriptors are free again: the same listener accepts the queued and a new client.
    {
        std::lock_guard<std::mutex> lock(m);
        // Re-armed under m, since the handler re-arms under the same lock.
        ASSERT_EQ(arm(), SocketError::NoError);
    }
    // A client connected after descriptors are free; the listener may first accept connections
    // still queued from before.
    RawConnection late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(late.fd(), reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)), 0);
    std::unique_lock<std::mutex> lock(m);
    // Any accepted stream shows the same listener works again after the failures.
    EXPECT_TRUE(cv.wait_for(lock, 3s, [&] { return !accepted.empty(); }));
    for (auto& s : accepted)
        s->close(false);
    lock.unlock();
    // close(true) on the listener, then release it before the manager goes.
    listener->close(true);
    listener->release();
    manager.reset(); // before the handler's state goes
}

// The function lowers RLIMIT_NOFILE for its whole process, so it is run through the child-process
// macro rather than directly.
TEST(SockixStress, ListenerSurvivesDescriptorExhaustion)
{
    TQ_EXPECT_PASSES_IN_CHILD(listenerSurvivesDescriptorExhaustion());
}

// Same reason: the descriptor limit set inside must not reach the process running the other tests.
TEST(SockixStress, DescriptorExhaustion)
{
    TQ_EXPECT_PASSES_IN_CHILD(descriptorExhaustion());
}

} // namespace
