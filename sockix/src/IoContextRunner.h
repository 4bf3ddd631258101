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
//
// stop() and restartIfStopped() may be called from several threads at once. Calls made
// on other threads than the I/O thread are serialized (m_controlMutex, held also while a
// stop() joins the I/O thread); calls made on the I/O thread itself (from a completion)
// never take that lock - another thread's stop() may hold it while it waits for this
// very thread - and act on the work guard alone.
class IoContextRunner {
public:
    // Starts the I/O thread.
    explicit IoContextRunner(std::shared_ptr<asio::io_context> ioContext);
    ~IoContextRunner();
    IoContextRunner(IoContextRunner const&) = delete;
    IoContextRunner& operator=(IoContextRunner const&) = delete;

    // Drops the work guard, joins the I/O thread (every outstanding completion runs
    // first), then stops the io_context. On the I/O thread itself it drops the work guard
    // and throws std::system_error (resource_deadlock_would_occur); the io_context is left
    // running until it runs out of work.
    void stop();
    // Makes sure an I/O thread runs the io_context with a work guard: restarts a stopped
    // io_context on a new I/O thread; after a stop() that could not join (it ran on the
    // I/O thread) gives the thread that still runs its work guard back, or, when that
    // thread has already run out of work, starts a new one; nothing while it runs.
    // On the I/O thread: gives the work guard back after a stop() made on that thread;
    // nothing while another thread's stop() waits for the thread (that stop() comes after
    // this call and goes on).
    void restartIfStopped();
    std::thread::id getThreadId() const { return m_ioThreadId.load(); }
    // True on the thread that runs the io_context, while it runs it.
    bool runningInThisThread() const { return std::this_thread::get_id() == m_loopThread.load(); }

private:
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    // New work guard and a new I/O thread, with m_controlMutex held (or from the
    // constructor). A thread left over from an earlier run is joined first.
    void startLocked();
    void loop();
    // Replaces the work guard (null: drops it), under m_workGuardMutex.
    void setWorkGuard(std::unique_ptr<WorkGuard> guard);
    bool hasWorkGuard();

    std::shared_ptr<asio::io_context> m_ioContext;
    // Serializes stop() and restartIfStopped() of other threads than the I/O thread;
    // guards m_thread.
    std::mutex m_controlMutex;
    std::thread m_thread;
    // The thread last started (getThreadId), and the thread inside loop() (none when no
    // thread runs the io_context): the latter never names a thread that has ended, whose
    // id the system may have given to another one.
    std::atomic<std::thread::id> m_ioThreadId{};
    std::atomic<std::thread::id> m_loopThread{};
    // Guards m_workGuard and m_joining: the I/O thread drops or gives back the guard
    // without m_controlMutex.
    std::mutex m_workGuardMutex;
    std::unique_ptr<WorkGuard> m_workGuard;
    // A stop() of another thread waits for the I/O thread: a restartIfStopped() on that
    // thread must not give it the guard back.
    bool m_joining = false;
};

} // namespace tq::sockix
