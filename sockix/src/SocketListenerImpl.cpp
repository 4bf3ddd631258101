/*
 * Implements the public listening socket over a SocketListen. Each call except close() first asks
 * the manager, through the shared ManagerLink, whether this listener is still in its registry,
 * then forwards to the socket and converts the result to a SocketError. An accepted connection
 * leaves the listen socket as a SocketTcp and is moved into a new stream that the manager
 * registers. A failed lookup gives Aborted for new work once the link is cut, and InvalidSocket
 * otherwise.
 */
#include "SocketListenerImpl.h"

#include "SocketManagerImpl.h"
#include "SocketTcp.h"

namespace tq::sockix {

SocketListener::~SocketListener() = default;

SocketListenerImpl::SocketListenerImpl(SocketManagerImpl* manager, std::shared_ptr<asio::io_context> ioContext)
    : m_manager(manager)
    , m_link(manager->link())
    , m_socket(std::move(ioContext))
{}

SocketListenerImpl::~SocketListenerImpl() = default;

std::shared_ptr<SocketListenerImpl> SocketListenerImpl::find()
{
    // The registry lookup runs under the link, so it reaches the manager only through that path. A
    // null result means the listener has been released or the manager cannot be reached.
    return m_link->with([this](SocketManagerImpl& manager) { return manager.findListener(this); });
}

SocketError SocketListenerImpl::notFoundForNewWork()
{
    // A cut link means the manager is going away, so listen and the accepts report Aborted. An
    // uncut link with no registry entry means release() already ran, which gives InvalidSocket.
    return m_link->isCut() ? SocketError::Aborted : SocketError::InvalidSocket;
}

void SocketListenerImpl::release()
{
    // The registry's reference goes here, outside the link's lock.
    auto const removed = m_link->with([this](SocketManagerImpl& manager) { return manager.removeListener(this); });
}

SocketError SocketListenerImpl::listen(std::uint16_t port, int backlog)
{
    if (!find())
        return notFoundForNewWork();
    return toSocketError(m_socket.listen(port, backlog));
}

std::pair<SocketError, std::shared_ptr<SocketStream>> SocketListenerImpl::accept()
{
    if (!find())
        return {notFoundForNewWork(), nullptr};
    std::shared_ptr<Socket> accepted;
    auto const err = m_socket.accept(accepted);
    // A failed accept, or one that produced no socket, returns no stream with whatever code the
    // socket gave.
    if (err != NoError || !accepted)
        return {toSocketError(err), nullptr};
    // The accepted object is a SocketTcp. Its move constructor takes the connection and bumps the
    // source's generation, so adoption leaves `accepted` without a handle.
    auto& tcp = static_cast<SocketTcp&>(*accepted);
    auto stream =
        m_link->with([&tcp](SocketManagerImpl& manager) { return manager.adoptAcceptedSocket(std::move(tcp)); });
    if (!stream) {
        // The manager went away while the accept waited: nobody gets the connection.
        accepted->close(false);
        return {SocketError::Aborted, nullptr};
    }
    return {SocketError::NoError, std::move(stream)};
}

SocketError SocketListenerImpl::acceptAsync(AcceptHandler const& handler)
{
    auto self = find();
    if (!self)
        return notFoundForNewWork();
    // The completion holds `self` and so keeps the listener until it has run. It calls m_manager
    // directly instead of going through the link, because completions run on the manager's I/O
    // thread.
    return toSocketError(m_socket.acceptAsync([self, handler](TQ_SOCKIX_Error err, std::shared_ptr<Socket> accepted) {
        std::shared_ptr<SocketStream> stream;
        // When the accept fails, the handler is still called, with a null stream and the converted
        // error.
        if (err == NoError && accepted)
            stream = self->m_manager->adoptAcceptedSocket(std::move(static_cast<SocketTcp&>(*accepted)));
        handler(self, toSocketError(err), std::move(stream));
    }));
}

SocketError SocketListenerImpl::close(bool waitForHandlers)
{
    // No registry check is made here, so a released listener can still be closed. The SocketListen
    // decides what closing twice returns.
    return toSocketError(m_socket.close(waitForHandlers));
}

SocketError SocketListenerImpl::getLocalAddress(std::string& address)
{
    // Unlike listen and the accepts, these queries report InvalidSocket even while the manager is
    // going away.
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_socket.getLocalAddress(address));
}

SocketError SocketListenerImpl::getLocalPort(std::uint16_t* port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_socket.getLocalPort(port));
}

} // namespace tq::sockix
