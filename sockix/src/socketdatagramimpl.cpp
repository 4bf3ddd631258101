/*
 * Exposes a UDP socket to users of SocketManager by forwarding each call to the udp_ member and
 * turning its error codes into SocketError. Every call except close first asks the manager's
 * registry for this object through find(). Once release() has removed it, those calls return
 * InvalidSocket without touching udp_. Asynchronous calls capture the strong reference that find()
 * returned, so the object lives until its completion runs; the result then goes either to the
 * caller's handler or to the manager's delegate. Receive paths hand udp_ the unused tail of a
 * DataBuffer and widen the buffer's size by the byte count reported.
 */
#include "socketdatagramimpl.h"

#include "socketmanagerimpl.h"

namespace tq::sockix {

namespace {

// Narrows a byte count to the 32-bit width the udp_ calls take. Counts of 2^32 or more wrap: 2^32
// + 10 bytes become 10.
std::uint32_t cut32(std::size_t n) { return static_cast<std::uint32_t>(n); }

// Free space of a receive buffer: (data + size, capacity - size). A null buffer or one
// without storage gives (null, 0): no storage, the receive waits for a datagram without
// consuming it and reports its size.
void freeSpace(basekit::DataBuffer* buffer, void*& data, std::uint32_t& size)
{
    // Both outputs are reset first, so callers may pass them uninitialised, as every receive here
    // does. Example: capacity 1500 and size 200 give data + 200 and 1300 free bytes.
    data = nullptr;
    size = 0;
    if (buffer && buffer->data()) {
        data = buffer->data() + buffer->size();
        size = cut32(buffer->capacity() - buffer->size());
    }
}

// Records newly written bytes by widening the buffer's size; a buffer of size 200 with count 512
// ends at 712. A null buffer is left alone, matching the null storage that freeSpace gives it.
void grow(basekit::DataBuffer* buffer, unsigned int count)
{
    if (buffer)
        buffer->resize(buffer->size() + count);
}

} // namespace

// The public interface's destructor is defined out of line here and does no work of its own.
SocketDatagram::~SocketDatagram() = default;

// manager_ is not owned, and every call except close dereferences it through find(). The
// io_context is shared with the manager and with every other socket the manager makes.
SocketDatagramImpl::SocketDatagramImpl(SocketManagerImpl* manager, std::shared_ptr<asio::io_context> ioContext)
    : manager_(manager)
    , udp_(std::move(ioContext))
{
}

SocketDatagramImpl::~SocketDatagramImpl() = default;

// Returns the registry's strong reference, or null once release() has removed this object; callers
// treat null as the sign that the socket is no longer valid.
std::shared_ptr<SocketDatagramImpl> SocketDatagramImpl::find() { return manager_->findDatagram(this); }

// The delegate is asked of the manager each time, not stored here, and completions check the
// result for null before reporting.
SocketManager::Delegate* SocketDatagramImpl::delegate() { return manager_->getDelegate(); }

// From here on, every call except close returns InvalidSocket. Completions that are already
// pending still hold their own reference and run as before.
void SocketDatagramImpl::release() { manager_->removeDatagram(this); }

SocketError SocketDatagramImpl::connectAsync(std::string const& host, std::uint16_t port, ResultHandler const& handler)
{
    // self both proves that the socket is registered and is captured below. This keeps the object
    // alive until the completion has run, even if release() drops the registry's reference in the
    // meantime.
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    // Reports on the calling thread before the call returns.
    return toSocketError(udp_.connectAsync(host.c_str(), port, [self, handler](TQ_SOCKIX_Error e) {
        handler(self, toSocketError(e));
    }));
}

SocketError SocketDatagramImpl::connectAsync(std::string const& host, std::uint16_t port)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    return toSocketError(udp_.connectAsync(host.c_str(), port, [self](TQ_SOCKIX_Error e) {
        // The delegate is looked up when the completion runs; when there is none, the result is
        // dropped.
        if (auto* d = self->delegate())
            d->onConnectResult(std::shared_ptr<SocketDatagram>(self), toSocketError(e));
    }));
}

SocketError SocketDatagramImpl::connect(std::string const& host, std::uint16_t port)
{
    // Synchronous calls need only the check and not the reference, since nothing they start
    // outlives the call.
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(udp_.connect(host.c_str(), port));
}

SocketError SocketDatagramImpl::bind(std::uint16_t port, std::string const& address, bool v6Only, bool reuseAddress)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(udp_.bind(port, address, v6Only, reuseAddress));
}

// close has no find() check. The manager's closeAllLocked calls close while holding its
// non-recursive mutex_, and find() locks that same mutex, so a check here would deadlock. As a
// result, close also works on a socket that has already been released.
SocketError SocketDatagramImpl::close(bool waitForHandlers) { return toSocketError(udp_.close(waitForHandlers)); }

// ---- send -------------------------------------------------------------------------

SocketError SocketDatagramImpl::sendAsync(basekit::DataBuffer const& buffer, BufferHandler const& handler,
                                          std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    // Only a pointer to the caller's bytes is passed, and this function keeps no copy of them. The
    // same pointer is handed back to the handler so the caller can tell which buffer finished.
    basekit::DataBuffer const* address = &buffer;
    return toSocketError(udp_.sendAsync(buffer.data(), cut32(buffer.size()), toFloatDuration(timeout),
                                        [self, handler, address](TQ_SOCKIX_Error e) {
                                            handler(self, toSocketError(e), address);
                                        }));
}

// Same as the handler overload, but the result goes to the delegate's onBufferSent, which receives
// the caller's buffer pointer.
SocketError SocketDatagramImpl::sendAsync(basekit::DataBuffer const& buffer, std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    basekit::DataBuffer const* address = &buffer;
    return toSocketError(udp_.sendAsync(buffer.data(), cut32(buffer.size()), toFloatDuration(timeout),
                                        [self, address](TQ_SOCKIX_Error e) {
                                            if (auto* d = self->delegate())
                                                d->onBufferSent(std::shared_ptr<SocketDatagram>(self),
                                                                toSocketError(e), address);
                                        }));
}

SocketError SocketDatagramImpl::sendAsync(basekit::DataBuffer&& buffer, ResultHandler const& handler,
                                          std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    // The bytes move to the heap: one address however often the handler is copied.
    auto owned = std::make_shared<basekit::DataBuffer>(std::move(buffer));
    // owned is captured only to keep the bytes alive until the completion runs. The handler gets
    // no buffer back because the caller's buffer has been moved from.
    return toSocketError(udp_.sendAsync(owned->data(), cut32(owned->size()), toFloatDuration(timeout),
                                        [self, handler, owned](TQ_SOCKIX_Error e) {
                                            handler(self, toSocketError(e));
                                        }));
}

SocketError SocketDatagramImpl::sendAsync(basekit::DataBuffer&& buffer, std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    // Ownership works as in the handler overload; the delegate gets onDataSent, with no buffer
    // pointer.
    auto owned = std::make_shared<basekit::DataBuffer>(std::move(buffer));
    return toSocketError(udp_.sendAsync(owned->data(), cut32(owned->size()), toFloatDuration(timeout),
                                        [self, owned](TQ_SOCKIX_Error e) {
                                            if (auto* d = self->delegate())
                                                d->onDataSent(std::shared_ptr<SocketDatagram>(self), toSocketError(e));
                                        }));
}

SocketError SocketDatagramImpl::send(basekit::DataBuffer const& buffer)
{
    if (!find())
        return SocketError::InvalidSocket;
    // Sends to the connected peer and reports only the result of udp_.send, with the size cut to
    // 32 bits as everywhere here.
    return toSocketError(udp_.send(buffer.data(), cut32(buffer.size())));
}

SocketError SocketDatagramImpl::sendToAsync(basekit::DataBuffer const& buffer, std::string const& address,
                                            std::uint16_t port, BufferSendToHandler const& handler)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    // source points at the caller's buffer and reaches the handler unchanged. address and port are
    // captured by value, so the completion keeps its own copies after this call returns.
    basekit::DataBuffer const* source = &buffer;
    return toSocketError(udp_.sendToAsync(buffer.data(), cut32(buffer.size()), address, port,
                                          [self, handler, source, address, port](TQ_SOCKIX_Error e) {
                                              handler(self, toSocketError(e), source, address, port);
                                          }));
}

SocketError SocketDatagramImpl::sendToAsync(basekit::DataBuffer const& buffer, std::string const& address,
                                            std::uint16_t port)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    basekit::DataBuffer const* source = &buffer;
    return toSocketError(udp_.sendToAsync(buffer.data(), cut32(buffer.size()), address, port,
                                          [self, source, address, port](TQ_SOCKIX_Error e) {
                                              if (auto* d = self->delegate())
                                                  d->onBufferSentTo(std::shared_ptr<SocketDatagram>(self),
                                                                    toSocketError(e), source, address, port);
                                          }));
}

SocketError SocketDatagramImpl::sendToAsync(basekit::DataBuffer&& buffer, std::string const& address,
                                            std::uint16_t port, SendToHandler const& handler)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    // The bytes move to the heap as in sendAsync. The completion holds them, together with copies
    // of address and port, until it runs.
    auto owned = std::make_shared<basekit::DataBuffer>(std::move(buffer));
    return toSocketError(udp_.sendToAsync(owned->data(), cut32(owned->size()), address, port,
                                          [self, handler, owned, address, port](TQ_SOCKIX_Error e) {
                                              handler(self, toSocketError(e), address, port);
                                          }));
}

SocketError SocketDatagramImpl::sendToAsync(basekit::DataBuffer&& buffer, std::string const& address,
                                            std::uint16_t port)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    auto owned = std::make_shared<basekit::DataBuffer>(std::move(buffer));
    // Without a delegate the completion does nothing, but owned is still released when the
    // completion is destroyed.
    return toSocketError(udp_.sendToAsync(owned->data(), cut32(owned->size()), address, port,
                                          [self, owned, address, port](TQ_SOCKIX_Error e) {
                                              if (auto* d = self->delegate())
                                                  d->onDataSentTo(std::shared_ptr<SocketDatagram>(self),
                                                                  toSocketError(e), address, port);
                                          }));
}

SocketError SocketDatagramImpl::sendTo(basekit::DataBuffer const& buffer, std::string const& address,
                                       std::uint16_t port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(udp_.sendTo(buffer.data(), cut32(buffer.size()), address, port));
}

// ---- receive ----------------------------------------------------------------------

SocketError SocketDatagramImpl::receiveAsync(basekit::DataBuffer* buffer, bool readAll, ReceiveHandler const& handler,
                                             std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    // Left uninitialised because freeSpace always assigns both.
    void* data;
    std::uint32_t size;
    // With storage, the receive writes after the bytes already held; without storage, size is 0.
    freeSpace(buffer, data, size);
    return toSocketError(udp_.receiveAsync(data, size, readAll, toFloatDuration(timeout),
                                           [self, handler, buffer](TQ_SOCKIX_Error e, void*, unsigned int count) {
                                               // Runs for every result, error or not, before the
                                               // handler sees the buffer. With a null buffer it
                                               // does nothing, and the handler receives null.
                                               grow(buffer, count);
                                               handler(self, toSocketError(e), buffer);
                                           }));
}

SocketError SocketDatagramImpl::receiveAsync(basekit::DataBuffer* buffer, bool readAll,
                                             std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    void* data;
    std::uint32_t size;
    freeSpace(buffer, data, size);
    return toSocketError(udp_.receiveAsync(data, size, readAll, toFloatDuration(timeout),
                                           [self, buffer](TQ_SOCKIX_Error e, void*, unsigned int count) {
                                               // Without a delegate the completion returns before
                                               // grow, so the buffer's size stays as it was and the
                                               // received bytes are not counted.
                                               auto* d = self->delegate();
                                               if (!d)
                                                   return;
                                               grow(buffer, count);
                                               d->onDataReceived(std::shared_ptr<SocketDatagram>(self),
                                                                 toSocketError(e), buffer);
                                           }));
}

SocketError SocketDatagramImpl::receive(basekit::DataBuffer& buffer, bool readAll)
{
    if (!find())
        return SocketError::InvalidSocket;
    void* data;
    std::uint32_t size;
    freeSpace(&buffer, data, size);
    // Starts at 0 so that nothing is added when the call fails.
    std::uint32_t received = 0;
    auto const err = udp_.receive(data, size, readAll, &received);
    // Only a successful receive widens the buffer; on failure its size is unchanged.
    if (err == NoError)
        grow(&buffer, received);
    return toSocketError(err);
}

SocketError SocketDatagramImpl::receiveFromAsync(basekit::DataBuffer* buffer, ReceiveFromHandler const& handler,
                                                 std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    void* data;
    std::uint32_t size;
    freeSpace(buffer, data, size);
    // There is no readAll flag here. The sender's address and port arrive with the completion and
    // are passed on with the buffer.
    return toSocketError(udp_.receiveFromAsync(
        data, size, toFloatDuration(timeout),
        [self, handler, buffer](TQ_SOCKIX_Error e, void*, unsigned int count, std::string const& address,
                                unsigned short port) {
            grow(buffer, count);
            handler(self, toSocketError(e), buffer, address, port);
        }));
}

SocketError SocketDatagramImpl::receiveFromAsync(basekit::DataBuffer* buffer, std::chrono::milliseconds timeout)
{
    auto self = find();
    if (!self)
        return SocketError::InvalidSocket;
    void* data;
    std::uint32_t size;
    freeSpace(buffer, data, size);
    return toSocketError(udp_.receiveFromAsync(
        data, size, toFloatDuration(timeout),
        [self, buffer](TQ_SOCKIX_Error e, void*, unsigned int count, std::string const& address,
                       unsigned short port) {
            auto* d = self->delegate();
            if (!d)
                return;
            // As in receiveAsync, grow runs only when a delegate exists to be told.
            grow(buffer, count);
            d->onDataReceivedFrom(std::shared_ptr<SocketDatagram>(self), toSocketError(e), buffer, address, port);
        }));
}

SocketError SocketDatagramImpl::receiveFrom(basekit::DataBuffer& buffer, std::string& address, std::uint16_t* port)
{
    if (!find())
        return SocketError::InvalidSocket;
    void* data;
    std::uint32_t size;
    freeSpace(&buffer, data, size);
    std::uint32_t received = 0;
    // address and port are output parameters filled by udp_. The buffer grows only if the call
    // returns NoError.
    auto const err = udp_.receiveFrom(data, size, &received, address, port);
    if (err == NoError)
        grow(&buffer, received);
    return toSocketError(err);
}

// ---- options and endpoints ----------------------------------------------------------

SocketError SocketDatagramImpl::setBroadcast(bool enable)
{
    // Option and endpoint calls all have the same shape: a registry check, then a call forwarded
    // to udp_ with its error converted.
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(udp_.setBroadcast(enable));
}

SocketError SocketDatagramImpl::joinMulticastGroup(std::string const& group, std::string const& interfaceAddress)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(udp_.joinMulticastGroup(group, interfaceAddress));
}

SocketError SocketDatagramImpl::leaveMulticastGroup(std::string const& group, std::string const& interfaceAddress)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(udp_.leaveMulticastGroup(group, interfaceAddress));
}

SocketError SocketDatagramImpl::getRemoteAddress(std::string& address)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(udp_.getRemoteAddress(address));
}

SocketError SocketDatagramImpl::getRemotePort(std::uint16_t* port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(udp_.getRemotePort(port));
}

SocketError SocketDatagramImpl::getLocalAddress(std::string& address)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(udp_.getLocalAddress(address));
}

SocketError SocketDatagramImpl::getLocalPort(std::uint16_t* port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(udp_.getLocalPort(port));
}

} // namespace tq::sockix
