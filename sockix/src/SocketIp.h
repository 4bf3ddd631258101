#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "Socket.h"

namespace tq::sockix {

// What the TCP and UDP sockets have in common: their lock, multicast membership and the
// four endpoint getters, all made on the system socket the derived class holds. The
// addresses are handed out in the one text form of every socket (formatAddress).
class SocketIp : public Socket {
public:
    TQ_SOCKIX_Error joinMulticastGroup(std::string const& group, std::string const& interfaceAddress) final;
    TQ_SOCKIX_Error leaveMulticastGroup(std::string const& group, std::string const& interfaceAddress) final;
    // NotConnected unless peerKnownLocked(), and when the socket has no peer after all
    // (a connection the peer reset, a datagram socket that is bound only).
    TQ_SOCKIX_Error getRemoteAddress(std::string& address) final;
    TQ_SOCKIX_Error getRemotePort(std::uint16_t* port) final;
    // NotConnected when the socket is closed; no other precondition.
    TQ_SOCKIX_Error getLocalAddress(std::string& address) final;
    TQ_SOCKIX_Error getLocalPort(std::uint16_t* port) final;

protected:
    using Lock = std::unique_lock<std::mutex>;

    // The system socket, -1 when it is closed. Called with m_mutex held.
    virtual int descriptorLocked() = 0;
    // Whether the socket is in a state in which its peer may be asked for (connected
    // TCP; usable UDP). Called with m_mutex held.
    virtual bool peerKnownLocked() const = 0;

    // Guards the derived socket's system socket, its state and its operation records.
    mutable std::mutex m_mutex;

private:
    TQ_SOCKIX_Error changeMembership(std::string const& group, std::string const& interfaceAddress, bool join);
};

} // namespace tq::sockix
