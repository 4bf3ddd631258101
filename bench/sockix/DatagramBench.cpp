// sockix UDP receive rate against raw recvfrom and recvmmsg (the floor), and accepts per
// second (connect, accept, close) against plain asio. Loopback only.
//
// UDP: each batch of datagrams is queued into the receiver's buffer first (untimed),
// then received (timed), so the figures are the receive path alone. Run inside a
// network namespace of its own (unshare --net, lo up): the receive buffer is forced
// large enough to hold a batch.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Rounds.h"
#include "sockix/sockix.h"

using namespace tq::sockix;
using tq::basekit::DataBuffer;

namespace {

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

std::uint16_t portOf(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void growReceiveBuffer(int fd)
{
    int size = 64 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

// A raw sender that queues `count` datagrams of `size` bytes to a port.
class Sender {
public:
    explicit Sender(std::size_t size)
        : m_payload(size, 'x')
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~Sender() { ::close(m_fd); }
    void send(std::uint16_t port, int count)
    {
        sockaddr_in const to = loopback(port);
        for (int i = 0; i < count; ++i)
            if (::sendto(m_fd, m_payload.data(), m_payload.size(), 0, reinterpret_cast<sockaddr const*>(&to),
                         sizeof(to)) < 0)
                throw std::runtime_error("sendto failed");
    }

private:
    int m_fd = -1;
    std::string m_payload;
};

constexpr int kBatch = 256;

struct ManagerHolder {
    SocketManager* manager = SocketManager::createRawSocketManager(nullptr);
    ~ManagerHolder() { manager->destroy(); }
};

// The descriptor of a sockix socket is not exposed: find it by its bound port, so its
// receive buffer can be grown like the raw sockets'.
int descriptorOfPort(std::uint16_t port)
{
    for (int fd = 3; fd < 4096; ++fd) {
        int type = 0;
        socklen_t typeLength = sizeof(type);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM && portOf(fd) == port)
            return fd;
    }
    throw std::runtime_error("descriptor not found");
}

void BM_RawRecvfrom(benchmark::State& state)
{
    std::size_t const size = static_cast<std::size_t>(state.range(0));
    int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    growReceiveBuffer(fd);
    Sender sender(size);
    std::vector<char> buf(size);
    for (auto _ : state) {
        state.PauseTiming();
        sender.send(portOf(fd), kBatch);
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i) {
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            benchmark::DoNotOptimize(
                ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len));
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    ::close(fd);
}

void BM_RawRecvmmsg(benchmark::State& state)
{
    std::size_t const size = static_cast<std::size_t>(state.range(0));
    int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    growReceiveBuffer(fd);
    Sender sender(size);
    constexpr int kVector = 64;
    std::vector<char> storage(size * kVector);
    std::vector<iovec> iov(kVector);
    std::vector<mmsghdr> msgs(kVector);
    for (int i = 0; i < kVector; ++i) {
        iov[i] = {storage.data() + i * size, size};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    for (auto _ : state) {
        state.PauseTiming();
        sender.send(portOf(fd), kBatch);
        state.ResumeTiming();
        int got = 0;
        while (got < kBatch) {
            int const n = ::recvmmsg(fd, msgs.data(), kVector, 0, nullptr);
            if (n <= 0)
                break;
            got += n;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    ::close(fd);
}

std::shared_ptr<SocketDatagram> boundDatagram(SocketManager& manager, std::uint16_t& port)
{
    auto s = manager.createSocketDatagram();
    if (s->bind(0, "127.0.0.1", false, false) != SocketError::NoError)
        throw std::runtime_error("bind failed");
    s->getLocalPort(&port);
    growReceiveBuffer(descriptorOfPort(port));
    return s;
}

void BM_SockixReceive(benchmark::State& state)
{
    std::size_t const size = static_cast<std::size_t>(state.range(0));
    ManagerHolder holder;
    std::uint16_t port = 0;
    auto s = boundDatagram(*holder.manager, port);
    Sender sender(size);
    DataBuffer buffer;
    buffer.reserve(size);
    for (auto _ : state) {
        state.PauseTiming();
        sender.send(port, kBatch);
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i) {
            buffer.clear();
            s->receive(buffer, false);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    s->close(true);
}

void BM_SockixReceiveFrom(benchmark::State& state)
{
    std::size_t const size = static_cast<std::size_t>(state.range(0));
    ManagerHolder holder;
    std::uint16_t port = 0;
    auto s = boundDatagram(*holder.manager, port);
    Sender sender(size);
    DataBuffer buffer;
    buffer.reserve(size);
    std::string address;
    std::uint16_t from = 0;
    for (auto _ : state) {
        state.PauseTiming();
        sender.send(port, kBatch);
        state.ResumeTiming();
        for (int i = 0; i < kBatch; ++i) {
            buffer.clear();
            s->receiveFrom(buffer, address, &from);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    s->close(true);
}

// Asynchronous receives issued one after another from the completion, on the I/O thread.
void BM_SockixReceiveAsync(benchmark::State& state)
{
    std::size_t const size = static_cast<std::size_t>(state.range(0));
    ManagerHolder holder;
    std::uint16_t port = 0;
    auto s = boundDatagram(*holder.manager, port);
    Sender sender(size);
    DataBuffer buffer;
    buffer.reserve(size);
    for (auto _ : state) {
        state.PauseTiming();
        sender.send(port, kBatch);
        state.ResumeTiming();
        std::promise<void> done;
        int left = kBatch;
        SocketDatagram::ReceiveHandler next;
        next = [&](std::shared_ptr<SocketDatagram> self, SocketError, DataBuffer* b) {
            b->clear();
            if (--left == 0)
                done.set_value();
            else
                self->receiveAsync(b, false, next, std::chrono::milliseconds(0));
        };
        s->receiveAsync(&buffer, false, next, std::chrono::milliseconds(0));
        done.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    s->close(true);
}

// ---- interleaved comparison ------------------------------------------------------------
// Raw recvfrom against sockix's receive and receiveFrom on the same machine at the same
// time: every round times one block of each, in an order that alternates between rounds,
// on one pinned CPU. A block is `batches` batches of kBatch datagrams, each queued (untimed)
// before it is received (timed). The figure is the median over the rounds of the rate
// ratio ours / raw, with its min-max.

struct Receivers {
    explicit Receivers(std::size_t size)
        : sender(size)
        , rawBuffer(size)
    {
        raw = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        ::bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        growReceiveBuffer(raw);
        rawPort = portOf(raw);
        socket = boundDatagram(*holder.manager, port);
        buffer.reserve(size);
    }
    ~Receivers()
    {
        socket->close(true);
        ::close(raw);
    }

    using Clock = std::chrono::steady_clock;
    enum Kind { Raw, Receive, ReceiveFrom };

    // Seconds spent receiving `batches` batches the chosen way.
    double time(Kind kind, int batches)
    {
        Clock::duration spent{};
        for (int b = 0; b < batches; ++b) {
            sender.send(kind == Raw ? rawPort : port, kBatch);
            auto const t0 = Clock::now();
            for (int i = 0; i < kBatch; ++i) {
                if (kind == Raw) {
                    sockaddr_in peer{};
                    socklen_t len = sizeof(peer);
                    benchmark::DoNotOptimize(::recvfrom(raw, rawBuffer.data(), rawBuffer.size(), 0,
                                                        reinterpret_cast<sockaddr*>(&peer), &len));
                } else {
                    buffer.clear();
                    if (kind == ReceiveFrom)
                        s(socket->receiveFrom(buffer, address, &from));
                    else
                        s(socket->receive(buffer, false));
                }
            }
            spent += Clock::now() - t0;
        }
        return std::chrono::duration<double>(spent).count();
    }

    static void s(SocketError e)
    {
        if (e != SocketError::NoError)
            throw std::runtime_error("sockix receive failed");
    }

    ManagerHolder holder;
    Sender sender;
    int raw = -1;
    std::uint16_t rawPort = 0;
    std::vector<char> rawBuffer;
    std::uint16_t port = 0;
    std::shared_ptr<SocketDatagram> socket;
    DataBuffer buffer;
    std::string address;
    std::uint16_t from = 0;
};

int compareReceives(int rounds, int batches, int cpu)
{
    tqbench::Goals goals;
    if (cpu >= 0)
        tqbench::pinToCpu(cpu);
    std::printf("UDP receive, ours / raw recvfrom rate: median (min-max) of %d interleaved rounds of %d datagrams"
                " each, %s %d; load %s\n",
                rounds, batches * kBatch, cpu >= 0 ? "pinned to CPU" : "not pinned", cpu,
                tqbench::loadAverage().c_str());
    std::printf(
        "| datagram | raw recvfrom | receive | receive / raw | raw recvfrom | receiveFrom | receiveFrom / raw |\n"
        "|---|---|---|---|---|---|---|\n");
    for (std::size_t size : {std::size_t(64), std::size_t(1472), std::size_t(8192)}) {
        Receivers r(size);
        r.time(Receivers::Raw, 2); // warm both paths up
        r.time(Receivers::ReceiveFrom, 2);
        std::vector<double> rawA, rawB, ours, oursFrom, ratio, ratioFrom;
        for (int round = 0; round < rounds; ++round) {
            // Each pair alternates its order between rounds.
            double a, b, c, d;
            if (tqbench::oursFirst(round)) {
                b = r.time(Receivers::Receive, batches);
                a = r.time(Receivers::Raw, batches);
                d = r.time(Receivers::ReceiveFrom, batches);
                c = r.time(Receivers::Raw, batches);
            } else {
                a = r.time(Receivers::Raw, batches);
                b = r.time(Receivers::Receive, batches);
                c = r.time(Receivers::Raw, batches);
                d = r.time(Receivers::ReceiveFrom, batches);
            }
            double const n = double(batches) * kBatch;
            rawA.push_back(n / a);
            ours.push_back(n / b);
            rawB.push_back(n / c);
            oursFrom.push_back(n / d);
            ratio.push_back(a / b);
            ratioFrom.push_back(c / d);
        }
        auto const rate = [](std::vector<double> const& v) {
            return std::to_string(int(tqbench::spreadOf(v).median / 1000)) + "k/s";
        };
        auto const q = tqbench::spreadOf(ratio), qf = tqbench::spreadOf(ratioFrom);
        std::printf("| %zu B | %s | %s | %s | %s | %s | %s |\n", size, rate(rawA).c_str(), rate(ours).c_str(),
                    tqbench::spreadText(q).c_str(), rate(rawB).c_str(), rate(oursFrom).c_str(),
                    tqbench::spreadText(qf).c_str());
        std::fflush(stdout);
        goals.check("receive / raw recvfrom, " + std::to_string(size) + " B (median)", q.median, 0.9, false);
        goals.check("receiveFrom / raw recvfrom, " + std::to_string(size) + " B (median)", qf.median, 0.9, false);
    }
    return goals.exitCode();
}

// ---- accepts ------------------------------------------------------------------------

int connectTo(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

void BM_AsioAccept(benchmark::State& state)
{
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::uint16_t const port = acceptor.local_endpoint().port();
    for (auto _ : state) {
        int const client = connectTo(port);
        asio::ip::tcp::socket peer(io);
        acceptor.accept(peer);
        peer.close();
        ::close(client);
    }
    state.SetItemsProcessed(state.iterations());
}

// Plain asio with its io_context run by a thread of its own, as a manager's is.
void BM_AsioAcceptAsync(benchmark::State& state)
{
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::uint16_t const port = acceptor.local_endpoint().port();
    for (auto _ : state) {
        std::promise<void> done;
        acceptor.async_accept([&](std::error_code, asio::ip::tcp::socket peer) {
            std::error_code ignored;
            peer.close(ignored);
            done.set_value();
        });
        int const client = connectTo(port);
        done.get_future().wait();
        ::close(client);
    }
    state.SetItemsProcessed(state.iterations());
    asio::post(io, [&] { acceptor.close(); });
    guard.reset();
    runner.join();
}

void BM_SockixAccept(benchmark::State& state)
{
    ManagerHolder holder;
    auto listener = holder.manager->createSocketListener();
    listener->listen(0, 128);
    std::uint16_t port = 0;
    listener->getLocalPort(&port);
    for (auto _ : state) {
        int const client = connectTo(port);
        auto [err, stream] = listener->accept();
        stream->close(false);
        stream->release();
        ::close(client);
    }
    state.SetItemsProcessed(state.iterations());
    listener->close(true);
}

void BM_SockixAcceptAsync(benchmark::State& state)
{
    ManagerHolder holder;
    auto listener = holder.manager->createSocketListener();
    listener->listen(0, 128);
    std::uint16_t port = 0;
    listener->getLocalPort(&port);
    for (auto _ : state) {
        std::promise<void> done;
        listener->acceptAsync([&](auto, SocketError, std::shared_ptr<SocketStream> stream) {
            if (stream) {
                stream->close(false);
                stream->release();
            }
            done.set_value();
        });
        int const client = connectTo(port);
        done.get_future().wait();
        ::close(client);
    }
    state.SetItemsProcessed(state.iterations());
    listener->close(true);
}

} // namespace

BENCHMARK(BM_RawRecvfrom)->Arg(64)->Arg(1472)->Arg(8192);
BENCHMARK(BM_RawRecvmmsg)->Arg(64)->Arg(1472)->Arg(8192);
BENCHMARK(BM_SockixReceive)->Arg(64)->Arg(1472)->Arg(8192);
BENCHMARK(BM_SockixReceiveFrom)->Arg(64)->Arg(1472)->Arg(8192);
BENCHMARK(BM_SockixReceiveAsync)->Arg(64)->Arg(1472)->Arg(8192)->UseRealTime();
BENCHMARK(BM_AsioAccept)->UseRealTime();
BENCHMARK(BM_AsioAcceptAsync)->UseRealTime();
BENCHMARK(BM_SockixAccept)->UseRealTime();
BENCHMARK(BM_SockixAcceptAsync)->UseRealTime();

// First the interleaved comparison (the goals; --rounds N, --batches N), then, unless
// --compare-only, the other receive paths and the accepts as Google Benchmark rows.
int main(int argc, char** argv)
{
    int const rounds = tqbench::takeRounds(argc, argv, 9);
    int batches = tqbench::smokeRun() ? 1 : 40;
    bool compareOnly = false;
    int cpu = 1;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--batches" && i + 1 < argc)
            batches = std::max(1, std::atoi(argv[++i]));
        else if (a == "--cpu" && i + 1 < argc)
            cpu = std::atoi(argv[++i]); // -1: not pinned
        else if (a == "--compare-only")
            compareOnly = true;
        else
            rest.push_back(argv[i]);
    }
    int const status = compareReceives(rounds, batches, cpu);
    if (compareOnly)
        return status;
    // The rows below run on every CPU again.
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        CPU_SET(c, &all);
    sched_setaffinity(0, sizeof(all), &all);
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return status;
}
