#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>

#include "OperationTimer.h"
#include "SocketIp.h"
#include "WorkAdmission.h"

namespace tq::sockix {

enum class DatagramState : std::int32_t {
    Unbound = 0,   // initial, after close, after a failed connect
    Bound = 1,     // bound by bind()
    Connected = 2, // connected by connect() to a default peer
};

// UDP socket on asio. Usable while the system socket is open and the state is not
// Unbound.
//
// The descriptor stays out of the manager's reactor until the first asynchronous
// operation: bind and connect open it directly (m_fd), in blocking mode, and the blocking
// operations use the plain system calls on it: a receive waits in the receive call
// itself (the sends pass MSG_DONTWAIT and wait with poll()). A datagram arriving for a
// socket that is only read with blocking receives so never wakes the I/O thread. The
// first asynchronous operation hands the descriptor to the asio socket (which registers
// it with the reactor and makes it non-blocking) for the rest of its life; the blocking
// operations then go on with the plain system calls on the same descriptor, waiting with
// poll(). A close followed by bind or connect starts again with a new descriptor outside
// the reactor.
//
// Locking: m_mutex guards the asio socket, the state and the operation records; every
// asio call on the socket or on a timer is made with it held. It is never held while a
// caller's handler runs, during a blocking wait or during the closing wait.
//
// Time-outs: the scheme of the TCP socket (OperationTimer): a send and a receive timer
// (the latter shared by receiveAsync and receiveFromAsync), the latest timed operation
// of a direction has the deadline, and whichever of an operation's completion and its
// time-out claims its record first reports, the other does nothing. A time-out cancels
// every outstanding operation of the socket (they report Aborted), the socket stays
// open; a time-out of an operation started before the latest close or connect cancels
// nothing (the operations of the new binding go on). A pending timer callback holds a copy of its operation's report, and with it
// the reference to the public socket that the report carries: the socket outlives it.
//
// While the manager refuses new work (WorkAdmission: its stop() runs), bind, connect and
// the asynchronous operations return Aborted and start nothing (connectAsync hands its
// handler Aborted on the calling thread).
//
// Every close and every connect starts a new generation: a blocking receive woken by a
// close or a connect made on another thread reports Aborted. A descriptor that a thread
// uses in a system call made without the lock is shut down before it is closed (so that
// call wakes) and closed only once the last such call on it has left.
//
// close(true) waits for the I/O thread to run a marker queued behind the handlers
// already queued, at most 5 s; called on the I/O thread itself (from a completion, or
// by the destructor of a socket whose last reference a completion held) it cannot run
// the marker and so blocks that thread for the full 5 s.
class SocketUdp : public SocketIp {
public:
    explicit SocketUdp(std::shared_ptr<asio::io_context> ioContext);
    ~SocketUdp() override;
    SocketUdp(SocketUdp const&) = delete;
    SocketUdp& operator=(SocketUdp const&) = delete;

    TQ_SOCKIX_Error connectAsync(char const* host, std::uint16_t port, ResultHandler const& handler) override;
    TQ_SOCKIX_Error connect(char const* host, std::uint16_t port) override;
    TQ_SOCKIX_Error bind(std::uint16_t port, std::string const& address, bool v6Only, bool reuseAddress) override;
    TQ_SOCKIX_Error close(bool waitForHandlers) override;
    TQ_SOCKIX_Error sendAsync(void const* data, std::uint32_t size, float timeoutMs,
                              ResultHandler const& handler) override;
    TQ_SOCKIX_Error send(void const* data, std::uint32_t size) override;
    TQ_SOCKIX_Error sendToAsync(void const* data, std::uint32_t size, std::string const& address, std::uint16_t port,
                                ResultHandler const& handler) override;
    TQ_SOCKIX_Error sendTo(void const* data, std::uint32_t size, std::string const& address,
                           std::uint16_t port) override;
    TQ_SOCKIX_Error receiveAsync(void* data, std::uint32_t size, bool readAll, float timeoutMs,
                                 ReceiveHandler const& handler) override;
    TQ_SOCKIX_Error receive(void* data, std::uint32_t size, bool readAll, std::uint32_t* received) override;
    TQ_SOCKIX_Error receiveFromAsync(void* data, std::uint32_t size, float timeoutMs,
                                     ReceiveFromHandler const& handler) override;
    TQ_SOCKIX_Error receiveFrom(void* data, std::uint32_t size, std::uint32_t* received, std::string& address,
                                std::uint16_t* port) override;
    TQ_SOCKIX_Error setBroadcast(bool enable) override;

    DatagramState state() const { return static_cast<DatagramState>(m_state.load()); }

    // Copies the datagram at the head of the queue into (data, size) without consuming
    // it and without waiting; its byte count (cut to size), 0 when none is queued or the
    // socket is closed. Fills the storage a receive without storage has allocated.
    std::size_t peekQueued(void* data, std::uint32_t size);

private:
    struct Operation;
    struct ReceiveContext;
    struct ReceiveFromContext;

    bool usableLocked() const;
    bool openLocked() const { return m_fd >= 0 || m_socket.is_open(); }
    // The system socket, wherever it is held; -1 when closed.
    int descriptorLocked() override { return m_socket.is_open() ? m_socket.native_handle() : m_fd; }
    bool peerKnownLocked() const override { return usableLocked(); }
    // Opens a blocking descriptor outside the reactor.
    std::error_code openDescriptorLocked(asio::ip::udp const& protocol);
    // Closes the system socket (outstanding asynchronous operations end Aborted). With
    // shutDown, and always when a thread is in a system call on it without the lock,
    // it is shut down first: a thread blocked on it wakes.
    void closeDescriptorLocked(bool shutDown);
    // Hands the descriptor to the asio socket, before the first asynchronous operation.
    std::error_code enterReactorLocked();
    // Around a system call made on the descriptor without the lock (see
    // closeDescriptorLocked); enter gives the descriptor, leave takes it back.
    int enterUnlockedCallLocked();
    void leaveUnlockedCallLocked(int fd);
    // One receive call(fd) without the lock; n its count. Aborted when the socket was
    // closed meanwhile and nothing came; would-block when the caller must wait.
    template <class Call>
    std::error_code receiveUnlocked(Lock& lock, std::uint64_t generation, Call const& call, std::size_t& n);
    void setState(DatagramState s) { m_state.store(static_cast<std::int32_t>(s)); }
    // The record of an operation; with a time-out (not 0) its deadline is armed on
    // timer, the send or the receive timer (receiveAsync and receiveFromAsync share it).
    std::shared_ptr<Operation> newOperationLocked(OperationTimer& timer, float timeoutMs,
                                                  std::function<void(TQ_SOCKIX_Error)> onTimeout);
    void onTimer(OperationTimer& timer, std::shared_ptr<Operation> const& op, std::error_code ec);
    // True when the operation reports now (it came before its time-out).
    bool finishLocked(OperationTimer& timer, Operation& op);
    void receivePieceLocked(std::shared_ptr<ReceiveContext> const& ctx);
    void onReceivePiece(std::shared_ptr<ReceiveContext> const& ctx, std::error_code ec, std::size_t n);
    std::size_t pendingLocked();
    TQ_SOCKIX_Error parseDestinationLocked(std::string const& address, std::uint16_t port,
                                           asio::ip::udp::endpoint& destination);
    // Waits without the lock until the socket is readable (or writable); Aborted
    // when the socket was closed meanwhile. Called and returns with the lock held.
    std::error_code waitReadyLocked(Lock& lock, short events, std::uint64_t generation);

    std::shared_ptr<asio::io_context> m_ioContext;
    WorkAdmission& m_admission;
    asio::ip::udp::socket m_socket; // open once the descriptor is in the reactor
    OperationTimer m_sendTimer;
    OperationTimer m_receiveTimer;
    int m_fd = -1; // the descriptor until then
    asio::ip::udp m_protocol = asio::ip::udp::v4();
    // Descriptors in system calls made without the lock, with the number of such calls.
    std::vector<std::pair<int, int>> m_unlockedCalls;
    std::vector<int> m_deferredCloses; // closed once the last such call on them has left
    std::atomic<std::int32_t> m_state{static_cast<std::int32_t>(DatagramState::Unbound)};
    std::uint64_t m_generation = 0;
    // Timer callbacks queued or running; checked by the destructor.
    std::atomic<int> m_timerCallbacks{0};
};

} // namespace tq::sockix
