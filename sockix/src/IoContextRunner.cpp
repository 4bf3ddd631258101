#include "IoContextRunner.h"

#include <system_error>

#include "basekit/Thread.h"

namespace tq::sockix {

IoContextRunner::IoContextRunner(std::shared_ptr<asio::io_context> ioContext)
    : m_ioContext(std::move(ioContext))
{
    std::lock_guard<std::mutex> control(m_controlMutex);
    startLocked();
}

IoContextRunner::~IoContextRunner()
{
    try {
        stop();
    } catch (...) {
        // Destroyed on its own I/O thread: the thread cannot be joined; let it finish
        // on its own.
        if (m_thread.joinable())
            m_thread.detach();
    }
    setWorkGuard(nullptr);
    if (m_thread.joinable())
        m_thread.detach();
    m_ioContext.reset();
}

void IoContextRunner::startLocked()
{
    setWorkGuard(std::make_unique<WorkGuard>(asio::make_work_guard(*m_ioContext)));
    if (m_thread.joinable()) {
        // Left over from a stop() that could not join (it ran on this thread) or that
        // has not been called: never overwrite a joinable thread.
        if (m_thread.get_id() == std::this_thread::get_id())
            m_thread.detach();
        else
            m_thread.join();
    }
    try {
        m_thread = std::thread([this] { loop(); });
    } catch (...) {
        setWorkGuard(nullptr);
        throw;
    }
    m_ioThreadId.store(m_thread.get_id());
}

void IoContextRunner::setWorkGuard(std::unique_ptr<WorkGuard> guard)
{
    std::lock_guard<std::mutex> lock(m_workGuardMutex);
    m_workGuard.swap(guard); // the old guard goes once the lock is released
}

void IoContextRunner::loop()
{
    auto const self = std::this_thread::get_id();
    m_ioThreadId.store(self);
    m_loopThread.store(self);
    basekit::setCurrentThreadPriority(basekit::ThreadPriority::Normal);
    for (;;) {
        try {
            m_ioContext->run();
            break;
        } catch (...) {
            // An exception from a completion callback or a Delegate notification:
            // dropped, the loop goes on with the next handler.
        }
    }
    auto expected = self; // a newer thread may have taken over (see startLocked)
    m_loopThread.compare_exchange_strong(expected, std::thread::id());
}

void IoContextRunner::stop()
{
    if (runningInThisThread()) {
        // A thread cannot join itself; and it must not wait for m_controlMutex, which
        // another thread's stop() may hold while it waits for this thread. Thrown here
        // rather than by join(), which would ask the system first.
        setWorkGuard(nullptr);
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    std::lock_guard<std::mutex> control(m_controlMutex);
    std::unique_ptr<WorkGuard> dropped;
    {
        std::lock_guard<std::mutex> lock(m_workGuardMutex);
        m_joining = true;
        if (!m_ioContext->stopped())
            m_workGuard.swap(dropped);
    }
    dropped.reset();
    if (m_thread.joinable())
        m_thread.join();
    m_ioContext->stop();
    std::lock_guard<std::mutex> lock(m_workGuardMutex);
    m_joining = false;
}

void IoContextRunner::restartIfStopped()
{
    if (runningInThisThread()) {
        // From a completion: this thread runs the io_context. A stop() made on it dropped
        // the guard: with the guard back the thread goes on. A stop() of another thread
        // that waits for this thread is left to end it.
        std::lock_guard<std::mutex> lock(m_workGuardMutex);
        if (!m_workGuard && !m_joining)
            m_workGuard = std::make_unique<WorkGuard>(asio::make_work_guard(*m_ioContext));
        return;
    }
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (!m_ioContext->stopped()) {
        if (hasWorkGuard())
            return; // running
        // A stop() on the I/O thread dropped the guard and threw; the thread runs until it
        // is out of work. With the guard back it goes on - unless it ran out of work first:
        // then the io_context is stopped (a guard made afterwards does not change that)
        // and the thread is ending.
        setWorkGuard(std::make_unique<WorkGuard>(asio::make_work_guard(*m_ioContext)));
        if (!m_ioContext->stopped())
            return;
    }
    // The thread that ran it has ended or is ending: joined before the restart, which
    // must not happen while a run() still goes on.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    m_ioContext->restart();
    startLocked();
}

bool IoContextRunner::hasWorkGuard()
{
    std::lock_guard<std::mutex> lock(m_workGuardMutex);
    return m_workGuard != nullptr;
}

} // namespace tq::sockix
