#include "SocketManagerImpl.h"

#include <system_error>
#include <thread>

#include "basekit/IgnoreExceptions.h"

namespace tq::sockix {

namespace {

// The registry operations, the same for every socket kind; `mutex` is the manager's.

template <class Impl, class Public>
std::shared_ptr<Impl> addUnder(std::mutex& mutex, SocketRegistry<Impl, Public>& registry, std::shared_ptr<Impl> socket)
{
    std::lock_guard<std::mutex> lock(mutex);
    registry.add(socket);
    return socket;
}

template <class Impl, class Public>
std::shared_ptr<Impl> findUnder(std::mutex& mutex, SocketRegistry<Impl, Public> const& registry, Public const* socket)
{
    std::lock_guard<std::mutex> lock(mutex);
    return registry.find(socket);
}

template <class Impl, class Public>
void removeUnder(std::mutex& mutex, SocketRegistry<Impl, Public>& registry, Public const* socket)
{
    std::shared_ptr<Impl> removed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        removed = registry.find(socket);
        registry.remove(socket);
    }
    // The last reference may go here; its close with wait runs without the lock.
}

} // namespace

SocketManager::~SocketManager() = default;
SocketManager::Delegate::~Delegate() = default;
void SocketManager::Delegate::onConnectResult(std::shared_ptr<SocketDatagram>, SocketError const&) {}
void SocketManager::Delegate::onConnectResult(std::shared_ptr<SocketStream>, SocketError const&) {}
void SocketManager::Delegate::onDataSent(std::shared_ptr<SocketDatagram>, SocketError const&) {}
void SocketManager::Delegate::onDataSent(std::shared_ptr<SocketStream>, SocketError const&) {}
void SocketManager::Delegate::onBufferSent(std::shared_ptr<SocketDatagram>, SocketError const&,
                                           basekit::DataBuffer const*)
{}
void SocketManager::Delegate::onBufferSent(std::shared_ptr<SocketStream>, SocketError const&,
                                           basekit::DataBuffer const*)
{}
void SocketManager::Delegate::onDataReceived(std::shared_ptr<SocketDatagram>, SocketError const&, basekit::DataBuffer*)
{}
void SocketManager::Delegate::onDataReceived(std::shared_ptr<SocketStream>, SocketError const&, basekit::DataBuffer*) {}
void SocketManager::Delegate::onDataSentTo(std::shared_ptr<SocketDatagram>, SocketError const&, std::string const&,
                                           std::uint16_t)
{}
void SocketManager::Delegate::onBufferSentTo(std::shared_ptr<SocketDatagram>, SocketError const&,
                                             basekit::DataBuffer const*, std::string const&, std::uint16_t)
{}
void SocketManager::Delegate::onDataReceivedFrom(std::shared_ptr<SocketDatagram>, SocketError const&,
                                                 basekit::DataBuffer*, std::string const&, std::uint16_t)
{}

SocketStream::~SocketStream() = default;

SocketManager* SocketManager::createRawSocketManager(Delegate* delegate)
{
    return new SocketManagerImpl(delegate);
}

SocketManagerImpl::SocketManagerImpl(Delegate* delegate)
    : delegate_(delegate)
    , ioContext_(std::make_shared<asio::io_context>(1))
    , runner_(ioContext_)
{}

SocketManagerImpl::~SocketManagerImpl()
{
    // A manager stopped while operations were pending (or whose sockets were made
    // while it was stopped) still delivers them, once, on an I/O thread of its own.
    // A destructor: without a thread for them the pending operations are dropped with
    // the manager, and a stop that cannot join leaves the thread to end by itself.
    basekit::ignoreExceptions([&] { runner_.restartIfStopped(); });
    basekit::ignoreExceptions([&] { stop(); });
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto const& stream : streams_.allAlive())
        stream->markReleased();
    streams_.clear();
    for (auto const& datagram : datagrams_.allAlive())
        datagram->markReleased();
    datagrams_.clear();
    listeners_.clear();
}

std::shared_ptr<SocketStream> SocketManagerImpl::createSocketStream()
{
    return addUnder(mutex_, streams_, std::make_shared<SocketStreamImpl>(this, ioContext_));
}

std::shared_ptr<SocketDatagram> SocketManagerImpl::createSocketDatagram()
{
    return addUnder(mutex_, datagrams_, std::make_shared<SocketDatagramImpl>(this, ioContext_));
}

std::shared_ptr<SocketListener> SocketManagerImpl::createSocketListener()
{
    return addUnder(mutex_, listeners_, std::make_shared<SocketListenerImpl>(this, ioContext_));
}

void SocketManagerImpl::start()
{
    runner_.restartIfStopped();
}

std::vector<std::shared_ptr<void>> SocketManagerImpl::closeAllLocked()
{
    std::vector<std::shared_ptr<void>> keep;
    auto const closeEach = [&keep](auto const& registry) {
        for (auto& socket : registry.allAlive()) {
            socket->close(false);
            keep.push_back(std::move(socket));
        }
    };
    closeEach(streams_);
    closeEach(datagrams_);
    closeEach(listeners_);
    return keep;
}

void SocketManagerImpl::stop()
{
    std::vector<std::shared_ptr<void>> closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        closed = closeAllLocked();
    }
    closed.clear(); // sockets nobody else holds go here, outside the lock (already closed: no wait)
    try {
        runner_.stop();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        throw;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
}

void SocketManagerImpl::destroy()
{
    if (runner_.runningInThisThread() && !ioContext_->stopped()) {
        // Called from one of the manager's own completions: its thread cannot join
        // itself. Close everything now and let a helper thread finish the job once
        // this completion has returned.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closeAllLocked();
        }
        std::thread([this] { delete this; }).detach();
        return;
    }
    delete this;
}

std::shared_ptr<SocketStreamImpl> SocketManagerImpl::findStream(SocketStream const* stream)
{
    return findUnder(mutex_, streams_, stream);
}

void SocketManagerImpl::removeStream(SocketStream const* stream)
{
    removeUnder(mutex_, streams_, stream);
}

std::shared_ptr<SocketStreamImpl> SocketManagerImpl::adoptAcceptedSocket(SocketTcp&& socket)
{
    auto stream = std::make_shared<SocketStreamImpl>(this, std::move(socket));
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.add(stream);
    if (stopping_)
        stream->close(false); // stop()'s closing loop has passed already
    return stream;
}

std::shared_ptr<SocketDatagramImpl> SocketManagerImpl::findDatagram(SocketDatagram const* datagram)
{
    return findUnder(mutex_, datagrams_, datagram);
}

void SocketManagerImpl::removeDatagram(SocketDatagram const* datagram)
{
    removeUnder(mutex_, datagrams_, datagram);
}

std::shared_ptr<SocketListenerImpl> SocketManagerImpl::findListener(SocketListener const* listener)
{
    return findUnder(mutex_, listeners_, listener);
}

void SocketManagerImpl::removeListener(SocketListener const* listener)
{
    removeUnder(mutex_, listeners_, listener);
}

std::size_t SocketManagerImpl::registeredStreams()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
}

} // namespace tq::sockix
