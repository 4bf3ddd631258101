#pragma once

#include <string>

#include <asio/ip/address.hpp>

#include "Errors.h"

namespace tq::sockix {

// Join or leave an IPv4 multicast group on an open socket (TCP or UDP). The caller
// holds the socket's lock and has checked that the socket is open.
// Text that is no address throws std::system_error; an IPv6 group or interface address
// throws asio::ip::bad_address_cast. On an IPv6 socket the IPv6 option is set with an
// all-zero request.
TQ_SOCKIX_Error changeMulticastMembership(int nativeHandle, std::string const& group,
                                          std::string const& interfaceAddress, bool join);

// The same on an asio socket, with its owner's lock held: NotConnected when it is not
// open.
template <class AsioSocket>
TQ_SOCKIX_Error changeMulticastMembership(AsioSocket& socket, std::string const& group,
                                          std::string const& interfaceAddress, bool join)
{
    if (!socket.is_open())
        return NotConnected;
    return changeMulticastMembership(socket.native_handle(), group, interfaceAddress, join);
}

} // namespace tq::sockix
