#include "SocketListen.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

#include "Endpoints.h"
#include "IoUtil.h"
#include "SocketTcp.h"

namespace tq::sockix {

namespace {

// Upper bound of one poll() of a blocking accept; after it the generation is looked at
// again (the shutdown in close() normally wakes the poll at once; the slice bounds the
// wait when it does not, e.g. when close() ran just before the poll began).
constexpr int kPollSliceMs = 100;

std::error_code lastError()
{
    return std::error_code(errno, asio::error::get_system_category());
}

} // namespace

SocketListen::SocketListen(std::shared_ptr<asio::io_context> ioContext)
    : m_ioContext(std::move(ioContext))
    , m_admission(WorkAdmission::of(*m_ioContext))
    , m_acceptor(*m_ioContext)
{}

SocketListen::~SocketListen()
{
    close(true);
}

bool SocketListen::isListening() const
{
    Lock lock(m_mutex);
    return m_acceptor.is_open();
}

TQ_SOCKIX_Error SocketListen::listen(std::uint16_t port, int backlog)
{
    Lock lock(m_mutex);
    if (m_admission.refused())
        return Aborted;
    if (m_acceptor.is_open())
        return AlreadyListening;
    std::error_code ec;
    m_acceptor.open(asio::ip::tcp::v4(), ec);
    if (ec)
        return convertError(ec);
    std::error_code ignored;
    // The blocking accept waits with poll() without the lock; the descriptor itself
    // never blocks. No address reuse: a port in use is reported as such.
    m_acceptor.non_blocking(true, ignored);
    m_acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (!ec)
        m_acceptor.listen(backlog, ec);
    if (ec) {
        m_acceptor.close(ignored);
        return convertError(ec);
    }
    return NoError;
}

TQ_SOCKIX_Error SocketListen::accept(std::shared_ptr<Socket>& socket)
{
    socket.reset();
    Lock lock(m_mutex);
    if (!m_acceptor.is_open())
        return NotListening;
    std::uint64_t const generation = m_generation;
    int const fd = m_acceptor.native_handle();
    for (;;) {
        int const peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) {
            asio::ip::tcp::socket accepted(*m_ioContext);
            std::error_code ec;
            accepted.assign(asio::ip::tcp::v4(), peer, ec);
            if (ec) {
                ::close(peer);
                return convertError(ec);
            }
            socket = std::make_shared<SocketTcp>(m_ioContext, std::move(accepted), true);
            return NoError;
        }
        std::error_code const ec = lastError();
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return convertError(ec);
        lock.unlock();
        pollfd p{fd, POLLIN, 0};
        int const rc = ::poll(&p, 1, kPollSliceMs);
        int const pollErrno = errno;
        lock.lock();
        if (generation != m_generation || !m_acceptor.is_open())
            return Aborted; // closed meanwhile (the descriptor number may be reused)
        if (rc < 0 && pollErrno != EINTR)
            return convertError(std::error_code(pollErrno, asio::error::get_system_category()));
    }
}

TQ_SOCKIX_Error SocketListen::acceptAsync(AcceptHandler const& handler)
{
    Lock lock(m_mutex);
    if (m_admission.refused())
        return Aborted;
    if (!m_acceptor.is_open())
        return NotListening;
    std::uint64_t const generation = m_generation;
    m_acceptor.async_accept([this, handler, generation](std::error_code ec, asio::ip::tcp::socket peer) {
        TQ_SOCKIX_Error err = convertError(ec);
        {
            Lock lock(m_mutex);
            if (generation != m_generation)
                err = Aborted; // closed before the connection was handed out
        }
        std::shared_ptr<Socket> accepted;
        if (err == NoError)
            accepted = std::make_shared<SocketTcp>(m_ioContext, std::move(peer), true);
        handler(err, std::move(accepted));
    });
    return NoError;
}

TQ_SOCKIX_Error SocketListen::close(bool waitForHandlers)
{
    Lock lock(m_mutex);
    if (!m_acceptor.is_open())
        return NotListening;
    ++m_generation;
    std::error_code ignored;
    m_acceptor.cancel(ignored);
    // On Linux closing a descriptor does not wake a thread blocked on it; shutting a
    // listening socket down does.
    ::shutdown(m_acceptor.native_handle(), SHUT_RDWR);
    m_acceptor.close(ignored);
    lock.unlock();
    if (waitForHandlers)
        waitForIoThread(*m_ioContext);
    return NoError;
}

TQ_SOCKIX_Error SocketListen::getLocalAddress(std::string& address)
{
    Lock lock(m_mutex);
    return storeAddress(localEndpoint(m_acceptor, NotListening), address);
}

TQ_SOCKIX_Error SocketListen::getLocalPort(std::uint16_t* port)
{
    Lock lock(m_mutex);
    return storePort(localEndpoint(m_acceptor, NotListening), port);
}

} // namespace tq::sockix
