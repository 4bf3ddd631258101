#pragma once

#include <atomic>
#include <memory>

#include <asio/io_context.hpp>

#include "ManagerLink.h"
#include "SocketTcp.h"
#include "sockix/sockix.h"

namespace tq::sockix {

class SocketManagerImpl;

// The public TCP stream socket: checks that it is still registered with its manager,
// converts buffers and time-outs, and forwards to its SocketTcp. Each asynchronous
// operation holds the stream until its completion has run. Whether it is registered is a
// flag of its own (cleared by release() and by the manager's end): an operation does not
// take the manager's lock.
class SocketStreamImpl final : public SocketStream, public std::enable_shared_from_this<SocketStreamImpl> {
public:
    SocketStreamImpl(SocketManagerImpl* manager, std::shared_ptr<asio::io_context> ioContext);
    SocketStreamImpl(SocketManagerImpl* manager, SocketTcp&& socket);
    ~SocketStreamImpl() override;

    void release() override;
    SocketError connectAsync(std::string const& host, std::uint16_t port, ResultHandler const& handler) override;
    SocketError connectAsync(std::string const& host, std::uint16_t port) override;
    SocketError connect(std::string const& host, std::uint16_t port) override;
    SocketError close(bool waitForHandlers) override;
    SocketError sendAsync(basekit::DataBuffer const& buffer, BufferHandler const& handler,
                          std::chrono::milliseconds timeout) override;
    SocketError sendAsync(basekit::DataBuffer const& buffer, std::chrono::milliseconds timeout) override;
    SocketError sendAsync(basekit::DataBuffer&& buffer, ResultHandler const& handler,
                          std::chrono::milliseconds timeout) override;
    SocketError sendAsync(basekit::DataBuffer&& buffer, std::chrono::milliseconds timeout) override;
    SocketError send(basekit::DataBuffer const& buffer) override;
    SocketError receiveAsync(basekit::DataBuffer* buffer, bool readAll, ReceiveHandler const& handler,
                             std::chrono::milliseconds timeout) override;
    SocketError receiveAsync(basekit::DataBuffer* buffer, bool readAll, std::chrono::milliseconds timeout) override;
    SocketError receive(basekit::DataBuffer& buffer, bool readAll) override;
    SocketError setNoDelay(bool enable) override;
    SocketError joinMulticastGroup(std::string const& group, std::string const& interfaceAddress) override;
    SocketError leaveMulticastGroup(std::string const& group, std::string const& interfaceAddress) override;
    SocketError getRemoteAddress(std::string& address) override;
    SocketError getRemotePort(std::uint16_t* port) override;
    SocketError getLocalAddress(std::string& address) override;
    SocketError getLocalPort(std::uint16_t* port) override;

    SocketTcp& tcp() { return m_socket; }
    // The manager's Delegate, for the reports.
    SocketManager::Delegate* delegate() const { return m_delegate; }
    // Called by the manager when it lets go of the stream (release, or its own end).
    void markReleased() { m_released.store(true, std::memory_order_release); }

private:
    // The stream while it is registered, else null.
    std::shared_ptr<SocketStreamImpl> find();
    // The manager's Delegate (fixed for the manager's life), kept here: a report made on
    // the calling thread (SocketDatagram::connectAsync, a stream's connectAsync to a host
    // that does not resolve) may come while the manager is being destroyed.
    SocketManager::Delegate* const m_delegate;
    std::shared_ptr<ManagerLink> m_link; // release(): the only way to the manager
    SocketTcp m_socket;
    std::atomic<bool> m_released{false};
};

} // namespace tq::sockix
