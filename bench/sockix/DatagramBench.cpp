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
#include <asio/post.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
        : payload_(size, 'x')
    {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~Sender() { ::close(fd_); }
    void send(std::uint16_t port, int count)
    {
        sockaddr_in const to = loopback(port);
        for (int i = 0; i < count; ++i)
            if (::sendto(fd_, payload_.data(), payload_.size(), 0, reinterpret_cast<sockaddr const*>(&to), sizeof(to)) < 0)
                throw std::runtime_error("sendto failed");
    }

private:
    int fd_ = -1;
    std::string payload_;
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

// Raw recvfrom and sockix's receive (or receiveFrom) alternately on the same batches,
// so both see the same machine load; the counters give each rate and their ratio.
void pairedReceive(benchmark::State& state, bool withSender)
{
    using Clock = std::chrono::steady_clock;
    std::size_t const size = static_cast<std::size_t>(state.range(0));
    int const raw = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(raw, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    growReceiveBuffer(raw);
    ManagerHolder holder;
    std::uint16_t port = 0;
    auto s = boundDatagram(*holder.manager, port);
    Sender sender(size);
    std::vector<char> rawBuffer(size);
    DataBuffer buffer;
    buffer.reserve(size);
    std::string address;
    std::uint16_t from = 0;
    Clock::duration rawTime{}, sockixTime{};
    for (auto _ : state) {
        sender.send(portOf(raw), kBatch);
        auto const t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            sockaddr_in peer{};
            socklen_t len = sizeof(peer);
            benchmark::DoNotOptimize(
                ::recvfrom(raw, rawBuffer.data(), rawBuffer.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len));
        }
        auto const t1 = Clock::now();
        sender.send(port, kBatch);
        auto const t2 = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
            buffer.clear();
            if (withSender)
                s->receiveFrom(buffer, address, &from);
            else
                s->receive(buffer, false);
        }
        auto const t3 = Clock::now();
        rawTime += t1 - t0;
        sockixTime += t3 - t2;
        state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count());
    }
    double const n = static_cast<double>(state.iterations()) * kBatch;
    double const rawRate = n / std::chrono::duration<double>(rawTime).count();
    double const sockixRate = n / std::chrono::duration<double>(sockixTime).count();
    state.counters["raw_pps"] = rawRate;
    state.counters["sockix_pps"] = sockixRate;
    state.counters["ratio"] = sockixRate / rawRate;
    s->close(true);
    ::close(raw);
}

void BM_PairedReceive(benchmark::State& state) { pairedReceive(state, false); }
void BM_PairedReceiveFrom(benchmark::State& state) { pairedReceive(state, true); }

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
BENCHMARK(BM_PairedReceive)->Arg(64)->Arg(1472)->Arg(8192)->UseManualTime();
BENCHMARK(BM_PairedReceiveFrom)->Arg(64)->Arg(1472)->Arg(8192)->UseManualTime();
BENCHMARK(BM_AsioAccept)->UseRealTime();
BENCHMARK(BM_AsioAcceptAsync)->UseRealTime();
BENCHMARK(BM_SockixAccept)->UseRealTime();
BENCHMARK(BM_SockixAcceptAsync)->UseRealTime();

BENCHMARK_MAIN();
