#pragma once

// The Windows back end of AdapterWatch: one polling thread that enumerates the
// adapters through WMI (MSFT_NetAdapter), completed by the adapter-address list,
// or through the address list alone when WMI is not usable, and hands a complete
// map to the watcher about once a second. On Linux the Windows calls come from the
// winadapters stand-in layer (platform_standins/winadapters).

#include "adapters/OsDependentDelegate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tq::adapters {

class OsDependentDelegate_Win32 final : public OsDependentDelegate {
public:
    struct Timing {
        std::chrono::milliseconds period{1000}; // from the start of one cycle to the next
    };

    explicit OsDependentDelegate_Win32(CommonDelegate& owner);
    OsDependentDelegate_Win32(CommonDelegate& owner, Timing timing);
    ~OsDependentDelegate_Win32() override;

    void ensureEnumerated() override;
    void startObserving() override;
    void stopObserving() override;

    // For tests: cycles run and cycles that failed (nothing delivered) or threw
    // since construction, and whether the running thread still uses WMI.
    std::uint64_t cycleCount() const noexcept { return m_cycles.load(); }
    std::uint64_t skippedCycleCount() const noexcept { return m_skippedCycles.load(); }
    std::uint64_t cycleErrorCount() const noexcept { return m_cycleErrors.load(); }
    bool isUsingWmi() const noexcept { return m_usingWmi.load(); }

    // After this many WMI failures in a row (once WMI has worked on this thread) the
    // thread keeps to the address list; fewer are skipped cycles.
    static constexpr int kWmiFailuresBeforeFallback = 3;
    // Attempts at reading the address list within one cycle.
    static constexpr int kAddressListAttempts = 3;

    bool enumerateWithWmi(InterfaceMap& map);
    // False when the address list could not be read (the map stays empty).
    bool enumerateWithIpHelper(InterfaceMap& map);

private:
    void startThread();
    void stopThread();
    void observerThread();
    void runCycle(bool& wmiWorked, int& wmiFailures);

    CommonDelegate& m_owner;
    Timing const m_timing;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_started{false};
    std::mutex m_mutex;
    std::condition_variable m_enumeratedCondition;
    std::condition_variable m_wakeCondition; // wakes the polling thread for a stop request
    std::atomic<bool> m_enumerated{false};
    bool m_comInitialized = false; // polling thread only (and the destructor after the join)

    std::mutex m_controlMutex; // serialises start and stop
    std::atomic<bool> m_exited{false};
    std::atomic<std::thread::id> m_pollingThreadId{};
    std::atomic<bool> m_usingWmi{false};
    std::atomic<std::uint64_t> m_cycles{0};
    std::atomic<std::uint64_t> m_skippedCycles{0};
    std::atomic<std::uint64_t> m_cycleErrors{0};
};

} // namespace tq::adapters
