/*
 * Declares the virtual interface through which each socket kind is driven, so callers can hold any
 * of them as a std::shared_ptr<Socket>, which is also how accept hands out new connections.
 * Blocking calls give their outcome as the returned TQ_SOCKIX_Error. Asynchronous calls return
 * whether the operation started and give the outcome later through their handler. Timeouts of
 * asynchronous calls are float milliseconds.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Errors.h"

namespace tq::sockix {

// Internal socket interface of the three socket kinds (TCP stream, UDP, listener).
// Every operation a kind does not implement does nothing and returns NotSupported.
// Port out-parameters may be null; a port is only stored into a non-null pointer.
// Handlers given to asynchronous operations are copied into the operation.
class Socket {
public:
    using ResultHandler = std::function<void(TQ_SOCKIX_Error)>;
    using AcceptHandler = std::function<void(TQ_SOCKIX_Error, std::shared_ptr<Socket>)>;
    using ReceiveHandler = std::function<void(TQ_SOCKIX_Error, void*, unsigned int)>;
    using ReceiveFromHandler =
        std::function<void(TQ_SOCKIX_Error, void*, unsigned int, std::string const&, unsigned short)>;

    // Virtual so that a socket deleted through a Socket pointer runs its own kind's destructor;
    // SocketListen's destructor closes the acceptor and waits for the I/O thread.
    virtual ~Socket();

    virtual TQ_SOCKIX_Error connectAsync(char const* host, std::uint16_t port, ResultHandler const& handler);
    virtual TQ_SOCKIX_Error connect(char const* host, std::uint16_t port);
    virtual TQ_SOCKIX_Error listen(std::uint16_t port, int backlog);
    virtual TQ_SOCKIX_Error bind(std::uint16_t port, std::string const& address, bool v6Only, bool reuseAddress);
    // SocketListen empties the out-parameter on entry and fills it only when it returns NoError.
    virtual TQ_SOCKIX_Error accept(std::shared_ptr<Socket>& socket);
    virtual TQ_SOCKIX_Error acceptAsync(AcceptHandler const& handler);
    // With waitForHandlers set, SocketListen waits for the I/O thread only after releasing its
    // lock, so handlers that take that lock can still finish.
    virtual TQ_SOCKIX_Error close(bool waitForHandlers);
    // timeoutMs is a float count of milliseconds; SocketDatagramImpl converts its std::chrono
    // timeouts with toFloatDuration before calling.
    virtual TQ_SOCKIX_Error sendAsync(void const* data, std::uint32_t size, float timeoutMs,
                                      ResultHandler const& handler);
    virtual TQ_SOCKIX_Error send(void const* data, std::uint32_t size);
    virtual TQ_SOCKIX_Error sendToAsync(void const* data, std::uint32_t size, std::string const& address,
                                        std::uint16_t port, ResultHandler const& handler);
    virtual TQ_SOCKIX_Error sendTo(void const* data, std::uint32_t size, std::string const& address,
                                   std::uint16_t port);
    virtual TQ_SOCKIX_Error receiveAsync(void* data, std::uint32_t size, bool readAll, float timeoutMs,
                                         ReceiveHandler const& handler);
    virtual TQ_SOCKIX_Error receive(void* data, std::uint32_t size, bool readAll, std::uint32_t* received);
    virtual TQ_SOCKIX_Error receiveFromAsync(void* data, std::uint32_t size, float timeoutMs,
                                             ReceiveFromHandler const& handler);
    virtual TQ_SOCKIX_Error receiveFrom(void* data, std::uint32_t size, std::uint32_t* received, std::string& address,
                                        std::uint16_t* port);
    virtual TQ_SOCKIX_Error setNoDelay(bool enable);
    virtual TQ_SOCKIX_Error setBroadcast(bool enable);
    virtual TQ_SOCKIX_Error joinMulticastGroup(std::string const& group, std::string const& interfaceAddress);
    virtual TQ_SOCKIX_Error leaveMulticastGroup(std::string const& group, std::string const& interfaceAddress);
    virtual TQ_SOCKIX_Error getRemoteAddress(std::string& address);
    virtual TQ_SOCKIX_Error getRemotePort(std::uint16_t* port);
    virtual TQ_SOCKIX_Error getLocalAddress(std::string& address);
    virtual TQ_SOCKIX_Error getLocalPort(std::uint16_t* port);

protected:
    // Gives the NotSupported answer from one place, for the operations a kind does not implement.
    static TQ_SOCKIX_Error notSupported() { return NotSupported; }
};

} // namespace tq::sockix
