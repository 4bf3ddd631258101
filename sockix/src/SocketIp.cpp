/*
 * Implements the multicast and endpoint calls shared by the TCP and UDP sockets. Each runs under
 * m_mutex, so the descriptor the derived class reports cannot be closed while it is in use. Remote
 * queries first ask peerKnownLocked(); local ones let localEndpoint answer NotConnected for a
 * closed socket.
 */
#include "SocketIp.h"

#include <asio/ip/udp.hpp>

#include "Endpoints.h"
#include "Multicast.h"

namespace tq::sockix {

namespace {

// The getters read only the address and the port: a UDP endpoint holds those of any IP
// socket.
using AnyEndpoint = asio::ip::udp::endpoint;

} // namespace

// Both public multicast calls come here; join chooses between adding and dropping the membership.
TQ_SOCKIX_Error SocketIp::changeMembership(std::string const& group, std::string const& interfaceAddress, bool join)
{
    Lock lock(m_mutex);
    int const fd = descriptorLocked();
    // A descriptor of -1 means the socket is closed; this is answered before the system is asked.
    if (fd < 0)
        return NotConnected;
    return changeMulticastMembership(fd, group, interfaceAddress, join);
}

TQ_SOCKIX_Error SocketIp::joinMulticastGroup(std::string const& group, std::string const& interfaceAddress)
{
    return changeMembership(group, interfaceAddress, true);
}

TQ_SOCKIX_Error SocketIp::leaveMulticastGroup(std::string const& group, std::string const& interfaceAddress)
{
    return changeMembership(group, interfaceAddress, false);
}

TQ_SOCKIX_Error SocketIp::getRemoteAddress(std::string& address)
{
    Lock lock(m_mutex);
    if (!peerKnownLocked())
        return NotConnected;
    return storeAddress(remoteEndpoint<AnyEndpoint>(descriptorLocked()), address);
}

TQ_SOCKIX_Error SocketIp::getRemotePort(std::uint16_t* port)
{
    Lock lock(m_mutex);
    if (!peerKnownLocked())
        return NotConnected;
    return storePort(remoteEndpoint<AnyEndpoint>(descriptorLocked()), port);
}

TQ_SOCKIX_Error SocketIp::getLocalAddress(std::string& address)
{
    Lock lock(m_mutex);
    // NotConnected is the error localEndpoint returns for a closed descriptor.
    return storeAddress(localEndpoint<AnyEndpoint>(descriptorLocked(), NotConnected), address);
}

TQ_SOCKIX_Error SocketIp::getLocalPort(std::uint16_t* port)
{
    Lock lock(m_mutex);
    return storePort(localEndpoint<AnyEndpoint>(descriptorLocked(), NotConnected), port);
}

} // namespace tq::sockix
