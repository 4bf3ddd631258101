#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include <asio/io_context.hpp>

#include "IoContextRunner.h"
#include "ManagerLink.h"
#include "Registry.h"
#include "SocketDatagramImpl.h"
#include "SocketListenerImpl.h"
#include "SocketStreamImpl.h"
#include "SocketTcp.h"
#include "WorkAdmission.h"
#include "sockix/sockix.h"

namespace tq::sockix {

// A socket manager: one io_context run by one I/O thread, and the registries of the
// sockets it created.
//
// New work: from the start of stop() until it returns or throws, the manager refuses new
// work (WorkAdmission): connects, binds, listens and asynchronous starts of its sockets
// return Aborted, so nothing that a completion running inside stop() or another thread
// starts meanwhile keeps the I/O thread alive. destroy() refuses it for good.
//
// Going away: destroy() first cuts the ManagerLink, the way the sockets reach the manager
// from other threads (listener calls, release()); a socket used during or after destroy()
// then never touches the manager. destroy() from one of the manager's own completions
// leaves the deletion to a helper thread, which waits until no stop() or start() of
// another thread runs any more (such a stop() may be the very one that runs the
// completion).
//
// stop() and start() may be called from several threads at once: the calls of other
// threads than the I/O thread are serialized (m_controlMutex, held for the whole call,
// also while stop() joins the I/O thread). On the I/O thread itself (from a completion)
// they never wait for that lock: stop() closes everything, lets the thread go and throws;
// start() gives the thread its work guard back - unless another thread's stop() waits
// for the thread, which then stops the manager as if the start() had come first.
//
// Lock order: m_controlMutex, then the manager's mutex, which may be held while a
// socket's close() takes the socket's own lock; a socket never takes the manager's mutex
// while holding its own. The manager's mutex is never held while the I/O thread is
// joined.
//
// Datagram sockets and listeners join with a registry each (SocketRegistry over
// their Impl and public class), an entry in stop()'s closing loop and the
// find/remove pair their public class uses; adoptAcceptedSocket() is what a
// listener's accept calls to register a new stream.
class SocketManagerImpl final : public SocketManager {
public:
    explicit SocketManagerImpl(Delegate* delegate);
    ~SocketManagerImpl() override;

    Delegate* getDelegate() override { return m_delegate; }
    std::shared_ptr<SocketStream> createSocketStream() override;
    std::shared_ptr<SocketDatagram> createSocketDatagram() override;
    std::shared_ptr<SocketListener> createSocketListener() override;
    void start() override;
    void stop() override;
    std::thread::id getThreadId() override { return m_runner.getThreadId(); }
    void destroy() override;

    // How the sockets reach the manager from other threads; see ManagerLink.
    std::shared_ptr<ManagerLink> const& link() const { return m_link; }

    std::shared_ptr<SocketStreamImpl> findStream(SocketStream const* stream);
    // The remove operations give the socket they took out of the registry, so that its
    // last reference goes outside the manager's lock and outside the link's.
    std::shared_ptr<SocketStreamImpl> removeStream(SocketStream const* stream);
    // Registers a stream that takes over an accepted connection. While new work is
    // refused (stop() runs) the stream is closed at once, so the I/O thread can run out
    // of work.
    std::shared_ptr<SocketStreamImpl> adoptAcceptedSocket(SocketTcp&& socket);

    std::shared_ptr<SocketDatagramImpl> findDatagram(SocketDatagram const* datagram);
    std::shared_ptr<SocketDatagramImpl> removeDatagram(SocketDatagram const* datagram);
    std::shared_ptr<SocketListenerImpl> findListener(SocketListener const* listener);
    std::shared_ptr<SocketListenerImpl> removeListener(SocketListener const* listener);

    std::shared_ptr<asio::io_context> const& ioContext() const { return m_ioContext; }
    std::size_t registeredStreams();

private:
    // Closes every socket of the manager (registered or released but alive) without
    // waiting; called with m_mutex held, the sockets are returned so that they are
    // dropped after the mutex is released.
    std::vector<std::shared_ptr<void>> closeAllLocked();
    // What stop() does while new work is refused: closes every socket and joins the I/O
    // thread (which throws on that thread itself).
    void closeAllAndJoin();
    // A stop() or start() while it runs.
    class ControlCall;

    // The stop() and start() calls that are running; shared, so that a call that lets a
    // helper thread free the manager (see destroy()) can still say that it has ended.
    struct ControlCalls {
        std::mutex mutex;
        std::condition_variable ended;
        int running = 0;
    };

    Delegate* m_delegate;
    std::shared_ptr<ManagerLink> m_link;
    std::shared_ptr<ControlCalls> m_controlCalls;
    std::shared_ptr<asio::io_context> m_ioContext;
    WorkAdmission& m_admission;
    IoContextRunner m_runner;
    SocketRegistry<SocketStreamImpl, SocketStream> m_streams;
    SocketRegistry<SocketDatagramImpl, SocketDatagram> m_datagrams;
    SocketRegistry<SocketListenerImpl, SocketListener> m_listeners;
    std::mutex m_mutex;
    // Serializes the stop() and start() calls of other threads than the I/O thread, each
    // for its whole length: a start() made while a stop() runs comes after it.
    std::mutex m_controlMutex;
};

} // namespace tq::sockix
