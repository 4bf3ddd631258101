// sockix UDP receive cost against raw recvfrom, and accepts per second (connect, accept,
// close) against plain asio. Loopback only.
//
// UDP, the judged comparison: the CPU the whole process spends per datagram of a steady
// stream sent by a thread on another CPU (below). The Google Benchmark rows after it queue
// each batch into the receiver's buffer first (untimed) and time the receive calls alone,
// with raw recvmmsg as the floor; they leave out what an arriving datagram costs any other
// thread. Run inside a network namespace of its own (unshare --net, lo up): the receive
// buffer is forced large enough to hold a batch.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Affinity.h"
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
// Raw blocking recvfrom against sockix's receive and receiveFrom on the same machine at
// the same time, over a steady stream: a sender thread pinned to another CPU keeps at most
// kWindow datagrams in flight (it waits for the receiver to take one before it sends past
// the window), so the receiver drains a stream that neither overflows nor stops, and every
// arriving datagram costs what it costs in a real program (wake-ups of any thread
// included). The receiver and, for sockix, the manager's I/O thread share one pinned CPU.
// The judged figure is the CPU the whole process spends per datagram received, every
// thread but the sender's (the process CPU clock minus the sender thread's own); the
// wall-clock rate is printed beside it. Every round measures one block of each way in an
// order that alternates between rounds; a figure is the median over the rounds of the
// per-round ratio ours / raw, with its min-max.

constexpr std::uint64_t kWindow = 32;

double cpuSeconds(clockid_t clock)
{
    timespec t{};
    ::clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Receivers {
    Receivers(std::size_t size, int senderCpu)
        : m_senderCpu(senderCpu)
        , m_payload(size, 'x')
        , m_rawBuffer(size)
    {
        m_raw = ::socket(AF_INET, SOCK_DGRAM, 0); // blocking, as a plain program has it
        sockaddr_in a = loopback(0);
        ::bind(m_raw, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        growReceiveBuffer(m_raw);
        m_rawPort = portOf(m_raw);
        m_socket = boundDatagram(*m_holder.manager, m_port);
        m_fd = descriptorOfPort(m_port);
        m_buffer.reserve(size);
        // A socket that has had one asynchronous operation (a receive that completed): from
        // then on its descriptor belongs to the I/O thread's reactor, and its blocking
        // receives wait as such a socket's do.
        m_asyncSocket = boundDatagram(*m_holder.manager, m_asyncPort);
        std::promise<SocketError> received;
        DataBuffer first;
        first.reserve(size);
        m_asyncSocket->receiveAsync(
            &first, false, [&](std::shared_ptr<SocketDatagram>, SocketError e, DataBuffer*) { received.set_value(e); },
            std::chrono::milliseconds(0));
        Sender(size).send(m_asyncPort, 1);
        SocketError const e = received.get_future().get();
        if (e != SocketError::NoError || first.size() != size)
            std::fprintf(stderr, "the first asynchronous receive gave error %d and %zu bytes\n", int(e), first.size());
        m_asyncFd = descriptorOfPort(m_asyncPort);
    }
    ~Receivers()
    {
        m_asyncSocket->close(true);
        m_socket->close(true);
        ::close(m_raw);
    }
    Receivers(Receivers const&) = delete;
    Receivers& operator=(Receivers const&) = delete;

    enum Kind { Raw, Receive, ReceiveFrom, ReceiveAfterAsync, kKinds };
    struct Cost {
        double cpuNs = 0;    // process CPU per datagram, the sender's thread left out
        double allCpuNs = 0; // the same with the sender's thread
        double ratePerS = 0; // datagrams per second of wall-clock time
    };

    // Receives `count` datagrams of a steady stream the chosen way.
    Cost measure(Kind kind, std::uint64_t count)
    {
        // Whatever an earlier block left in a queue (nothing, when every datagram sent was
        // taken) goes first, so that no datagram is counted that this block did not send.
        drain(kind == Raw ? m_raw : kind == ReceiveAfterAsync ? m_asyncFd : m_fd, kind);
        std::atomic<std::uint64_t> taken{0};
        double senderCpu = 0;
        std::uint16_t const port = kind == Raw ? m_rawPort : kind == ReceiveAfterAsync ? m_asyncPort : m_port;
        auto const wall0 = std::chrono::steady_clock::now();
        double const cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        std::thread sender([&] {
            if (m_senderCpu >= 0)
                tqbench::pinToCpu(m_senderCpu);
            int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in const to = loopback(port);
            for (std::uint64_t sent = 0; sent < count; ++sent) {
                while (sent >= taken.load(std::memory_order_acquire) + kWindow) {
                }
                if (::sendto(fd, m_payload.data(), m_payload.size(), 0, reinterpret_cast<sockaddr const*>(&to),
                             sizeof(to)) < 0)
                    std::abort();
            }
            ::close(fd);
            senderCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        });
        for (std::uint64_t i = 0; i < count; ++i) {
            if (kind == Raw) {
                sockaddr_in peer{};
                socklen_t len = sizeof(peer);
                if (::recvfrom(m_raw, m_rawBuffer.data(), m_rawBuffer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                               &len) < 0)
                    throw std::runtime_error("recvfrom failed");
            } else {
                m_buffer.clear();
                if (kind == ReceiveAfterAsync)
                    check(m_asyncSocket->receive(m_buffer, false));
                else if (kind == ReceiveFrom)
                    check(m_socket->receiveFrom(m_buffer, m_address, &m_from));
                else
                    check(m_socket->receive(m_buffer, false));
            }
            taken.store(i + 1, std::memory_order_release);
        }
        sender.join();
        double const cpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
        double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        double const n = double(count);
        return {(cpu - senderCpu) / n * 1e9, cpu / n * 1e9, n / wall};
    }

private:
    static void drain(int fd, int kind)
    {
        char scratch[65536];
        int stray = 0;
        while (fd >= 0 && ::recv(fd, scratch, sizeof(scratch), MSG_DONTWAIT) >= 0)
            ++stray;
        if (stray != 0)
            std::fprintf(stderr, "%d datagram(s) left from an earlier block dropped (way %d)\n", stray, kind);
    }
    static void check(SocketError e)
    {
        if (e != SocketError::NoError)
            throw std::runtime_error("sockix receive failed");
    }

    int m_senderCpu;
    std::string m_payload;
    ManagerHolder m_holder;
    int m_raw = -1;
    std::uint16_t m_rawPort = 0;
    std::vector<char> m_rawBuffer;
    std::uint16_t m_port = 0;
    std::shared_ptr<SocketDatagram> m_socket;
    int m_fd = -1;
    std::uint16_t m_asyncPort = 0;
    std::shared_ptr<SocketDatagram> m_asyncSocket;
    int m_asyncFd = -1;
    DataBuffer m_buffer;
    std::string m_address;
    std::uint16_t m_from = 0;
};

int compareReceives(int rounds, int batches, int cpu)
{
    tqbench::Goals goals;
    tqbench::SavedAffinity const restore; // the rows after this part run where the program started
    int const senderCpu = cpu >= 0 ? (cpu + 1) % int(std::max(2u, std::thread::hardware_concurrency())) : -1;
    if (cpu >= 0)
        tqbench::pinToCpu(cpu); // before the managers are made: their I/O threads share the CPU
    std::uint64_t const count = std::uint64_t(batches) * kBatch;
    std::printf("UDP receive of a steady stream (sender on CPU %d, at most %d datagrams in flight), ours / raw "
                "blocking recvfrom: median (min-max) of %d interleaved rounds of %llu datagrams each, receiver "
                "%s %d; load %s\n",
                senderCpu, int(kWindow), rounds, static_cast<unsigned long long>(count),
                cpu >= 0 ? "and I/O thread pinned to CPU" : "not pinned", cpu, tqbench::loadAverage().c_str());
    std::printf("CPU: the whole process but the sender's thread, ns per datagram; rate: datagrams per second\n");
    std::printf("| datagram | raw CPU | receive CPU | receive / raw CPU | receiveFrom CPU | receiveFrom / raw CPU "
                "| receive after an async operation CPU | after async / raw CPU "
                "| raw rate | receive / raw rate | receiveFrom / raw rate | with sender: receive / raw CPU |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t size : {std::size_t(64), std::size_t(1472), std::size_t(8192)}) {
        Receivers r(size, senderCpu);
        r.measure(Receivers::Raw, kBatch); // warm every path up
        r.measure(Receivers::Receive, kBatch);
        r.measure(Receivers::ReceiveFrom, kBatch);
        r.measure(Receivers::ReceiveAfterAsync, kBatch);
        std::vector<double> rawCpu, oursCpu, fromCpu, cpuRatio, fromCpuRatio, allRatio, asyncCpu, asyncCpuRatio;
        std::vector<double> rawRate, rateRatio, fromRateRatio;
        for (int round = 0; round < rounds; ++round) {
            // The four ways rotate, so none always runs first.
            Receivers::Cost cost[Receivers::kKinds];
            for (int k = 0; k < Receivers::kKinds; ++k) {
                auto const kind = static_cast<Receivers::Kind>((round + k) % Receivers::kKinds);
                cost[kind] = r.measure(kind, count);
            }
            auto const& raw = cost[Receivers::Raw];
            auto const& ours = cost[Receivers::Receive];
            auto const& from = cost[Receivers::ReceiveFrom];
            rawCpu.push_back(raw.cpuNs);
            oursCpu.push_back(ours.cpuNs);
            fromCpu.push_back(from.cpuNs);
            cpuRatio.push_back(ours.cpuNs / raw.cpuNs);
            fromCpuRatio.push_back(from.cpuNs / raw.cpuNs);
            asyncCpu.push_back(cost[Receivers::ReceiveAfterAsync].cpuNs);
            asyncCpuRatio.push_back(cost[Receivers::ReceiveAfterAsync].cpuNs / raw.cpuNs);
            allRatio.push_back(ours.allCpuNs / raw.allCpuNs);
            rawRate.push_back(raw.ratePerS);
            rateRatio.push_back(ours.ratePerS / raw.ratePerS);
            fromRateRatio.push_back(from.ratePerS / raw.ratePerS);
        }
        auto const median = [](std::vector<double> const& v) { return tqbench::spreadOf(v).median; };
        auto const q = tqbench::spreadOf(cpuRatio), qf = tqbench::spreadOf(fromCpuRatio),
                   qa = tqbench::spreadOf(asyncCpuRatio);
        std::printf("| %zu B | %.0f | %.0f | %s | %.0f | %s | %.0f | %s | %.0fk/s | %s | %s | %s |\n", size,
                    median(rawCpu), median(oursCpu), tqbench::spreadText(q).c_str(), median(fromCpu),
                    tqbench::spreadText(qf).c_str(), median(asyncCpu), tqbench::spreadText(qa).c_str(),
                    median(rawRate) / 1000, tqbench::spreadText(tqbench::spreadOf(rateRatio)).c_str(),
                    tqbench::spreadText(tqbench::spreadOf(fromRateRatio)).c_str(),
                    tqbench::spreadText(tqbench::spreadOf(allRatio)).c_str());
        std::fflush(stdout);
        if (size != 1472) {
            goals.check("CPU per datagram receive / raw, " + std::to_string(size) + " B (median)", q.median, 1.15,
                        true);
            goals.check("CPU per datagram receiveFrom / raw, " + std::to_string(size) + " B (median)", qf.median, 1.15,
                        true);
            goals.check("CPU per datagram receive after an async operation / raw, " + std::to_string(size) +
                            " B (median)",
                        qa.median, 1.15, true);
        }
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
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return status;
}
