#pragma once

// sockix: TCP stream sockets, UDP datagram sockets and TCP listeners with synchronous
// and asynchronous operations, driven by one I/O thread per socket manager.
//
// Interface version 300, version "3.1.0". A user checks isCompatibleWithInterfaceVersion
// with the number it was built against, creates managers with
// SocketManager::createRawSocketManager, works with their sockets and destroys the
// managers with SocketManager::destroy().
//
// How every operation behaves, unless its comment says otherwise:
// - Errors: the result is a SocketError, not an exception, with these exceptions: the
//   multicast joins and leaves throw std::system_error for a group or interface text that
//   is no address and asio::ip::bad_address_cast (a std::bad_cast) for an IPv6 one;
//   a datagram socket's sendTo/sendToAsync throw std::system_error ("local_endpoint") when
//   the socket's local address cannot be read; std::bad_alloc when memory runs out; and
//   what a callback run on the calling thread throws (SocketDatagram::connectAsync)
//   reaches the caller. InvalidSocket: the socket was released or its manager no longer
//   knows it. System errors are mapped by kind
//   (ConnectionRefused, TimedOut, PortInUse, AccessDenied, DestinationUnreachable,
//   NetworkDown, Disconnected for a connection the peer reset or closed, Aborted for an
//   operation a close or cancel ended, ...); an error without a mapping is InternalError,
//   and the library then writes one line "Unhandled boost error (<value>): <message>"
//   on standard output.
// - Synchronous operations run on the calling thread and may be called from any thread.
//   They wait without holding a lock (with poll() on the descriptor; a datagram socket
//   waits in the receive call itself until its first asynchronous operation, and again
//   after a close followed by bind or connect), and a close() - or a connect() of the
//   same socket - from another thread ends the wait (Aborted), normally at once, at the
//   latest within about 200 ms (TCP) or 100 ms (UDP, accept).
// - Asynchronous operations (...Async) return NoError once started (or the reason they
//   could not start, in which case nothing is reported later) and then report exactly once,
//   on the manager's I/O thread: to the handler given, or, for the variants without one,
//   to the manager's Delegate. Exceptions thrown by a handler are dropped.
// - While the socket's manager stops (from the start of stop() until it returns or
//   throws; from the start of destroy() on for good), every call that would give its I/O
//   thread new work is refused: connect, connectAsync, bind, listen and every ...Async
//   start return Aborted and start nothing, so nothing is reported later
//   (SocketDatagram::connectAsync hands its handler Aborted on the calling thread, as it
//   hands every result). This holds whoever calls: a completion that runs inside stop(),
//   or another thread.
// - Time-outs are milliseconds, 0 meaning none. A time-out reports TimedOut. A socket has
//   one deadline per direction (send; receive, which a datagram socket's receiveAsync and
//   receiveFromAsync share): a later timed operation takes it over, and the earlier one
//   then ends by its own completion only.
// - A DataBuffer const& is read in place until the completion: keep it alive and unchanged.
//   A DataBuffer&& is taken over. A receive writes into the space after the buffer's size
//   and then grows the size by what arrived.
// - A socket lives as long as an operation of it is pending, also after release().

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "basekit/DataBuffer.h"
#include "sockix/Export.h"

namespace tq::sockix {

inline constexpr unsigned int kInterfaceVersion = 300;

enum class AddressFamily : int {
    IPv4 = 0,
    IPv6 = 1,
};

// Result of every operation. The value 9 has no enumerator.
enum class SocketError : int {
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

SOCKIX_EXPORT std::string getVersion();
SOCKIX_EXPORT unsigned int getInterfaceVersion();
SOCKIX_EXPORT bool isCompatibleWithInterfaceVersion(unsigned int interfaceVersion);

// Start and stop the library core (one idle I/O thread). Managers and sockets do not need
// it. uninitialize() also runs when the library is unloaded.
SOCKIX_EXPORT void initialize();
SOCKIX_EXPORT void uninitialize();

// Address functions, synchronous, any thread; addresses are texts in the standard notation
// (IPv6 with "%<scope id>" where there is one). Output parameters are written only on
// success. getNetmask gives the class netmask of an IPv4 address, getBroadcastAddress
// address | ~netmask. Errors: InvalidIpAddress for text that is no address,
// UnknownHostname when the name service answers that a name does not exist. A look-up
// that fails otherwise - no name server reachable (the resolver's "try again"), or any
// other failure of the resolver - gives InternalError and writes the "Unhandled boost
// error" line on standard output (see the top of this file). Connects resolve the same way.
SOCKIX_EXPORT SocketError
enumerateAddresses(std::function<void(std::string const& address, AddressFamily family)> const& handler);
SOCKIX_EXPORT SocketError resolveHostname(std::string const& hostname, AddressFamily family,
                                          std::function<void(std::string const& address)> const& handler);
SOCKIX_EXPORT SocketError getNetmask(std::string const& address, std::string& netmask);
SOCKIX_EXPORT SocketError getBroadcastAddress(std::string const& address, std::string const& netmask,
                                              std::string& broadcastAddress);
SOCKIX_EXPORT SocketError getUniversalAddress(AddressFamily family, std::string& address);

// Fixed English text of an error; "Unknown Error" for values without an enumerator.
SOCKIX_EXPORT std::string errorToString(SocketError error);
// True when error is NoError.
SOCKIX_EXPORT bool operator!(SocketError const& error);

class SocketStream;
class SocketDatagram;
class SocketListener;

// A manager owns one I/O thread; every completion of its sockets and every Delegate
// notification runs on that thread. Sockets stay registered with the manager until
// the user releases them; stop() and destroy() close every registered socket.
//
// start(): starts the I/O thread again after stop(); once it returns the manager has a
// running I/O thread, also after a stop() that threw. stop(): closes every socket
// (released ones that are still alive too), lets every outstanding completion run and
// joins the I/O thread, refusing new work meanwhile; called on the I/O thread itself it
// closes every socket and lets the I/O thread end once the completions still queued have
// run, then throws std::system_error (resource_deadlock_would_occur). start() and stop()
// may be called from several threads at once: the calls are serialized (see there).
// destroy(): stop() and delete; on a stopped manager it first delivers what is still
// queued; from one of the manager's own callbacks it closes everything and leaves the
// deletion to a helper thread. A socket used during or after destroy() never reaches
// the manager.
// getThreadId(): the I/O thread's id.
// create*(): a new socket registered with the manager, shared between caller and manager.
class SOCKIX_EXPORT SocketManager {
public:
    // Notifications for the asynchronous operations called without a callback.
    // The default bodies do nothing.
    class SOCKIX_EXPORT Delegate {
    public:
        virtual ~Delegate();
        virtual void onConnectResult(std::shared_ptr<SocketDatagram> socket, SocketError const& error);
        virtual void onConnectResult(std::shared_ptr<SocketStream> socket, SocketError const& error);
        virtual void onDataSent(std::shared_ptr<SocketDatagram> socket, SocketError const& error);
        virtual void onDataSent(std::shared_ptr<SocketStream> socket, SocketError const& error);
        virtual void onBufferSent(std::shared_ptr<SocketDatagram> socket, SocketError const& error,
                                  basekit::DataBuffer const* buffer);
        virtual void onBufferSent(std::shared_ptr<SocketStream> socket, SocketError const& error,
                                  basekit::DataBuffer const* buffer);
        virtual void onDataReceived(std::shared_ptr<SocketDatagram> socket, SocketError const& error,
                                    basekit::DataBuffer* buffer);
        virtual void onDataReceived(std::shared_ptr<SocketStream> socket, SocketError const& error,
                                    basekit::DataBuffer* buffer);
        virtual void onDataSentTo(std::shared_ptr<SocketDatagram> socket, SocketError const& error,
                                  std::string const& address, std::uint16_t port);
        virtual void onBufferSentTo(std::shared_ptr<SocketDatagram> socket, SocketError const& error,
                                    basekit::DataBuffer const* buffer, std::string const& address, std::uint16_t port);
        virtual void onDataReceivedFrom(std::shared_ptr<SocketDatagram> socket, SocketError const& error,
                                        basekit::DataBuffer* buffer, std::string const& address, std::uint16_t port);
    };

    virtual ~SocketManager();
    virtual Delegate* getDelegate() = 0;
    virtual std::shared_ptr<SocketStream> createSocketStream() = 0;
    virtual std::shared_ptr<SocketDatagram> createSocketDatagram() = 0;
    virtual std::shared_ptr<SocketListener> createSocketListener() = 0;
    // Restarts a stopped manager's I/O thread; nothing on a running manager. After a
    // stop() that threw (called from a callback) it keeps the I/O thread that stop() let
    // go running, or starts a new one once that thread has ended: when start() returns,
    // whoever calls it, the manager has a running I/O thread.
    // start() and stop() may be called from any threads at once; the calls are serialized:
    // a start() or stop() that another thread makes while a stop() or start() runs waits
    // for it and then acts on what that call left (a start() made while a stop() runs
    // restarts the manager once the stop() has returned). Calls made from callbacks (on
    // the I/O thread) never wait for the others: a start() from a callback that runs
    // inside another thread's stop() does nothing (as if it had come first: that stop()
    // stops the manager); a stop() from a callback behaves as described at stop().
    virtual void start() = 0;
    // Closes every registered socket (they stay registered) and stops the I/O thread,
    // once it has delivered every completion still outstanding: those run inside stop(),
    // before it returns. Meanwhile the manager refuses new work (see the top of this
    // file): a completion that reconnects, or another thread that connects and receives
    // while stop() runs, gets Aborted and cannot keep stop() from returning; once stop()
    // has returned every socket is closed. Completions of operations started after it
    // returned, while the manager is stopped, stay queued until start() - or until
    // destroy(), see there.
    // Called on the manager's own I/O thread (from a callback) it cannot join that thread:
    // it closes every registered socket and lets the I/O thread go (the thread ends once
    // the completions still queued have run, unless start() is called: see there), then
    // throws std::system_error (resource_deadlock_would_occur). Such a stop() refuses new
    // work only until it throws (a stop() of another thread that still runs goes on
    // refusing it): work started afterwards is admitted, and the I/O thread runs until it
    // has reported.
    // Concurrent calls of start() and stop(): see start().
    virtual void stop() = 0;
    virtual std::thread::id getThreadId() = 0;
    // Closes every registered socket and frees the manager. Completions still queued
    // run before it returns, also on a manager that was stopped: destroy() then starts
    // an I/O thread of its own to deliver them once (Aborted for operations of sockets
    // it closed), so user callbacks and Delegate notifications can run inside destroy()
    // after a stop(). Such a callback may read its result, close, release or drop
    // sockets, and hand data to other threads; it must not call stop(), start() or
    // destroy() of this manager, nor wait for a thread that is itself waiting for
    // destroy() to return. From the start of destroy() on the manager refuses new work
    // for good: a connect, bind, listen or asynchronous start made by such a callback or
    // by another thread returns Aborted.
    // From one of the manager's own callbacks destroy() closes every
    // socket and returns; a helper thread frees the manager once the I/O thread has run
    // what is queued - and, when the callback runs inside a stop() of another thread,
    // once that stop() has returned (it returns as usual).
    // From the start of destroy() on no socket of the manager reaches it any more:
    // release() and a listener's calls made by another thread meanwhile or later touch
    // nothing of the manager (listen and the accepts return Aborted, the listener's other
    // calls InvalidSocket). A socket that outlives its manager answers InvalidSocket to
    // every call but close() (a listener's listen and accepts: Aborted), and may be
    // dropped.
    virtual void destroy() = 0;

    // A new manager, owned by the caller and freed with destroy(); delegate may be null.
    static SocketManager* createRawSocketManager(Delegate* delegate);
};

// TCP stream socket. Buffers, threads and time-outs as described at the top of this file.
// Sends and read-all receives go in pieces of at most 64 KiB. A time-out closes the
// connection (no further byte of the caller's buffer is written). When the peer closes or
// resets the connection, every operation pending in a direction that meets the end
// reports it, however many are pending there (Disconnected; a receive with the bytes it
// got before); those of the other direction go on (a peer that shut down only its sending
// side still reads). Sends pending together interleave their pieces.
class SOCKIX_EXPORT SocketStream {
public:
    using ResultHandler = std::function<void(std::shared_ptr<SocketStream> socket, SocketError error)>;
    using BufferHandler =
        std::function<void(std::shared_ptr<SocketStream> socket, SocketError error, basekit::DataBuffer const* buffer)>;
    using ReceiveHandler =
        std::function<void(std::shared_ptr<SocketStream> socket, SocketError error, basekit::DataBuffer* buffer)>;

    // Hands the socket back to its manager; pending operations still report.
    virtual void release() = 0;
    // Closes any previous connection, resolves `host` (synchronously, on the caller's
    // thread) and tries each address in turn. InvalidParameter for port 0. A host that
    // does not resolve is reported on the caller's thread before connectAsync returns;
    // everything else on the I/O thread. The close of a previous connection is a
    // close(true): on another thread than the I/O thread connect and connectAsync wait
    // for the reports already queued, at most 5 s (a callback that keeps the I/O thread
    // busy delays them); from a callback they do not wait.
    virtual SocketError connectAsync(std::string const& host, std::uint16_t port, ResultHandler const& handler) = 0;
    virtual SocketError connectAsync(std::string const& host, std::uint16_t port) = 0;
    virtual SocketError connect(std::string const& host, std::uint16_t port) = 0;
    // Cancels pending operations (they report Aborted), shuts the connection down and
    // closes it. waitForHandlers: also wait (at most 5 s; not at all on the I/O thread) for
    // the reports already queued. NotConnected when there was no open connection.
    virtual SocketError close(bool waitForHandlers) = 0;
    // Sends the whole buffer. NotConnected when not connected.
    virtual SocketError sendAsync(basekit::DataBuffer const& buffer, BufferHandler const& handler,
                                  std::chrono::milliseconds timeout) = 0;
    virtual SocketError sendAsync(basekit::DataBuffer const& buffer, std::chrono::milliseconds timeout) = 0;
    virtual SocketError sendAsync(basekit::DataBuffer&& buffer, ResultHandler const& handler,
                                  std::chrono::milliseconds timeout) = 0;
    virtual SocketError sendAsync(basekit::DataBuffer&& buffer, std::chrono::milliseconds timeout) = 0;
    virtual SocketError send(basekit::DataBuffer const& buffer) = 0;
    // Receives into the buffer's free space: what one read gives, or (readAll) until the
    // space is full. Disconnected when the peer closed the connection.
    virtual SocketError receiveAsync(basekit::DataBuffer* buffer, bool readAll, ReceiveHandler const& handler,
                                     std::chrono::milliseconds timeout) = 0;
    virtual SocketError receiveAsync(basekit::DataBuffer* buffer, bool readAll, std::chrono::milliseconds timeout) = 0;
    virtual SocketError receive(basekit::DataBuffer& buffer, bool readAll) = 0;
    // TCP_NODELAY; NotConnected when not connected.
    virtual SocketError setNoDelay(bool enable) = 0;
    virtual SocketError joinMulticastGroup(std::string const& group, std::string const& interfaceAddress) = 0;
    virtual SocketError leaveMulticastGroup(std::string const& group, std::string const& interfaceAddress) = 0;
    // NotConnected when there is no peer: not connected, or the peer reset the connection.
    virtual SocketError getRemoteAddress(std::string& address) = 0;
    virtual SocketError getRemotePort(std::uint16_t* port) = 0;
    virtual SocketError getLocalAddress(std::string& address) = 0;
    virtual SocketError getLocalPort(std::uint16_t* port) = 0;
    virtual ~SocketStream();
};

// TCP listening socket on the IPv4 any-address. Every accepted connection becomes a new
// SocketStream registered with the listener's manager. One accept, blocking or
// asynchronous, at a time per listener; acceptAsync accepts one connection and reports
// on the manager's I/O thread. close() wakes a blocked accept on another thread at once
// (Aborted), and a connection that reached a closed listener is never handed out.
// listen(): no address reuse; PortInUse when the port is taken, AlreadyListening when
// listening already; port 0 lets the system pick (getLocalPort tells which). accept,
// acceptAsync, getLocal*: NotListening when not listening. A blocking accept that takes a
// connection while its manager is being destroyed closes it and returns Aborted.
class SOCKIX_EXPORT SocketListener {
public:
    using AcceptHandler = std::function<void(std::shared_ptr<SocketListener> listener, SocketError error,
                                             std::shared_ptr<SocketStream> stream)>;

    virtual void release() = 0;
    virtual SocketError listen(std::uint16_t port, int backlog) = 0;
    virtual std::pair<SocketError, std::shared_ptr<SocketStream>> accept() = 0;
    virtual SocketError acceptAsync(AcceptHandler const& handler) = 0;
    virtual SocketError close(bool waitForHandlers) = 0;
    virtual SocketError getLocalAddress(std::string& address) = 0;
    virtual SocketError getLocalPort(std::uint16_t* port) = 0;
    virtual ~SocketListener();
};

// UDP socket. Buffers and time-outs as for SocketStream; a receive into a buffer without
// storage waits for a datagram without consuming it and grows the buffer to the pending
// datagram's size, holding a copy of its bytes (the datagram stays queued). A receive
// into a full buffer (storage, no free space) consumes one datagram and reports 0 bytes,
// except a blocking read-all, which returns at once. connectAsync reports on the calling
// thread before it returns. A datagram longer than the free space is truncated to it
// without error; read-all goes on across datagrams until the space is full.
// The socket is usable once bound or connected (else NotConnected). bind(): "" is "::",
// dual-stack unless v6Only; AlreadyBound when bound or connected already. sendTo*: the
// address must be text of the bound family (InvalidIpAddress, InvalidAddressFamily).
// A time-out cancels every outstanding operation of the socket (they report Aborted) and
// leaves it open - only of the binding its operation was started on: after a close and a
// new bind or connect the new operations go on; a completion ends only its own
// operation's deadline. close(true) waits at most 5 s for the queued reports, also on the
// I/O thread, where it therefore blocks for the full 5 s: from callbacks close with false.
// So does dropping the last reference to a bound or connected socket inside its own
// completion (or the Delegate's notification), because its destruction closes with the
// wait: close(false) it first; and so do connect and connectAsync of a bound or connected
// socket, which close it that way first (see there).
// Sender addresses are texts: dotted IPv4, IPv6 with "%<scope id>" where there is one.
class SOCKIX_EXPORT SocketDatagram {
public:
    using ResultHandler = std::function<void(std::shared_ptr<SocketDatagram> socket, SocketError error)>;
    using BufferHandler = std::function<void(std::shared_ptr<SocketDatagram> socket, SocketError error,
                                             basekit::DataBuffer const* buffer)>;
    using ReceiveHandler =
        std::function<void(std::shared_ptr<SocketDatagram> socket, SocketError error, basekit::DataBuffer* buffer)>;
    using SendToHandler = std::function<void(std::shared_ptr<SocketDatagram> socket, SocketError error,
                                             std::string const& address, std::uint16_t port)>;
    using BufferSendToHandler =
        std::function<void(std::shared_ptr<SocketDatagram> socket, SocketError error, basekit::DataBuffer const* buffer,
                           std::string const& address, std::uint16_t port)>;
    using ReceiveFromHandler =
        std::function<void(std::shared_ptr<SocketDatagram> socket, SocketError error, basekit::DataBuffer* buffer,
                           std::string const& address, std::uint16_t port)>;

    virtual void release() = 0;
    // A bound or connected socket is closed first with close(true), which waits at most
    // 5 s for the queued reports, also on the I/O thread: from a callback, connect and
    // connectAsync of such a socket block the I/O thread for the full 5 s (close(false) it
    // first); on another thread they wait until the I/O thread has run what is queued.
    virtual SocketError connectAsync(std::string const& host, std::uint16_t port, ResultHandler const& handler) = 0;
    virtual SocketError connectAsync(std::string const& host, std::uint16_t port) = 0;
    virtual SocketError connect(std::string const& host, std::uint16_t port) = 0;
    virtual SocketError bind(std::uint16_t port, std::string const& address, bool v6Only, bool reuseAddress) = 0;
    virtual SocketError close(bool waitForHandlers) = 0;
    virtual SocketError sendAsync(basekit::DataBuffer const& buffer, BufferHandler const& handler,
                                  std::chrono::milliseconds timeout) = 0;
    virtual SocketError sendAsync(basekit::DataBuffer const& buffer, std::chrono::milliseconds timeout) = 0;
    virtual SocketError sendAsync(basekit::DataBuffer&& buffer, ResultHandler const& handler,
                                  std::chrono::milliseconds timeout) = 0;
    virtual SocketError sendAsync(basekit::DataBuffer&& buffer, std::chrono::milliseconds timeout) = 0;
    virtual SocketError send(basekit::DataBuffer const& buffer) = 0;
    virtual SocketError sendToAsync(basekit::DataBuffer const& buffer, std::string const& address, std::uint16_t port,
                                    BufferSendToHandler const& handler) = 0;
    virtual SocketError sendToAsync(basekit::DataBuffer const& buffer, std::string const& address,
                                    std::uint16_t port) = 0;
    virtual SocketError sendToAsync(basekit::DataBuffer&& buffer, std::string const& address, std::uint16_t port,
                                    SendToHandler const& handler) = 0;
    virtual SocketError sendToAsync(basekit::DataBuffer&& buffer, std::string const& address, std::uint16_t port) = 0;
    virtual SocketError sendTo(basekit::DataBuffer const& buffer, std::string const& address, std::uint16_t port) = 0;
    virtual SocketError receiveAsync(basekit::DataBuffer* buffer, bool readAll, ReceiveHandler const& handler,
                                     std::chrono::milliseconds timeout) = 0;
    virtual SocketError receiveAsync(basekit::DataBuffer* buffer, bool readAll, std::chrono::milliseconds timeout) = 0;
    virtual SocketError receive(basekit::DataBuffer& buffer, bool readAll) = 0;
    virtual SocketError receiveFromAsync(basekit::DataBuffer* buffer, ReceiveFromHandler const& handler,
                                         std::chrono::milliseconds timeout) = 0;
    virtual SocketError receiveFromAsync(basekit::DataBuffer* buffer, std::chrono::milliseconds timeout) = 0;
    virtual SocketError receiveFrom(basekit::DataBuffer& buffer, std::string& address, std::uint16_t* port) = 0;
    virtual SocketError setBroadcast(bool enable) = 0;
    virtual SocketError joinMulticastGroup(std::string const& group, std::string const& interfaceAddress) = 0;
    virtual SocketError leaveMulticastGroup(std::string const& group, std::string const& interfaceAddress) = 0;
    // NotConnected when there is no peer: not usable, or bound only.
    virtual SocketError getRemoteAddress(std::string& address) = 0;
    virtual SocketError getRemotePort(std::uint16_t* port) = 0;
    virtual SocketError getLocalAddress(std::string& address) = 0;
    virtual SocketError getLocalPort(std::uint16_t* port) = 0;
    virtual ~SocketDatagram();
};

} // namespace tq::sockix
