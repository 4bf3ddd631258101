/*
 * Joins or leaves a multicast group on a native socket through setsockopt. It picks the IPv6 or
 * the IPv4 membership option from the socket's own domain, as getsockopt reports it, and maps each
 * system failure through convertError.
 */
#include "Multicast.h"

#include <asio/error.hpp>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace tq::sockix {

TQ_SOCKIX_Error changeMulticastMembership(int nativeHandle, std::string const& group,
                                          std::string const& interfaceAddress, bool join)
{
    asio::ip::address_v4 const groupAddress = asio::ip::make_address(group).to_v4();
    asio::ip::address_v4 const interface = asio::ip::make_address(interfaceAddress).to_v4();

    int domain = AF_INET;
    socklen_t domainLength = sizeof(domain);
    // The domain is read from the socket, not taken from the addresses: the group is always IPv4
    // here, but the socket may not be.
    if (::getsockopt(nativeHandle, SOL_SOCKET, SO_DOMAIN, &domain, &domainLength) != 0)
        return convertError(std::error_code(errno, asio::error::get_system_category()));

    int rc = 0;
    if (domain == AF_INET6) {
        ipv6_mreq request;
        std::memset(&request, 0, sizeof(request));
        rc = ::setsockopt(nativeHandle, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &request,
                          sizeof(request));
    } else {
        ip_mreq request;
        std::memset(&request, 0, sizeof(request));
        // to_uint gives host order, and the request fields take network order, hence htonl.
        request.imr_multiaddr.s_addr = htonl(groupAddress.to_uint());
        request.imr_interface.s_addr = htonl(interface.to_uint());
        rc = ::setsockopt(nativeHandle, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                          sizeof(request));
    }
    // errno is read right after the failing call, before anything else could overwrite it.
    if (rc != 0)
        return convertError(std::error_code(errno, asio::error::get_system_category()));
    return NoError;
}

} // namespace tq::sockix
