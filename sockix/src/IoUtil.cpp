/*
 * Helpers around an io_context: a float millisecond time-out becomes a steady_clock deadline held
 * within the clock's range, and a bounded wait posts a marker behind the queued handlers and waits
 * on its promise, skipping the cases where no handler could run.
 */
#include "IoUtil.h"

#include <cmath>
#include <cstdint>
#include <future>
#include <limits>

#include <asio/post.hpp>

namespace tq::sockix {

std::chrono::steady_clock::time_point timeoutExpiry(float timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    auto const now = Clock::now();
    // NaN compares false with both bounds below, so it is taken out first and means no deadline at
    // all.
    if (std::isnan(timeoutMs))
        return Clock::time_point::max();
    // Whole milliseconds, in nanoseconds; computed in long double so nothing overflows
    // before the clamp.
    long double const ns = std::trunc(static_cast<long double>(timeoutMs)) * 1'000'000.0L;
    // For example, 2.7 ms adds 2,000,000 ns, and a negative time-out gives a deadline in the past.
    long double const sum = static_cast<long double>(now.time_since_epoch().count()) + ns;
    constexpr auto maxRep = std::numeric_limits<std::int64_t>::max();
    constexpr auto minRep = std::numeric_limits<std::int64_t>::min();
    if (sum >= static_cast<long double>(maxRep))
        return Clock::time_point(Clock::duration(maxRep));
    if (sum <= static_cast<long double>(minRep))
        return Clock::time_point(Clock::duration(minRep));
    return Clock::time_point(Clock::duration(static_cast<std::int64_t>(sum)));
}

void waitForIoThread(asio::io_context& ioContext)
{
    if (ioContext.stopped() || ioContext.get_executor().running_in_this_thread())
        return;
    waitForQueuedHandlers(ioContext);
}

void waitForQueuedHandlers(asio::io_context& ioContext)
{
    // The marker shares the promise, so if it runs after the 5 s wait has given up, it still finds
    // the promise alive.
    auto promise = std::make_shared<std::promise<int>>();
    auto future = promise->get_future();
    asio::post(ioContext, [promise] { promise->set_value(0); });
    future.wait_for(std::chrono::seconds(5));
}

} // namespace tq::sockix
