#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tq::sockix {

// Owns the thread that runs one io_context. While the work guard exists, run() does
// not return when it runs out of handlers.
class IoContextRunner {
public:
    explicit IoContextRunner(std::shared_ptr<asio::io_context> ioContext);
    ~IoContextRunner();
    IoContextRunner(IoContextRunner const&) = delete;
    IoContextRunner& operator=(IoContextRunner const&) = delete;

    // New work guard and a new I/O thread. A thread left over from an earlier run is
    // joined first (or detached when start() runs on that very thread).
    void start();
    // Drops the work guard, joins the I/O thread (every outstanding completion runs
    // first), then stops the io_context. On the I/O thread itself the join throws
    // std::system_error (resource_deadlock_would_occur) and the io_context is left
    // running until it runs out of work.
    void stop();
    // Makes sure an I/O thread runs the io_context with a work guard: restarts a stopped
    // io_context on a new I/O thread; after a stop() that could not join (it ran on the
    // I/O thread) gives the thread that still runs its work guard back, or, when that
    // thread has already run out of work, starts a new one; nothing while it runs.
    void restartIfStopped();
    std::thread::id getThreadId() const { return m_ioThreadId.load(); }
    bool runningInThisThread() const { return std::this_thread::get_id() == m_ioThreadId.load(); }

private:
    void loop();
    // Replaces the work guard (null: drops it), under m_workGuardMutex.
    void setWorkGuard(std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard);
    bool hasWorkGuard();

    std::shared_ptr<asio::io_context> m_ioContext;
    std::thread m_thread;
    std::atomic<std::thread::id> m_ioThreadId{};
    // Guards m_workGuard: a stop() made from a completion while another thread's stop()
    // waits for the I/O thread drops it a second time.
    std::mutex m_workGuardMutex;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> m_workGuard;
};

} // namespace tq::sockix
