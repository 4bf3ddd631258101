/*
 * Exposes a TCP stream over the socket_ member, using the same pattern as the datagram socket.
 * Each call except close checks the manager's registry through find(). Asynchronous calls capture
 * that reference, so the object lives until the completion runs, and errors become SocketError. A
 * stream is either made fresh on the manager's io_context or wrapped around an accepted socket
 * through adoptAcceptedSocket. Completions go to the caller's handler or to the manager's
 * delegate, which is looked up when they run. Receives write into the unused tail of a DataBuffer
 * and grow its size by the reported count.
 */
#include "socketstreamimpl.h"

#include "socketmanagerimpl.h"

namespace tq::sockix {

namespace {

// Narrows a byte count to 32 bits for socket_. Larger counts wrap: 2^32 + 10 bytes become 10.
std::uint32_t cut32(std::size_t n) { return static_cast<std::uint32_t>(n); }

// Free space of a receive buffer: (data + size, capacity - size); a null buffer or one
// without storage gives (null, 0), which asks for the number of bytes waiting.
void freeSpace(basekit::DataBuffer* buffer, void*& data, std::uint32_t& size)
{
    // Both outputs are reset first. Example: capacity 4096 and size 0 give the whole storage, 4096
    // bytes.
    data = nullptr;
    size = 0;
    if (buffer && buffer->data()) {
        data = buffer->data() + buffer->size();
        size = cut32(buffer->capacity() - buffer->size());
    }
}

// Widens the size by the bytes written, so size 100 with count 60 becomes 160. A null buffer is
// skipped.
void grow(basekit::DataBuffer* buffer, unsigned int count)
{
    if (buffer)
        buffer->resize(buffer->size() + count);
}

} // namespace

// Makes a new, unconnected stream on the manager's shared io_context.
SocketStreamImpl::SocketStreamImpl(SocketManagerImpl* manager, std::shared_ptr<asio::io_context> ioContext)
    : manager_(manager)
    , socket_(std::move(ioContext))
{
}

// Takes over a socket that is already connected; adoptAcceptedSocket is the caller that registers
// the result.
SocketStreamImpl::SocketStreamImpl(SocketManagerImpl* manager, SocketTcp&& socket)
    : manager_(manager)
    , socket_(std::move(socket))
{
}

SocketStreamImpl::~SocketStreamImpl() = default;

// Null once removeStream or the manager's destructor has dropped the registry entry.
std::shared_ptr<SocketStreamImpl> SocketStreamImpl::find() { return manager_->findStream(this); }

// After this, every call except close returns InvalidSocket, while pending completions keep their
// own reference.
void SocketStreamImpl::release() { manager_->removeStream(this); }

SocketError SocketStreamImpl::connectAsync(std::string const& host, std::uint16_t port, ResultHandler const& handler)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    // self keeps the stream alive until the completion runs, even if it is released meanwhile.
    return toSocketError(socket_.connectAsync(host.c_str(), port, [self, handler](TQ_SOCKIX_Error e) {
        handler(self, toSocketError(e)); // body A
    }));
}

SocketError SocketStreamImpl::connectAsync(std::string const& host, std::uint16_t port)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    return toSocketError(socket_.connectAsync(host.c_str(), port, [self](TQ_SOCKIX_Error e) {
        // The delegate is read from the manager when the completion runs; when there is none, the
        // result is dropped.
        if (auto* delegate = self->manager_->getDelegate()) // body B
            delegate->onConnectResult(std::shared_ptr<SocketStream>(self), toSocketError(e));
    }));
}

SocketError SocketStreamImpl::connect(std::string const& host, std::uint16_t port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(socket_.connect(host.c_str(), port));
}

// Skips find() because the manager calls close while holding mutex_, which find() would lock again
// and deadlock. close therefore also works after release.
SocketError SocketStreamImpl::close(bool waitForHandlers) { return toSocketError(socket_.close(waitForHandlers)); }

SocketError SocketStreamImpl::sendAsync(basekit::DataBuffer const& buffer, BufferHandler const& handler,
                                        std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    // Only a pointer to the caller's bytes goes to socket_, and this function keeps no copy. The
    // same pointer comes back to the handler so the caller can tell which buffer finished.
    basekit::DataBuffer const* address = &buffer;
    return toSocketError(socket_.sendAsync(buffer.data(), cut32(buffer.size()), toFloatDuration(timeout),
                                           [self, handler, address](TQ_SOCKIX_Error e) {
                                               handler(self, toSocketError(e), address); // body E
                                           }));
}

SocketError SocketStreamImpl::sendAsync(basekit::DataBuffer const& buffer, std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    basekit::DataBuffer const* address = &buffer;
    return toSocketError(socket_.sendAsync(buffer.data(), cut32(buffer.size()), toFloatDuration(timeout),
                                           [self, address](TQ_SOCKIX_Error e) {
                                               if (auto* delegate = self->manager_->getDelegate()) // body F
                                                   delegate->onBufferSent(std::shared_ptr<SocketStream>(self),
                                                                          toSocketError(e), address);
                                           }));
}

SocketError SocketStreamImpl::sendAsync(basekit::DataBuffer&& buffer, ResultHandler const& handler,
                                        std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    // The bytes move to the heap so that they keep one address however often the
    // handler holding them is copied.
    auto owned = std::make_shared<basekit::DataBuffer>(std::move(buffer));
    // owned is captured only to keep the bytes alive until the completion; the handler gets no
    // buffer because the caller's buffer has been moved from.
    return toSocketError(socket_.sendAsync(owned->data(), cut32(owned->size()), toFloatDuration(timeout),
                                           [self, handler, owned](TQ_SOCKIX_Error e) {
                                               handler(self, toSocketError(e)); // body C
                                           }));
}

SocketError SocketStreamImpl::sendAsync(basekit::DataBuffer&& buffer, std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    // Heap ownership as in the handler overload; the delegate's onDataSent gets no buffer pointer.
    auto owned = std::make_shared<basekit::DataBuffer>(std::move(buffer));
    return toSocketError(socket_.sendAsync(owned->data(), cut32(owned->size()), toFloatDuration(timeout),
                                           [self, owned](TQ_SOCKIX_Error e) {
                                               if (auto* delegate = self->manager_->getDelegate()) // body D
                                                   delegate->onDataSent(std::shared_ptr<SocketStream>(self),
                                                                        toSocketError(e));
                                           }));
}

SocketError SocketStreamImpl::send(basekit::DataBuffer const& buffer)
{
    if (!find())
        return SocketError::InvalidSocket;
    // Blocks in socket_.send and returns only its result converted.
    return toSocketError(socket_.send(buffer.data(), cut32(buffer.size())));
}

SocketError SocketStreamImpl::receiveAsync(basekit::DataBuffer* buffer, bool readAll, ReceiveHandler const& handler,
                                           std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    void* data;
    std::uint32_t size;
    // freeSpace fills data and size, pointing the receive after the bytes already held.
    freeSpace(buffer, data, size);
    return toSocketError(socket_.receiveAsync(data, size, readAll, toFloatDuration(timeout),
                                              [self, handler, buffer](TQ_SOCKIX_Error e, void*, unsigned int count) {
                                                  // grow runs whatever the error, before the handler
                                                  // sees the buffer. A null buffer stays null.
                                                  grow(buffer, count); // body G
                                                  handler(self, toSocketError(e), buffer);
                                              }));
}

SocketError SocketStreamImpl::receiveAsync(basekit::DataBuffer* buffer, bool readAll, std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    void* data;
    std::uint32_t size;
    freeSpace(buffer, data, size);
    return toSocketError(socket_.receiveAsync(data, size, readAll, toFloatDuration(timeout),
                                              [self, buffer](TQ_SOCKIX_Error e, void*, unsigned int count) {
                                                  auto* delegate = self->manager_->getDelegate(); // body H
                                                  // Without a delegate, the completion returns before
                                                  // grow, so the buffer's size does not count the
                                                  // received bytes.
                                                  if (!delegate)
                                                      return;
                                                  grow(buffer, count);
                                                  delegate->onDataReceived(std::shared_ptr<SocketStream>(self),
                                                                           toSocketError(e), buffer);
                                              }));
}

SocketError SocketStreamImpl::receive(basekit::DataBuffer& buffer, bool readAll)
{
    if (!find())
        return SocketError::InvalidSocket;
    void* data;
    std::uint32_t size;
    freeSpace(&buffer, data, size);
    // Starts at 0 so that nothing is added when the call fails.
    std::uint32_t received = 0;
    auto const err = socket_.receive(data, size, readAll, &received);
    // Only NoError widens the buffer; on failure its size is unchanged.
    if (err == NoError)
        grow(&buffer, received);
    return toSocketError(err);
}

SocketError SocketStreamImpl::setNoDelay(bool enable)
{
    if (!find())
        return SocketError::InvalidSocket;
    // Option and endpoint calls share one shape: a registry check, then a call forwarded to
    // socket_ with its error converted.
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
