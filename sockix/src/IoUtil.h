#pragma once

#include <chrono>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace tq::sockix {

// Expiry for a time-out of timeoutMs milliseconds (truncated to whole milliseconds)
// from now. Values that do not fit the clock are held at its largest or smallest time
// point, so a huge time-out never wraps into an immediate one.
std::chrono::steady_clock::time_point timeoutExpiry(float timeoutMs);

// The closing wait: when the io_context is not stopped and the caller is not its I/O
// thread, queue a marker behind the handlers already queued and wait at most 5 s for
// it. A marker that runs after the wait gave up has no effect.
void waitForIoThread(asio::io_context& ioContext);

// Queues a marker behind the handlers already queued and waits at most 5 s for it to
// run, from any thread (on the I/O thread itself the full 5 s).
void waitForQueuedHandlers(asio::io_context& ioContext);

} // namespace tq::sockix
