#include "Errors.h"

#include <cerrno>
#include <iostream>

#include <asio/error.hpp>

namespace tq::sockix {

TQ_SOCKIX_Error convertError(std::error_code const& code)
{
    if (!code)
        return NoError;
    // asio keeps system errors in a category of its own; errno values that come in
    // the standard library's system category are the same errors.
    std::error_code const ec = code.category() == std::system_category()
                                   ? std::error_code(code.value(), asio::error::get_system_category())
                                   : code;

    struct Row {
        std::error_code code;
        TQ_SOCKIX_Error result;
    };
    namespace ae = asio::error;
    // Named errors: each carries its own category, so the resolver's and asio's own
    // codes never meet the system's numbers.
    static Row const rows[] = {
        {ae::eof, Disconnected},
        {ae::connection_aborted, Disconnected},
        {ae::connection_reset, Disconnected},
        {ae::broken_pipe, Disconnected},
        {ae::operation_aborted, Aborted},
        {ae::interrupted, Aborted},
        {ae::shut_down, Aborted},
        {ae::bad_descriptor, InvalidSocket},
        {ae::not_socket, InvalidSocket},
        {ae::access_denied, AccessDenied},
        {ae::invalid_argument, InvalidParameter},
        {ae::message_size, BufferTooSmall},
        {ae::address_in_use, PortInUse},
        {ae::network_down, NetworkDown},
        {ae::network_reset, NetworkDown},
        {ae::network_unreachable, DestinationUnreachable},
        {ae::host_unreachable, DestinationUnreachable},
        {ae::timed_out, TimedOut},
        {ae::connection_refused, ConnectionRefused},
        // Only a host that cannot be found; the resolver's other failures ("try again",
        // "no data") are not an unknown name and go the way of every unnamed code.
        {ae::host_not_found, UnknownHostname},
        // Rows that only exist as Win32 codes have these system counterparts.
        {std::error_code(ETIME, asio::error::get_system_category()), TimedOut},
        {std::error_code(EADDRNOTAVAIL, asio::error::get_system_category()), InvalidIpAddress},
    };
    for (auto const& row : rows) {
        if (row.code == ec)
            return row.result;
    }
    std::cout << "Unhandled boost error (" << ec.value() << "): " << ec.message() << std::endl;
    return InternalError;
}

bool isFatalError(TQ_SOCKIX_Error code)
{
    switch (code) {
    case InvalidSocket:
    case UnknownHostname:
    case ConnectionRefused:
    case NotConnected:
    case NotListening:
    case PortInUse:
    case Disconnected:
    case AccessDenied:
    case Aborted:
    case DestinationUnreachable:
    case NetworkDown:
    case LibraryUninitialized:
    case InternalError: return true;
    default: return false;
    }
}

std::string errorToString(SocketError error)
{
    switch (error) {
    case SocketError::NoError: return "No error";
    case SocketError::InvalidSocket: return "Invalid Socket";
    case SocketError::InvalidParameter: return "Invalid parameter";
    case SocketError::UnknownHostname: return "Unknown hostname";
    case SocketError::ConnectionRefused: return "Connection refused";
    case SocketError::TimedOut: return "Timed out";
    case SocketError::NotConnected: return "Not connected";
    case SocketError::NotListening: return "Not in listening state";
    case SocketError::PortInUse: return "Port in use";
    case SocketError::Disconnected: return "Disconnected";
    case SocketError::NotSupported: return "Operation not supported";
    case SocketError::AlreadyListening: return "Already listening";
    case SocketError::AccessDenied: return "Access denied";
    case SocketError::Aborted: return "Operation aborted";
    case SocketError::BufferTooSmall: return "Provided buffer is too small";
    case SocketError::AlreadyBound: return "Already bound";
    case SocketError::InvalidIpAddress: return "Invalid IP address";
    case SocketError::InvalidAddressFamily: return "Invalid address family (different than bound one)";
    case SocketError::DestinationUnreachable: return "Destination unreachable";
    case SocketError::NetworkDown: return "Network is down";
    case SocketError::LibraryUninitialized: return "Library uninitialized";
    case SocketError::InternalError: return "Internal error";
    }
    return "Unknown Error";
}

bool operator!(SocketError const& error)
{
    return error == SocketError::NoError;
}

} // namespace tq::sockix
