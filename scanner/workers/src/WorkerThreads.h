#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace workers_detail {

// Joins the worker of a previous run before a new one starts; refuses to join itself.
inline void joinPreviousWorker(std::thread& worker)
{
    if (!worker.joinable())
        return;
    if (worker.get_id() == std::this_thread::get_id())
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    worker.join();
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
