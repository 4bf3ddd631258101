/*
 * Owns one io_context, a runner that drives it on an I/O thread, and registries of the streams,
 * datagrams and listeners it has made, all guarded by mutex_. Sockets look themselves up in the
 * registries on every call and leave through remove*. stop() closes every registered socket under
 * the lock and then stops the runner. While it runs, stopping_ makes adoptAcceptedSocket close
 * newly accepted streams at once. destroy() ends the manager by deleting it, on a helper thread
 * when it is called from the manager's own I/O thread.
 */
#include "socketmanagerimpl.h"

#include <system_error>
#include <thread>

namespace tq::sockix {

SocketManager::~SocketManager() = default;
SocketManager::Delegate::~Delegate() = default;
// Every delegate callback has an empty default, so a delegate overrides only the callbacks it
// needs. Datagrams and streams get separate overloads.
void SocketManager::Delegate::onConnectResult(std::shared_ptr<SocketDatagram>, SocketError const&) {}
void SocketManager::Delegate::onConnectResult(std::shared_ptr<SocketStream>, SocketError const&) {}
void SocketManager::Delegate::onDataSent(std::shared_ptr<SocketDatagram>, SocketError const&) {}
void SocketManager::Delegate::onDataSent(std::shared_ptr<SocketStream>, SocketError const&) {}
void SocketManager::Delegate::onBufferSent(std::shared_ptr<SocketDatagram>, SocketError const&,
                                           basekit::DataBuffer const*)
{
}
void SocketManager::Delegate::onBufferSent(std::shared_ptr<SocketStream>, SocketError const&,
                                           basekit::DataBuffer const*)
{
}
void SocketManager::Delegate::onDataReceived(std::shared_ptr<SocketDatagram>, SocketError const&, basekit::DataBuffer*)
{
}
void SocketManager::Delegate::onDataReceived(std::shared_ptr<SocketStream>, SocketError const&, basekit::DataBuffer*) {}
void SocketManager::Delegate::onDataSentTo(std::shared_ptr<SocketDatagram>, SocketError const&, std::string const&,
                                           std::uint16_t)
{
}
void SocketManager::Delegate::onBufferSentTo(std::shared_ptr<SocketDatagram>, SocketError const&,
                                             basekit::DataBuffer const*, std::string const&, std::uint16_t)
{
}
void SocketManager::Delegate::onDataReceivedFrom(std::shared_ptr<SocketDatagram>, SocketError const&,
                                                 basekit::DataBuffer*, std::string const&, std::uint16_t)
{
}

SocketStream::~SocketStream() = default;

// The manager is allocated with new here and ends through destroy(), which deletes it.
SocketManager* SocketManager::createRawSocketManager(Delegate* delegate) { return new SocketManagerImpl(delegate); }

// The io_context gets concurrency hint 1, and runner_ shares that same context.
SocketManagerImpl::SocketManagerImpl(Delegate* delegate)
    : delegate_(delegate)
    , ioContext_(std::make_shared<asio::io_context>(1))
    , runner_(ioContext_)
{
}

SocketManagerImpl::~SocketManagerImpl()
{
    // A manager stopped while operations were pending (or whose sockets were made
    // while it was stopped) still delivers them, once, on an I/O thread of its own.
    try {
        // Each step swallows system_error so that destruction carries on to clearing the
        // registries.
        runner_.restartIfStopped();
    } catch (std::system_error const&) {
    }
    try {
        stop();
    } catch (std::system_error const&) {
    }
    // Registries are cleared last. Sockets still held by users survive, but find() no longer
    // returns them, so their calls report InvalidSocket.
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.clear();
    datagrams_.clear();
    listeners_.clear();
}

std::shared_ptr<SocketStream> SocketManagerImpl::createSocketStream()
{
    // The socket is built outside the lock; only registering it needs mutex_.
    auto stream = std::make_shared<SocketStreamImpl>(this, ioContext_);
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.add(stream);
    return stream;
}

std::shared_ptr<SocketDatagram> SocketManagerImpl::createSocketDatagram()
{
    auto datagram = std::make_shared<SocketDatagramImpl>(this, ioContext_);
    std::lock_guard<std::mutex> lock(mutex_);
    datagrams_.add(datagram);
    return datagram;
}

std::shared_ptr<SocketListener> SocketManagerImpl::createSocketListener()
{
    auto listener = std::make_shared<SocketListenerImpl>(this, ioContext_);
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.add(listener);
    return listener;
}

void SocketManagerImpl::start() { runner_.restartIfStopped(); }

// Caller must hold mutex_. Each close(false) does not wait for handlers, and the sockets are
// returned so the caller can drop its last references after mutex_ is released.
std::vector<std::shared_ptr<void>> SocketManagerImpl::closeAllLocked()
{
    std::vector<std::shared_ptr<void>> keep;
    for (auto& stream : streams_.allAlive()) {
        stream->close(false);
        keep.push_back(std::move(stream));
    }
    for (auto& datagram : datagrams_.allAlive()) {
        datagram->close(false);
        keep.push_back(std::move(datagram));
    }
    for (auto& listener : listeners_.allAlive()) {
        listener->close(false);
        keep.push_back(std::move(listener));
    }
    return keep;
}

void SocketManagerImpl::stop()
{
    std::vector<std::shared_ptr<void>> closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set under the same lock as the closing loop. An accepted stream is
        // therefore either registered before the loop runs or sees stopping_ and is closed by
        // adoptAcceptedSocket.
        stopping_ = true;
        closed = closeAllLocked();
    }
    closed.clear(); // sockets nobody else holds go here, outside the lock (already closed: no wait)
    try {
        // If stopping the runner throws, stopping_ is reset before the exception leaves, so later
        // accepted streams are not closed.
        runner_.stop();
    } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = false;
        throw;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared once the runner has stopped, so streams accepted from then on stay open.
    stopping_ = false;
}

void SocketManagerImpl::destroy()
{
    // This branch is taken when destroy() runs on the manager's I/O thread while the context still
    // runs; otherwise the object is deleted right here.
    if (runner_.runningInThisThread() && !ioContext_->stopped()) {
        // Called from one of the manager's own completions: its thread cannot join
        // itself. Close everything now and let a helper thread finish the job once
        // this completion has returned.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closeAllLocked();
        }
        // The detached thread runs the destructor after this completion returns. The caller must
        // not touch the manager once destroy() has been called.
        std::thread([this] { delete this; }).detach();
        return;
    }
    delete this;
}

std::shared_ptr<SocketStreamImpl> SocketManagerImpl::findStream(SocketStream const* stream)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.find(stream);
}

void SocketManagerImpl::removeStream(SocketStream const* stream)
{
    // Holding removed until after the lock is released moves any final destruction past the
    // unlock.
    std::shared_ptr<SocketStreamImpl> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed = streams_.find(stream);
        streams_.remove(stream);
    }
    // The last reference may go here; its close with wait runs without the lock.
}

std::shared_ptr<SocketStreamImpl> SocketManagerImpl::adoptAcceptedSocket(SocketTcp&& socket)
{
    // Wraps a socket accepted by a listener as a stream of this manager, sharing the manager's
    // registry.
    auto stream = std::make_shared<SocketStreamImpl>(this, std::move(socket));
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.add(stream);
    // The check runs under the same lock that stop() takes for its loop, so each accepted stream
    // is closed once, either there or here.
    if (stopping_)
        stream->close(false); // stop()'s closing loop has passed already
    return stream;
}

std::shared_ptr<SocketDatagramImpl> SocketManagerImpl::findDatagram(SocketDatagram const* datagram)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return datagrams_.find(datagram);
}

void SocketManagerImpl::removeDatagram(SocketDatagram const* datagram)
{
    std::shared_ptr<SocketDatagramImpl> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed = datagrams_.find(datagram);
        datagrams_.remove(datagram);
    }
    // The last reference may go here; its close with wait runs without the lock.
}

std::shared_ptr<SocketListenerImpl> SocketManagerImpl::findListener(SocketListener const* listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return listeners_.find(listener);
}

void SocketManagerImpl::removeListener(SocketListener const* listener)
{
    // Same pattern as removeStream, so a listener's last reference is also dropped outside mutex_.
    std::shared_ptr<SocketListenerImpl> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        removed = listeners_.find(listener);
        listeners_.remove(listener);
    }
}

std::size_t SocketManagerImpl::registeredStreams()
{
    // Counts registered streams under mutex_; the value can change as soon as the lock is
    // released.
    std::lock_guard<std::mutex> lock(mutex_);
    return streams_.size();
}

} // namespace tq::sockix
