#pragma once

#include <atomic>
#include <memory>

#include <asio/io_context.hpp>

#include "ManagerLink.h"
#include "SocketUdp.h"
#include "sockix/sockix.h"

namespace tq::sockix {

class SocketManagerImpl;

// The public UDP socket: checks that it is still registered with its manager, turns
// buffers into memory ranges for its SocketUdp and each completion into a call of the
// caller's handler or of the manager's Delegate. Each asynchronous operation holds the
// socket (as found in the registry) until its completion has run.
class SocketDatagramImpl final : public SocketDatagram, public std::enable_shared_from_this<SocketDatagramImpl> {
public:
    SocketDatagramImpl(SocketManagerImpl* manager, std::shared_ptr<asio::io_context> ioContext);
    ~SocketDatagramImpl() override;

    void release() override;
    SocketError connectAsync(std::string const& host, std::uint16_t port, ResultHandler const& handler) override;
    SocketError connectAsync(std::string const& host, std::uint16_t port) override;
    SocketError connect(std::string const& host, std::uint16_t port) override;
    SocketError bind(std::uint16_t port, std::string const& address, bool v6Only, bool reuseAddress) override;
    SocketError close(bool waitForHandlers) override;
    SocketError sendAsync(basekit::DataBuffer const& buffer, BufferHandler const& handler,
                          std::chrono::milliseconds timeout) override;
    SocketError sendAsync(basekit::DataBuffer const& buffer, std::chrono::milliseconds timeout) override;
    SocketError sendAsync(basekit::DataBuffer&& buffer, ResultHandler const& handler,
                          std::chrono::milliseconds timeout) override;
    SocketError sendAsync(basekit::DataBuffer&& buffer, std::chrono::milliseconds timeout) override;
    SocketError send(basekit::DataBuffer const& buffer) override;
    SocketError sendToAsync(basekit::DataBuffer const& buffer, std::string const& address, std::uint16_t port,
                            BufferSendToHandler const& handler) override;
    SocketError sendToAsync(basekit::DataBuffer const& buffer, std::string const& address, std::uint16_t port) override;
    SocketError sendToAsync(basekit::DataBuffer&& buffer, std::string const& address, std::uint16_t port,
                            SendToHandler const& handler) override;
    SocketError sendToAsync(basekit::DataBuffer&& buffer, std::string const& address, std::uint16_t port) override;
    SocketError sendTo(basekit::DataBuffer const& buffer, std::string const& address, std::uint16_t port) override;
    SocketError receiveAsync(basekit::DataBuffer* buffer, bool readAll, ReceiveHandler const& handler,
                             std::chrono::milliseconds timeout) override;
    SocketError receiveAsync(basekit::DataBuffer* buffer, bool readAll, std::chrono::milliseconds timeout) override;
    SocketError receive(basekit::DataBuffer& buffer, bool readAll) override;
    SocketError receiveFromAsync(basekit::DataBuffer* buffer, ReceiveFromHandler const& handler,
                                 std::chrono::milliseconds timeout) override;
    SocketError receiveFromAsync(basekit::DataBuffer* buffer, std::chrono::milliseconds timeout) override;
    SocketError receiveFrom(basekit::DataBuffer& buffer, std::string& address, std::uint16_t* port) override;
    SocketError setBroadcast(bool enable) override;
    SocketError joinMulticastGroup(std::string const& group, std::string const& interfaceAddress) override;
    SocketError leaveMulticastGroup(std::string const& group, std::string const& interfaceAddress) override;
    SocketError getRemoteAddress(std::string& address) override;
    SocketError getRemotePort(std::uint16_t* port) override;
    SocketError getLocalAddress(std::string& address) override;
    SocketError getLocalPort(std::uint16_t* port) override;

    SocketUdp& udp() { return m_udp; }
    // Called by the manager when it lets go of the socket (release, or its own end): the
    // blocking receives then answer InvalidSocket, as find() does.
    void markReleased() { m_released.store(true, std::memory_order_release); }
    // The manager's Delegate, for the reports.
    SocketManager::Delegate* delegate() const { return m_delegate; }

private:
    // The socket while it is registered, else null; without the manager's lock.
    std::shared_ptr<SocketDatagramImpl> find();
    // Whether the socket is still registered (the blocking receives run per datagram; their
    // caller holds the socket alive).
    bool registered() const { return !m_released.load(std::memory_order_acquire); }

    // The manager's Delegate (fixed for the manager's life), kept here: a report made on
    // the calling thread (SocketDatagram::connectAsync, a stream's connectAsync to a host
    // that does not resolve) may come while the manager is being destroyed.
    SocketManager::Delegate* const m_delegate;
    std::shared_ptr<ManagerLink> m_link; // release(): the only way to the manager
    SocketUdp m_udp;
    std::atomic<bool> m_released{false};
};

} // namespace tq::sockix
