#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "Socket.h"
#include "WorkAdmission.h"

namespace tq::sockix {

// TCP listening socket on asio: listens on a port of the IPv4 any-address and accepts
// connections into new SocketTcp objects (state Connected).
//
// Locking: m_mutex guards the acceptor; every asio call on it is made with the lock
// held. It is never held while a caller's handler runs, during a blocking wait or
// during the closing wait.
//
// While the manager refuses new work (WorkAdmission: its stop() runs), listen and
// acceptAsync return Aborted and start nothing.
//
// Every close starts a new generation. A blocking accept waits on the descriptor
// without the lock; close shuts the descriptor down before closing it, which wakes such
// a wait at once, and the accept then reports Aborted: a connection that reaches a
// closed listener is never handed out. An asynchronous accept of an older generation
// reports Aborted too, whatever the system said.
class SocketListen : public Socket {
public:
    explicit SocketListen(std::shared_ptr<asio::io_context> ioContext);
    ~SocketListen() override;
    SocketListen(SocketListen const&) = delete;
    SocketListen& operator=(SocketListen const&) = delete;

    TQ_SOCKIX_Error listen(std::uint16_t port, int backlog) override;
    TQ_SOCKIX_Error accept(std::shared_ptr<Socket>& socket) override;
    TQ_SOCKIX_Error acceptAsync(AcceptHandler const& handler) override;
    TQ_SOCKIX_Error close(bool waitForHandlers) override;
    TQ_SOCKIX_Error getLocalAddress(std::string& address) override;
    TQ_SOCKIX_Error getLocalPort(std::uint16_t* port) override;

    bool isListening() const;

private:
    using Lock = std::unique_lock<std::mutex>;

    std::shared_ptr<asio::io_context> m_ioContext;
    WorkAdmission& m_admission;
    mutable std::mutex m_mutex;
    asio::ip::tcp::acceptor m_acceptor;
    std::uint64_t m_generation = 0;
};

} // namespace tq::sockix
