#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "OperationTimer.h"
#include "RecordMemory.h"
#include "SocketIp.h"
#include "WorkAdmission.h"
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tq::sockix {

// TCP stream socket on asio.
//
// Locking: m_mutex guards the asio socket, both timers and the per-operation records.
// Every asio call on them is made with it held, from user threads and from the I/O
// thread alike. It is never held while a handler given by the caller runs, during the
// closing wait, nor while a manager's lock is taken (a manager may hold its own lock
// while calling close(false)). The last completion of an untimed send or receive into
// storage touches neither the asio socket nor a timer: it reads the generation (atomic)
// and reports without the lock; only a fatal error or a cancel takes it.
//
// Several operations may be pending in one direction. When the connection ends (end of
// stream, reset), the reactor hands the error to the first of them only and never tries
// the others again (it is edge-triggered and waits for a change that does not come). So
// the first fatal error of a direction is recorded as that direction's end and every
// pending operation of the socket is cancelled: a cancelled one of that direction then
// reports the same error, one of the other direction, which may go on (a peer that shut
// down only its sending side still reads), starts again where it stood.
//
// While the manager refuses new work (WorkAdmission: its stop() runs), connect,
// connectAsync and the asynchronous send and receive return Aborted and start nothing.
//
// Every connect and every close starts a new generation of the connection; a
// completion that belongs to an older generation reports Aborted (or its own error)
// and leaves the state alone, and a time-out closes the connection of its operation's
// generation only.
class SocketTcp : public SocketIp {
public:
    explicit SocketTcp(std::shared_ptr<asio::io_context> ioContext);
    SocketTcp(std::shared_ptr<asio::io_context> ioContext, asio::ip::tcp::socket&& peer, bool connected);
    SocketTcp(SocketTcp&& other);
    ~SocketTcp() override;
    SocketTcp(SocketTcp const&) = delete;
    SocketTcp& operator=(SocketTcp const&) = delete;
    SocketTcp& operator=(SocketTcp&&) = delete;

    TQ_SOCKIX_Error connectAsync(char const* host, std::uint16_t port, ResultHandler const& handler) override;
    TQ_SOCKIX_Error connect(char const* host, std::uint16_t port) override;
    TQ_SOCKIX_Error close(bool waitForHandlers) override;
    TQ_SOCKIX_Error sendAsync(void const* data, std::uint32_t size, float timeoutMs,
                              ResultHandler const& handler) override;
    // The same, taking the handler over (the public sockets hand a temporary).
    TQ_SOCKIX_Error sendAsync(void const* data, std::uint32_t size, float timeoutMs, ResultHandler&& handler);
    // The same with any callable, held in the operation's record itself (no
    // std::function around it): the public stream socket's completions. One heap
    // allocation per operation.
    template <class Handler, std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, ResultHandler> &&
                                                  std::is_invocable_v<std::decay_t<Handler>&, TQ_SOCKIX_Error>,
                                              int> = 0>
    TQ_SOCKIX_Error sendAsync(void const* data, std::uint32_t size, float timeoutMs, Handler&& handler)
    {
        return startSend(data, size, timeoutMs,
                         makeRecord<SendWith<std::decay_t<Handler>>>(std::forward<Handler>(handler)));
    }
    TQ_SOCKIX_Error send(void const* data, std::uint32_t size) override;
    TQ_SOCKIX_Error receiveAsync(void* data, std::uint32_t size, bool readAll, float timeoutMs,
                                 ReceiveHandler const& handler) override;
    TQ_SOCKIX_Error receiveAsync(void* data, std::uint32_t size, bool readAll, float timeoutMs,
                                 ReceiveHandler&& handler);
    template <class Handler,
              std::enable_if_t<!std::is_same_v<std::decay_t<Handler>, ReceiveHandler> &&
                                   std::is_invocable_v<std::decay_t<Handler>&, TQ_SOCKIX_Error, void*, unsigned int>,
                               int> = 0>
    TQ_SOCKIX_Error receiveAsync(void* data, std::uint32_t size, bool readAll, float timeoutMs, Handler&& handler)
    {
        return startReceive(data, size, readAll, timeoutMs,
                            makeRecord<ReceiveWith<std::decay_t<Handler>>>(std::forward<Handler>(handler)));
    }
    TQ_SOCKIX_Error receive(void* data, std::uint32_t size, bool readAll, std::uint32_t* received) override;
    TQ_SOCKIX_Error setNoDelay(bool enable) override;

    ConnectionState state() const { return static_cast<ConnectionState>(m_state.load()); }
    std::shared_ptr<asio::io_context> const& ioContext() const { return m_ioContext; }

    // Largest piece of one read or write.
    static constexpr std::size_t kPieceSize = 65536;

protected:
    // A seam for tests: called on the I/O thread once a time-out has claimed its
    // operation, before it closes the operation's connection.
    virtual void timeOutClaimed() {}

private:
    // One asynchronous send or receive: who reports first.
    struct Operation : TimedOperation {
        std::uint64_t generation = 0;
    };
    struct ConnectContext;
    // The record of an asynchronous send or receive, with its completion (report).
    struct SendContext {
        virtual ~SendContext() = default;
        virtual void report(TQ_SOCKIX_Error error) = 0;
        std::uint8_t const* data = nullptr;
        std::size_t size = 0;
        std::size_t done = 0;
        bool timed = false;
        Operation op;
    };
    template <class Handler>
    struct SendWith final : SendContext {
        template <class H>
        explicit SendWith(H&& h)
            : handler(std::forward<H>(h))
        {}
        void report(TQ_SOCKIX_Error error) override { handler(error); }
        Handler handler;
    };
    struct ReceiveContext {
        virtual ~ReceiveContext() = default;
        virtual void report(TQ_SOCKIX_Error error, void* data, unsigned int count) = 0;
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::size_t done = 0;
        bool readAll = false;
        bool timed = false;
        Operation op;
    };
    template <class Handler>
    struct ReceiveWith final : ReceiveContext {
        template <class H>
        explicit ReceiveWith(H&& h)
            : handler(std::forward<H>(h))
        {}
        void report(TQ_SOCKIX_Error error, void* data, unsigned int count) override { handler(error, data, count); }
        Handler handler;
    };

    // A record in the memory that completed operations of this thread left behind.
    template <class Record, class Handler>
    static std::shared_ptr<Record> makeRecord(Handler&& handler)
    {
        return std::allocate_shared<Record>(RecordAllocator<Record>(), std::forward<Handler>(handler));
    }

    bool connectedLocked() const;
    int descriptorLocked() override { return m_socket.is_open() ? m_socket.native_handle() : -1; }
    bool peerKnownLocked() const override { return connectedLocked(); }
    void setState(ConnectionState s) { m_state.store(static_cast<int>(s)); }
    void setNonBlockingLocked();
    // close(), of the connection of that generation only when one is given (otherwise
    // NotConnected and nothing happens): decided under the lock that closes it.
    TQ_SOCKIX_Error closeConnection(bool waitForHandlers, std::optional<std::uint64_t> generation);
    void startConnectAttemptLocked(std::shared_ptr<ConnectContext> const& ctx);
    void onConnectAttempt(std::shared_ptr<ConnectContext> const& ctx, std::error_code ec);
    void armTimerLocked(OperationTimer& timer, std::shared_ptr<Operation> const& op, float timeoutMs,
                        std::function<void(TQ_SOCKIX_Error)> onTimeout);
    void onTimer(OperationTimer& timer, std::shared_ptr<Operation> const& op, std::error_code ec,
                 std::function<void(TQ_SOCKIX_Error)> const& onTimeout);
    TQ_SOCKIX_Error startSend(void const* data, std::uint32_t size, float timeoutMs, std::shared_ptr<SendContext> ctx);
    TQ_SOCKIX_Error startReceive(void* data, std::uint32_t size, bool readAll, float timeoutMs,
                                 std::shared_ptr<ReceiveContext> ctx);
    void writePieceLocked(std::shared_ptr<SendContext> ctx);
    void onWritePiece(std::shared_ptr<SendContext> ctx, std::error_code ec, std::size_t n);
    void readPieceLocked(std::shared_ptr<ReceiveContext> ctx);
    void onReadPiece(std::shared_ptr<ReceiveContext> ctx, std::error_code ec, std::size_t n);
    // How a direction of the connection of one generation ended: the first fatal error an
    // operation of it met. Read and written under m_mutex.
    struct DirectionEnd {
        std::uint64_t generation = 0;
        std::error_code error;
        bool endedIn(std::uint64_t g) const { return error && generation == g; }
    };
    // After a fatal error ec of an operation of that generation, unless a close or connect
    // came since: Disconnected and, the first time in that direction, its end recorded and
    // the socket's pending operations cancelled (see the class comment).
    void endDirectionLocked(DirectionEnd& end, std::uint64_t generation, std::error_code ec);
    void endDirection(DirectionEnd& end, std::uint64_t generation, std::error_code ec);
    // Blocking helpers: wait without the lock until fd is ready; Aborted when the
    // connection generation changed meanwhile.
    std::error_code waitReady(int fd, short events, std::uint64_t generation);
    TQ_SOCKIX_Error finishSync(std::error_code ec, std::uint64_t generation);

    std::shared_ptr<asio::io_context> m_ioContext;
    WorkAdmission& m_admission;
    asio::ip::tcp::socket m_socket;
    OperationTimer m_sendTimer;
    OperationTimer m_receiveTimer;
    std::atomic<int> m_state{static_cast<int>(ConnectionState::Disconnected)};
    // Written under m_mutex; read without it by the completions of untimed operations,
    // which touch nothing else of the socket.
    std::atomic<std::uint64_t> m_generation{0};
    DirectionEnd m_sendEnd;
    DirectionEnd m_receiveEnd;
};

} // namespace tq::sockix
