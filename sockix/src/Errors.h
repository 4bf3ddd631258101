#pragma once

#include <chrono>
#include <system_error>

#include "sockix/sockix.h"

// Internal twin of tq::sockix::SocketError, used below the public classes.
enum TQ_SOCKIX_Error : int {
    NoError = 0,
    InvalidSocket = 1,
    InvalidParameter = 2,
    UnknownHostname = 3,
    ConnectionRefused = 4,
    TimedOut = 5,
    NotConnected = 6,
    NotListening = 7,
    PortInUse = 8,
    Disconnected = 10,
    NotSupported = 11,
    AlreadyListening = 12,
    AccessDenied = 13,
    Aborted = 14,
    BufferTooSmall = 15,
    AlreadyBound = 16,
    InvalidIpAddress = 17,
    InvalidAddressFamily = 18,
    DestinationUnreachable = 19,
    NetworkDown = 20,
    LibraryUninitialized = 98,
    InternalError = 99,
};

namespace tq::sockix {

// Connection state of a TCP socket.
enum class ConnectionState : int {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
    Closing = 3,
};

// Maps an asio (std) error code to the library's code. Codes are compared by value
// and category together; a code without a mapping prints one
// "Unhandled boost error (<value>): <message>" line to standard output.
TQ_SOCKIX_Error convertError(std::error_code const& ec);

// True for the errors that end a TCP connection.
bool isFatalError(TQ_SOCKIX_Error code);

inline SocketError toSocketError(TQ_SOCKIX_Error e)
{
    return static_cast<SocketError>(static_cast<int>(e));
}

inline float toFloatDuration(std::chrono::milliseconds timeout)
{
    return static_cast<float>(timeout.count());
}

} // namespace tq::sockix
