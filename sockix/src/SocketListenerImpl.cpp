#include "SocketListenerImpl.h"

#include "SocketManagerImpl.h"
#include "SocketTcp.h"

namespace tq::sockix {

SocketListener::~SocketListener() = default;

SocketListenerImpl::SocketListenerImpl(SocketManagerImpl* manager, std::shared_ptr<asio::io_context> ioContext)
    : manager_(manager)
    , socket_(std::move(ioContext))
{}

SocketListenerImpl::~SocketListenerImpl() = default;

std::shared_ptr<SocketListenerImpl> SocketListenerImpl::find()
{
    return manager_->findListener(this);
}

void SocketListenerImpl::release()
{
    manager_->removeListener(this);
}

SocketError SocketListenerImpl::listen(std::uint16_t port, int backlog)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.listen(port, backlog));
}

std::pair<SocketError, std::shared_ptr<SocketStream>> SocketListenerImpl::accept()
{
    if (!find())
        return {SocketError::InvalidSocket, nullptr};
    std::shared_ptr<Socket> accepted;
    auto const err = socket_.accept(accepted);
    if (err != NoError || !accepted)
        return {toSocketError(err), nullptr};
    auto& tcp = static_cast<SocketTcp&>(*accepted);
    return {SocketError::NoError, manager_->adoptAcceptedSocket(std::move(tcp))};
}

SocketError SocketListenerImpl::acceptAsync(AcceptHandler const& handler)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    return toSocketError(socket_.acceptAsync([self, handler](TQ_SOCKIX_Error err, std::shared_ptr<Socket> accepted) {
        std::shared_ptr<SocketStream> stream;
        if (err == NoError && accepted)
            stream = self->manager_->adoptAcceptedSocket(std::move(static_cast<SocketTcp&>(*accepted)));
        handler(self, toSocketError(err), std::move(stream));
    }));
}

SocketError SocketListenerImpl::close(bool waitForHandlers)
{
    return toSocketError(socket_.close(waitForHandlers));
}

SocketError SocketListenerImpl::getLocalAddress(std::string& address)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.getLocalAddress(address));
}

SocketError SocketListenerImpl::getLocalPort(std::uint16_t* port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.getLocalPort(port));
}

} // namespace tq::sockix
