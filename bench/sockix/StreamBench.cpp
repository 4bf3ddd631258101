// sockix TCP stream figures against plain asio (same loop, same peer) and a raw
// blocking POSIX pair (the floor), all in one run, as ratios. Loopback only: run inside
// a network namespace of its own (unshare --net, lo up).
//
//   throughput   one stream, messages of 64 B .. 16 MiB, each an asynchronous send
//                completed before the next, into a raw peer that drains
//   ping-pong    64 B request, 64 B reply from a raw echo peer: p50 and p99
//   echo fan-out 1, 100, 1000, 5000 connections, each doing round trips of 64 B
//                against a raw epoll echo peer: round trips per second
//   registry     cost of one public operation (registry lookup included) with 0 to
//                100,000 other sockets registered
//
// Ours and the peer run in rounds (ours first in every other round); each figure is the
// median of the per-round figures, each ratio the median of the per-round ratios with its
// min-max. Set-up (peers, connections, I/O threads) happens before the clock starts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "Affinity.h"
#include "Rounds.h"
#include "sockix/sockix.h"

using namespace tq::sockix;
using tq::basekit::DataBuffer;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

int listenOn(std::uint16_t& port, int backlog = 4096)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error("listen");
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Makes a blocking connect to a loopback port and throws if it fails; only the raw POSIX
// throughput uses it.
int connectTo(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        throw std::runtime_error("connect");
    return fd;
}

// A raw peer that accepts one connection and reads (discarding) until end of stream.
struct Drain {
    std::uint16_t port = 0;
    int listenFd = -1;
    std::thread thread;
    // The port is bound and listening before the thread starts, so a client may connect as soon as
    // the constructor returns. The thread accepts exactly one connection.
    Drain()
    {
        listenFd = listenOn(port);
        thread = std::thread([this] {
            int c = ::accept(listenFd, nullptr, nullptr);
            // A 1 MiB buffer keeps the number of recv calls small even for 16 MiB messages.
            std::vector<char> buf(1 << 20);
            // recv returns 0 once the client closes, or a negative value on error, and either ends
            // the drain.
            while (::recv(c, buf.data(), buf.size(), 0) > 0) {
            }
            ::close(c);
        });
    }
    // join waits until the peer sees end of stream, so the client socket must be closed before a
    // Drain is destroyed. Each throughput function closes its socket or stream first.
    ~Drain()
    {
        thread.join();
        ::close(listenFd);
    }
};

// A raw echo peer for one connection: reads 64-byte requests, writes them back.
struct Echo {
    std::uint16_t port = 0;
    int listenFd = -1;
    std::thread thread;
    // Echoes whatever bytes each recv returns, so a request split across reads goes back in
    // pieces. Its destructor has the same close-first rule as Drain's.
    Echo()
    {
        listenFd = listenOn(port);
        thread = std::thread([this] {
            int c = ::accept(listenFd, nullptr, nullptr);
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(c, buf, sizeof(buf), 0)) > 0)
                ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    ~Echo()
    {
        thread.join();
        ::close(listenFd);
    }
};

// An epoll echo peer for many connections.
struct EpollEcho {
    std::uint16_t port = 0;
    int listenFd = -1;
    int ep = -1;
    // Polled by the thread between waits; the destructor clears it to end the loop.
    std::atomic<bool> running{true};
    std::set<int> open; // accepted connections, used by the thread until it is joined
    std::thread thread;
    // Everything is registered level-triggered (EPOLLIN without EPOLLET). Any connection still
    // pending, or any bytes left unread, is therefore reported again by the next epoll_wait.
    EpollEcho()
    {
        listenFd = listenOn(port);
        ep = ::epoll_create1(0);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = listenFd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, listenFd, &e);
        thread = std::thread([this] {
            epoll_event events[256];
            char buf[4096];
            while (running) {
                // The 50 ms timeout makes the loop recheck `running` even with no traffic, which
                // bounds how long the destructor's join can wait.
                int const n = ::epoll_wait(ep, events, 256, 50);
                for (int i = 0; i < n; ++i) {
                    int const fd = events[i].data.fd;
                    // Readiness on the listening socket means a pending connection. Only one is
                    // accepted per event, and the rest are reported on later waits.
                    if (fd == listenFd) {
                        int c = ::accept(listenFd, nullptr, nullptr);
                        if (c < 0)
                            continue;
                        int one = 1;
                        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                        epoll_event ce{};
                        ce.events = EPOLLIN;
                        ce.data.fd = c;
                        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
                        open.insert(c);
                        continue;
                    }
                    // One recv of up to 4096 bytes per readiness event; anything beyond that stays
                    // queued and is reported again.
                    ssize_t const r = ::recv(fd, buf, sizeof(buf), 0);
                    // 0 means the client closed and a negative value an error. The descriptor
                    // leaves epoll and `open` before the next wait, so the destructor does not
                    // close it a second time.
                    if (r <= 0) {
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                        ::close(fd);
                        open.erase(fd);
                        continue;
                    }
                    ::send(fd, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL);
                }
            }
        });
    }
    ~EpollEcho()
    {
        // The thread sees the cleared flag after at most one more 50 ms wait, so the join below
        // returns.
        running = false;
        thread.join();
        // Connections whose end the thread had not seen yet: rounds follow one another,
        // and 5000 connections a side would otherwise exhaust the descriptors.
        for (int fd : open)
            ::close(fd);
        ::close(ep);
        ::close(listenFd);
    }
};

// An io_context run by a thread of its own from construction on (a work guard keeps it
// running while nothing is pending), so that starting the thread is never timed.
class IoThread {
public:
    // Members are initialised in declaration order, so the work guard exists before the thread
    // calls run(). Without the guard, run() would return at once because nothing is pending yet.
    explicit IoThread(asio::io_context& io)
        : m_io(io)
        , m_guard(asio::make_work_guard(io))
        , m_thread([this] { m_io.run(); })
    {}
    ~IoThread() { stop(); }
    // Resetting the guard and calling stop() makes run() return even with handlers queued. The
    // joinable check lets the destructor call stop() again after an explicit stop().
    void stop()
    {
        m_guard.reset();
        m_io.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // Held by reference: the io_context must outlive this IoThread.
    asio::io_context& m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_thread;
};

// Smaller runs for CI's smoke run.
std::size_t totalFor(std::size_t message)
{
    // Smoke runs send 16 messages. Otherwise, for 64 B: min(256 MiB, 3,200,000) = 3,200,000 bytes,
    // or 50,000 messages; for 16 MiB: min(256 MiB, 800 GiB) = 256 MiB, or 16 messages. The outer
    // max keeps at least one message.
    if (tqbench::smokeRun())
        return message * 16;
    // Enough bytes for a stable figure, at most 50,000 messages.
    return std::max<std::size_t>(message, std::min<std::size_t>(256u << 20, message * 50000));
}

// ---- throughput -------------------------------------------------------------------------

double sockixThroughput(std::size_t message)
{
    // The peer, manager and connection are set up before t0, so only the sends are timed.
    Drain drain;
    SocketManager* manager = SocketManager::createRawSocketManager(nullptr);
    auto stream = manager->createSocketStream();
    stream->connect("127.0.0.1", drain.port);
    DataBuffer data;
    data.resize(message);
    std::memset(data.data(), 'x', message);
    std::size_t const count = totalFor(message) / message;
    std::promise<void> done;
    std::size_t sent = 0;
    // The std::function captures itself by reference so each completion can start the next send.
    // Only one send is outstanding at a time, and `done` is set on the count-th success or on the
    // first error.
    std::function<void()> next = [&] {
        stream->sendAsync(
            data,
            [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer const*) {
                // Short-circuit evaluation skips the increment on error, so `sent` counts only
                // successful sends.
                if (e != SocketError::NoError || ++sent == count)
                    return done.set_value();
                next();
            },
            std::chrono::milliseconds(0));
    };
    auto const t0 = Clock::now();
    next();
    done.get_future().wait();
    double const s = seconds(Clock::now() - t0);
    // The stream is closed before `drain` leaves scope, which lets the Drain thread see end of
    // stream and its join return.
    stream->close(true);
    stream->release();
    manager->destroy();
    // Bytes per second; for example, 64 B × 50,000 messages in 0.5 s gives 6.4 MB/s before main
    // divides by 1e6.
    return static_cast<double>(count * message) / s;
}

double asioThroughput(std::size_t message)
{
    Drain drain;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    // The connect is synchronous, on this thread, before any I/O thread exists.
    socket.connect({asio::ip::address_v4::loopback(), drain.port});
    std::vector<char> data(message, 'x');
    std::size_t const count = totalFor(message) / message;
    std::size_t sent = 0;
    std::promise<void> done;
    std::function<void()> next = [&] {
        // async_write completes only when the whole buffer has been written, matching a sockix
        // send of one full message.
        asio::async_write(socket, asio::buffer(data), [&](std::error_code e, std::size_t) {
            if (e || ++sent == count)
                return done.set_value();
            next();
        });
    };
    // The I/O thread runs before the clock starts, as a sockix manager's does.
    IoThread runner(io);
    auto const t0 = Clock::now();
    // The first write is posted, so this socket's asynchronous operations are all started and
    // completed on the I/O thread.
    asio::post(io, next);
    done.get_future().wait();
    double const s = seconds(Clock::now() - t0);
    // The I/O thread is joined before the socket is closed, so no handler can run during or after
    // the close.
    runner.stop();
    socket.close();
    return static_cast<double>(count * message) / s;
}

// Blocking sends with no event loop are the floor that both libraries are compared to.
double rawThroughput(std::size_t message)
{
    Drain drain;
    int fd = connectTo(drain.port);
    std::vector<char> data(message, 'x');
    std::size_t const count = totalFor(message) / message;
    auto const t0 = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t off = 0;
        // send may accept fewer bytes than asked for, so the loop resumes at `off` until the
        // message is complete.
        while (off < message) {
            ssize_t const n = ::send(fd, data.data() + off, message - off, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            off += static_cast<std::size_t>(n);
        }
    }
    double const s = seconds(Clock::now() - t0);
    ::close(fd);
    return static_cast<double>(count * message) / s;
}

// ---- ping-pong ----------------------------------------------------------------------------

struct Percentiles {
    double p50;
    double p99;
};

// Sorts a copy and picks nearest-rank entries without interpolation. With 5000 samples p50 is
// v[2500] and p99 is v[4950]; with 200 samples they are v[100] and v[198].
Percentiles percentiles(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 99 / 100]};
}

int pingCount()
{
    return tqbench::smokeRun() ? 200 : 5000;
}

Percentiles sockixPingPong()
{
    std::size_t const kPingsNow = static_cast<std::size_t>(pingCount());
    Echo echo;
    SocketManager* manager = SocketManager::createRawSocketManager(nullptr);
    auto stream = manager->createSocketStream();
    stream->connect("127.0.0.1", echo.port);
    stream->setNoDelay(true);
    DataBuffer out;
    out.resize(64);
    std::memset(out.data(), 'p', 64);
    DataBuffer in;
    in.resize(64);
    std::vector<double> us;
    us.reserve(kPingsNow);
    std::promise<void> done;
    Clock::time_point t0;
    // Each ping stamps t0, queues the 64-byte send with an empty completion, then a receive. Only
    // the receive completion records a sample and starts the next ping, so exactly one request is
    // in flight.
    std::function<void()> ping = [&] {
        t0 = Clock::now();
        in.clear();
        stream->sendAsync(
            out, [](std::shared_ptr<SocketStream>, SocketError, DataBuffer const*) {}, std::chrono::milliseconds(0));
        stream->receiveAsync(
            &in, true,
            [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) {
                // The sample spans queuing the send, the peer's echo and the receive completion,
                // in microseconds.
                us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
                if (e != SocketError::NoError || us.size() == kPingsNow)
                    return done.set_value();
                ping();
            },
            std::chrono::milliseconds(0));
    };
    ping();
    done.get_future().wait();
    stream->close(true);
    stream->release();
    manager->destroy();
    return percentiles(us);
}

Percentiles asioPingPong()
{
    std::size_t const kPingsNow = static_cast<std::size_t>(pingCount());
    Echo echo;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), echo.port});
    socket.set_option(asio::ip::tcp::no_delay(true));
    char out[64];
    char in[64];
    std::memset(out, 'p', 64);
    std::vector<double> us;
    us.reserve(kPingsNow);
    Clock::time_point t0;
    std::promise<void> done;
    std::function<void()> ping = [&] {
        t0 = Clock::now();
        asio::async_write(socket, asio::buffer(out), [](std::error_code, std::size_t) {});
        // async_read completes only once all 64 bytes of `in` have arrived, so a reply split
        // across segments still counts as one round trip.
        asio::async_read(socket, asio::buffer(in), [&](std::error_code e, std::size_t) {
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (e || us.size() == kPingsNow)
                return done.set_value();
            ping();
        });
    };
    IoThread runner(io);
    // Posting the first ping puts t0 and every socket operation on the I/O thread, which runs
    // before this point.
    asio::post(io, ping);
    done.get_future().wait();
    runner.stop();
    socket.close();
    return percentiles(us);
}

// ---- echo fan-out -------------------------------------------------------------------------

double sockixFanOut(int connections, int roundsEach)
{
    EpollEcho echo;
    SocketManager* manager = SocketManager::createRawSocketManager(nullptr);
    // Each Conn is held by unique_ptr so its address stays fixed while `conns` grows. The
    // callbacks capture a raw Conn*.
    struct Conn {
        std::shared_ptr<SocketStream> stream;
        DataBuffer out;
        DataBuffer in;
        int left = 0;
    };
    std::vector<std::unique_ptr<Conn>> conns;
    // All connections are made before the clock starts, one blocking connect after another.
    for (int i = 0; i < connections; ++i) {
        auto c = std::make_unique<Conn>();
        c->stream = manager->createSocketStream();
        c->stream->connect("127.0.0.1", echo.port);
        c->stream->setNoDelay(true);
        c->out.resize(64);
        std::memset(c->out.data(), 'f', 64);
        c->in.resize(64);
        c->left = roundsEach;
        conns.push_back(std::move(c));
    }
    // Atomic because the completion callbacks may run on a thread other than the caller's.
    std::atomic<int> finished{0};
    std::promise<void> done;
    std::function<void(Conn*)> round = [&](Conn* c) {
        c->in.clear();
        c->stream->sendAsync(
            c->out, [](std::shared_ptr<SocketStream>, SocketError, DataBuffer const*) {}, std::chrono::milliseconds(0));
        c->stream->receiveAsync(
            &c->in, true,
            [&, c](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) {
                // A connection stops after roundsEach successful round trips or at its first
                // error. Only the last connection to stop brings `finished` to `connections`, so
                // `done` is set once.
                if (e != SocketError::NoError || --c->left == 0) {
                    if (++finished == connections)
                        done.set_value();
                    return;
                }
                round(c);
            },
            std::chrono::milliseconds(0));
    };
    // Every connection's first round is started from this thread after t0. After that, rounds are
    // driven from the completion callbacks.
    auto const t0 = Clock::now();
    for (auto& c : conns)
        round(c.get());
    done.get_future().wait();
    double const s = seconds(Clock::now() - t0);
    for (auto& c : conns) {
        c->stream->close(false);
        c->stream->release();
    }
    manager->destroy();
    // For example, 100 connections × 400 rounds each in 0.8 s gives 50,000 round trips per second.
    return static_cast<double>(connections) * roundsEach / s;
}

double asioFanOut(int connections, int roundsEach)
{
    EpollEcho echo;
    asio::io_context io;
    struct Conn {
        explicit Conn(asio::io_context& io)
            : socket(io)
        {}
        asio::ip::tcp::socket socket;
        char out[64];
        char in[64];
        int left = 0;
    };
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < connections; ++i) {
        auto c = std::make_unique<Conn>(io);
        // Connections are set up synchronously before the I/O thread starts, so none of it is
        // timed.
        c->socket.connect({asio::ip::address_v4::loopback(), echo.port});
        c->socket.set_option(asio::ip::tcp::no_delay(true));
        std::memset(c->out, 'f', 64);
        c->left = roundsEach;
        conns.push_back(std::move(c));
    }
    int finished = 0; // on the I/O thread only
    std::promise<void> done;
    std::function<void(Conn*)> round = [&](Conn* c) {
        asio::async_write(c->socket, asio::buffer(c->out), [](std::error_code, std::size_t) {});
        asio::async_read(c->socket, asio::buffer(c->in), [&, c](std::error_code e, std::size_t) {
            if (e || --c->left == 0) {
                if (++finished == connections)
                    done.set_value();
                return;
            }
            round(c);
        });
    };
    IoThread runner(io);
    auto const t0 = Clock::now();
    // Starting every first round inside one posted handler keeps all socket operations and the
    // `finished` counter on the I/O thread.
    asio::post(io, [&] {
        for (auto& c : conns)
            round(c.get());
    });
    done.get_future().wait();
    double const s = seconds(Clock::now() - t0);
    // The I/O thread stops before `conns` and `io` are destroyed. The EpollEcho, declared first,
    // is destroyed last and closes the peer ends it still holds.
    runner.stop();
    return static_cast<double>(connections) * roundsEach / s;
}

// ---- registry ----------------------------------------------------------------------------

double registryLookupNs(int others)
{
    // `others` streams are kept alive in `keep` so they stay registered while the probe is timed.
    SocketManager* manager = SocketManager::createRawSocketManager(nullptr);
    std::vector<std::shared_ptr<SocketStream>> keep;
    keep.reserve(static_cast<std::size_t>(others));
    for (int i = 0; i < others; ++i)
        keep.push_back(manager->createSocketStream());
    // The probe is created after all the others, so it is looked up among the fullest registry.
    auto probe = manager->createSocketStream();
    constexpr int kOps = 200000;
    std::uint16_t port = 0;
    auto const t0 = Clock::now();
    for (int i = 0; i < kOps; ++i)
        probe->getRemotePort(&port); // registry lookup, then NotConnected
    // Average cost per call: the total nanoseconds divided by 200,000 calls.
    double const ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kOps;
    // Every stream is released before the manager is destroyed.
    keep.clear();
    probe.reset();
    manager->destroy();
    return ns;
}

// Truncates to whole units, so 1.5 MiB would print as "1 MiB". The benchmark's sizes are 64 B
// times powers of 4, and they print exactly: 64 B, 256 B, 1 KiB … 16 MiB.
std::string sizeText(std::size_t n)
{
    if (n >= (1u << 20))
        return std::to_string(n >> 20) + " MiB";
    if (n >= 1024)
        return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " B";
}

// Runs ours and the peer `rounds` times, ours first in every other round; returns the
// per-round figures of each.
template <class Ours, class Peer>
std::pair<std::vector<double>, std::vector<double>> interleaved(int rounds, Ours ours, Peer peer)
{
    // `a` collects ours and `b` the peer's figures. Index r of each belongs to the same round,
    // which lets ratios() pair them.
    std::vector<double> a, b;
    for (int r = 0; r < rounds; ++r) {
        if (tqbench::oursFirst(r)) {
            a.push_back(ours());
            b.push_back(peer());
        } else {
            b.push_back(peer());
            a.push_back(ours());
        }
    }
    return {a, b};
}

// Pairs the figures of one round element by element, so both vectors must be the same length. For
// rates a ratio above 1 favours sockix; for latencies a ratio below 1 does.
std::vector<double> ratios(std::vector<double> const& a, std::vector<double> const& b)
{
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size(); ++i)
        r.push_back(a[i] / b[i]);
    return r;
}

} // namespace

// --rounds N (default 7), --cpu N (the CPU the ping-pong is pinned to, default 1),
// --only throughput|pingpong|fanout|registry. Exit status 1 when a goal is missed.
int main(int argc, char** argv)
{
    bool const smoke = tqbench::smokeRun();
    int const rounds = tqbench::takeRounds(argc, argv, 7);
    int cpu = 1;
    std::string only;
    // Options are read as flag/value pairs from argv[1]. A flag without a value after it is not
    // read.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const a = argv[i];
        if (a == "--cpu")
            cpu = std::atoi(argv[i + 1]);
        else if (a == "--only")
            only = argv[i + 1];
    }
    // With no --only given, every part runs.
    auto const want = [&](char const* part) { return only.empty() || only == part; };
    // The fan-out opens 5000 client sockets, and the echo peer holds 5000 more in the same
    // process. The soft descriptor limit is therefore raised to the hard limit.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    tqbench::Goals goals;
    std::printf("sockix stream against plain asio: %d rounds, ours first in every other round; "
                "median (min-max) of the per-round ratios\n",
                rounds);

    if (want("throughput")) {
        std::printf("\nSingle-stream throughput (MB/s, medians); load %s\n", tqbench::loadAverage().c_str());
        std::printf("| message | sockix | plain asio | raw POSIX | sockix/asio | sockix/raw | rounds, load |\n"
                    "|---|---|---|---|---|---|---|\n");
        // Full runs step 64 B by ×4 up to 16 MiB, giving ten sizes. Smoke runs step by ×1024 up to
        // 64 KiB, giving only 64 B and 64 KiB.
        std::size_t const top = smoke ? (64u << 10) : (16u << 20);
        for (std::size_t m = 64; m <= top; m *= smoke ? 1024 : 4) {
            std::vector<double> raw;
            auto [s, a] = interleaved(
                rounds, [m] { return sockixThroughput(m) / 1e6; },
                [m, &raw] {
                    raw.push_back(rawThroughput(m) / 1e6); // the floor, beside the peer
                    return asioThroughput(m) / 1e6;
                });
            // `q` compares sockix with asio and `qr` compares it with raw POSIX, each per round.
            auto const q = tqbench::spreadOf(ratios(s, a));
            auto const qr = tqbench::spreadOf(ratios(s, raw));
            std::printf("| %s | %.0f | %.0f | %.0f | %s | %s | %d, %s |\n", sizeText(m).c_str(),
                        tqbench::spreadOf(s).median, tqbench::spreadOf(a).median, tqbench::spreadOf(raw).median,
                        tqbench::spreadText(q).c_str(), tqbench::spreadText(qr).c_str(), rounds,
                        tqbench::loadAverage().c_str());
            std::fflush(stdout);
            // Only messages of 64 KiB and up are held to the goal, a median sockix/asio ratio of
            // 0.95.
            if (m >= (64u << 10))
                goals.check("throughput sockix/asio, " + sizeText(m) + " (median)", q.median, 0.95, false);
        }
    }

    if (want("pingpong")) {
        // Latency is bimodal with CPU placement: every thread of both sides (caller, I/O
        // thread, echo peer) runs on one CPU.
        tqbench::SavedAffinity const restore; // the parts after this one run where the program started
        tqbench::pinToCpu(cpu);
        std::printf("\n64 B ping-pong (microseconds, %d round trips a side per round), pinned to CPU %d; load %s\n",
                    pingCount(), cpu, tqbench::loadAverage().c_str());
        std::vector<double> s50, s99, a50, a99;
        // Both lambdas return 0.0 and record their percentiles through their captures. interleaved
        // is used here only for its alternating order.
        auto [sv, av] = interleaved(
            rounds,
            [&] {
                auto const p = sockixPingPong();
                s50.push_back(p.p50);
                s99.push_back(p.p99);
                return 0.0;
            },
            [&] {
                auto const p = asioPingPong();
                a50.push_back(p.p50);
                a99.push_back(p.p99);
                return 0.0;
            });
        (void)sv;
        (void)av;
        // These are latency ratios, so the 1.05 goals below allow sockix up to 5% slower than
        // asio.
        auto const q50 = tqbench::spreadOf(ratios(s50, a50));
        auto const q99 = tqbench::spreadOf(ratios(s99, a99));
        std::printf("| | p50 | p99 |\n|---|---|---|\n");
        std::printf("| sockix | %s | %s |\n", tqbench::spreadText(tqbench::spreadOf(s50), "%.1f").c_str(),
                    tqbench::spreadText(tqbench::spreadOf(s99), "%.1f").c_str());
        std::printf("| plain asio | %s | %s |\n", tqbench::spreadText(tqbench::spreadOf(a50), "%.1f").c_str(),
                    tqbench::spreadText(tqbench::spreadOf(a99), "%.1f").c_str());
        std::printf("| sockix/asio | %s | %s |\n", tqbench::spreadText(q50).c_str(), tqbench::spreadText(q99).c_str());
        std::printf("%d rounds of %d round trips a side; load at the end %s\n", rounds, pingCount(),
                    tqbench::loadAverage().c_str());
        std::fflush(stdout);
        goals.check("ping-pong p50 sockix/asio, pinned (median)", q50.median, 1.05, true);
        goals.check("ping-pong p99 sockix/asio, pinned (median)", q99.median, 1.05, true);
    }

    if (want("fanout")) {
        std::printf("\nEcho fan-out, 64 B round trips per second (medians); load %s\n", tqbench::loadAverage().c_str());
        std::printf("| connections | sockix | plain asio | sockix/asio |\n|---|---|---|---|\n");
        std::vector<int> const sizes = smoke ? std::vector<int>{1, 100} : std::vector<int>{1, 100, 1000, 5000};
        for (int n : sizes) {
            // About 40,000 round trips per run, with at least 4 per connection: 1 connection gives
            // 40,000 each, 100 give 400, 1000 give 40 and 5000 give 8.
            int const each = smoke ? 4 : std::max(4, 40000 / n);
            auto [s, a] = interleaved(
                rounds, [&] { return sockixFanOut(n, each); }, [&] { return asioFanOut(n, each); });
            std::printf("| %d | %.0f | %.0f | %s |\n", n, tqbench::spreadOf(s).median, tqbench::spreadOf(a).median,
                        tqbench::spreadText(tqbench::spreadOf(ratios(s, a))).c_str());
            std::fflush(stdout);
        }
    }

    if (want("registry")) {
        std::printf("\nRegistry: one public operation with N other sockets registered (ns, median)\n"
                    "| N | ns per operation |\n|---|---|\n");
        std::vector<int> const sizes = smoke ? std::vector<int>{0, 100} : std::vector<int>{0, 100, 1000, 10000, 100000};
        for (int n : sizes) {
            std::vector<double> v;
            // Only sockix is measured here, with no peer, so the rounds are simply repeated.
            for (int r = 0; r < rounds; ++r)
                v.push_back(registryLookupNs(n));
            std::printf("| %d | %.0f |\n", n, tqbench::spreadOf(v).median);
        }
    }
    // goals gathers every check made above; its exit code reports whether any goal was missed.
    return goals.exitCode();
}
