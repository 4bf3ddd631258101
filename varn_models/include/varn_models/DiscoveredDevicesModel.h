#pragma once
// The data side of the device table for one adapter address: runs one discovery scan of the
// address's subnet at a time and keeps one record per unit that answered, in the order in
// which the units were first seen. Lives on the GUI thread.

#include "adapters/IPAddressInfo.h"
#include "adapters/MacAddress.h"
#include "varn_models/DiscoveredDevice.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

class QObject;

namespace tq::varn {

class DiscoveredDevicesAbstractTableModel;

class DiscoveredDevicesModel {
public:
    // Reports of the discovery. Every operation has an empty default body. onScanStarted,
    // onScanFinished and the error "Internal error (code: -4)" arrive on the library's
    // threads; errors of starting a scan arrive on the GUI thread. Exceptions thrown here are
    // dropped.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // The text is valid only during the call.
        virtual void onDiscoveryError(char const* /*reason*/) {}
        virtual void onScanStarted() {}
        virtual void onScanFinished() {}
    };

    // Starts the first scan at once; failures of that start reach the delegate before the
    // constructor returns. tableModel (not owned) receives row insertions and removals and
    // change reports; parent becomes the QObject parent of the posting context.
    DiscoveredDevicesModel(DiscoveredDevicesAbstractTableModel* tableModel, std::string const& adapterId,
                           adapters::IPAddressInfo const& address, Delegate* delegate, QObject* parent = nullptr);
    virtual ~DiscoveredDevicesModel();

    DiscoveredDevicesModel(DiscoveredDevicesModel const&) = delete;
    DiscoveredDevicesModel& operator=(DiscoveredDevicesModel const&) = delete;

    std::size_t deviceCount() const;
    // The record of row index; valid until the next insertion or removal. Callers that hold
    // the mutable form may change unitName and identifyActive only.
    std::optional<DiscoveredDevice const*> deviceAt(std::size_t index) const;
    std::optional<DiscoveredDevice*> deviceAt(std::size_t index);
    // How many records have this ipAddress (constant time).
    std::size_t countDevicesWithAddress(adapters::IPAddress const& address) const;
    // Removes row index (false when out of range).
    bool removeDevice(std::size_t index);
    // A new scan of the same address; reports still queued from the replaced scan are dropped.
    void restartDiscovery();

    std::optional<DiscoveredDevice const*> deviceByMacAddress(adapters::MacAddress const& mac) const;
    std::optional<std::size_t> rowOfMacAddress(adapters::MacAddress const& mac) const;

    // Whether a discovery is held (between the start of a scan and its end).
    bool isScanning() const;

private:
    class pImpl;
    friend struct DiscoveredDevicesModelTestAccess;

    // Row notifications of the table model (its protected functions, reached as its friend).
    static void beginInsertRow(DiscoveredDevicesAbstractTableModel* table, int row);
    static void endInsertRow(DiscoveredDevicesAbstractTableModel* table);
    static void beginRemoveRow(DiscoveredDevicesAbstractTableModel* table, int row);
    static void endRemoveRow(DiscoveredDevicesAbstractTableModel* table);

    std::unique_ptr<pImpl> m_impl;
};

} // namespace tq::varn
