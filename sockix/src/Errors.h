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

// toSocketError converts by value: every internal code is its public twin's number.
#define TQ_SOCKIX_SAME_VALUE(name)                                                                                     \
    static_assert(static_cast<int>(::name) == static_cast<int>(SocketError::name), "TQ_SOCKIX_Error::" #name)
TQ_SOCKIX_SAME_VALUE(NoError);
TQ_SOCKIX_SAME_VALUE(InvalidSocket);
TQ_SOCKIX_SAME_VALUE(InvalidParameter);
TQ_SOCKIX_SAME_VALUE(UnknownHostname);
TQ_SOCKIX_SAME_VALUE(ConnectionRefused);
TQ_SOCKIX_SAME_VALUE(TimedOut);
TQ_SOCKIX_SAME_VALUE(NotConnected);
TQ_SOCKIX_SAME_VALUE(NotListening);
TQ_SOCKIX_SAME_VALUE(PortInUse);
TQ_SOCKIX_SAME_VALUE(Disconnected);
TQ_SOCKIX_SAME_VALUE(NotSupported);
TQ_SOCKIX_SAME_VALUE(AlreadyListening);
TQ_SOCKIX_SAME_VALUE(AccessDenied);
TQ_SOCKIX_SAME_VALUE(Aborted);
TQ_SOCKIX_SAME_VALUE(BufferTooSmall);
TQ_SOCKIX_SAME_VALUE(AlreadyBound);
TQ_SOCKIX_SAME_VALUE(InvalidIpAddress);
TQ_SOCKIX_SAME_VALUE(InvalidAddressFamily);
TQ_SOCKIX_SAME_VALUE(DestinationUnreachable);
TQ_SOCKIX_SAME_VALUE(NetworkDown);
TQ_SOCKIX_SAME_VALUE(LibraryUninitialized);
TQ_SOCKIX_SAME_VALUE(InternalError);
#undef TQ_SOCKIX_SAME_VALUE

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
