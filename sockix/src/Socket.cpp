/*
 * Defaults for the Socket base: each operation answers notSupported() without touching the socket,
 * so a socket kind overrides just the operations it has, and every other call reports itself as
 * unsupported.
 */
#include "Socket.h"

namespace tq::sockix {

Socket::~Socket() = default;

TQ_SOCKIX_Error Socket::connectAsync(char const*, std::uint16_t, ResultHandler const&)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::connect(char const*, std::uint16_t)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::listen(std::uint16_t, int)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::bind(std::uint16_t, std::string const&, bool, bool)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::accept(std::shared_ptr<Socket>& socket)
{
    // The out-parameter is cleared first, so a caller that reads it despite the error finds no
    // socket rather than whatever it held before.
    socket.reset();
    return notSupported();
}
TQ_SOCKIX_Error Socket::acceptAsync(AcceptHandler const&)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::close(bool)
{
    return notSupported();
}
// The time-out and the handler are dropped: no default ever calls a handler, and the error comes
// back synchronously instead.
TQ_SOCKIX_Error Socket::sendAsync(void const*, std::uint32_t, float, ResultHandler const&)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::send(void const*, std::uint32_t)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::sendToAsync(void const*, std::uint32_t, std::string const&, std::uint16_t, ResultHandler const&)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::sendTo(void const*, std::uint32_t, std::string const&, std::uint16_t)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::receiveAsync(void*, std::uint32_t, bool, float, ReceiveHandler const&)
{
    return notSupported();
}
// As in the other defaults, outputs such as the received count are left as the caller passed them;
// only accept() resets its own.
TQ_SOCKIX_Error Socket::receive(void*, std::uint32_t, bool, std::uint32_t*)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::receiveFromAsync(void*, std::uint32_t, float, ReceiveFromHandler const&)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::receiveFrom(void*, std::uint32_t, std::uint32_t*, std::string&, std::uint16_t*)
{
    return notSupported();
}
// The option setters likewise change nothing on the socket.
TQ_SOCKIX_Error Socket::setNoDelay(bool)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::setBroadcast(bool)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::joinMulticastGroup(std::string const&, std::string const&)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::leaveMulticastGroup(std::string const&, std::string const&)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::getRemoteAddress(std::string&)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::getRemotePort(std::uint16_t*)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::getLocalAddress(std::string&)
{
    return notSupported();
}
TQ_SOCKIX_Error Socket::getLocalPort(std::uint16_t*)
{
    return notSupported();
}

} // namespace tq::sockix
