#pragma once

#include <atomic>

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>

namespace tq::sockix {

// Whether the sockets of one io_context may start new work on it: open a connection, bind,
// listen or start an asynchronous operation. A manager refuses new work from the start of
// its stop() until that stop() returns, once the I/O thread has run out of work, or throws,
// when called on the I/O thread (and for good from its destruction on); a refused call
// returns Aborted and starts nothing.
//
// Why: stop() closes every socket once and then waits for the I/O thread to run out of
// work. Anything started after that closing loop - by a completion that runs inside
// stop(), or by another thread - would keep the I/O thread busy for ever.
//
// How it stays watertight: the manager refuses before its closing loop, and a socket asks
// with its own lock held, in the same locked section that starts the work. Work a socket
// started before it saw the refusal is in place when the closing loop takes that lock to
// close it; after the loop has closed a socket, taking its lock shows the refusal.
//
// One per io_context, held by the io_context itself (an asio service), so every socket
// made on it finds it without being handed anything.
class WorkAdmission final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit WorkAdmission(asio::execution_context& context)
        : asio::execution_context::service(context)
    {}

    static WorkAdmission& of(asio::io_context& ioContext) { return asio::use_service<WorkAdmission>(ioContext); }

    // Counted: a stop() called from a completion inside another stop() (it throws) must not
    // admit work while the outer one still waits.
    void refuse() { m_refusals.fetch_add(1); }
    void admit() { m_refusals.fetch_sub(1); }
    bool refused() const { return m_refusals.load() > 0; }

private:
    void shutdown() override {}

    std::atomic<int> m_refusals{0};
};

} // namespace tq::sockix
