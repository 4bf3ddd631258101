/*
 * Implements the public TCP stream over a SocketTcp. Each operation first calls find() to check
 * the stream's own released flag, then forwards to the socket. Asynchronous calls hand the found
 * stream, or null, to the startConnect, startSend and startReceive helpers of Completions,
 * together with an adapter. The adapter turns the user's handler, or the matching Delegate method,
 * into the completion. Blocking calls and queries report InvalidSocket once the stream is
 * released. Only release() goes through the link to the manager.
 */
#include "SocketStreamImpl.h"

#include "Completions.h"
#include "SocketManagerImpl.h"

namespace tq::sockix {

using namespace completions;

// This constructor builds a fresh, unconnected socket on the manager's io_context. The Delegate is
// read once here and kept for the stream's whole life.
SocketStreamImpl::SocketStreamImpl(SocketManagerImpl* manager, std::shared_ptr<asio::io_context> ioContext)
    : m_delegate(manager->getDelegate())
    , m_link(manager->link())
    , m_socket(std::move(ioContext))
{}

// This constructor is used by adoptAcceptedSocket. The SocketTcp move takes over an accepted
// connection, with its handle and its state.
SocketStreamImpl::SocketStreamImpl(SocketManagerImpl* manager, SocketTcp&& socket)
    : m_delegate(manager->getDelegate())
    , m_link(manager->link())
    , m_socket(std::move(socket))
{}

SocketStreamImpl::~SocketStreamImpl() = default;

std::shared_ptr<SocketStreamImpl> SocketStreamImpl::find()
{
    // This acquire load pairs with the release store in markReleased(), so a stream released on
    // another thread is seen as gone.
    if (m_released.load(std::memory_order_acquire))
        return {};
    // One count taken on the stream; no weak_ptr on the way (two more atomic counts).
    // Only a stream that is being destroyed has no owner left.
    try {
        // If no shared_ptr owns the object any more, shared_from_this throws bad_weak_ptr. That
        // can happen while the last owner is running the destructor, and find() then reports the
        // stream as absent.
        return shared_from_this();
    } catch (std::bad_weak_ptr const&) {
        return {};
    }
}

void SocketStreamImpl::release()
{
    // The flag is set before the registry entry goes. Operations started from now on fail even
    // while the removal waits for the manager's lock.
    markReleased();
    // The registry's reference goes here, outside the link's lock.
    auto const removed = m_link->with([this](SocketManagerImpl& manager) { return manager.removeStream(this); });
}

SocketError SocketStreamImpl::connectAsync(std::string const& host, std::uint16_t port, ResultHandler const& handler)
{
    // The found stream travels into the completion and keeps this object alive until it has run.
    // When find() gives null, the helper receives null.
    return startConnect(find(), m_socket, host, port, toHandler(handler)); // body A
}

SocketError SocketStreamImpl::connectAsync(std::string const& host, std::uint16_t port)
{
    // The overloads without a handler report through the manager's Delegate, to the overload that
    // takes a SocketStream.
    return startConnect(find(), m_socket, host, port,
                        toDelegate<SocketStream>(&Delegate::onConnectResult)); // body B
}

SocketError SocketStreamImpl::connect(std::string const& host, std::uint16_t port)
{
    if (!find())
        return SocketError::InvalidSocket;
    // SocketTcp::connect first closes any previous connection, waiting for its handlers. It then
    // tries each resolved endpoint in turn, blocking until one connects or all fail.
    return toSocketError(m_socket.connect(host.c_str(), port));
}

SocketError SocketStreamImpl::close(bool waitForHandlers)
{
    // close() skips find(), so a released stream can still close its connection. On an already
    // closed handle it reports NotConnected.
    return toSocketError(m_socket.close(waitForHandlers));
}

SocketError SocketStreamImpl::sendAsync(basekit::DataBuffer const& buffer, BufferHandler const& handler,
                                        std::chrono::milliseconds timeout)
{
    // The const-buffer overloads report through a BufferHandler or Delegate::onBufferSent, whose
    // reports carry a buffer pointer. The moved-buffer overloads below report through a
    // ResultHandler or onDataSent.
    return startSend(find(), m_socket, buffer, timeout, toHandler(handler)); // body E
}

SocketError SocketStreamImpl::sendAsync(basekit::DataBuffer const& buffer, std::chrono::milliseconds timeout)
{
    return startSend(find(), m_socket, buffer, timeout,
                     toDelegate<SocketStream>(&Delegate::onBufferSent)); // body F
}

SocketError SocketStreamImpl::sendAsync(basekit::DataBuffer&& buffer, ResultHandler const& handler,
                                        std::chrono::milliseconds timeout)
{
    // The buffer is moved into the send helper, so the caller's object no longer holds its data.
    return startSendMoved(find(), m_socket, std::move(buffer), timeout, toHandler(handler)); // body C
}

SocketError SocketStreamImpl::sendAsync(basekit::DataBuffer&& buffer, std::chrono::milliseconds timeout)
{
    return startSendMoved(find(), m_socket, std::move(buffer), timeout,
                          toDelegate<SocketStream>(&Delegate::onDataSent)); // body D
}

SocketError SocketStreamImpl::send(basekit::DataBuffer const& buffer)
{
    if (!find())
        return SocketError::InvalidSocket;
    // The blocking send writes in kPieceSize pieces. It polls whenever the non-blocking descriptor
    // would block, and returns once every byte is written or the connection ends.
    return toSocketError(m_socket.send(buffer.data(), cut32(buffer.size())));
}

SocketError SocketStreamImpl::receiveAsync(basekit::DataBuffer* buffer, bool readAll, ReceiveHandler const& handler,
                                           std::chrono::milliseconds timeout)
{
    // The receive handlers take a DataBuffer pointer, unlike the send handlers, and are adapted by
    // receiveToHandler and receiveToDelegate.
    return startReceive(find(), m_socket, buffer, readAll, timeout, receiveToHandler(handler)); // body G
}

SocketError SocketStreamImpl::receiveAsync(basekit::DataBuffer* buffer, bool readAll, std::chrono::milliseconds timeout)
{
    return startReceive(find(), m_socket, buffer, readAll, timeout,
                        receiveToDelegate<SocketStream>(&Delegate::onDataReceived)); // body H
}

SocketError SocketStreamImpl::receive(basekit::DataBuffer& buffer, bool readAll)
{
    if (!find())
        return SocketError::InvalidSocket;
    // receiveInto supplies storage and a size. With readAll set, the socket keeps reading until
    // that many bytes arrive; without it, the socket returns after the first read that gets data.
    return receiveInto(buffer, [&](void* data, std::uint32_t size, std::uint32_t* received) {
        return m_socket.receive(data, size, readAll, received);
    });
}

SocketError SocketStreamImpl::setNoDelay(bool enable)
{
    if (!find())
        return SocketError::InvalidSocket;
    // SocketTcp answers NotConnected unless the handle is open and the state is Connected.
    return toSocketError(m_socket.setNoDelay(enable));
}

SocketError SocketStreamImpl::joinMulticastGroup(std::string const& group, std::string const& interfaceAddress)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_socket.joinMulticastGroup(group, interfaceAddress));
}

SocketError SocketStreamImpl::leaveMulticastGroup(std::string const& group, std::string const& interfaceAddress)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_socket.leaveMulticastGroup(group, interfaceAddress));
}

// Like the other queries, this checks only the released flag and leaves the answer to the socket.
SocketError SocketStreamImpl::getRemoteAddress(std::string& address)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_socket.getRemoteAddress(address));
}

SocketError SocketStreamImpl::getRemotePort(std::uint16_t* port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_socket.getRemotePort(port));
}

SocketError SocketStreamImpl::getLocalAddress(std::string& address)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_socket.getLocalAddress(address));
}

SocketError SocketStreamImpl::getLocalPort(std::uint16_t* port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_socket.getLocalPort(port));
}

} // namespace tq::sockix
