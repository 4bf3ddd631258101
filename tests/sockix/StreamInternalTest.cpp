// Internal parts of sockix: error mapping against errors provoked for real, time-out
// clamping, the I/O runner, the manager's stopping rule and the TCP socket's closing
// and locking rules. Peers are raw POSIX sockets.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "Errors.h"
#include "IoContextRunner.h"
#include "IoUtil.h"
#include "RawPeer.h"
#include "Socket.h"
#include "SocketManagerImpl.h"
#include "SocketTcp.h"

using namespace tq::sockix;
using sockixtest::RawConnection;
using sockixtest::RawListener;

namespace {

asio::ip::tcp::endpoint loopback(std::uint16_t port)
{
    return {asio::ip::make_address_v4("127.0.0.1"), port};
}

// ---- error mapping --------------------------------------------------------------------

TEST(SockixErrors, NamedErrorsMapByValueAndCategory)
{
    struct Case {
        std::error_code code;
        TQ_SOCKIX_Error expected;
    };
    auto sys = [](int e) { return std::error_code(e, asio::error::get_system_category()); };
    Case const cases[] = {
        {{}, NoError},
        {asio::error::eof, Disconnected},
        {sys(ECONNABORTED), Disconnected},
        {sys(ECONNRESET), Disconnected},
        {sys(EPIPE), Disconnected},
        {sys(ECANCELED), Aborted},
        {sys(EINTR), Aborted},
        {sys(ESHUTDOWN), Aborted},
        {sys(EBADF), InvalidSocket},
        {sys(ENOTSOCK), InvalidSocket},
        {sys(EACCES), AccessDenied},
        {sys(EINVAL), InvalidParameter},
        {sys(EMSGSIZE), BufferTooSmall},
        {sys(EADDRINUSE), PortInUse},
        {sys(ENETDOWN), NetworkDown},
        {sys(ENETRESET), NetworkDown},
        {sys(ENETUNREACH), DestinationUnreachable},
        {sys(EHOSTUNREACH), DestinationUnreachable},
        {sys(ETIMEDOUT), TimedOut},
        {sys(ECONNREFUSED), ConnectionRefused},
        {asio::error::host_not_found, UnknownHostname},
        {sys(EADDRNOTAVAIL), InvalidIpAddress},
        {sys(ETIME), TimedOut},
    };
    for (auto const& c : cases)
        EXPECT_EQ(convertError(c.code), c.expected) << c.code.category().name() << " " << c.code.value();
}

TEST(SockixErrors, SameValueInAnotherCategoryDoesNotCollide)
{
    // 2 is asio's end of stream (misc), the resolver's "try again" (netdb) and ENOENT.
    EXPECT_EQ(convertError(asio::error::eof), Disconnected);
    testing::internal::CaptureStdout();
    EXPECT_EQ(convertError(asio::error::host_not_found_try_again), InternalError);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Unhandled boost error (2): ", 0), 0u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(convertError(std::error_code(ENOENT, std::system_category())), InternalError);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("Unhandled boost error (2): ", 0), 0u);
    // The address-not-available row only holds in the system category.
    testing::internal::CaptureStdout();
    EXPECT_EQ(convertError(std::error_code(EADDRNOTAVAIL, asio::error::get_misc_category())), InternalError);
    testing::internal::GetCapturedStdout();
}

TEST(SockixErrors, UnmappedCodePrintsOneLine)
{
    // Among them the resolver's temporary failure and its "no data": a caller must be
    // able to tell them from an unknown name.
    std::error_code const unmapped[] = {asio::error::would_block, asio::error::host_not_found_try_again,
                                        asio::error::no_data};
    for (auto const& code : unmapped) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(convertError(code), InternalError) << code.message();
        std::string const out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("Unhandled boost error (" + std::to_string(code.value()) + "): ", 0), 0u) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    }
}

TEST(SockixErrors, RealErrorsFromTheSystem)
{
    asio::io_context io;
    std::error_code ec;

    // Refused: nobody listens.
    {
        asio::ip::tcp::socket s(io);
        s.connect(loopback(sockixtest::closedPort()), ec);
        EXPECT_EQ(convertError(ec), ConnectionRefused);
    }
    // Port in use.
    {
        RawListener busy;
        asio::ip::tcp::acceptor a(io);
        a.open(asio::ip::tcp::v4());
        a.bind(loopback(busy.port()), ec);
        EXPECT_EQ(convertError(ec), PortInUse);
    }
    // Address not available: not an address of this host.
    {
        asio::ip::tcp::acceptor a(io);
        a.open(asio::ip::tcp::v4());
        a.bind({asio::ip::make_address_v4("192.0.2.1"), 0}, ec);
        EXPECT_EQ(convertError(ec), InvalidIpAddress);
    }
    // Unknown host: a name that fails without any DNS.
    {
        asio::ip::tcp::resolver r(io);
        r.resolve("a..b", "80", ec);
        EXPECT_EQ(convertError(ec), UnknownHostname);
    }
    // Reset, end of stream and broken pipe on a live connection.
    {
        RawListener l;
        asio::ip::tcp::socket s(io);
        s.connect(loopback(l.port()));
        RawConnection peer = l.accept();
        peer.reset();
        char c;
        s.read_some(asio::buffer(&c, 1), ec);
        EXPECT_EQ(convertError(ec), Disconnected) << ec.message();
    }
    {
        RawListener l;
        asio::ip::tcp::socket s(io);
        s.connect(loopback(l.port()));
        RawConnection peer = l.accept();
        peer.close();
        char c;
        s.read_some(asio::buffer(&c, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
        EXPECT_EQ(convertError(ec), Disconnected);
    }
    {
        RawListener l;
        asio::ip::tcp::socket s(io);
        s.connect(loopback(l.port()));
        RawConnection peer = l.accept();
        s.shutdown(asio::ip::tcp::socket::shutdown_send);
        char c = 'x';
        s.write_some(asio::buffer(&c, 1), ec);
        EXPECT_EQ(ec, asio::error::broken_pipe);
        EXPECT_EQ(convertError(ec), Disconnected);
    }
}

TEST(SockixErrors, FatalErrors)
{
    TQ_SOCKIX_Error const fatal[] = {
        InvalidSocket, UnknownHostname,      ConnectionRefused, NotConnected, NotListening,
        PortInUse,     Disconnected,         AccessDenied,      Aborted,      DestinationUnreachable,
        NetworkDown,   LibraryUninitialized, InternalError};
    TQ_SOCKIX_Error const harmless[] = {NoError,      InvalidParameter, TimedOut,
                                        NotSupported, AlreadyListening, BufferTooSmall,
                                        AlreadyBound, InvalidIpAddress, InvalidAddressFamily};
    for (auto e : fatal)
        EXPECT_TRUE(isFatalError(e)) << e;
    for (auto e : harmless)
        EXPECT_FALSE(isFatalError(e)) << e;
}

TEST(SockixSocket, BaseOperationsAreNotSupported)
{
    auto io = std::make_shared<asio::io_context>();
    SocketTcp tcp(io);
    auto other = std::make_shared<SocketTcp>(io);
    std::shared_ptr<Socket> out = other;
    EXPECT_EQ(tcp.accept(out), NotSupported);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(tcp.listen(1, 1), NotSupported);
    EXPECT_EQ(tcp.setBroadcast(true), NotSupported);
    std::string a;
    EXPECT_EQ(tcp.sendTo("x", 1, "127.0.0.1", 1), NotSupported);
    EXPECT_EQ(tcp.receiveFrom(nullptr, 0, nullptr, a, nullptr), NotSupported);
    EXPECT_EQ(tcp.close(false), NotConnected);
}

// ---- time-outs ------------------------------------------------------------------------

TEST(SockixTimeout, ExpiryIsClampedNeverWrapped)
{
    using Clock = std::chrono::steady_clock;
    auto const before = Clock::now();
    EXPECT_EQ(timeoutExpiry(static_cast<float>(std::chrono::milliseconds::max().count())), Clock::time_point::max());
    EXPECT_EQ(timeoutExpiry(1e30f), Clock::time_point::max());
    EXPECT_EQ(timeoutExpiry(-1e30f), Clock::time_point::min());
    EXPECT_LT(timeoutExpiry(-5.f), Clock::now());
    auto const e = timeoutExpiry(100.7f);
    EXPECT_GE(e, before + std::chrono::milliseconds(100));
    EXPECT_LT(e, Clock::now() + std::chrono::milliseconds(101));
}

// ---- I/O runner -----------------------------------------------------------------------

TEST(SockixRunner, StartAfterStopThrewOnItsOwnThread)
{
    auto io = std::make_shared<asio::io_context>();
    IoContextRunner runner(io);
    std::promise<bool> threw;
    asio::post(*io, [&] {
        try {
            runner.stop();
            threw.set_value(false);
        } catch (std::system_error const& e) {
            threw.set_value(e.code() == std::errc::resource_deadlock_would_occur);
        }
    });
    EXPECT_TRUE(threw.get_future().get());
    // The old thread runs out of work and ends; start() must not overwrite it.
    for (int i = 0; i < 500 && !io->stopped(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(io->stopped());
    runner.restartIfStopped();
    std::promise<std::thread::id> ran;
    asio::post(*io, [&] { ran.set_value(std::this_thread::get_id()); });
    auto f = ran.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), runner.getThreadId());
    runner.stop();
}

TEST(SockixRunner, ExceptionsNeverLeaveTheThread)
{
    auto io = std::make_shared<asio::io_context>();
    IoContextRunner runner(io);
    std::promise<void> after;
    asio::post(*io, [] { throw std::runtime_error("from a completion"); });
    asio::post(*io, [&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    runner.stop();
    runner.stop(); // twice is harmless
}

// ---- manager and TCP socket -------------------------------------------------------------

// An accept that completes while stop() joins the I/O thread: the stream it registers
// is closed at once, so stop() returns.
TEST(SockixManager, AcceptDuringStopIsClosed)
{
    RawListener l;
    SocketManagerImpl* manager = new SocketManagerImpl(nullptr);
    auto io = manager->ioContext();

    asio::ip::tcp::socket accepted(*io);
    accepted.connect(loopback(l.port()));
    RawConnection peer = l.accept();

    std::atomic<int> reports{0};
    std::atomic<int> lastError{-1};
    tq::basekit::DataBuffer buffer;
    buffer.resize(16);
    buffer.clear();
    std::shared_ptr<SocketStreamImpl> adopted;
    tq::sockix::SocketError started = tq::sockix::SocketError::InternalError;
    asio::post(*io, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // stop() is past its closing loop
        adopted = manager->adoptAcceptedSocket(SocketTcp(io, std::move(accepted), true));
        started = adopted->receiveAsync(
            &buffer, false,
            [&](std::shared_ptr<SocketStream>, tq::sockix::SocketError e, tq::basekit::DataBuffer*) {
                lastError = static_cast<int>(e);
                ++reports;
            },
            std::chrono::milliseconds(0));
    });
    auto stopped = std::async(std::launch::async, [&] { manager->stop(); });
    bool const returned = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned)
        peer.close(); // unblock the I/O thread so the test can end
    stopped.wait();
    EXPECT_TRUE(returned);
    // The stream was closed as it was registered, and the manager refuses new work while
    // it stops: the receive did not start.
    EXPECT_EQ(started, tq::sockix::SocketError::Aborted);
    EXPECT_EQ(reports.load(), 0);
    EXPECT_FALSE(peer.readExactly(1, 10).size()); // nothing arrived
    EXPECT_TRUE(peer.peerClosed(1000));
    adopted.reset();
    manager->destroy();
}

// A fatal error in one direction marks the connection Disconnected; close must still
// end the other direction's pending operation.
TEST(SockixTcp, CloseAfterFatalErrorEndsTheOtherDirection)
{
    RawListener l;
    auto io = std::make_shared<asio::io_context>();
    IoContextRunner runner(io);
    SocketTcp tcp(io);
    ASSERT_EQ(tcp.connect("127.0.0.1", l.port()), NoError);
    RawConnection peer = l.accept();

    std::vector<std::uint8_t> big(32 * 1024 * 1024, 0x5a);
    std::promise<TQ_SOCKIX_Error> sent;
    std::promise<TQ_SOCKIX_Error> received;
    ASSERT_EQ(tcp.sendAsync(big.data(), static_cast<std::uint32_t>(big.size()), 0,
                            [&](TQ_SOCKIX_Error e) { sent.set_value(e); }),
              NoError);
    char c;
    ASSERT_EQ(tcp.receiveAsync(&c, 1, false, 0, [&](TQ_SOCKIX_Error e, void*, unsigned) { received.set_value(e); }),
              NoError);
    ::shutdown(peer.fd(), SHUT_WR); // our receive sees the end of stream; the peer never reads
    EXPECT_EQ(received.get_future().get(), Disconnected);
    EXPECT_EQ(tcp.state(), ConnectionState::Disconnected);

    EXPECT_EQ(tcp.close(true), NotConnected); // already Disconnected, but the handle is closed
    auto f = sent.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), Aborted);
    runner.stop();
}

// A timed-out send stops writing from the caller's buffer.
TEST(SockixTcp, TimedOutSendStopsWriting)
{
    RawListener l;
    auto io = std::make_shared<asio::io_context>();
    IoContextRunner runner(io);
    SocketTcp tcp(io);
    ASSERT_EQ(tcp.connect("127.0.0.1", l.port()), NoError);
    RawConnection peer = l.accept();

    auto big = std::make_unique<std::vector<std::uint8_t>>(32 * 1024 * 1024, 0x5a);
    std::promise<TQ_SOCKIX_Error> sent;
    std::atomic<int> reports{0};
    ASSERT_EQ(tcp.sendAsync(big->data(), static_cast<std::uint32_t>(big->size()), 150,
                            [&](TQ_SOCKIX_Error e) {
                                if (++reports == 1)
                                    sent.set_value(e);
                            }),
              NoError);
    EXPECT_EQ(sent.get_future().get(), TimedOut);
    big.reset(); // the caller frees its buffer once told
    EXPECT_EQ(tcp.state(), ConnectionState::Disconnected);
    // Everything the peer can still read was written before the time-out.
    std::string const rest = peer.readExactly(64 * 1024 * 1024, 500);
    EXPECT_LT(rest.size(), 32u * 1024 * 1024);
    EXPECT_TRUE(peer.peerClosed(100) || rest.size() > 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(reports.load(), 1);
    runner.stop();
}

// A close from another thread makes a pending receive report Aborted, every time.
TEST(SockixTcp, CloseFromAnotherThreadAbortsPendingReceive)
{
    RawListener l(256);
    auto io = std::make_shared<asio::io_context>();
    IoContextRunner runner(io);
    int aborted = 0;
    constexpr int kRuns = 200;
    for (int i = 0; i < kRuns; ++i) {
        SocketTcp tcp(io);
        ASSERT_EQ(tcp.connect("127.0.0.1", l.port()), NoError);
        RawConnection peer = l.accept();
        std::promise<TQ_SOCKIX_Error> done;
        char c;
        ASSERT_EQ(tcp.receiveAsync(&c, 1, false, 0, [&](TQ_SOCKIX_Error e, void*, unsigned) { done.set_value(e); }),
                  NoError);
        std::thread closer([&] { tcp.close(false); });
        closer.join();
        if (done.get_future().get() == Aborted)
            ++aborted;
    }
    EXPECT_EQ(aborted, kRuns);
    runner.stop();
}

// A receive whose time-out is the largest duration does not time out at once.
TEST(SockixTcp, HugeTimeoutIsNoImmediateTimeout)
{
    RawListener l;
    auto io = std::make_shared<asio::io_context>();
    IoContextRunner runner(io);
    SocketTcp tcp(io);
    ASSERT_EQ(tcp.connect("127.0.0.1", l.port()), NoError);
    RawConnection peer = l.accept();
    std::promise<TQ_SOCKIX_Error> done;
    char c;
    float const huge = toFloatDuration(std::chrono::milliseconds::max());
    ASSERT_EQ(tcp.receiveAsync(&c, 1, false, huge, [&](TQ_SOCKIX_Error e, void*, unsigned) { done.set_value(e); }),
              NoError);
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    peer.sendAll("x");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), NoError);
    tcp.close(true);
    runner.stop();
}

// A second connect while the first asynchronous connect is pending: the first reports
// Aborted and does not disturb the state of the second.
TEST(SockixTcp, StaleConnectCompletionLeavesNewConnectionAlone)
{
    RawListener l;
    auto io = std::make_shared<asio::io_context>();
    IoContextRunner runner(io);
    SocketTcp tcp(io);
    std::promise<TQ_SOCKIX_Error> first;
    // The I/O thread is held up so the first completion runs after the second connect.
    std::promise<void> gate;
    asio::post(*io, [f = gate.get_future().share()] { f.wait(); });
    ASSERT_EQ(tcp.connectAsync("127.0.0.1", l.port(), [&](TQ_SOCKIX_Error e) { first.set_value(e); }), NoError);
    std::thread second([&] { EXPECT_EQ(tcp.connect("127.0.0.1", l.port()), NoError); });
    // The second connect's close has begun (it then waits for the held-up I/O thread).
    for (int i = 0; i < 2500 && tcp.state() != ConnectionState::Closing; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(tcp.state(), ConnectionState::Closing);
    gate.set_value();
    second.join();
    EXPECT_EQ(first.get_future().get(), Aborted);
    EXPECT_EQ(tcp.state(), ConnectionState::Connected);
    tcp.close(true);
    runner.stop();
}

// A time-out that has claimed its operation while the user closes the connection and
// connects again closes the operation's own connection only: the new one stays
// connected. The I/O thread is held right after the claim, where the race happens.
TEST(SockixTcp, StaleTimeOutLeavesTheNewConnectionAlone)
{
    struct HeldTcp : SocketTcp {
        using SocketTcp::SocketTcp;
        std::promise<void> claimed;
        std::shared_future<void> proceed;
        void timeOutClaimed() override
        {
            claimed.set_value();
            proceed.wait();
        }
    };
    RawListener l;
    auto io = std::make_shared<asio::io_context>();
    IoContextRunner runner(io);
    std::promise<void> go;
    bool released = false;
    auto release = [&] {
        if (!released) {
            released = true;
            go.set_value();
        }
    };
    {
        HeldTcp tcp(io);
        tcp.proceed = go.get_future().share();
        struct Release {
            std::function<void()> release;
            ~Release() { release(); }
        } const guard{release}; // also when a check below fails: the I/O thread goes on
        ASSERT_EQ(tcp.connect("127.0.0.1", l.port()), NoError);
        RawConnection first = l.accept();
        std::promise<TQ_SOCKIX_Error> reported;
        char c;
        ASSERT_EQ(
            tcp.receiveAsync(&c, 1, false, 20, [&](TQ_SOCKIX_Error e, void*, unsigned) { reported.set_value(e); }),
            NoError);
        auto claimed = tcp.claimed.get_future();
        ASSERT_EQ(claimed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(tcp.close(false), NoError);
        ASSERT_EQ(tcp.connect("127.0.0.1", l.port()), NoError);
        RawConnection second = l.accept();
        ASSERT_TRUE(second.valid());
        release();
        auto f = reported.get_future();
        ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(f.get(), TimedOut);
        EXPECT_EQ(tcp.state(), ConnectionState::Connected);
        EXPECT_EQ(tcp.send("new", 3), NoError);
        EXPECT_EQ(second.readExactly(3), "new");
        EXPECT_EQ(tcp.close(true), NoError);
    }
    runner.stop();
}

} // namespace
