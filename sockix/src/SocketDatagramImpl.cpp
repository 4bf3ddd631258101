/*
 * Implements the public UDP socket on top of one SocketUdp. Each call first makes sure the socket
 * is still registered, then hands the buffer's memory range and a converted timeout to SocketUdp
 * and maps its TQ_SOCKIX_Error to a SocketError. Asynchronous calls go through shared start
 * helpers whose completions capture the socket found in the registry, which keeps it and its
 * SocketUdp alive until the report has run. The overload chosen decides whether the report goes to
 * a caller's handler or to the manager's Delegate. A receive into a buffer without storage is
 * completed by peeking the queued datagram's bytes into the grown buffer.
 */
#include "SocketDatagramImpl.h"

#include "Completions.h"
#include "SocketManagerImpl.h"

namespace tq::sockix {

using namespace completions;

namespace {

// A receive into a buffer without storage waits for a datagram without consuming it
// and grows the buffer to that datagram's size. The grown bytes are the bytes of the
// datagram at the head of the queue, copied without consuming it: the buffer never
// holds made-up bytes reported as received. Gives the number of bytes copied (0 when
// the datagram is gone meanwhile: the buffer then keeps its size).
std::uint32_t peekInto(SocketUdp& udp, basekit::DataBuffer& buffer, std::uint32_t count)
{
    // For example, a buffer of size 0 without storage, for which a receive reported 12 bytes, gets
    // room for 12 bytes here; the peek then writes them starting at data().
    buffer.reserve(buffer.size() + count);
    return cut32(udp.peekQueued(buffer.data() + buffer.size(), count));
}

// The report of an asynchronous receive, with the bytes of a receive without storage
// filled in before the buffer grows.
template <class Report>
auto fillingPeeks(SocketUdp& udp, Report report)
{
    // udp is captured by reference: the SocketDatagramImpl that owns it stays alive through the
    // self each completion holds and passes in. extra carries the sender's address and port for
    // receive-from, and nothing for a plain receive.
    return [&udp, report = std::move(report)](auto const& self, SocketError error, basekit::DataBuffer* buffer,
                                              unsigned int count, auto const&... extra) {
        // The error is not checked: any nonzero count into a buffer without storage is replaced by
        // the peeked count. A null buffer, a buffer with storage or a zero count pass through
        // unchanged.
        if (buffer && !buffer->data() && count > 0)
            count = peekInto(udp, *buffer, count);
        report(self, error, buffer, count, extra...);
    };
}

// A blocking receive (receive(data, size, &received), the internal socket's call) into
// buffer's free space, with the bytes of a receive without storage filled in.
template <class Receive>
SocketError receiveFilling(SocketUdp& udp, basekit::DataBuffer& buffer, Receive const& receive)
{
    // Decided before the receive, from the buffer as the caller passed it, because peekInto gives
    // the buffer storage afterwards.
    bool const noStorage = !buffer.data();
    return receiveInto(buffer, [&](void* data, std::uint32_t size, std::uint32_t* received) {
        TQ_SOCKIX_Error const err = receive(data, size, received);
        // Unlike the asynchronous path, a failed receive is returned as it is and its count is
        // never replaced.
        if (err == NoError && noStorage && *received > 0)
            *received = peekInto(udp, buffer, *received);
        return err;
    });
}

// The send-to and receive-from forms, which only a datagram socket has; they report
// through the same completion bodies as the other operations.

// Sends a buffer the caller keeps; the report gets its address and the destination.
template <class Report>
SocketError startSendTo(std::shared_ptr<SocketDatagramImpl> self, SocketUdp& udp, basekit::DataBuffer const& buffer,
                        std::string const& address, std::uint16_t port, Report report)
{
    // A released socket starts nothing, so the report is never called and the caller learns of it
    // only through this return value.
    if (!self)
        return SocketError::InvalidSocket;
    // The completion reports the caller's own buffer by address, so that buffer must outlive the
    // send. address and port are copied into the lambda and stay valid after the caller's strings
    // are gone.
    basekit::DataBuffer const* source = &buffer;
    return toSocketError(udp.sendToAsync(buffer.data(), cut32(buffer.size()), address, port,
                                         [self, report, source, address, port](TQ_SOCKIX_Error e) {
                                             report(self, toSocketError(e), source, address, port);
                                         }));
}

// Sends a buffer taken over (kept at one address on the heap); the report gets the
// destination.
template <class Report>
SocketError startSendToMoved(std::shared_ptr<SocketDatagramImpl> self, SocketUdp& udp, basekit::DataBuffer&& buffer,
                             std::string const& address, std::uint16_t port, Report report)
{
    if (!self)
        return SocketError::InvalidSocket;
    // The buffer lives on the heap so its data() address stays fixed while the lambda holding
    // owned is copied. The lambda's copy frees it once the completion is destroyed, and the report
    // never sees it.
    auto owned = std::make_shared<basekit::DataBuffer>(std::move(buffer));
    return toSocketError(udp.sendToAsync(
        owned->data(), cut32(owned->size()), address, port,
        [self, report, owned, address, port](TQ_SOCKIX_Error e) { report(self, toSocketError(e), address, port); }));
}

// Receives into buffer's free space (a null buffer: none); the report gets the sender.
template <class Report>
SocketError startReceiveFrom(std::shared_ptr<SocketDatagramImpl> self, SocketUdp& udp, basekit::DataBuffer* buffer,
                             std::chrono::milliseconds timeout, Report report)
{
    if (!self)
        return SocketError::InvalidSocket;
    // data and size are taken now, so the buffer must not be resized or freed until the report
    // runs. The report gets the buffer pointer itself, not this range.
    auto const [data, size] = freeSpace(buffer);
    return toSocketError(udp.receiveFromAsync(
        data, size, toFloatDuration(timeout),
        [self, report, buffer](TQ_SOCKIX_Error e, void*, unsigned int count, std::string const& address,
                               unsigned short port) { report(self, toSocketError(e), buffer, count, address, port); }));
}

} // namespace

SocketDatagram::~SocketDatagram() = default;

// Copies the manager's Delegate and link at construction. The manager pointer itself is not kept,
// so later calls reach the manager only through m_link.
SocketDatagramImpl::SocketDatagramImpl(SocketManagerImpl* manager, std::shared_ptr<asio::io_context> ioContext)
    : m_delegate(manager->getDelegate())
    , m_link(manager->link())
    , m_udp(std::move(ioContext))
{}

SocketDatagramImpl::~SocketDatagramImpl() = default;

std::shared_ptr<SocketDatagramImpl> SocketDatagramImpl::find()
{
    // Checked first, so a released socket gives null even while other holders still keep it alive.
    if (!registered())
        return {};
    // Also null when no shared_ptr owns the object, for example during its destruction. The socket
    // must be created through a shared_ptr for any call below to succeed.
    return weak_from_this().lock();
}

void SocketDatagramImpl::release()
{
    // Marked first, so calls racing with the removal already answer InvalidSocket.
    markReleased();
    // The registry's reference goes here, outside the link's lock.
    auto const removed = m_link->with([this](SocketManagerImpl& manager) { return manager.removeDatagram(this); });
}

SocketError SocketDatagramImpl::connectAsync(std::string const& host, std::uint16_t port, ResultHandler const& handler)
{
    // Reports on the calling thread before the call returns.
    return startConnect(find(), m_udp, host, port, toHandler(handler));
}

SocketError SocketDatagramImpl::connectAsync(std::string const& host, std::uint16_t port)
{
    return startConnect(find(), m_udp, host, port, toDelegate<SocketDatagram>(&Delegate::onConnectResult));
}

SocketError SocketDatagramImpl::connect(std::string const& host, std::uint16_t port)
{
    // The found reference is dropped at once; the blocking call relies on the caller to keep the
    // socket alive.
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_udp.connect(host.c_str(), port));
}

SocketError SocketDatagramImpl::bind(std::uint16_t port, std::string const& address, bool v6Only, bool reuseAddress)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_udp.bind(port, address, v6Only, reuseAddress));
}

SocketError SocketDatagramImpl::close(bool waitForHandlers)
{
    // There is no registration check here, so a released socket can still be closed.
    return toSocketError(m_udp.close(waitForHandlers));
}

// ---- send -------------------------------------------------------------------------

SocketError SocketDatagramImpl::sendAsync(basekit::DataBuffer const& buffer, BufferHandler const& handler,
                                          std::chrono::milliseconds timeout)
{
    // Overloads taking a const buffer report through a BufferHandler or onBufferSent. Those taking
    // the buffer by rvalue take it over and report through a ResultHandler or onDataSent.
    return startSend(find(), m_udp, buffer, timeout, toHandler(handler));
}

SocketError SocketDatagramImpl::sendAsync(basekit::DataBuffer const& buffer, std::chrono::milliseconds timeout)
{
    return startSend(find(), m_udp, buffer, timeout, toDelegate<SocketDatagram>(&Delegate::onBufferSent));
}

SocketError SocketDatagramImpl::sendAsync(basekit::DataBuffer&& buffer, ResultHandler const& handler,
                                          std::chrono::milliseconds timeout)
{
    return startSendMoved(find(), m_udp, std::move(buffer), timeout, toHandler(handler));
}

SocketError SocketDatagramImpl::sendAsync(basekit::DataBuffer&& buffer, std::chrono::milliseconds timeout)
{
    return startSendMoved(find(), m_udp, std::move(buffer), timeout, toDelegate<SocketDatagram>(&Delegate::onDataSent));
}

SocketError SocketDatagramImpl::send(basekit::DataBuffer const& buffer)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_udp.send(buffer.data(), cut32(buffer.size())));
}

SocketError SocketDatagramImpl::sendToAsync(basekit::DataBuffer const& buffer, std::string const& address,
                                            std::uint16_t port, BufferSendToHandler const& handler)
{
    return startSendTo(find(), m_udp, buffer, address, port, toHandler(handler));
}

SocketError SocketDatagramImpl::sendToAsync(basekit::DataBuffer const& buffer, std::string const& address,
                                            std::uint16_t port)
{
    return startSendTo(find(), m_udp, buffer, address, port, toDelegate<SocketDatagram>(&Delegate::onBufferSentTo));
}

SocketError SocketDatagramImpl::sendToAsync(basekit::DataBuffer&& buffer, std::string const& address,
                                            std::uint16_t port, SendToHandler const& handler)
{
    return startSendToMoved(find(), m_udp, std::move(buffer), address, port, toHandler(handler));
}

SocketError SocketDatagramImpl::sendToAsync(basekit::DataBuffer&& buffer, std::string const& address,
                                            std::uint16_t port)
{
    return startSendToMoved(find(), m_udp, std::move(buffer), address, port,
                            toDelegate<SocketDatagram>(&Delegate::onDataSentTo));
}

SocketError SocketDatagramImpl::sendTo(basekit::DataBuffer const& buffer, std::string const& address,
                                       std::uint16_t port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_udp.sendTo(buffer.data(), cut32(buffer.size()), address, port));
}

// ---- receive ----------------------------------------------------------------------

SocketError SocketDatagramImpl::receiveAsync(basekit::DataBuffer* buffer, bool readAll, ReceiveHandler const& handler,
                                             std::chrono::milliseconds timeout)
{
    // fillingPeeks sits between the completion and the caller's handler, so a buffer without
    // storage is filled before the handler sees it.
    return startReceive(find(), m_udp, buffer, readAll, timeout, fillingPeeks(m_udp, receiveToHandler(handler)));
}

SocketError SocketDatagramImpl::receiveAsync(basekit::DataBuffer* buffer, bool readAll,
                                             std::chrono::milliseconds timeout)
{
    return startReceive(find(), m_udp, buffer, readAll, timeout,
                        fillingPeeks(m_udp, receiveToDelegate<SocketDatagram>(&Delegate::onDataReceived)));
}

SocketError SocketDatagramImpl::receive(basekit::DataBuffer& buffer, bool readAll)
{
    // Checks the flag only and takes no reference, since the caller already holds the socket for
    // the length of the blocking call.
    if (!registered())
        return SocketError::InvalidSocket;
    return receiveFilling(m_udp, buffer, [&](void* data, std::uint32_t size, std::uint32_t* received) {
        return m_udp.receive(data, size, readAll, received);
    });
}

SocketError SocketDatagramImpl::receiveFromAsync(basekit::DataBuffer* buffer, ReceiveFromHandler const& handler,
                                                 std::chrono::milliseconds timeout)
{
    return startReceiveFrom(find(), m_udp, buffer, timeout, fillingPeeks(m_udp, receiveToHandler(handler)));
}

SocketError SocketDatagramImpl::receiveFromAsync(basekit::DataBuffer* buffer, std::chrono::milliseconds timeout)
{
    return startReceiveFrom(find(), m_udp, buffer, timeout,
                            fillingPeeks(m_udp, receiveToDelegate<SocketDatagram>(&Delegate::onDataReceivedFrom)));
}

SocketError SocketDatagramImpl::receiveFrom(basekit::DataBuffer& buffer, std::string& address, std::uint16_t* port)
{
    if (!registered())
        return SocketError::InvalidSocket;
    return receiveFilling(m_udp, buffer, [&](void* data, std::uint32_t size, std::uint32_t* received) {
        // SocketUdp fills in address and, when port is non-null, the sender's port.
        return m_udp.receiveFrom(data, size, received, address, port);
    });
}

// ---- options and endpoints ----------------------------------------------------------

SocketError SocketDatagramImpl::setBroadcast(bool enable)
{
    // Each option and endpoint call below needs the socket to be registered; otherwise it only
    // forwards to SocketUdp.
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_udp.setBroadcast(enable));
}

SocketError SocketDatagramImpl::joinMulticastGroup(std::string const& group, std::string const& interfaceAddress)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_udp.joinMulticastGroup(group, interfaceAddress));
}

SocketError SocketDatagramImpl::leaveMulticastGroup(std::string const& group, std::string const& interfaceAddress)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_udp.leaveMulticastGroup(group, interfaceAddress));
}

SocketError SocketDatagramImpl::getRemoteAddress(std::string& address)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_udp.getRemoteAddress(address));
}

SocketError SocketDatagramImpl::getRemotePort(std::uint16_t* port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_udp.getRemotePort(port));
}

SocketError SocketDatagramImpl::getLocalAddress(std::string& address)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_udp.getLocalAddress(address));
}

SocketError SocketDatagramImpl::getLocalPort(std::uint16_t* port)
{
    if (!find())
        return SocketError::InvalidSocket;
    return toSocketError(m_udp.getLocalPort(port));
}

} // namespace tq::sockix
