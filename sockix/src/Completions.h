#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Errors.h"
#include "basekit/DataBuffer.h"
#include "sockix/sockix.h"

// What the public stream socket (SocketStreamImpl over SocketTcp) and the public
// datagram socket (SocketDatagramImpl over SocketUdp) share: turning DataBuffers into
// memory ranges, starting an asynchronous operation on the internal socket, and the
// completion bodies that report its result to the caller's handler or to the
// manager's Delegate.
//
// `self` is the socket as found in its manager's registry (empty once released); the
// operation's internal handler holds it until the completion has run. Its delegate()
// is the manager's Delegate, looked up when the operation completes.
namespace tq::sockix::completions {

inline std::uint32_t cut32(std::size_t n)
{
    return static_cast<std::uint32_t>(n);
}

// Free space of a receive buffer: (data + size, capacity - size). A null buffer or one
// without storage gives (null, 0), which asks for the number of bytes waiting (for a
// datagram socket: the size of the pending datagram, which stays queued).
struct FreeSpace {
    void* data = nullptr;
    std::uint32_t size = 0;
};

inline FreeSpace freeSpace(basekit::DataBuffer* buffer)
{
    if (!buffer || !buffer->data())
        return {};
    return {buffer->data() + buffer->size(), cut32(buffer->capacity() - buffer->size())};
}

inline void grow(basekit::DataBuffer* buffer, unsigned int count)
{
    if (buffer)
        buffer->resize(buffer->size() + count);
}

// A blocking receive into buffer's free space: receive(data, size, &received) is the
// internal socket's call. The size grows only when it succeeded.
template <class Receive>
SocketError receiveInto(basekit::DataBuffer& buffer, Receive const& receive)
{
    auto const [data, size] = freeSpace(&buffer);
    std::uint32_t received = 0;
    auto const err = receive(data, size, &received);
    if (err == NoError)
        grow(&buffer, received);
    return toSocketError(err);
}

// ---- completion bodies --------------------------------------------------------------
// A report is called as report(self, error, extra...), where extra is what the
// operation hands back (the caller's buffer, the destination); a receive report as
// report(self, error, buffer, count, extra...), and it grows the buffer itself.

using Delegate = SocketManager::Delegate;

// Delegate notification of the socket kind Public (SocketStream or SocketDatagram).
template <class Public, class... Extra>
using DelegateSlot = void (Delegate::*)(std::shared_ptr<Public>, SocketError const&, Extra...);

// The caller's handler: handler(self, error, extra...).
template <class Handler>
auto toHandler(Handler handler)
{
    return [handler = std::move(handler)](auto const& self, SocketError error, auto const&... extra) {
        handler(self, error, extra...);
    };
}

// The manager's Delegate; with none the report is skipped.
template <class Public, class... Extra>
auto toDelegate(DelegateSlot<Public, Extra...> slot)
{
    return [slot](auto const& self, SocketError error, auto const&... extra) {
        if (auto* delegate = self->delegate())
            (delegate->*slot)(std::shared_ptr<Public>(self), error, extra...);
    };
}

// A receive to the caller's handler: the buffer (when not null) grows by count, also
// when error is not NoError, then handler(self, error, buffer, extra...).
template <class Handler>
auto receiveToHandler(Handler handler)
{
    return [handler = std::move(handler)](auto const& self, SocketError error, basekit::DataBuffer* buffer,
                                          unsigned int count, auto const&... extra) {
        grow(buffer, count);
        handler(self, error, buffer, extra...);
    };
}

// A receive to the Delegate: with none, nothing is reported and the buffer keeps its
// size; otherwise it grows as for a handler and the Delegate is told.
template <class Public, class... Extra>
auto receiveToDelegate(DelegateSlot<Public, basekit::DataBuffer*, Extra...> slot)
{
    return [slot](auto const& self, SocketError error, basekit::DataBuffer* buffer, unsigned int count,
                  auto const&... extra) {
        auto* delegate = self->delegate();
        if (!delegate)
            return;
        grow(buffer, count);
        (delegate->*slot)(std::shared_ptr<Public>(self), error, buffer, extra...);
    };
}

// ---- starting an operation ----------------------------------------------------------
// Each returns InvalidSocket, and starts nothing, when self is empty; otherwise the
// internal socket's result. When that is not NoError the internal handler is dropped
// uncalled (with a buffer it had taken over). The socket and the report move into the
// internal handler, which is handed over as a temporary: no copy of a std::function (each
// one allocates) on the way of an operation. The internal handler keeps its socket until
// it is destroyed, not only until it has reported: a timer's handler that holds the
// operation may still be queued behind the completion, and it needs the socket.

template <class Self, class Inner, class Report>
SocketError startConnect(std::shared_ptr<Self> self, Inner& inner, std::string const& host, std::uint16_t port,
                         Report report)
{
    if (!self)
        return SocketError::InvalidSocket;
    return toSocketError(
        inner.connectAsync(host.c_str(), port, [self = std::move(self), report = std::move(report)](TQ_SOCKIX_Error e) {
            report(self, toSocketError(e));
        }));
}

// Sends a buffer the caller keeps alive and unchanged; the report gets its address.
template <class Self, class Inner, class Report>
SocketError startSend(std::shared_ptr<Self> self, Inner& inner, basekit::DataBuffer const& buffer,
                      std::chrono::milliseconds timeout, Report report)
{
    if (!self)
        return SocketError::InvalidSocket;
    basekit::DataBuffer const* address = &buffer;
    return toSocketError(inner.sendAsync(buffer.data(), cut32(buffer.size()), toFloatDuration(timeout),
                                         [self = std::move(self), report = std::move(report),
                                          address](TQ_SOCKIX_Error e) { report(self, toSocketError(e), address); }));
}

// Sends a buffer taken over once the socket is found. The bytes move to the heap so
// that they keep one address however often the internal handler holding them is
// copied; they are freed with that handler, after the report.
template <class Self, class Inner, class Report>
SocketError startSendMoved(std::shared_ptr<Self> self, Inner& inner, basekit::DataBuffer&& buffer,
                           std::chrono::milliseconds timeout, Report report)
{
    if (!self)
        return SocketError::InvalidSocket;
    auto owned = std::make_shared<basekit::DataBuffer>(std::move(buffer));
    return toSocketError(inner.sendAsync(owned->data(), cut32(owned->size()), toFloatDuration(timeout),
                                         [self = std::move(self), report = std::move(report),
                                          owned](TQ_SOCKIX_Error e) { report(self, toSocketError(e)); }));
}

// Receives into buffer's free space (a null buffer: none).
template <class Self, class Inner, class Report>
SocketError startReceive(std::shared_ptr<Self> self, Inner& inner, basekit::DataBuffer* buffer, bool readAll,
                         std::chrono::milliseconds timeout, Report report)
{
    if (!self)
        return SocketError::InvalidSocket;
    auto const [data, size] = freeSpace(buffer);
    return toSocketError(inner.receiveAsync(
        data, size, readAll, toFloatDuration(timeout),
        [self = std::move(self), report = std::move(report), buffer](TQ_SOCKIX_Error e, void*, unsigned int count) {
            report(self, toSocketError(e), buffer, count);
        }));
}

} // namespace tq::sockix::completions
