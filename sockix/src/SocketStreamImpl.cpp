#include "SocketStreamImpl.h"

#include "Completions.h"
#include "SocketManagerImpl.h"

namespace tq::sockix {

using namespace completions;

SocketStreamImpl::SocketStreamImpl(SocketManagerImpl* manager, std::shared_ptr<asio::io_context> ioContext)
    : manager_(manager)
    , socket_(std::move(ioContext))
{}

SocketStreamImpl::SocketStreamImpl(SocketManagerImpl* manager, SocketTcp&& socket)
    : manager_(manager)
    , socket_(std::move(socket))
{}

SocketStreamImpl::~SocketStreamImpl() = default;

std::shared_ptr<SocketStreamImpl> SocketStreamImpl::find()
{
    if (released_.load(std::memory_order_acquire))
        return {};
    return weak_from_this().lock();
}

SocketManager::Delegate* SocketStreamImpl::delegate()
{
    return manager_->getDelegate();
}

void SocketStreamImpl::release()
{
    markReleased();
    manager_->removeStream(this);
}

SocketError SocketStreamImpl::connectAsync(std::string const& host, std::uint16_t port, ResultHandler const& handler)
{
    return startConnect(find(), socket_, host, port, toHandler(handler)); // body A
}

SocketError SocketStreamImpl::connectAsync(std::string const& host, std::uint16_t port)
{
    return startConnect(find(), socket_, host, port,
                        toDelegate<SocketStream>(&Delegate::onConnectResult)); // body B
}

SocketError SocketStreamImpl::connect(std::string const& host, std::uint16_t port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.connect(host.c_str(), port));
}

SocketError SocketStreamImpl::close(bool waitForHandlers)
{
    return toSocketError(socket_.close(waitForHandlers));
}

SocketError SocketStreamImpl::sendAsync(basekit::DataBuffer const& buffer, BufferHandler const& handler,
                                        std::chrono::milliseconds timeout)
{
    return startSend(find(), socket_, buffer, timeout, toHandler(handler)); // body E
}

SocketError SocketStreamImpl::sendAsync(basekit::DataBuffer const& buffer, std::chrono::milliseconds timeout)
{
    return startSend(find(), socket_, buffer, timeout,
                     toDelegate<SocketStream>(&Delegate::onBufferSent)); // body F
}

SocketError SocketStreamImpl::sendAsync(basekit::DataBuffer&& buffer, ResultHandler const& handler,
                                        std::chrono::milliseconds timeout)
{
    return startSendMoved(find(), socket_, std::move(buffer), timeout, toHandler(handler)); // body C
}

SocketError SocketStreamImpl::sendAsync(basekit::DataBuffer&& buffer, std::chrono::milliseconds timeout)
{
    return startSendMoved(find(), socket_, std::move(buffer), timeout,
                          toDelegate<SocketStream>(&Delegate::onDataSent)); // body D
}

SocketError SocketStreamImpl::send(basekit::DataBuffer const& buffer)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.send(buffer.data(), cut32(buffer.size())));
}

SocketError SocketStreamImpl::receiveAsync(basekit::DataBuffer* buffer, bool readAll, ReceiveHandler const& handler,
                                           std::chrono::milliseconds timeout)
{
    return startReceive(find(), socket_, buffer, readAll, timeout, receiveToHandler(handler)); // body G
}

SocketError SocketStreamImpl::receiveAsync(basekit::DataBuffer* buffer, bool readAll, std::chrono::milliseconds timeout)
{
    return startReceive(find(), socket_, buffer, readAll, timeout,
                        receiveToDelegate<SocketStream>(&Delegate::onDataReceived)); // body H
}

SocketError SocketStreamImpl::receive(basekit::DataBuffer& buffer, bool readAll)
{
    if (!find())
        return SocketError::InvalidSocket;
    return receiveInto(buffer, [&](void* data, std::uint32_t size, std::uint32_t* received) {
        return socket_.receive(data, size, readAll, received);
    });
}

SocketError SocketStreamImpl::setNoDelay(bool enable)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.setNoDelay(enable));
}

SocketError SocketStreamImpl::joinMulticastGroup(std::string const& group, std::string const& interfaceAddress)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.joinMulticastGroup(group, interfaceAddress));
}

SocketError SocketStreamImpl::leaveMulticastGroup(std::string const& group, std::string const& interfaceAddress)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.leaveMulticastGroup(group, interfaceAddress));
}

SocketError SocketStreamImpl::getRemoteAddress(std::string& address)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.getRemoteAddress(address));
}

SocketError SocketStreamImpl::getRemotePort(std::uint16_t* port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.getRemotePort(port));
}

SocketError SocketStreamImpl::getLocalAddress(std::string& address)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.getLocalAddress(address));
}

SocketError SocketStreamImpl::getLocalPort(std::uint16_t* port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.getLocalPort(port));
}

} // namespace tq::sockix
