#pragma once

#include <memory>

#include <asio/io_context.hpp>

#include "ManagerLink.h"
#include "SocketListen.h"
#include "sockix/sockix.h"

namespace tq::sockix {

class SocketManagerImpl;

// The public listening socket: checks that it is still registered with its manager and
// forwards to its SocketListen; accepted connections are registered with the manager as
// new streams. A pending acceptAsync holds the listener until its completion has run.
// It reaches the manager through the manager's link, except in its completions (on the
// I/O thread, which the manager outlives): once the manager is going, listen and the
// accepts answer Aborted (new work is refused for good), the other calls InvalidSocket.
class SocketListenerImpl final : public SocketListener {
public:
    SocketListenerImpl(SocketManagerImpl* manager, std::shared_ptr<asio::io_context> ioContext);
    ~SocketListenerImpl() override;

    void release() override;
    SocketError listen(std::uint16_t port, int backlog) override;
    std::pair<SocketError, std::shared_ptr<SocketStream>> accept() override;
    SocketError acceptAsync(AcceptHandler const& handler) override;
    SocketError close(bool waitForHandlers) override;
    SocketError getLocalAddress(std::string& address) override;
    SocketError getLocalPort(std::uint16_t* port) override;

    SocketListen& listenSocket() { return m_socket; }

private:
    std::shared_ptr<SocketListenerImpl> find();
    // What listen and the accepts answer when find() gives nothing.
    SocketError notFoundForNewWork();
    SocketManagerImpl* m_manager;
    std::shared_ptr<ManagerLink> m_link;
    SocketListen m_socket;
};

} // namespace tq::sockix
