/*
 * Wraps an asio TCP socket with a mutex, a connection state and a generation counter. Every
 * connect, close and move-out bumps m_generation. Each operation stamps the number it started
 * under, and a completion or blocking loop that finds a different one reports Aborted. Blocking
 * calls keep the descriptor non-blocking and wait in poll() slices without the lock. Asynchronous
 * sends and receives move kPieceSize pieces, each completion issuing the next, with an optional
 * OperationTimer that closes the whole connection when it fires. A fatal error records a
 * DirectionEnd and cancels the socket: pending operations of that direction end with the error,
 * those of the other restart.
 */
#include "SocketTcp.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <poll.h>
#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/post.hpp>

#include "Endpoints.h"
#include "IoUtil.h"

namespace tq::sockix {

namespace {

// Upper bound of one poll() in the blocking operations; after it the generation is
// looked at again, so a close from another thread ends them soon.
constexpr int kPollSliceMs = 200;

bool isUnspecified(asio::ip::tcp::endpoint const& ep)
{
    // This matches a default-constructed asio endpoint (IPv4 any, port 0). onConnectAttempt builds
    // that value when no endpoint can be named as reached.
    return ep.address().is_v4() && ep.address().to_v4() == asio::ip::address_v4::any() && ep.port() == 0;
}

} // namespace

struct SocketTcp::ConnectContext {
    // The shared context serves the whole chain of asynchronous attempts. Here index is the
    // endpoint being tried, and generation is that connect's number.
    std::vector<asio::ip::tcp::endpoint> endpoints;
    std::size_t index = 0;
    std::uint64_t generation = 0;
    ResultHandler handler;
};

SocketTcp::SocketTcp(std::shared_ptr<asio::io_context> ioContext)
    : m_ioContext(std::move(ioContext))
    , m_admission(WorkAdmission::of(*m_ioContext))
    , m_socket(*m_ioContext)
    , m_sendTimer(*m_ioContext)
    , m_receiveTimer(*m_ioContext)
{}

SocketTcp::SocketTcp(std::shared_ptr<asio::io_context> ioContext, asio::ip::tcp::socket&& peer, bool connected)
    : SocketTcp(std::move(ioContext))
{
    m_socket = std::move(peer);
    // Accepted sockets are switched to non-blocking too, because the blocking send and receive
    // rely on would_block followed by poll().
    setNonBlockingLocked();
    setState(connected ? ConnectionState::Connected : ConnectionState::Disconnected);
}

SocketTcp::SocketTcp(SocketTcp&& other)
    : SocketTcp(other.m_ioContext)
{
    // Only the source's mutex is taken, since this object is not yet visible to anyone else.
    Lock lock(other.m_mutex);
    m_socket = std::move(other.m_socket);
    m_state.store(other.m_state.exchange(static_cast<int>(ConnectionState::Disconnected)));
    // Bumping the source's generation makes any completion still queued for it see its connection
    // as gone.
    ++other.m_generation;
}

SocketTcp::~SocketTcp()
{
    // close(true) waits for pending handlers before the timers are cancelled and the members are
    // destroyed.
    close(true);
    Lock lock(m_mutex);
    m_sendTimer.cancelLocked();
    m_receiveTimer.cancelLocked();
}

bool SocketTcp::connectedLocked() const
{
    // Both conditions are needed: a fatal error sets Disconnected while leaving the handle open
    // until close.
    return m_socket.is_open() && state() == ConnectionState::Connected;
}

void SocketTcp::setNonBlockingLocked()
{
    // The blocking operations wait with poll() without the lock; the descriptor itself
    // never blocks.
    if (m_socket.is_open()) {
        std::error_code ignored;
        m_socket.non_blocking(true, ignored);
    }
}

// ---- connect ---------------------------------------------------------------------

TQ_SOCKIX_Error SocketTcp::connect(char const* host, std::uint16_t port)
{
    // The old connection is closed, waiting for handlers, before the port is checked. A call with
    // port 0 therefore still ends any existing connection.
    close(true);
    if (port == 0)
        return InvalidParameter;
    std::vector<asio::ip::tcp::endpoint> endpoints;
    // Name resolution runs before the lock is taken, so a slow lookup does not block close() or
    // the completions.
    if (auto const err = resolveEndpoints<asio::ip::tcp>(*m_ioContext, host, port, endpoints); err != NoError)
        return err;

    Lock lock(m_mutex);
    if (m_admission.refused())
        return Aborted;
    // A close or a newer connect on another thread bumps m_generation. The loop, waitReady and the
    // final check all compare against this value.
    std::uint64_t const generation = ++m_generation;
    setState(ConnectionState::Connecting);
    // This is the result should the endpoint list be empty and the loop never run.
    std::error_code ec = asio::error::host_not_found;
    for (auto const& ep : endpoints) {
        if (generation != m_generation) {
            ec = asio::error::operation_aborted;
            break;
        }
        std::error_code ignored;
        m_socket.close(ignored);
        m_socket.open(ep.protocol(), ec);
        if (ec)
            continue;
        setNonBlockingLocked();
        int const fd = m_socket.native_handle();
        // On the non-blocking descriptor, connect either succeeds at once or reports EINPROGRESS.
        // Any other errno moves on to the next endpoint.
        if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
            ec.clear();
            break;
        }
        if (errno != EINPROGRESS) {
            ec = std::error_code(errno, asio::error::get_system_category());
            continue;
        }
        // The lock is released while polling, so a close from another thread can proceed and bump
        // the generation.
        lock.unlock();
        ec = waitReady(fd, POLLOUT, generation);
        lock.lock();
        if (!ec && generation != m_generation)
            ec = asio::error::operation_aborted;
        if (ec)
            break;
        int soError = 0;
        socklen_t length = sizeof(soError);
        // SO_ERROR holds the outcome of the pending connect. If getsockopt itself fails, its errno
        // stands in.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0)
            soError = errno;
        if (soError == 0) {
            ec.clear();
            break;
        }
        // The loop moves on to the next endpoint; only the last endpoint's error is reported.
        ec = std::error_code(soError, asio::error::get_system_category());
    }
    // When the generation moved on, the call that bumped it owns the state, so it is left
    // untouched. A loop that ended without an error still reports Aborted.
    if (generation != m_generation)
        return ec ? convertError(ec) : Aborted;
    if (ec) {
        setState(ConnectionState::Disconnected);
        return convertError(ec);
    }
    setState(ConnectionState::Connected);
    return NoError;
}

TQ_SOCKIX_Error SocketTcp::connectAsync(char const* host, std::uint16_t port, ResultHandler const& handler)
{
    close(true);
    if (port == 0)
        return InvalidParameter;
    auto ctx = std::make_shared<ConnectContext>();
    if (auto const err = resolveEndpoints<asio::ip::tcp>(*m_ioContext, host, port, ctx->endpoints); err != NoError) {
        // A resolution failure is reported through the handler on the calling thread. The call
        // then returns NoError, and the state is never set to Connecting.
        handler(err);
        return NoError;
    }
    ctx->handler = handler;
    Lock lock(m_mutex);
    // When new work is refused, the handler is never called; only the return value reports
    // Aborted.
    if (m_admission.refused())
        return Aborted;
    ctx->generation = ++m_generation;
    setState(ConnectionState::Connecting);
    startConnectAttemptLocked(ctx);
    return NoError;
}

void SocketTcp::startConnectAttemptLocked(std::shared_ptr<ConnectContext> const& ctx)
{
    // Sockets that fail to open are skipped while endpoints remain. For example, with endpoints a
    // and b, if a fails, b is tried.
    for (; ctx->index < ctx->endpoints.size(); ++ctx->index) {
        auto const& ep = ctx->endpoints[ctx->index];
        std::error_code ec;
        m_socket.close(ec);
        m_socket.open(ep.protocol(), ec);
        if (ec) {
            if (ctx->index + 1 < ctx->endpoints.size())
                continue;
            // The last open failure is posted instead of reported directly. The handler then runs
            // on the I/O thread, outside this caller's lock.
            asio::post(*m_ioContext, [this, ctx, ec] { onConnectAttempt(ctx, ec); });
            return;
        }
        setNonBlockingLocked();
        // Each completion re-enters onConnectAttempt, which may come back here with the next
        // index.
        m_socket.async_connect(ep, [this, ctx](std::error_code e) { onConnectAttempt(ctx, e); });
        return;
    }
}

void SocketTcp::onConnectAttempt(std::shared_ptr<ConnectContext> const& ctx, std::error_code ec)
{
    Lock lock(m_mutex);
    TQ_SOCKIX_Error err;
    // A changed generation, or a Closing state, means a close or newer connect won, so the handler
    // gets Aborted.
    if (ctx->generation != m_generation || state() == ConnectionState::Closing) {
        // A close (or a newer connect) came first.
        err = Aborted;
    } else if (ec && ec != asio::error::operation_aborted && ctx->index + 1 < ctx->endpoints.size()) {
        // Only real failures advance to the next endpoint; a cancellation is never retried. For
        // example, with three endpoints, a refusal on index 0 tries index 1, and a refusal on
        // index 2 is reported.
        ++ctx->index;
        startConnectAttemptLocked(ctx);
        return;
    } else {
        asio::ip::tcp::endpoint const reached =
            ec || ctx->index >= ctx->endpoints.size() ? asio::ip::tcp::endpoint() : ctx->endpoints[ctx->index];
        err = convertError(ec);
        // A success with no reached endpoint is turned into ConnectionRefused and leaves the state
        // Disconnected.
        if (err == NoError && isUnspecified(reached)) {
            setState(ConnectionState::Disconnected);
            err = ConnectionRefused;
        } else if (err != NoError) {
            setState(ConnectionState::Disconnected);
        } else {
            setState(ConnectionState::Connected);
        }
    }
    // The handler runs without the lock, so it may start new operations on this socket.
    lock.unlock();
    ctx->handler(err);
}

// ---- close -----------------------------------------------------------------------

TQ_SOCKIX_Error SocketTcp::close(bool waitForHandlers)
{
    return closeConnection(waitForHandlers, std::nullopt);
}

TQ_SOCKIX_Error SocketTcp::closeConnection(bool waitForHandlers, std::optional<std::uint64_t> generation)
{
    Lock lock(m_mutex);
    if (!m_socket.is_open())
        return NotConnected;
    // The timer passes its operation's generation: a connection opened since then by the user is
    // left open.
    if (generation && *generation != m_generation)
        return NotConnected; // that connection was closed already; a newer one stays
    // A connection already marked Disconnected by a fatal error still has its handle closed, but
    // the call reports NotConnected.
    bool const wasDisconnected = state() == ConnectionState::Disconnected;
    if (!wasDisconnected)
        setState(ConnectionState::Closing);
    ++m_generation;
    // Cancel first: a pending receive then reports Aborted rather than the end of
    // stream that the shutdown would give it. The handle is closed even when a fatal
    // error already marked the connection Disconnected, so no operation stays pending.
    std::error_code ignored;
    m_socket.cancel(ignored);
    m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    lock.unlock();

    // The wait happens after the lock is released, so completions that need the lock can finish.
    if (waitForHandlers)
        waitForIoThread(*m_ioContext);
    int expected = static_cast<int>(ConnectionState::Closing);
    // Only Closing becomes Disconnected. A connect that set Connecting meanwhile keeps its state.
    m_state.compare_exchange_strong(expected, static_cast<int>(ConnectionState::Disconnected));
    return wasDisconnected ? NotConnected : NoError;
}

// ---- time-outs -------------------------------------------------------------------

void SocketTcp::armTimerLocked(OperationTimer& timer, std::shared_ptr<Operation> const& op, float timeoutMs,
                               std::function<void(TQ_SOCKIX_Error)> onTimeout)
{
    // The wait's handler holds the record (and with it the caller's handler, which holds
    // this socket's owner): the socket lives until the handler has run.
    timer.armLocked(*op, timeoutMs, [this, &timer, op, onTimeout = std::move(onTimeout)](std::error_code ec) {
        // Waits cancelled by a finishing operation do nothing.
        if (!OperationTimer::cancelled(ec))
            onTimer(timer, op, ec, onTimeout);
    });
}

void SocketTcp::onTimer(OperationTimer& timer, std::shared_ptr<Operation> const& op, std::error_code ec,
                        std::function<void(TQ_SOCKIX_Error)> const& onTimeout)
{
    {
        Lock lock(m_mutex);
        // The race between timer and completion is settled under the lock: a false result means
        // the operation already claimed its report.
        if (!timer.expireLocked(*op))
            return; // the operation reported first
    }
    timeOutClaimed();
    // The whole connection ends: its pending operations are cancelled and no write
    // goes on from a buffer the caller may free once told TimedOut. Only the connection
    // the operation belongs to, decided under the lock that closes it: a close and
    // connect made by the user meanwhile keep their new connection.
    closeConnection(true, op->generation);
    // A normal expiry reports TimedOut; a wait that itself failed reports its converted error.
    onTimeout(ec ? convertError(ec) : TimedOut);
}

// ---- send ------------------------------------------------------------------------

TQ_SOCKIX_Error SocketTcp::sendAsync(void const* data, std::uint32_t size, float timeoutMs,
                                     ResultHandler const& handler)
{
    // The handler is copied into the rvalue overload, which moves it into the record.
    return sendAsync(data, size, timeoutMs, ResultHandler(handler));
}

TQ_SOCKIX_Error SocketTcp::sendAsync(void const* data, std::uint32_t size, float timeoutMs, ResultHandler&& handler)
{
    return startSend(data, size, timeoutMs, makeRecord<SendWith<ResultHandler>>(std::move(handler)));
}

TQ_SOCKIX_Error SocketTcp::startSend(void const* data, std::uint32_t size, float timeoutMs,
                                     std::shared_ptr<SendContext> ctx)
{
    Lock lock(m_mutex);
    if (m_admission.refused())
        return Aborted;
    if (!connectedLocked())
        return NotConnected;
    ctx->data = static_cast<std::uint8_t const*>(data);
    ctx->size = size;
    ctx->op.generation = m_generation;
    // A timeout of zero means an untimed send, which reports from its last completion without
    // going through the timer.
    if (timeoutMs != 0) {
        ctx->timed = true;
        // The timer's report holds the record, and with it the caller's handler.
        armTimerLocked(m_sendTimer, std::shared_ptr<Operation>(ctx, &ctx->op), timeoutMs,
                       [ctx](TQ_SOCKIX_Error e) { ctx->report(e); });
    }
    writePieceLocked(std::move(ctx));
    return NoError;
}

void SocketTcp::writePieceLocked(std::shared_ptr<SendContext> ctx)
{
    // Each write is at most kPieceSize bytes, starting where the previous piece ended.
    std::size_t const n = std::min(kPieceSize, ctx->size - ctx->done);
    auto const piece = asio::buffer(ctx->data + ctx->done, n);
    m_socket.async_write_some(piece, [this, ctx = std::move(ctx)](std::error_code ec, std::size_t written) mutable {
        onWritePiece(std::move(ctx), ec, written);
    });
}

void SocketTcp::endDirectionLocked(DirectionEnd& end, std::uint64_t generation, std::error_code ec)
{
    // A completion from an older connection, or one arriving after close, must not mark the
    // current connection.
    if (generation != m_generation || !m_socket.is_open())
        return;
    // Setting Disconnected makes new operations of either direction fail with NotConnected.
    setState(ConnectionState::Disconnected);
    // Only the first fatal error of a generation is recorded and cancels the socket. Later errors
    // find it already ended.
    if (end.endedIn(generation))
        return;
    end.generation = generation;
    end.error = ec;
    std::error_code ignored;
    m_socket.cancel(ignored);
}

void SocketTcp::endDirection(DirectionEnd& end, std::uint64_t generation, std::error_code ec)
{
    // This locking form serves the untimed report paths, which run without the lock.
    Lock lock(m_mutex);
    endDirectionLocked(end, generation, ec);
}

void SocketTcp::onWritePiece(std::shared_ptr<SendContext> ctx, std::error_code ec, std::size_t n)
{
    // Bytes written are counted before any decision, so a partial write before an error is still
    // reflected.
    ctx->done += n;
    bool const cancelled = ec == asio::error::operation_aborted;
    // An untimed send finishes without the lock and without the timer. A completed send whose
    // generation moved on is reported as Aborted.
    if (!ctx->timed && !cancelled && (ec || ctx->done >= ctx->size)) {
        // The last piece of an untimed send: see the class comment.
        bool const current = ctx->op.generation == m_generation;
        if (!ec && !current)
            ec = asio::error::operation_aborted;
        ctx->op.reported = true;
        TQ_SOCKIX_Error const err = ec ? convertError(ec) : NoError;
        if (err != NoError && isFatalError(err) && current)
            endDirection(m_sendEnd, ctx->op.generation, ec);
        ctx->report(err);
        return;
    }
    Lock lock(m_mutex);
    bool const current = ctx->op.generation == m_generation && m_socket.is_open();
    // This send was cancelled, or still had bytes left, when another send on the same connection
    // recorded a fatal error, so it reports that stored error.
    if (current && m_sendEnd.endedIn(ctx->op.generation) && (cancelled || (!ec && ctx->done < ctx->size))) {
        ec = m_sendEnd.error; // another send met the end of the connection: this one ends with it
    } else if (current && cancelled) {
        // Cancelled when the receiving direction ended: the send goes on.
        if (!ctx->op.reported)
            writePieceLocked(std::move(ctx));
        return;
    }
    // A stale generation turns an apparent success into Aborted.
    if (!ec && !current)
        ec = asio::error::operation_aborted;
    // A set reported flag stops further pieces once the timer has claimed the report.
    if (!ec && ctx->done < ctx->size && !ctx->op.reported) {
        writePieceLocked(std::move(ctx));
        return;
    }
    // A false result means the timer already reported this operation, so this completion stays
    // silent.
    if (!m_sendTimer.finishLocked(ctx->op))
        return;
    TQ_SOCKIX_Error const err = convertError(ec);
    if (isFatalError(err) && current)
        endDirectionLocked(m_sendEnd, ctx->op.generation, ec);
    lock.unlock();
    ctx->report(err);
}

std::error_code SocketTcp::waitReady(int fd, short events, std::uint64_t generation)
{
    for (;;) {
        pollfd p{fd, events, 0};
        int const rc = ::poll(&p, 1, kPollSliceMs);
        {
            Lock lock(m_mutex);
            // The generation check comes before readiness, so a close ends the wait even when the
            // descriptor became ready.
            if (generation != m_generation || !m_socket.is_open())
                return asio::error::operation_aborted;
        }
        if (rc > 0)
            return {};
        // A timeout (rc of zero) or EINTR starts another slice; any other poll failure is
        // returned.
        if (rc < 0 && errno != EINTR)
            return std::error_code(errno, asio::error::get_system_category());
    }
}

TQ_SOCKIX_Error SocketTcp::finishSync(std::error_code ec, std::uint64_t generation)
{
    TQ_SOCKIX_Error const err = convertError(ec);
    // Only fatal errors change the state, and only when no newer connection has replaced this one.
    if (isFatalError(err)) {
        Lock lock(m_mutex);
        if (generation == m_generation)
            setState(ConnectionState::Disconnected);
    }
    return err;
}

TQ_SOCKIX_Error SocketTcp::send(void const* data, std::uint32_t size)
{
    Lock lock(m_mutex);
    if (!connectedLocked())
        return NotConnected;
    std::uint64_t const generation = m_generation;
    auto const* bytes = static_cast<std::uint8_t const*>(data);
    std::size_t done = 0;
    std::error_code ec;
    // For a size of zero, the loop is skipped and NoError is returned.
    while (done < size) {
        if (generation != m_generation || !m_socket.is_open()) {
            ec = asio::error::operation_aborted;
            break;
        }
        std::size_t const n = std::min<std::size_t>(kPieceSize, size - done);
        // write_some returns the bytes actually written, zero on error, so done stays exact.
        done += m_socket.write_some(asio::buffer(bytes + done, n), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            int const fd = m_socket.native_handle();
            lock.unlock();
            // After a successful wait, ec is clear and the loop tries the write again.
            ec = waitReady(fd, POLLOUT, generation);
            lock.lock();
        }
        if (ec)
            break;
    }
    lock.unlock();
    return finishSync(ec, generation);
}

// ---- receive ---------------------------------------------------------------------

TQ_SOCKIX_Error SocketTcp::receiveAsync(void* data, std::uint32_t size, bool readAll, float timeoutMs,
                                        ReceiveHandler const& handler)
{
    return receiveAsync(data, size, readAll, timeoutMs, ReceiveHandler(handler));
}

TQ_SOCKIX_Error SocketTcp::receiveAsync(void* data, std::uint32_t size, bool readAll, float timeoutMs,
                                        ReceiveHandler&& handler)
{
    return startReceive(data, size, readAll, timeoutMs, makeRecord<ReceiveWith<ReceiveHandler>>(std::move(handler)));
}

TQ_SOCKIX_Error SocketTcp::startReceive(void* data, std::uint32_t size, bool readAll, float timeoutMs,
                                        std::shared_ptr<ReceiveContext> ctx)
{
    Lock lock(m_mutex);
    if (m_admission.refused())
        return Aborted;
    if (!connectedLocked())
        return NotConnected;
    ctx->data = static_cast<std::uint8_t*>(data);
    // Without storage, the size becomes zero: the completion then reports the bytes available on
    // the socket instead of bytes read.
    ctx->size = data ? size : 0;
    ctx->readAll = readAll;
    ctx->op.generation = m_generation;
    if (timeoutMs != 0) {
        ctx->timed = true;
        armTimerLocked(m_receiveTimer, std::shared_ptr<Operation>(ctx, &ctx->op), timeoutMs,
                       [ctx](TQ_SOCKIX_Error e) { ctx->report(e, nullptr, 0); });
    }
    readPieceLocked(std::move(ctx));
    return NoError;
}

void SocketTcp::readPieceLocked(std::shared_ptr<ReceiveContext> ctx)
{
    std::size_t const n = std::min(kPieceSize, ctx->size - ctx->done);
    auto const piece = asio::buffer(ctx->data + ctx->done, n);
    m_socket.async_read_some(piece, [this, ctx = std::move(ctx)](std::error_code ec, std::size_t got) mutable {
        onReadPiece(std::move(ctx), ec, got);
    });
}

void SocketTcp::onReadPiece(std::shared_ptr<ReceiveContext> ctx, std::error_code ec, std::size_t n)
{
    ctx->done += n;
    bool const cancelled = ec == asio::error::operation_aborted;
    // Another piece is read only for readAll with room left and data still coming. A zero-byte
    // read without an error stops the receive.
    bool more = !ec && ctx->readAll && n > 0 && ctx->done < ctx->size;
    // An untimed receive into storage reports from here without the lock. A receive without
    // storage still goes on to the locked path to measure what is available.
    if (!more && !ctx->timed && ctx->data && !cancelled) {
        // The last read of an untimed receive into storage: see the class comment.
        bool const current = ctx->op.generation == m_generation;
        ctx->op.reported = true;
        TQ_SOCKIX_Error const err = ec ? convertError(ec) : NoError;
        if (err != NoError && isFatalError(err) && current)
            endDirection(m_receiveEnd, ctx->op.generation, ec);
        ctx->report(err, ctx->data, static_cast<unsigned int>(ctx->done));
        return;
    }
    Lock lock(m_mutex);
    bool const current = ctx->op.generation == m_generation && m_socket.is_open();
    // A receive cancelled, or still wanting more, after another receive recorded a fatal error
    // ends with that error and the bytes read so far.
    if (current && m_receiveEnd.endedIn(ctx->op.generation) && (cancelled || more)) {
        // Another receive met the end of the connection: this one ends with it, with
        // what it has read so far.
        ec = m_receiveEnd.error;
        more = false;
    } else if (current && cancelled) {
        // Cancelled when the sending direction ended: the receive goes on.
        if (!ctx->op.reported)
            readPieceLocked(std::move(ctx));
        return;
    }
    // A stale generation fails only a short readAll read; otherwise the data already received is
    // reported as a success.
    if (!ec && !current && ctx->readAll && ctx->done < ctx->size)
        ec = asio::error::operation_aborted;
    if (more && !ec && !ctx->op.reported) {
        readPieceLocked(std::move(ctx));
        return;
    }
    if (!m_receiveTimer.finishLocked(ctx->op))
        return;
    std::size_t count = ctx->done;
    if (!ctx->data) {
        std::error_code ignored;
        // For example, with no storage and 40 bytes waiting, the report carries 40 and nothing is
        // consumed.
        count = current ? m_socket.available(ignored) : 0;
        if (ignored)
            count = 0;
    }
    TQ_SOCKIX_Error const err = convertError(ec);
    if (isFatalError(err) && current)
        endDirectionLocked(m_receiveEnd, ctx->op.generation, ec);
    lock.unlock();
    ctx->report(err, ctx->data, static_cast<unsigned int>(count));
}

TQ_SOCKIX_Error SocketTcp::receive(void* data, std::uint32_t size, bool readAll, std::uint32_t* received)
{
    Lock lock(m_mutex);
    if (!connectedLocked())
        return NotConnected;
    std::uint64_t const generation = m_generation;
    auto* bytes = static_cast<std::uint8_t*>(data);
    // A null data pointer gives a total of zero, so the loop is skipped and the available byte
    // count is returned instead.
    std::size_t const total = data ? size : 0;
    std::size_t done = 0;
    std::error_code ec;
    while (done < total) {
        if (generation != m_generation || !m_socket.is_open()) {
            ec = asio::error::operation_aborted;
            break;
        }
        std::size_t const n = std::min<std::size_t>(kPieceSize, total - done);
        std::size_t const got = m_socket.read_some(asio::buffer(bytes + done, n), ec);
        done += got;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            int const fd = m_socket.native_handle();
            lock.unlock();
            ec = waitReady(fd, POLLIN, generation);
            lock.lock();
            if (ec)
                break;
            // After a successful wait, the loop retries the read at once, without applying the
            // readAll test to the empty attempt.
            continue;
        }
        // Without readAll, the first read that returns data ends the call even when it filled only
        // part of the buffer.
        if (ec || !readAll)
            break;
    }
    std::size_t count = done;
    if (!data) {
        std::error_code ignored;
        count = m_socket.is_open() ? m_socket.available(ignored) : 0;
        if (ignored)
            count = 0;
    }
    // A null count pointer is allowed; the count is then dropped.
    if (received)
        *received = static_cast<std::uint32_t>(count);
    lock.unlock();
    return finishSync(ec, generation);
}

// ---- options and endpoints ---------------------------------------------------------

TQ_SOCKIX_Error SocketTcp::setNoDelay(bool enable)
{
    Lock lock(m_mutex);
    if (!connectedLocked())
        return NotConnected;
    std::error_code ec;
    // An empty error code converts to the library's success value.
    m_socket.set_option(asio::ip::tcp::no_delay(enable), ec);
    return convertError(ec);
}

} // namespace tq::sockix
