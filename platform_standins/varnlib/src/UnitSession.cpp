/*
 * Opens a TCP session to a unit, greets it, and runs one request/answer exchange at a time over
 * it, while a reader thread decodes every incoming frame. ensureOpen connects, starts the reader
 * and sends Hello through exchange. exchange stamps the next sequence, sends, then waits on the
 * connection's condition variable until readLoop stores the answer with that sequence, the reader
 * ends, or the shutdown flag is set. The Connection is shared by the session and its reader
 * thread. close detaches it under m_mutex, shuts the socket down so the reader's blocking recv
 * returns, and joins the reader.
 */
#include "UnitSession.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "varnlib/Constants.h"
#include "varnlib/Error.h"
#include "varnlib/Unit.h"

namespace tq::varn {
namespace {

using net::Clock;

// Reads exactly n bytes; false on end of stream or error.
bool readExactly(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        // recv may deliver fewer bytes than asked, so p advances and n shrinks until all n
        // arrived. For example, a 12-byte read delivered as 5 then 7 takes two passes. r == 0 (end
        // of stream) falls through to failure.
        ssize_t const r = ::recv(fd, p, n, 0);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
            continue;
        }
        // A signal interrupting recv is not a failure; the same read is retried.
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

bool writeAll(int fd, std::vector<std::uint8_t> const& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE.
        // Partial sends advance done. With SO_SNDTIMEO set in connect, a stalled peer makes send
        // fail after the time-out, and writeAll then returns false.
        ssize_t const r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

} // namespace

// events and shutdown are held by reference, so both must outlive the session.
UnitSession::UnitSession(std::uint32_t ip, Events& events, std::atomic<bool> const& shutdown)
    : m_ip(ip)
    , m_events(events)
    , m_shutdown(shutdown)
{}

UnitSession::~UnitSession()
{
    // Joining the reader here keeps its captured this from being used after destruction.
    close();
}

std::shared_ptr<UnitSession::Connection> UnitSession::current()
{
    std::lock_guard lock(m_mutex);
    // Returns a copy of the pointer, so the caller keeps the Connection alive even if close runs
    // meanwhile.
    return m_connection;
}

bool UnitSession::exists()
{
    // Also true when the reader has ended but close has not yet run.
    return current() != nullptr;
}

bool UnitSession::isLive()
{
    std::shared_ptr<Connection> const c = current();
    if (!c)
        return false;
    // dead is written by the reader under this same mutex.
    std::lock_guard lock(c->mutex);
    return !c->dead;
}

// A connected, blocking socket with its send time-out, or an error.
int UnitSession::connect(net::Fd& fd)
{
    // Non-blocking only so that connecting can be bounded by poll and the shutdown flag; it is
    // made blocking below.
    fd = net::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid())
        return unitresult::ConnectFailed;
    sockaddr_in const to = net::makeAddress(m_ip, TcpPort);
    if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&to), sizeof to) != 0) {
        if (errno != EINPROGRESS)
            return unitresult::ConnectFailed;
        auto const deadline = Clock::now() + std::chrono::milliseconds(Unit::ConnectTimeout);
        for (;;) {
            if (m_shutdown)
                return unitresult::ShutDown;
            pollfd p{fd.get(), POLLOUT, 0};
            // Each poll waits at most 100 ms, so a shutdown set meanwhile is noticed within about
            // that long rather than after the whole ConnectTimeout.
            int const timeout = std::min(net::pollTimeout(deadline), 100);
            int const r = ::poll(&p, 1, timeout);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return unitresult::ConnectFailed;
            if (r > 0)
                break;
            // r == 0 is one poll slice expiring; only the overall deadline ends the attempt.
            if (Clock::now() >= deadline)
                return unitresult::ConnectFailed;
        }
        // Being writable does not mean connected: SO_ERROR holds the outcome, and non-zero means
        // the connect failed.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return unitresult::ConnectFailed;
    }
    // Blocking from here on; a stalled peer cannot hold a send for long. A socket that
    // cannot be made so would break that bound: no session then.
    int const flags = ::fcntl(fd.get(), F_GETFL);
    timeval tv{3, 0};
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return unitresult::ConnectFailed;
    int on = 1;
    // Latency only: without it requests still go out, a little later.
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return unitresult::Ok;
}

int UnitSession::ensureOpen()
{
    // A live session is reused without a new greeting.
    if (isLive())
        return unitresult::Ok;
    // Drops a dead session, if any, and joins its reader before reconnecting.
    close();

    net::Fd fd;
    if (int r = connect(fd); r != unitresult::Ok)
        return r;
    auto connection = std::make_shared<Connection>();
    connection->fd = std::move(fd);
    try {
        // The lambda holds its own shared_ptr, so the Connection lives until readLoop returns. If
        // starting the thread throws, nothing is published and no session exists.
        connection->reader = std::thread([this, connection] { readLoop(connection); });
    } catch (...) {
        return unitresult::ConnectFailed;
    }
    {
        std::lock_guard lock(m_mutex);
        // Published only after the reader runs, so close always finds a thread to join.
        m_connection = connection;
    }
    // Sequences restart at 1 on each new session, so Hello carries 1.
    m_nextSequence = 1;

    codec::Message hello;
    hello.type = codec::MsgType::Hello;
    hello.body = codec::Empty{};
    auto [r, reply] = exchange(std::move(hello), codec::MsgType::HelloAck, Unit::ConnectTimeout);
    if (r != unitresult::Ok) {
        close();
        // No greeting (closed, silent or garbled): no session could be set up.
        return r == unitresult::ShutDown ? r : unitresult::ConnectFailed;
    }
    // exchange already checked the answer type, so std::get finds a HelloAck.
    if (std::get<codec::HelloAck>(reply->body).status != unitstatus::Ok) {
        close();
        return unitresult::ProtocolError;
    }
    return unitresult::Ok;
}

std::pair<int, std::optional<codec::Message>> UnitSession::exchange(codec::Message message, codec::MsgType answerType,
                                                                    std::uint32_t timeoutMs)
{
    std::shared_ptr<Connection> const c = current();
    if (!c)
        return {unitresult::ConnectionLost, std::nullopt};
    // 0 means "nothing awaited", so the counter skips it on wrap: a message stamped 0xFFFFFFFF
    // leaves the counter at 0, which is reset to 1.
    message.sequence = m_nextSequence++;
    if (m_nextSequence == 0)
        m_nextSequence = 1;
    std::vector<std::uint8_t> bytes;
    try {
        // On an encoding failure the session stays open; the sequence number is still used up.
        bytes = codec::encode(message);
    } catch (codec::EncodeError const&) {
        return {unitresult::InvalidArgument, std::nullopt};
    }
    {
        // awaitedSequence is set before sending, so an answer arriving right after the send is
        // matched. Any leftover reply is cleared.
        std::lock_guard lock(c->mutex);
        c->awaitedSequence = message.sequence;
        c->reply.reset();
    }
    if (!writeAll(c->fd.get(), bytes)) {
        close();
        return {m_shutdown ? unitresult::ShutDown : unitresult::ConnectionLost, std::nullopt};
    }
    // A timeoutMs of 0 selects Unit::DefaultTimeout.
    auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == 0 ? Unit::DefaultTimeout : timeoutMs);
    std::unique_lock lock(c->mutex);
    // m_shutdown is part of the predicate so that wakeWaiters' notify ends the wait early. done is
    // false only when the deadline passed with none of the three true.
    bool const done = c->cv.wait_until(lock, deadline, [&] { return c->reply || c->dead || m_shutdown; });
    std::optional<codec::Message> reply = std::move(c->reply);
    c->reply.reset();
    // Resetting to 0 makes readLoop drop a late answer to this request.
    c->awaitedSequence = 0;
    bool const malformed = c->malformed;
    lock.unlock();

    // Shutdown wins even over an arrived reply, and the session is left for the unit to close.
    if (m_shutdown)
        return {unitresult::ShutDown, std::nullopt};
    if (!done) {
        close();
        return {unitresult::TimedOut, std::nullopt};
    }
    // Woken without a reply means the reader ended; malformed tells a garbled frame from a plain
    // disconnect.
    if (!reply) {
        close();
        return {malformed ? unitresult::ProtocolError : unitresult::ConnectionLost, std::nullopt};
    }
    // The sequence matched but the answer is of another kind.
    if (reply->type != answerType) {
        close();
        return {unitresult::ProtocolError, std::nullopt};
    }
    return {unitresult::Ok, std::move(reply)};
}

void UnitSession::close()
{
    std::shared_ptr<Connection> c;
    {
        std::lock_guard lock(m_mutex);
        // Moving the pointer out under m_mutex makes a second close a no-op and makes current()
        // return null from here on.
        c = std::move(m_connection);
    }
    if (!c)
        return;
    ::shutdown(c->fd.get(), SHUT_RDWR);
    if (c->reader.joinable())
        c->reader.join();
}

void UnitSession::wakeWaiters()
{
    // Notifying under c->mutex means a waiter between its predicate check and sleeping cannot miss
    // the wake.
    if (std::shared_ptr<Connection> const c = current()) {
        std::lock_guard lock(c->mutex);
        c->cv.notify_all();
    }
}

void UnitSession::readLoop(std::shared_ptr<Connection> const& c)
{
    // Reused across frames to avoid reallocating for each payload.
    std::vector<std::uint8_t> payload;
    bool malformed = false;
    for (;;) {
        std::uint8_t head[codec::HeaderSize];
        if (!readExactly(c->fd.get(), head, sizeof head))
            break;
        auto const header = codec::decodeHeader(head, sizeof head);
        if (!header) {
            malformed = true;
            break;
        }
        payload.resize(header->length);
        // A zero-length payload needs no read; payload is then empty.
        if (header->length > 0 && !readExactly(c->fd.get(), payload.data(), payload.size()))
            break;
        auto message = codec::decodePayload(*header, payload.data(), payload.size());
        if (!message) {
            malformed = true;
            break;
        }
        // Pushes go to the unit without touching awaited state, so a waiting caller keeps waiting
        // for its answer.
        if (message->type == codec::MsgType::Push) {
            auto& push = std::get<codec::Push>(message->body);
            m_events.onPush(push.objectId, std::move(push.value));
            continue;
        }
        std::lock_guard lock(c->mutex);
        // Only the answer to the current request is kept; awaitedSequence 0 means no caller waits.
        if (c->awaitedSequence != 0 && message->sequence == c->awaitedSequence) {
            c->reply = std::move(message);
            c->cv.notify_all();
        }
        // anything else: an answer nobody waits for any more; dropped
    }
    // Both callbacks run on the reader thread without c->mutex held.
    m_events.onSessionEnding();
    {
        std::lock_guard lock(c->mutex);
        // dead and malformed are set together under the lock, so exchange reads a matching pair.
        c->dead = true;
        c->malformed = malformed;
        c->cv.notify_all();
    }
    m_events.onSessionEnded();
}

} // namespace tq::varn
