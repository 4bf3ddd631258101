#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/ip/address.hpp>

#include "Errors.h"

namespace tq::sockix {

// The endpoint getters of the TCP, UDP and listening sockets. Each is called with the
// owner's lock held and gives the library's code of the asio call with the endpoint.

template <class Endpoint>
using EndpointResult = std::pair<TQ_SOCKIX_Error, Endpoint>;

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

// Remote endpoint of an asio socket the caller found usable.
template <class AsioSocket>
EndpointResult<typename AsioSocket::endpoint_type> remoteEndpoint(AsioSocket const& socket)
{
    std::error_code ec;
    auto const ep = socket.remote_endpoint(ec);
    return {convertError(ec), ep};
}

// Stores the port on success, into a non-null pointer only; returns the result.
template <class Endpoint>
TQ_SOCKIX_Error storePort(EndpointResult<Endpoint> const& result, std::uint16_t* port)
{
    if (result.first == NoError && port)
        *port = result.second.port();
    return result.first;
}

// Address text as asio writes it (the TCP and listening sockets).
inline std::string addressToString(asio::ip::address const& address)
{
    return address.to_string();
}

// Stores text(address) on success; returns the result.
template <class Endpoint, class Text>
TQ_SOCKIX_Error storeAddress(EndpointResult<Endpoint> const& result, std::string& address, Text const& text)
{
    if (result.first == NoError)
        address = text(result.second.address());
    return result.first;
}

} // namespace tq::sockix
