#pragma once

#include <chrono>
#include <system_error>

#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "IoUtil.h"

namespace tq::sockix {

// Who reports an asynchronous operation that may time out: its completion or its
// time-out, whichever claims it first under its socket's lock; the other one then does
// nothing. An operation without a time-out is claimed by its completion alone.
struct TimedOperation {
    bool reported = false;
};

// The time-outs of one direction (send or receive) of a socket, as the TCP and the UDP
// socket share them. There is one timer per direction; only the latest timed operation
// of the direction has a deadline: arming for a new one cancels the earlier wait, and
// the earlier operation then ends by its own completion only. What a time-out does to
// the socket (TCP: the connection ends; UDP: its outstanding operations are cancelled)
// is the socket's own.
//
// Every call but the constructor is made with the socket's lock held.
class OperationTimer {
public:
    explicit OperationTimer(asio::io_context& ioContext)
        : m_timer(ioContext, std::chrono::steady_clock::time_point::max())
    {}

    // Arms the deadline of op, timeoutMs (not 0) from now (see timeoutExpiry). ended(ec)
    // runs on the I/O thread when the wait ends, also when it was cancelled (see
    // cancelled); it holds whatever must live until then.
    template <class Ended>
    void armLocked(TimedOperation const& op, float timeoutMs, Ended ended)
    {
        m_latest = &op;
        m_timer.expires_at(timeoutExpiry(timeoutMs)); // cancels the earlier operation's wait
        m_timer.async_wait(std::move(ended));
    }

    // Whether a wait ended by a cancel (a re-arm, a completion, the socket's end): its
    // handler then does nothing with the operation.
    static bool cancelled(std::error_code const& ec) { return ec == asio::error::operation_aborted; }

    // From op's completion: false when op's time-out has reported (the completion is
    // dropped); otherwise op is claimed and its wait, when it is still the armed one,
    // cancelled.
    bool finishLocked(TimedOperation& op)
    {
        if (op.reported)
            return false;
        op.reported = true;
        if (m_latest == &op) {
            m_timer.cancel();
            m_latest = nullptr;
        }
        return true;
    }

    // From op's expired wait: true when the time-out reports (the completion did not
    // come first).
    bool expireLocked(TimedOperation& op)
    {
        if (op.reported)
            return false;
        op.reported = true;
        if (m_latest == &op)
            m_latest = nullptr;
        return true;
    }

    // The socket's end: the pending wait ends cancelled.
    void cancelLocked()
    {
        m_timer.cancel();
        m_latest = nullptr;
    }

private:
    asio::steady_timer m_timer;
    // The armed operation, compared by address only (the wait's handler owns it).
    TimedOperation const* m_latest = nullptr;
};

} // namespace tq::sockix
