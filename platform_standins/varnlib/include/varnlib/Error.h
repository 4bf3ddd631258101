#pragma once

// Result values of varnlib.

namespace tq::varn {

// Result of the object-list functions.
enum class Error : int {
    Ok = 0,
    FileNotFound = 1,    // the object list file does not exist or cannot be opened
    FileReadError = 2,   // reading failed, or the file is not a regular file or too large
    ParseErrors = 3,     // the list was loaded, but some lines were skipped (see the messages)
    NoObjectList = 4,    // no object list has been loaded yet
    UnknownMnemonic = 5, // the mnemonic is not in the loaded list
};

// Text for an Error ("Ok", "File not found", ...). Never null.
char const* errorText(Error error) noexcept;

// Results of RawSender::send.
namespace rawresult {
inline constexpr int Sent = 0;
inline constexpr int NoDriver = 4;        // the sender has no usable socket (closed or failed)
inline constexpr int DriverError = 5;     // the link refused the datagram
inline constexpr int BatchTooLarge = 6;   // more than fits in one datagram (see the protocol)
inline constexpr int InvalidArgument = 7; // empty batch, unset data type or a value too long
} // namespace rawresult

// Results of Unit operations (the int that leads every result; 0 = success).
namespace unitresult {
inline constexpr int Ok = 0;
inline constexpr int ConnectFailed = 1;   // no TCP session could be set up (refused, unreachable, time-out)
inline constexpr int TimedOut = 2;        // the unit did not answer in time; the session is closed
inline constexpr int ProtocolError = 3;   // the unit answered something that does not parse; session closed
inline constexpr int Rejected = 4;        // the unit refused (at least one) request; see the per-request statuses
inline constexpr int ShutDown = 5;        // shutdown() was called
inline constexpr int InvalidArgument = 6; // empty batch, too many requests, a value too long, null observer
inline constexpr int InvalidAddress = 7;  // the unit was created from text that is not an IPv4 address
inline constexpr int ConnectionLost = 8;  // the session closed while waiting for the answer
} // namespace unitresult

// Statuses a unit gives per request (protocol field "status").
namespace unitstatus {
inline constexpr int Ok = 0;
inline constexpr int UnknownObject = 1;
inline constexpr int WrongDataType = 2;
inline constexpr int Refused = 3;  // read-only object or writes refused
inline constexpr int BadValue = 4; // for example a SYS_RESET without the guard value
inline constexpr int Malformed = 5;
inline constexpr int UnsupportedOperation = 6;
inline constexpr int UnsupportedVersion = 7; // HELLO_ACK only
} // namespace unitstatus

} // namespace tq::varn
