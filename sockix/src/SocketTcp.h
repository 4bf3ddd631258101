#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "SocketIp.h"

namespace tq::sockix {

// TCP stream socket on asio.
//
// Locking: m_mutex guards the asio socket, both timers and the per-operation records.
// Every asio call on them is made with it held, from user threads and from the I/O
// thread alike. It is never held while a handler given by the caller runs, during the
// closing wait, nor while a manager's lock is taken (a manager may hold its own lock
// while calling close(false)).
//
// Every connect and every close starts a new generation of the connection; a
// completion that belongs to an older generation reports Aborted (or its own error)
// and leaves the state alone.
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
    TQ_SOCKIX_Error send(void const* data, std::uint32_t size) override;
    TQ_SOCKIX_Error receiveAsync(void* data, std::uint32_t size, bool readAll, float timeoutMs,
                                 ReceiveHandler const& handler) override;
    TQ_SOCKIX_Error receiveAsync(void* data, std::uint32_t size, bool readAll, float timeoutMs,
                                 ReceiveHandler&& handler);
    TQ_SOCKIX_Error receive(void* data, std::uint32_t size, bool readAll, std::uint32_t* received) override;
    TQ_SOCKIX_Error setNoDelay(bool enable) override;

    ConnectionState state() const { return static_cast<ConnectionState>(m_state.load()); }
    std::shared_ptr<asio::io_context> const& ioContext() const { return m_ioContext; }

    // Largest piece of one read or write.
    static constexpr std::size_t kPieceSize = 65536;

private:
    struct Operation; // one asynchronous send or receive: who reports first
    struct ConnectContext;
    struct SendContext;
    struct ReceiveContext;

    bool connectedLocked() const;
    int descriptorLocked() override { return m_socket.is_open() ? m_socket.native_handle() : -1; }
    bool peerKnownLocked() const override { return connectedLocked(); }
    void setState(ConnectionState s) { m_state.store(static_cast<int>(s)); }
    void setNonBlockingLocked();
    TQ_SOCKIX_Error resolve(char const* host, std::uint16_t port, std::vector<asio::ip::tcp::endpoint>& endpoints);
    void startConnectAttemptLocked(std::shared_ptr<ConnectContext> const& ctx);
    void onConnectAttempt(std::shared_ptr<ConnectContext> const& ctx, std::error_code ec);
    void armTimerLocked(asio::steady_timer& timer, std::shared_ptr<Operation>& slot,
                        std::shared_ptr<Operation> const& op, float timeoutMs,
                        std::function<void(TQ_SOCKIX_Error)> onTimeout);
    void onTimer(std::shared_ptr<Operation> const& op, std::error_code ec,
                 std::function<void(TQ_SOCKIX_Error)> const& onTimeout);
    bool finishOperationLocked(std::shared_ptr<Operation> const& op, asio::steady_timer& timer,
                               std::shared_ptr<Operation>& slot);
    void writePieceLocked(std::shared_ptr<SendContext> const& ctx);
    void onWritePiece(std::shared_ptr<SendContext> const& ctx, std::error_code ec, std::size_t n);
    void readPieceLocked(std::shared_ptr<ReceiveContext> const& ctx);
    void onReadPiece(std::shared_ptr<ReceiveContext> const& ctx, std::error_code ec, std::size_t n);
    // Blocking helpers: wait without the lock until fd is ready; Aborted when the
    // connection generation changed meanwhile.
    std::error_code waitReady(int fd, short events, std::uint64_t generation);
    TQ_SOCKIX_Error finishSync(std::error_code ec, std::uint64_t generation);

    std::shared_ptr<asio::io_context> m_ioContext;
    asio::ip::tcp::socket m_socket;
    asio::steady_timer m_sendTimer;
    asio::steady_timer m_receiveTimer;
    std::atomic<int> m_state{static_cast<int>(ConnectionState::Disconnected)};
    std::uint64_t m_generation = 0;
    std::shared_ptr<Operation> m_sendOperation;    // the latest timed send
    std::shared_ptr<Operation> m_receiveOperation; // the latest timed receive
};

} // namespace tq::sockix
