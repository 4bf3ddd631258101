#pragma once
// Private part of DiscoveredDevicesModel (shared with its tests only).

#include "varn_models/DiscoveredDevicesModel.h"
#include "varnlib/Discovery.h"

#include <QObject>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tq::varn {

// MAC keys hash as h = h * 31 + byte over the six bytes in order, from h = 0.
struct MacAddressHash {
    std::size_t operator()(adapters::MacAddress const& mac) const noexcept
    {
        std::size_t h = 0;
        for (std::uint8_t b : mac.getBytes())
            h = h * 31 + b;
        return h;
    }
};

class DiscoveredDevicesModel::pImpl : public QObject, public DiscoveryObserver {
public:
    pImpl(DiscoveredDevicesAbstractTableModel* tableModel, std::string adapterId,
          adapters::IPAddressInfo const& address, Delegate* delegate, QObject* parent);
    ~pImpl() override;

    // Library-thread notifications: copy, tag with the current generation and post.
    void onError(int code, std::string const& message) override;
    void onScanStarted() override;
    void onScanFinished() override;
    void onUnitsDiscovered(adapters::IPAddress const& address, DiscoveredUnits const& units) override;

    // GUI-thread steps. Each carries the generation of the discovery that posted it and
    // does nothing when a newer discovery has replaced that one since.
    void startDiscovery();
    void markDevicesUnseen(std::uint64_t generation);
    void applyUnitsDiscovered(std::uint64_t generation, adapters::IPAddress const& address,
                              DiscoveredUnits const& units);
    void finishScan(std::uint64_t generation);
    bool removeDevice(std::size_t index);

    std::optional<std::size_t> rowOf(adapters::MacAddress const& mac) const;
    std::uint64_t currentGeneration() const { return generation.load(std::memory_order_acquire); }

    struct DiscoveryDeleter {
        void operator()(Discovery* d) const noexcept
        {
            if (d != nullptr)
                d->destroy();
        }
    };

    DiscoveredDevicesAbstractTableModel* tableModel;
    std::string adapterId;
    adapters::IPAddressInfo address;
    Delegate* delegate;
    // Row r of the table is devices[r]. Records sit behind pointers so that a removal moves
    // pointers only.
    std::vector<std::unique_ptr<DiscoveredDevice>> devices;
    std::unordered_set<adapters::MacAddress, MacAddressHash> unseenDevices;
    // MAC address -> insertion number of its record. The insertion numbers of `devices` rise
    // with the row (units are appended and never reordered), so a row is found by a binary
    // search of `sequences`, and neither an insertion nor a removal renumbers other records.
    std::unordered_map<adapters::MacAddress, std::uint64_t, MacAddressHash> rowByMacAddress;
    std::vector<std::uint64_t> sequences; // parallel to devices
    std::uint64_t nextSequence = 0;
    // Number of records per ipAddress, kept up to date on every insertion, removal and move.
    std::unordered_map<adapters::IPAddress, std::size_t> countByAddress;
    std::unique_ptr<Discovery, DiscoveryDeleter> discovery;
    // The record an answer is read into before it is compared with the unit's own record.
    DiscoveredDevice answerRecord;
    // Ids of the objects read from answers, resolved when a scan is set up (the ids it asks for).
    std::array<std::uint32_t, 21> objectIds{};
    // Bumped each time a discovery replaces another; read by library threads.
    std::atomic<std::uint64_t> generation{0};

private:
    template <typename Fn>
    void post(Fn&& fn);
    void callDelegate(void (Delegate::*fn)());
    void reportError(char const* reason);
    void addAddress(adapters::IPAddress const& ip);
    void dropAddress(adapters::IPAddress const& ip);
};

} // namespace tq::varn
