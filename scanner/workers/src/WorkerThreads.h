#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "basekit/IgnoreExceptions.h"

namespace workers_detail {

// Joins the worker of a previous run (before a new one starts, or when the owner goes);
// refuses to join itself.
inline void joinWorker(std::thread& worker)
{
    if (!worker.joinable())
        return;
    if (worker.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    worker.join();
}

// Starts `worker` on `body`. When the system has no thread for it, `onNoThread` reports that
// on the calling thread, like a failure inside the run.
template <class Body, class OnNoThread>
void startWorker(std::thread& worker, Body&& body, OnNoThread&& onNoThread)
{
    try {
        worker = std::thread(std::forward<Body>(body));
    } catch (std::system_error const&) {
        onNoThread();
    }
}

// Runs `body` on a worker or unit thread, where nothing thrown may get out (it would end the
// program with every unit mid-transfer). After a throw, `reportFailure` tells the delegate.
template <class Body, class ReportFailure>
void runGuarded(Body&& body, ReportFailure&& reportFailure) noexcept
{
    try {
        body();
    } catch (...) {
        // The report itself threw (the delegate's code): this thread has no one else to
        // tell, and must still end normally.
        tq::basekit::ignoreExceptions(reportFailure);
    }
}

// The per-unit threads of one run: as many slots as hardware threads (at least one, at
// most one per unit), handed out round robin. A unit waits for its slot's previous unit,
// even when another slot is already free.
class SlotThreads {
public:
    SlotThreads(std::size_t unitCount, std::size_t hardwareThreads)
        : m_slots(hardwareThreads == 0 ? 1 : std::max<std::size_t>(1, std::min(unitCount, hardwareThreads)))
    {}
    SlotThreads(SlotThreads const&) = delete;
    SlotThreads& operator=(SlotThreads const&) = delete;
    ~SlotThreads() { joinAll(); }

    // Waits until the slot the next start() takes is free (its previous unit ended), so
    // that the caller can decide whether to start anything there at all.
    void awaitNextSlot()
    {
        std::thread& slot = m_slots[m_next];
        if (slot.joinable())
            slot.join();
    }

    template <class... Args>
    void start(Args&&... args)
    {
        std::thread& slot = m_slots[m_next];
        if (slot.joinable())
            slot.join();
        slot = std::thread(std::forward<Args>(args)...);
        m_next = (m_next + 1) % m_slots.size();
    }

    void joinAll()
    {
        for (auto& t : m_slots)
            if (t.joinable())
                t.join();
    }

private:
    std::vector<std::thread> m_slots;
    std::size_t m_next = 0;
};

} // namespace workers_detail
