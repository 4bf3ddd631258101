#include "IoContextRunner.h"

#include <system_error>

#include "basekit/Thread.h"

namespace tq::sockix {

IoContextRunner::IoContextRunner(std::shared_ptr<asio::io_context> ioContext)
    : ioContext_(std::move(ioContext))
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
        if (thread_.joinable())
            thread_.detach();
    }
    workGuard_.reset();
    if (thread_.joinable())
        thread_.detach();
    ioContext_.reset();
}

void IoContextRunner::start()
{
    workGuard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        asio::make_work_guard(*ioContext_));
    if (thread_.joinable()) {
        // Left over from a stop() that could not join (it ran on this thread) or that
        // has not been called: never overwrite a joinable thread.
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
    try {
        thread_ = std::thread([this] { loop(); });
    } catch (...) {
        workGuard_.reset();
        throw;
    }
}

void IoContextRunner::loop()
{
    ioThreadId_.store(std::this_thread::get_id());
    basekit::setCurrentThreadPriority(basekit::ThreadPriority::Normal);
    for (;;) {
        try {
            ioContext_->run();
            return;
        } catch (...) {
            // An exception from a completion callback or a Delegate notification:
            // dropped, the loop goes on with the next handler.
        }
    }
}

void IoContextRunner::stop()
{
    if (!ioContext_->stopped())
        workGuard_.reset();
    if (thread_.joinable()) {
        // A thread cannot join itself. Thrown here rather than by join(), which would
        // ask the system first.
        if (thread_.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        thread_.join();
    }
    ioContext_->stop();
}

void IoContextRunner::restartIfStopped()
{
    if (ioContext_->stopped()) {
        ioContext_->restart();
        start();
    }
}

} // namespace tq::sockix
