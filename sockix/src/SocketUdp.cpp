#include "SocketUdp.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <system_error>

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/post.hpp>

#include "Endpoints.h"
#include "IoUtil.h"

namespace tq::sockix {

namespace {

// Upper bound of one poll() in the blocking operations; after it the generation is
// looked at again (the shutdown in close() normally wakes the poll at once; the slice
// bounds the wait when it does not, e.g. when close() ran just before the poll began).
constexpr int kPollSliceMs = 100;

bool wouldBlock(std::error_code const& ec)
{
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The result of a send or receive system call: its count, or the error it left.
std::error_code resultOf(ssize_t rc, std::size_t& count)
{
    if (rc < 0)
        return lastSystemError();
    count = static_cast<std::size_t>(rc);
    return {};
}

// The closing wait of a UDP socket: queue a marker behind the handlers already queued
// and wait at most 5 s for it, also on the I/O thread itself (where the marker cannot
// run before the time limit).
void waitForMarker(asio::io_context& ioContext)
{
    if (!ioContext.stopped())
        waitForQueuedHandlers(ioContext);
}

} // namespace

// One asynchronous operation; a timed one holds its time-out report until it is claimed,
// and the generation (the binding) it was started on.
struct SocketUdp::Operation : TimedOperation {
    std::function<void(TQ_SOCKIX_Error)> onTimeout;
    std::uint64_t generation = 0;
};

struct SocketUdp::ReceiveContext {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t total = 0;
    bool readAll = false;
    std::uint64_t generation = 0;
    std::shared_ptr<Operation> op;
    ReceiveHandler handler;
};

struct SocketUdp::ReceiveFromContext {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    asio::ip::udp::endpoint sender{asio::ip::address_v4::any(), 0};
    std::shared_ptr<Operation> op;
    ReceiveFromHandler handler;
};

SocketUdp::SocketUdp(std::shared_ptr<asio::io_context> ioContext)
    : m_ioContext(std::move(ioContext))
    , m_admission(WorkAdmission::of(*m_ioContext))
    , m_socket(*m_ioContext)
    , m_sendTimer(*m_ioContext)
    , m_receiveTimer(*m_ioContext)
{}

SocketUdp::~SocketUdp()
{
    // Every timer callback holds a reference to the socket's owner; none may be left.
    assert(m_timerCallbacks.load() == 0 && "a timer callback of this socket is still queued");
    close(true);
    Lock lock(m_mutex);
    closeDescriptorLocked(false); // the socket of a failed connect
}

bool SocketUdp::usableLocked() const
{
    return openLocked() && state() != DatagramState::Unbound;
}

std::error_code SocketUdp::openDescriptorLocked(asio::ip::udp const& protocol)
{
    // Blocking: a blocking receive waits in the system call itself (the sends pass
    // MSG_DONTWAIT and wait with poll(), without the lock).
    int const fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0)
        return lastSystemError();
    m_fd = fd;
    m_protocol = protocol;
    return {};
}

void SocketUdp::closeDescriptorLocked(bool shutDown)
{
    int const current = descriptorLocked();
    if (current < 0)
        return;
    // A thread in a system call on the descriptor without the lock still uses its
    // number. On Linux closing a descriptor does not wake a thread blocked on it; a
    // shutdown does, also on an unconnected UDP socket, and it stays in force: a call
    // that begins after it returns at once. So such a descriptor is always shut down,
    // whoever closes it (a close, a connect on another thread), and closed only when the
    // last such call on it has left, so that the number cannot meanwhile be given to
    // another file and the call end up on that.
    bool const inUse = std::any_of(m_unlockedCalls.begin(), m_unlockedCalls.end(),
                                   [current](auto const& call) { return call.first == current; });
    int fd = -1;
    if (m_socket.is_open()) {
        std::error_code ec;
        m_socket.cancel(ec);
        if (shutDown || inUse)
            ::shutdown(current, SHUT_RDWR);
        fd = m_socket.release(ec); // out of the reactor, pending operations end Aborted
        if (ec) {
            m_socket.close(ec);
            fd = -1;
        }
    } else {
        if (shutDown || inUse)
            ::shutdown(current, SHUT_RDWR);
        fd = m_fd;
        m_fd = -1;
    }
    if (fd >= 0) {
        if (inUse)
            m_deferredCloses.push_back(fd);
        else
            ::close(fd);
    }
}

int SocketUdp::enterUnlockedCallLocked()
{
    int const fd = descriptorLocked();
    auto const call =
        std::find_if(m_unlockedCalls.begin(), m_unlockedCalls.end(), [fd](auto const& c) { return c.first == fd; });
    if (call != m_unlockedCalls.end())
        ++call->second;
    else
        m_unlockedCalls.emplace_back(fd, 1);
    return fd;
}

void SocketUdp::leaveUnlockedCallLocked(int fd)
{
    auto const call =
        std::find_if(m_unlockedCalls.begin(), m_unlockedCalls.end(), [fd](auto const& c) { return c.first == fd; });
    if (call == m_unlockedCalls.end() || --call->second > 0)
        return;
    m_unlockedCalls.erase(call);
    auto const deferred = std::find(m_deferredCloses.begin(), m_deferredCloses.end(), fd);
    if (deferred != m_deferredCloses.end()) {
        ::close(fd);
        m_deferredCloses.erase(deferred);
    }
}

template <class Call>
std::error_code SocketUdp::receiveUnlocked(Lock& lock, std::uint64_t generation, Call const& call, std::size_t& n)
{
    int const fd = enterUnlockedCallLocked();
    lock.unlock();
    ssize_t const rc = call(fd);
    std::error_code ec = rc < 0 ? lastSystemError() : std::error_code();
    lock.lock();
    leaveUnlockedCallLocked(fd);
    if (rc > 0) {
        n = static_cast<std::size_t>(rc); // came before a close, if any
        return {};
    }
    if (generation != m_generation || !openLocked())
        return asio::error::operation_aborted; // closed meanwhile
    if (rc == 0) {
        n = 0;
        return {};
    }
    if (ec == asio::error::interrupted)
        return asio::error::would_block; // the caller waits and tries again
    return ec;
}

std::error_code SocketUdp::enterReactorLocked()
{
    if (m_fd < 0)
        return {};
    std::error_code ec;
    m_socket.assign(m_protocol, m_fd, ec);
    if (ec)
        return ec;
    m_fd = -1;
    // From now on the descriptor is non-blocking: asio's operations never wait in a
    // system call, and the blocking operations wait with poll() (a receive already
    // waiting in the receive call on another thread goes on waiting there).
    std::error_code ignored;
    m_socket.non_blocking(true, ignored);
    return {};
}

// ---- bind, connect, close -----------------------------------------------------------

TQ_SOCKIX_Error SocketUdp::bind(std::uint16_t port, std::string const& address, bool v6Only, bool reuseAddress)
{
    Lock lock(m_mutex);
    if (m_admission.refused())
        return Aborted;
    if (openLocked() || state() != DatagramState::Unbound)
        return AlreadyBound;
    std::error_code ec;
    asio::ip::address const local = asio::ip::make_address(address.empty() ? std::string("::") : address, ec);
    if (ec)
        return convertError(ec);
    asio::ip::udp::endpoint const endpoint(local, port);
    if ((ec = openDescriptorLocked(endpoint.protocol())))
        return convertError(ec);
    int const one = 1;
    int const v6OnlyValue = v6Only ? 1 : 0;
    if ((local.is_v6() && ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6OnlyValue, sizeof(v6OnlyValue)) != 0) ||
        (reuseAddress && ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) ||
        ::bind(m_fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
        ec = lastSystemError();
        closeDescriptorLocked(false);
        return convertError(ec);
    }
    setState(DatagramState::Bound);
    return NoError;
}

TQ_SOCKIX_Error SocketUdp::connect(char const* host, std::uint16_t port)
{
    close(true);
    if (port == 0)
        return InvalidParameter;
    std::vector<asio::ip::udp::endpoint> endpoints;
    if (auto const err = resolveEndpoints<asio::ip::udp>(*m_ioContext, host, port, endpoints); err != NoError)
        return err;
    Lock lock(m_mutex);
    if (m_admission.refused())
        return Aborted;
    ++m_generation;
    std::error_code ec;
    for (auto const& endpoint : endpoints) {
        // The descriptor found here may be one that a connect or bind on another thread
        // has just made, with a receive already waiting on it: see closeDescriptorLocked.
        closeDescriptorLocked(false);
        ec = openDescriptorLocked(endpoint.protocol());
        if (!ec && ::connect(m_fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
            ec = lastSystemError();
        if (!ec)
            break;
    }
    if (ec) {
        // The last attempt's socket stays open, unusable, until the next connect or
        // the destruction.
        setState(DatagramState::Unbound);
        return convertError(ec);
    }
    setState(DatagramState::Connected);
    return NoError;
}

TQ_SOCKIX_Error SocketUdp::connectAsync(char const* host, std::uint16_t port, ResultHandler const& handler)
{
    handler(connect(host, port));
    return NoError;
}

TQ_SOCKIX_Error SocketUdp::close(bool waitForHandlers)
{
    Lock lock(m_mutex);
    if (!usableLocked())
        return NotConnected;
    ++m_generation;
    closeDescriptorLocked(true);
    setState(DatagramState::Unbound);
    lock.unlock();
    if (waitForHandlers)
        waitForMarker(*m_ioContext);
    return NoError;
}

// ---- time-outs ------------------------------------------------------------------------

std::shared_ptr<SocketUdp::Operation> SocketUdp::newOperationLocked(OperationTimer& timer, float timeoutMs,
                                                                    std::function<void(TQ_SOCKIX_Error)> onTimeout)
{
    auto op = std::make_shared<Operation>();
    op->generation = m_generation;
    if (timeoutMs != 0) {
        op->onTimeout = std::move(onTimeout);
        // The wait's handler holds its own copy of the time-out report: that copy holds
        // the owner's reference (the public socket's completion keeps it alive), so this
        // socket lives until the handler has run, also when the operation's completion
        // ran first and dropped the record's copy while the expired wait's handler was
        // already queued, and when a later operation's arming cancelled the wait.
        ++m_timerCallbacks;
        timer.armLocked(*op, timeoutMs, [this, &timer, op, keepAlive = op->onTimeout](std::error_code ec) {
            // Lowered also when the report throws (the I/O loop drops the exception):
            // before this callback, and with it the owner's reference, is destroyed.
            struct Lower {
                std::atomic<int>& count;
                ~Lower() { --count; }
            } const lower{m_timerCallbacks};
            if (!OperationTimer::cancelled(ec))
                onTimer(timer, op, ec);
        });
    }
    return op;
}

void SocketUdp::onTimer(OperationTimer& timer, std::shared_ptr<Operation> const& op, std::error_code ec)
{
    std::function<void(TQ_SOCKIX_Error)> onTimeout;
    {
        Lock lock(m_mutex);
        if (!timer.expireLocked(*op))
            return; // the operation reported first
        onTimeout = std::move(op->onTimeout);
        // Every outstanding operation of the socket ends (Aborted); the socket stays
        // open and keeps its state. Only the binding the operation was started on: after
        // a close and a bind or connect made meanwhile (the time-out was already due, the
        // I/O thread busy) the operations of the new binding go on.
        std::error_code ignored;
        if (op->generation == m_generation && m_socket.is_open())
            m_socket.cancel(ignored);
    }
    onTimeout(ec ? convertError(ec) : TimedOut);
}

bool SocketUdp::finishLocked(OperationTimer& timer, Operation& op)
{
    if (!timer.finishLocked(op))
        return false; // its time-out reported already
    op.onTimeout = nullptr;
    return true;
}

std::size_t SocketUdp::pendingLocked()
{
    int n = 0;
    if (!openLocked() || ::ioctl(descriptorLocked(), FIONREAD, &n) != 0 || n < 0)
        return 0;
    return static_cast<std::size_t>(n);
}

std::size_t SocketUdp::peekQueued(void* data, std::uint32_t size)
{
    Lock lock(m_mutex);
    if (!openLocked() || !data || size == 0)
        return 0;
    ssize_t const rc = ::recv(descriptorLocked(), data, size, MSG_PEEK | MSG_DONTWAIT);
    return rc > 0 ? std::min<std::size_t>(static_cast<std::size_t>(rc), size) : 0;
}

std::error_code SocketUdp::waitReadyLocked(Lock& lock, short events, std::uint64_t generation)
{
    int const fd = enterUnlockedCallLocked();
    lock.unlock();
    pollfd p{fd, events, 0};
    int const rc = ::poll(&p, 1, kPollSliceMs);
    int const pollErrno = errno;
    lock.lock();
    leaveUnlockedCallLocked(fd);
    if (generation != m_generation || !openLocked())
        return asio::error::operation_aborted; // closed meanwhile
    if (rc < 0 && pollErrno != EINTR)
        return std::error_code(pollErrno, asio::error::get_system_category());
    return {};
}

// ---- send -----------------------------------------------------------------------------

TQ_SOCKIX_Error SocketUdp::sendAsync(void const* data, std::uint32_t size, float timeoutMs,
                                     ResultHandler const& handler)
{
    Lock lock(m_mutex);
    if (m_admission.refused())
        return Aborted;
    if (!usableLocked())
        return NotConnected;
    if (auto const ec = enterReactorLocked())
        return convertError(ec);
    auto op = newOperationLocked(m_sendTimer, timeoutMs, handler);
    m_socket.async_send(asio::buffer(data, size), [this, op, handler](std::error_code ec, std::size_t) {
        {
            Lock lock(m_mutex);
            if (!finishLocked(m_sendTimer, *op))
                return;
        }
        handler(convertError(ec));
    });
    return NoError;
}

TQ_SOCKIX_Error SocketUdp::send(void const* data, std::uint32_t size)
{
    Lock lock(m_mutex);
    if (!usableLocked())
        return NotConnected;
    std::uint64_t const generation = m_generation;
    std::error_code ec;
    for (;;) {
        std::size_t sent = 0;
        ec = resultOf(::send(descriptorLocked(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT), sent);
        if (!wouldBlock(ec))
            break;
        if ((ec = waitReadyLocked(lock, POLLOUT, generation)))
            break;
    }
    return convertError(ec);
}

TQ_SOCKIX_Error SocketUdp::parseDestinationLocked(std::string const& address, std::uint16_t port,
                                                  asio::ip::udp::endpoint& destination)
{
    std::error_code ec;
    asio::ip::address const target = asio::ip::make_address(address, ec);
    if (ec)
        return InvalidIpAddress;
    auto const local = localEndpoint<asio::ip::udp::endpoint>(descriptorLocked(), NotConnected);
    if (local.first != NoError)
        throw std::system_error(lastSystemError(), "local_endpoint");
    if (local.second.address().is_v6() != target.is_v6())
        return InvalidAddressFamily;
    destination = asio::ip::udp::endpoint(target, port);
    return NoError;
}

TQ_SOCKIX_Error SocketUdp::sendToAsync(void const* data, std::uint32_t size, std::string const& address,
                                       std::uint16_t port, ResultHandler const& handler)
{
    Lock lock(m_mutex);
    if (m_admission.refused())
        return Aborted;
    if (!usableLocked())
        return NotConnected;
    asio::ip::udp::endpoint destination;
    if (auto const err = parseDestinationLocked(address, port, destination); err != NoError)
        return err;
    if (auto const ec = enterReactorLocked())
        return convertError(ec);
    m_socket.async_send_to(asio::buffer(data, size), destination,
                           [handler](std::error_code ec, std::size_t) { handler(convertError(ec)); });
    return NoError;
}

TQ_SOCKIX_Error SocketUdp::sendTo(void const* data, std::uint32_t size, std::string const& address, std::uint16_t port)
{
    Lock lock(m_mutex);
    if (!usableLocked())
        return NotConnected;
    asio::ip::udp::endpoint destination;
    if (auto const err = parseDestinationLocked(address, port, destination); err != NoError)
        return err;
    std::uint64_t const generation = m_generation;
    std::error_code ec;
    for (;;) {
        std::size_t sent = 0;
        ec = resultOf(::sendto(descriptorLocked(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT, destination.data(),
                               static_cast<socklen_t>(destination.size())),
                      sent);
        if (!wouldBlock(ec))
            break;
        if ((ec = waitReadyLocked(lock, POLLOUT, generation)))
            break;
    }
    return convertError(ec);
}

// ---- receive --------------------------------------------------------------------------

TQ_SOCKIX_Error SocketUdp::receiveAsync(void* data, std::uint32_t size, bool readAll, float timeoutMs,
                                        ReceiveHandler const& handler)
{
    Lock lock(m_mutex);
    if (m_admission.refused())
        return Aborted;
    if (!usableLocked())
        return NotConnected;
    if (auto const ec = enterReactorLocked())
        return convertError(ec);
    auto ctx = std::make_shared<ReceiveContext>();
    ctx->data = static_cast<std::uint8_t*>(data);
    ctx->size = data ? size : 0;
    ctx->readAll = readAll;
    ctx->generation = m_generation;
    ctx->handler = handler;
    ctx->op = newOperationLocked(m_receiveTimer, timeoutMs, [handler](TQ_SOCKIX_Error e) { handler(e, nullptr, 0); });
    receivePieceLocked(ctx);
    return NoError;
}

void SocketUdp::receivePieceLocked(std::shared_ptr<ReceiveContext> const& ctx)
{
    if (!ctx->data) {
        // No storage: a peek into no storage, which completes when a datagram is pending
        // (leaving it queued) or with the error pending on the socket.
        m_socket.async_receive(asio::buffer(static_cast<void*>(nullptr), 0), asio::socket_base::message_peek,
                               [this, ctx](std::error_code ec, std::size_t) { onReceivePiece(ctx, ec, 0); });
        return;
    }
    m_socket.async_receive(asio::buffer(ctx->data + ctx->total, ctx->size - ctx->total),
                           [this, ctx](std::error_code ec, std::size_t n) { onReceivePiece(ctx, ec, n); });
}

void SocketUdp::onReceivePiece(std::shared_ptr<ReceiveContext> const& ctx, std::error_code ec, std::size_t n)
{
    Lock lock(m_mutex);
    ctx->total += n;
    if (!ec && ctx->data && ctx->readAll && ctx->total < ctx->size && !ctx->op->reported) {
        if (ctx->generation == m_generation && m_socket.is_open()) {
            receivePieceLocked(ctx); // a zero-length datagram adds nothing; the sequence goes on
            return;
        }
        ec = asio::error::operation_aborted;
    }
    if (!finishLocked(m_receiveTimer, *ctx->op))
        return;
    std::size_t const count = ctx->data ? ctx->total : pendingLocked();
    TQ_SOCKIX_Error err = convertError(ec);
    if (!ctx->data && err == BufferTooSmall)
        err = NoError;
    lock.unlock();
    ctx->handler(err, ctx->data, static_cast<unsigned int>(count));
}

TQ_SOCKIX_Error SocketUdp::receive(void* data, std::uint32_t size, bool readAll, std::uint32_t* received)
{
    Lock lock(m_mutex);
    if (!usableLocked())
        return NotConnected;
    std::uint64_t const generation = m_generation;
    auto* bytes = static_cast<std::uint8_t*>(data);
    std::size_t total = 0;
    std::error_code ec;
    if (!bytes) {
        // No storage: a peek into no storage waits until a datagram is pending and leaves
        // it queued; an error pending on the socket (an ICMP port unreachable after a
        // send, say) is its result.
        for (;;) {
            std::size_t n = 0;
            ec = receiveUnlocked(
                lock, generation, [](int fd) { return ::recv(fd, nullptr, 0, MSG_PEEK); }, n);
            if (!wouldBlock(ec))
                break;
            if ((ec = waitReadyLocked(lock, POLLIN, generation)))
                break;
        }
        if (ec == asio::error::message_size)
            ec = {};
        total = ec ? 0 : pendingLocked();
    } else if (readAll && size == 0) {
        // nothing to fill: no system call
    } else {
        for (;;) {
            std::size_t n = 0;
            ec = receiveUnlocked(
                lock, generation, [&](int fd) { return ::recv(fd, bytes + total, size - total, 0); }, n);
            if (wouldBlock(ec)) {
                if ((ec = waitReadyLocked(lock, POLLIN, generation)))
                    break;
                continue;
            }
            if (ec)
                break;
            total += n;
            if (!readAll || total >= size)
                break;
        }
    }
    if (received)
        *received = static_cast<std::uint32_t>(readAll || !ec ? total : 0);
    return convertError(ec);
}

TQ_SOCKIX_Error SocketUdp::receiveFromAsync(void* data, std::uint32_t size, float timeoutMs,
                                            ReceiveFromHandler const& handler)
{
    Lock lock(m_mutex);
    if (m_admission.refused())
        return Aborted;
    if (!usableLocked())
        return NotConnected;
    if (auto const ec = enterReactorLocked())
        return convertError(ec);
    auto ctx = std::make_shared<ReceiveFromContext>();
    ctx->data = static_cast<std::uint8_t*>(data);
    ctx->size = data ? size : 0;
    ctx->handler = handler;
    ctx->op = newOperationLocked(m_receiveTimer, timeoutMs,
                                 [handler](TQ_SOCKIX_Error e) { handler(e, nullptr, 0, "0.0.0.0", 0); });
    auto finish = [this, ctx](std::error_code ec, std::size_t n) {
        Lock lock(m_mutex);
        if (!finishLocked(m_receiveTimer, *ctx->op))
            return;
        std::size_t const count = ctx->data ? n : pendingLocked();
        TQ_SOCKIX_Error err = convertError(ec);
        if (!ctx->data && err == BufferTooSmall)
            err = NoError;
        lock.unlock();
        ctx->handler(err, ctx->data, static_cast<unsigned int>(count), addressText(ctx->sender.address()),
                     ctx->sender.port());
    };
    if (ctx->data)
        m_socket.async_receive_from(asio::buffer(ctx->data, ctx->size), ctx->sender, finish);
    else // a peek into no storage: the sender without consuming the datagram, or the pending error
        m_socket.async_receive_from(asio::buffer(static_cast<void*>(nullptr), 0), ctx->sender,
                                    asio::socket_base::message_peek, finish);
    return NoError;
}

TQ_SOCKIX_Error SocketUdp::receiveFrom(void* data, std::uint32_t size, std::uint32_t* received, std::string& address,
                                       std::uint16_t* port)
{
    Lock lock(m_mutex);
    if (!usableLocked())
        return NotConnected;
    std::uint64_t const generation = m_generation;
    asio::ip::udp::endpoint sender(asio::ip::address_v4::any(), 0);
    std::size_t count = 0;
    std::error_code ec;
    int const flags = data ? 0 : MSG_PEEK;
    for (;;) {
        socklen_t length = static_cast<socklen_t>(sender.capacity());
        ec = receiveUnlocked(
            lock, generation,
            [&](int fd) { return ::recvfrom(fd, data, data ? size : 0, flags, sender.data(), &length); }, count);
        if (!ec && length <= sender.capacity())
            sender.resize(length);
        else if (!data && ec == asio::error::message_size)
            ec = {}; // a peek into no storage
        if (!wouldBlock(ec))
            break;
        if ((ec = waitReadyLocked(lock, POLLIN, generation)))
            break;
    }
    if (!data)
        count = ec ? 0 : pendingLocked();
    else if (ec)
        count = 0;
    if (received)
        *received = static_cast<std::uint32_t>(count);
    formatAddress(sender.address(), address);
    if (port)
        *port = sender.port();
    return convertError(ec);
}

// ---- options and endpoints --------------------------------------------------------------

TQ_SOCKIX_Error SocketUdp::setBroadcast(bool enable)
{
    Lock lock(m_mutex);
    if (!usableLocked())
        return NotConnected;
    int const value = enable ? 1 : 0;
    if (::setsockopt(descriptorLocked(), SOL_SOCKET, SO_BROADCAST, &value, sizeof(value)) != 0)
        return convertError(lastSystemError());
    return NoError;
}

} // namespace tq::sockix
