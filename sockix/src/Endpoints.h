#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/resolver_base.hpp>

#include "Errors.h"

namespace tq::sockix {

// The endpoint getters of the TCP, UDP and listening sockets. Each is called with the
// owner's lock held and gives the library's code of the call with the endpoint.

template <class Endpoint>
using EndpointResult = std::pair<TQ_SOCKIX_Error, Endpoint>;

// The library's code of the errno a system call left.
inline std::error_code lastSystemError()
{
    return std::error_code(errno, asio::error::get_system_category());
}

// Local endpoint of an asio socket or acceptor: `closed` when it is not open or its
// descriptor went away meanwhile.
template <class AsioSocket>
EndpointResult<typename AsioSocket::endpoint_type> localEndpoint(AsioSocket const& socket, TQ_SOCKIX_Error closed)
{
    if (!socket.is_open())
        return {closed, {}};
    std::error_code ec;
    auto const ep = socket.local_endpoint(ec);
    if (ec == asio::error::bad_descriptor)
        return {closed, {}};
    return {convertError(ec), ep};
}

// Local endpoint of a descriptor (-1: none): `closed` when there is none or it went
// away meanwhile.
template <class Endpoint>
EndpointResult<Endpoint> localEndpoint(int fd, TQ_SOCKIX_Error closed)
{
    if (fd < 0)
        return {closed, {}};
    Endpoint ep;
    socklen_t length = static_cast<socklen_t>(ep.capacity());
    if (::getsockname(fd, ep.data(), &length) != 0) {
        std::error_code const ec = lastSystemError();
        return {ec == asio::error::bad_descriptor ? closed : convertError(ec), {}};
    }
    ep.resize(length);
    return {NoError, ep};
}

// Remote endpoint of a descriptor the caller found usable. NotConnected when it has no
// peer after all: a TCP connection the peer reset before any operation saw it, a UDP
// socket that is bound only.
template <class Endpoint>
EndpointResult<Endpoint> remoteEndpoint(int fd)
{
    Endpoint ep;
    socklen_t length = static_cast<socklen_t>(ep.capacity());
    if (::getpeername(fd, ep.data(), &length) != 0) {
        std::error_code const ec = lastSystemError();
        return {ec == asio::error::not_connected ? NotConnected : convertError(ec), {}};
    }
    ep.resize(length);
    return {NoError, ep};
}

// The endpoints of host with the port as decimal service text, in the resolver's order,
// resolved synchronously through Protocol's resolver on ioContext (addresses of the
// configured families only, the protocol's socket type): NoError with at least one
// endpoint, or the resolver's error (a host without addresses: UnknownHostname).
template <class Protocol>
TQ_SOCKIX_Error resolveEndpoints(asio::io_context& ioContext, char const* host, std::uint16_t port,
                                 std::vector<typename Protocol::endpoint>& endpoints)
{
    typename Protocol::resolver resolver(ioContext);
    std::error_code ec;
    auto const results =
        resolver.resolve(host ? host : "", std::to_string(port), asio::ip::resolver_base::address_configured, ec);
    if (ec)
        return convertError(ec);
    for (auto const& entry : results)
        endpoints.push_back(entry.endpoint());
    if (endpoints.empty())
        return convertError(asio::error::host_not_found);
    return NoError;
}

// Stores the port on success, into a non-null pointer only; returns the result.
template <class Endpoint>
TQ_SOCKIX_Error storePort(EndpointResult<Endpoint> const& result, std::uint16_t* port)
{
    if (result.first == NoError && port)
        *port = result.second.port();
    return result.first;
}

// Address text as every socket hands it out: dotted IPv4; IPv6 in the standard form,
// with "%" and the numeric scope id when that is not 0. Written into `text`, whose
// storage is reused: a receive that reports its sender for every datagram allocates
// nothing for it once the string has grown to the longest text.
inline void formatAddress(asio::ip::address const& address, std::string& text)
{
    char out[INET6_ADDRSTRLEN + 12];
    char* p = out;
    if (address.is_v4()) {
        // Dotted decimal without the system's printf-based formatter.
        auto const bytes = address.to_v4().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            unsigned const v = bytes[i];
            if (v >= 100)
                *p++ = static_cast<char>('0' + v / 100);
            if (v >= 10)
                *p++ = static_cast<char>('0' + v / 10 % 10);
            *p++ = static_cast<char>('0' + v % 10);
            if (i + 1 < bytes.size())
                *p++ = '.';
        }
    } else {
        asio::ip::address_v6 const v6 = address.to_v6();
        auto const bytes = v6.to_bytes();
        if (::inet_ntop(AF_INET6, bytes.data(), out, INET6_ADDRSTRLEN) == nullptr)
            out[0] = '\0';
        p = out + std::char_traits<char>::length(out);
        if (unsigned long const scope = v6.scope_id(); scope != 0) {
            char digits[12];
            char* d = digits + sizeof(digits);
            unsigned long v = scope;
            do {
                *--d = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v != 0 && d > digits);
            *p++ = '%';
            while (d < digits + sizeof(digits))
                *p++ = *d++;
        }
    }
    text.assign(out, p);
}

inline std::string addressText(asio::ip::address const& address)
{
    std::string text;
    formatAddress(address, text);
    return text;
}

// Stores the address text on success; returns the result.
template <class Endpoint>
TQ_SOCKIX_Error storeAddress(EndpointResult<Endpoint> const& result, std::string& address)
{
    if (result.first == NoError)
        formatAddress(result.second.address(), address);
    return result.first;
}

} // namespace tq::sockix
