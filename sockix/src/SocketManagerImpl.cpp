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
std::shared_ptr<Impl> removeUnder(std::mutex& mutex, SocketRegistry<Impl, Public>& registry, Public const* socket)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto removed = registry.find(socket);
    registry.remove(socket);
    // The caller drops it: the last reference may go there, and its close with wait runs
    // without the lock.
    return removed;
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
    : m_delegate(delegate)
    , m_link(std::make_shared<ManagerLink>(this))
    , m_controlCalls(std::make_shared<ControlCalls>())
    , m_ioContext(std::make_shared<asio::io_context>(1))
    , m_admission(WorkAdmission::of(*m_ioContext))
    , m_runner(m_ioContext)
{}

SocketManagerImpl::~SocketManagerImpl()
{
    m_link->cut(); // done by destroy() already; a destructor reached otherwise cuts here
    // A manager stopped while operations were pending (or whose sockets were made
    // while it was stopped) still delivers them, once, on an I/O thread of its own.
    // A destructor: without a thread for them the pending operations are dropped with
    // the manager, and a stop that cannot join leaves the thread to end by itself.
    // From here on the manager refuses new work for good: a completion delivered now, or
    // another thread, cannot keep the I/O thread from ending.
    basekit::ignoreExceptions([&] { m_runner.restartIfStopped(); });
    m_admission.refuse();
    basekit::ignoreExceptions([&] { closeAllAndJoin(); });
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto const& stream : m_streams.allAlive())
        stream->markReleased();
    m_streams.clear();
    for (auto const& datagram : m_datagrams.allAlive())
        datagram->markReleased();
    m_datagrams.clear();
    m_listeners.clear();
}

std::shared_ptr<SocketStream> SocketManagerImpl::createSocketStream()
{
    return addUnder(m_mutex, m_streams, std::make_shared<SocketStreamImpl>(this, m_ioContext));
}

std::shared_ptr<SocketDatagram> SocketManagerImpl::createSocketDatagram()
{
    return addUnder(m_mutex, m_datagrams, std::make_shared<SocketDatagramImpl>(this, m_ioContext));
}

std::shared_ptr<SocketListener> SocketManagerImpl::createSocketListener()
{
    return addUnder(m_mutex, m_listeners, std::make_shared<SocketListenerImpl>(this, m_ioContext));
}

// One stop() or start() while it runs: counted, for a destroy() made meanwhile from a
// completion (see destroy()), and holding the control mutex - unless it runs on the I/O
// thread (from a completion), where it must not wait for another thread's call: that call
// may hold the mutex while it waits for this very thread. It ends by releasing the mutex,
// then the count: from then on the call no longer touches the manager, which the helper
// thread of such a destroy() may free at once.
class SocketManagerImpl::ControlCall {
public:
    explicit ControlCall(SocketManagerImpl& manager)
        : m_calls(manager.m_controlCalls)
    {
        {
            std::lock_guard<std::mutex> lock(m_calls->mutex);
            ++m_calls->running;
        }
        if (!manager.m_runner.runningInThisThread())
            m_control = std::unique_lock<std::mutex>(manager.m_controlMutex);
    }
    ~ControlCall()
    {
        if (m_control.owns_lock())
            m_control.unlock();
        std::lock_guard<std::mutex> lock(m_calls->mutex);
        --m_calls->running;
        m_calls->ended.notify_all();
    }
    ControlCall(ControlCall const&) = delete;
    ControlCall& operator=(ControlCall const&) = delete;

private:
    std::shared_ptr<ControlCalls> const m_calls;
    std::unique_lock<std::mutex> m_control;
};

void SocketManagerImpl::start()
{
    ControlCall const call(*this);
    m_runner.restartIfStopped();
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
    closeEach(m_streams);
    closeEach(m_datagrams);
    closeEach(m_listeners);
    return keep;
}

void SocketManagerImpl::stop()
{
    ControlCall const call(*this); // ends last
    m_admission.refuse();
    try {
        closeAllAndJoin();
    } catch (...) {
        m_admission.admit();
        throw;
    }
    m_admission.admit();
}

void SocketManagerImpl::closeAllAndJoin()
{
    std::vector<std::shared_ptr<void>> closed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        closed = closeAllLocked();
    }
    closed.clear(); // sockets nobody else holds go here, outside the lock (already closed: no wait)
    m_runner.stop();
}

void SocketManagerImpl::destroy()
{
    // From here on no socket reaches the manager from another thread.
    m_link->cut();
    if (m_runner.runningInThisThread() && !m_ioContext->stopped()) {
        // Called from one of the manager's own completions: its thread cannot join
        // itself. Close everything now and let a helper thread finish the job once
        // this completion has returned - and once a stop() or start() that another thread
        // runs meanwhile has returned: such a stop() (it may be running this completion)
        // joins the I/O thread itself, and the manager must outlive either.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_admission.refuse(); // for good: the manager is going away
            closeAllLocked();
        }
        std::thread([this, calls = m_controlCalls] {
            {
                std::unique_lock<std::mutex> lock(calls->mutex);
                calls->ended.wait(lock, [&calls] { return calls->running == 0; });
            }
            delete this;
        }).detach();
        return;
    }
    delete this;
}

std::shared_ptr<SocketStreamImpl> SocketManagerImpl::findStream(SocketStream const* stream)
{
    return findUnder(m_mutex, m_streams, stream);
}

std::shared_ptr<SocketStreamImpl> SocketManagerImpl::removeStream(SocketStream const* stream)
{
    return removeUnder(m_mutex, m_streams, stream);
}

std::shared_ptr<SocketStreamImpl> SocketManagerImpl::adoptAcceptedSocket(SocketTcp&& socket)
{
    auto stream = std::make_shared<SocketStreamImpl>(this, std::move(socket));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_streams.add(stream);
    if (m_admission.refused())
        stream->close(false); // stop()'s closing loop has passed already
    return stream;
}

std::shared_ptr<SocketDatagramImpl> SocketManagerImpl::findDatagram(SocketDatagram const* datagram)
{
    return findUnder(m_mutex, m_datagrams, datagram);
}

std::shared_ptr<SocketDatagramImpl> SocketManagerImpl::removeDatagram(SocketDatagram const* datagram)
{
    return removeUnder(m_mutex, m_datagrams, datagram);
}

std::shared_ptr<SocketListenerImpl> SocketManagerImpl::findListener(SocketListener const* listener)
{
    return findUnder(m_mutex, m_listeners, listener);
}

std::shared_ptr<SocketListenerImpl> SocketManagerImpl::removeListener(SocketListener const* listener)
{
    return removeUnder(m_mutex, m_listeners, listener);
}

std::size_t SocketManagerImpl::registeredStreams()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_streams.size();
}

} // namespace tq::sockix
