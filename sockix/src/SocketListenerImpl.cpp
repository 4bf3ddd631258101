#include "SocketListenerImpl.h"

#include "SocketManagerImpl.h"
#include "SocketTcp.h"

namespace tq::sockix {

SocketListener::~SocketListener() = default;

SocketListenerImpl::SocketListenerImpl(SocketManagerImpl* manager, std::shared_ptr<asio::io_context> ioContext)
    : m_manager(manager)
    , m_socket(std::move(ioContext))
{}

SocketListenerImpl::~SocketListenerImpl() = default;

std::shared_ptr<SocketListenerImpl> SocketListenerImpl::find()
{
    return m_manager->findListener(this);
}

void SocketListenerImpl::release()
{
    m_manager->removeListener(this);
}

SocketError SocketListenerImpl::listen(std::uint16_t port, int backlog)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_socket.listen(port, backlog));
}

std::pair<SocketError, std::shared_ptr<SocketStream>> SocketListenerImpl::accept()
{
    if (!find())
        return {SocketError::InvalidSocket, nullptr};
    std::shared_ptr<Socket> accepted;
    auto const err = m_socket.accept(accepted);
    if (err != NoError || !accepted)
        return {toSocketError(err), nullptr};
    auto& tcp = static_cast<SocketTcp&>(*accepted);
    return {SocketError::NoError, m_manager->adoptAcceptedSocket(std::move(tcp))};
}

SocketError SocketListenerImpl::acceptAsync(AcceptHandler const& handler)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    return toSocketError(m_socket.acceptAsync([self, handler](TQ_SOCKIX_Error err, std::shared_ptr<Socket> accepted) {
        std::shared_ptr<SocketStream> stream;
        if (err == NoError && accepted)
            stream = self->m_manager->adoptAcceptedSocket(std::move(static_cast<SocketTcp&>(*accepted)));
        handler(self, toSocketError(err), std::move(stream));
    }));
}

SocketError SocketListenerImpl::close(bool waitForHandlers)
{
    return toSocketError(m_socket.close(waitForHandlers));
}

SocketError SocketListenerImpl::getLocalAddress(std::string& address)
{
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
