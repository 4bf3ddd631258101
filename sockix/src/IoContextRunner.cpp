#include "IoContextRunner.h"

#include <system_error>

#include "basekit/Thread.h"

namespace tq::sockix {

IoContextRunner::IoContextRunner(std::shared_ptr<asio::io_context> ioContext)
    : m_ioContext(std::move(ioContext))
{
    start();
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

void IoContextRunner::start()
{
    setWorkGuard(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        asio::make_work_guard(*m_ioContext)));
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
}

void IoContextRunner::setWorkGuard(std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard)
{
    std::lock_guard<std::mutex> lock(m_workGuardMutex);
    m_workGuard.swap(guard); // the old guard goes once the lock is released
}

void IoContextRunner::loop()
{
    m_ioThreadId.store(std::this_thread::get_id());
    basekit::setCurrentThreadPriority(basekit::ThreadPriority::Normal);
    for (;;) {
        try {
            m_ioContext->run();
            return;
        } catch (...) {
            // An exception from a completion callback or a Delegate notification:
            // dropped, the loop goes on with the next handler.
        }
    }
}

void IoContextRunner::stop()
{
    if (!m_ioContext->stopped())
        setWorkGuard(nullptr);
    if (m_thread.joinable()) {
        // A thread cannot join itself. Thrown here rather than by join(), which would
        // ask the system first.
        if (m_thread.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        m_thread.join();
    }
    m_ioContext->stop();
}

void IoContextRunner::restartIfStopped()
{
    if (!m_ioContext->stopped()) {
        if (hasWorkGuard())
            return; // running
        // A stop() on the I/O thread dropped the guard and threw; the thread runs until it
        // is out of work. With the guard back it goes on - unless it ran out of work first:
        // then the io_context is stopped (a guard made afterwards does not change that)
        // and the thread is ending.
        setWorkGuard(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
            asio::make_work_guard(*m_ioContext)));
        if (!m_ioContext->stopped())
            return;
    }
    // The thread that ran it has ended or is ending: joined before the restart, which
    // must not happen while a run() still goes on.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
    m_ioContext->restart();
    start();
}

bool IoContextRunner::hasWorkGuard()
{
    std::lock_guard<std::mutex> lock(m_workGuardMutex);
    return m_workGuard != nullptr;
}

} // namespace tq::sockix
