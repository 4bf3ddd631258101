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
    : ioContext_(std::move(ioContext))
    , acceptor_(*ioContext_)
{}

SocketListen::~SocketListen()
{
    close(true);
}

bool SocketListen::isListening() const
{
    Lock lock(mutex_);
    return acceptor_.is_open();
}

TQ_SOCKIX_Error SocketListen::listen(std::uint16_t port, int backlog)
{
    Lock lock(mutex_);
    if (acceptor_.is_open())
        return AlreadyListening;
    std::error_code ec;
    acceptor_.open(asio::ip::tcp::v4(), ec);
    if (ec)
        return convertError(ec);
    std::error_code ignored;
    // The blocking accept waits with poll() without the lock; the descriptor itself
    // never blocks. No address reuse: a port in use is reported as such.
    acceptor_.non_blocking(true, ignored);
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (!ec)
        acceptor_.listen(backlog, ec);
    if (ec) {
        acceptor_.close(ignored);
        return convertError(ec);
    }
    return NoError;
}

TQ_SOCKIX_Error SocketListen::accept(std::shared_ptr<Socket>& socket)
{
    socket.reset();
    Lock lock(mutex_);
    if (!acceptor_.is_open())
        return NotListening;
    std::uint64_t const generation = generation_;
    int const fd = acceptor_.native_handle();
    for (;;) {
        int const peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer >= 0) {
            asio::ip::tcp::socket accepted(*ioContext_);
            std::error_code ec;
            accepted.assign(asio::ip::tcp::v4(), peer, ec);
            if (ec) {
                ::close(peer);
                return convertError(ec);
            }
            socket = std::make_shared<SocketTcp>(ioContext_, std::move(accepted), true);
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
        if (generation != generation_ || !acceptor_.is_open())
            return Aborted; // closed meanwhile (the descriptor number may be reused)
        if (rc < 0 && pollErrno != EINTR)
            return convertError(std::error_code(pollErrno, asio::error::get_system_category()));
    }
}

TQ_SOCKIX_Error SocketListen::acceptAsync(AcceptHandler const& handler)
{
    Lock lock(mutex_);
    if (!acceptor_.is_open())
        return NotListening;
    std::uint64_t const generation = generation_;
    acceptor_.async_accept([this, handler, generation](std::error_code ec, asio::ip::tcp::socket peer) {
        TQ_SOCKIX_Error err = convertError(ec);
        {
            Lock lock(mutex_);
            if (generation != generation_)
                err = Aborted; // closed before the connection was handed out
        }
        std::shared_ptr<Socket> accepted;
        if (err == NoError)
            accepted = std::make_shared<SocketTcp>(ioContext_, std::move(peer), true);
        handler(err, std::move(accepted));
    });
    return NoError;
}

TQ_SOCKIX_Error SocketListen::close(bool waitForHandlers)
{
    Lock lock(mutex_);
    if (!acceptor_.is_open())
        return NotListening;
    ++generation_;
    std::error_code ignored;
    acceptor_.cancel(ignored);
    // On Linux closing a descriptor does not wake a thread blocked on it; shutting a
    // listening socket down does.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ignored);
    lock.unlock();
    if (waitForHandlers)
        waitForIoThread(*ioContext_);
    return NoError;
}

TQ_SOCKIX_Error SocketListen::getLocalAddress(std::string& address)
{
    Lock lock(mutex_);
    return storeAddress(localEndpoint(acceptor_, NotListening), address, addressToString);
}

TQ_SOCKIX_Error SocketListen::getLocalPort(std::uint16_t* port)
{
    Lock lock(mutex_);
    return storePort(localEndpoint(acceptor_, NotListening), port);
}

} // namespace tq::sockix
