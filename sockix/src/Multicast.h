#pragma once

#include <string>

#include <asio/ip/address.hpp>

#include "Errors.h"

namespace tq::sockix {

// Join or leave an IPv4 multicast group on an open socket (TCP or UDP). The caller
// holds the socket's lock and has checked that the socket is open (SocketIp).
// Text that is no address throws std::system_error; an IPv6 group or interface address
// throws asio::ip::bad_address_cast. On an IPv6 socket the IPv6 option is set with an
// all-zero request.
TQ_SOCKIX_Error changeMulticastMembership(int nativeHandle, std::string const& group,
                                          std::string const& interfaceAddress, bool join);

} // namespace tq::sockix
