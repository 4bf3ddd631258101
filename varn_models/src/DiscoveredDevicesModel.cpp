/*
 * Keeps the list of units found by a discovery scan of one adapter's subnet and mirrors it into an
 * optional Qt table model. Discovery notifications arrive on library threads, are tagged with the
 * current generation, and are posted to the GUI thread. There, each step is dropped if a restart
 * has bumped the generation since. A scan marks every known unit unseen, inserts or updates a
 * record per answer, and at the end removes units that did not answer, then releases the
 * discovery. Records are addressed by MAC through insertion numbers, and a per-address count
 * exposes units that share an IP address. The public class only forwards to pImpl.
 */
#include "DiscoveredDevicesModelImpl.h"

#include "basekit/IgnoreExceptions.h"
#include "varn_models/DeviceAnswer.h"

#include "varn_models/DiscoveredDevicesTableModel.h"
#include "varnlib/ObjectList.h"

#include <QMetaObject>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <string_view>
#include <type_traits>

namespace tq::varn {

namespace {

template <typename T>
void update(T& stored, T const& fresh, DeviceChange bit, DeviceChanges& changes)
{
    // Only operator== is needed from T, and the change bit is set only when the value really
    // differs, so unchanged answers notify nothing.
    if (!(stored == fresh)) {
        stored = fresh;
        changes.set(bit);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// pImpl

DiscoveredDevicesModel::pImpl::pImpl(DiscoveredDevicesAbstractTableModel* tableModel_, std::string adapterId_,
                                     adapters::IPAddressInfo const& address_, Delegate* delegate_, QObject* parent)
    : QObject(parent)
    , tableModel(tableModel_)
    , adapterId(std::move(adapterId_))
    , address(address_)
    , delegate(delegate_)
{}

DiscoveredDevicesModel::pImpl::~pImpl()
{
    // Leave the discovery first: once that returns, no notification runs or follows.
    // An error of the subject must not escape a destructor; the observer has left anyway.
    basekit::ignoreExceptions([&] { unregisterFromAllSubjects(); });
    // Through DiscoveryDeleter this calls destroy() on the discovery rather than deleting it.
    discovery.reset();
}

template <typename Fn>
void DiscoveredDevicesModel::pImpl::post(Fn&& fn)
{
    // From a library thread the functor is queued to the GUI thread (dropped if this object is
    // destroyed first); on the GUI thread it runs at once.
    QMetaObject::invokeMethod(this, std::forward<Fn>(fn), Qt::AutoConnection);
}

void DiscoveredDevicesModel::pImpl::callDelegate(void (Delegate::*fn)())
{
    if (delegate == nullptr)
        return;
    // The delegate is the caller's code, reached from the event loop: its failure must
    // not unwind through Qt, and the model has nothing to undo.
    basekit::ignoreExceptions([&] { (delegate->*fn)(); });
}

void DiscoveredDevicesModel::pImpl::reportError(char const* reason)
{
    if (delegate == nullptr)
        return;
    // As in callDelegate: the error is already the delegate's to show.
    basekit::ignoreExceptions([&] { delegate->onDiscoveryError(reason); });
}

void DiscoveredDevicesModel::pImpl::onError(int /*code*/, std::string const& /*message*/)
{
    // The code and message are discarded; the delegate gets a fixed text. Unlike the scan reports
    // this is not posted, so the delegate runs on the notifying thread.
    reportError("Internal error (code: -4)");
}

void DiscoveredDevicesModel::pImpl::onScanStarted()
{
    // The generation is read when the notification arrives, so a restart before the posted step
    // runs makes markDevicesUnseen do nothing.
    std::uint64_t const gen = currentGeneration();
    callDelegate(&Delegate::onScanStarted);
    post([this, gen] { markDevicesUnseen(gen); });
}

void DiscoveredDevicesModel::pImpl::onScanFinished()
{
    std::uint64_t const gen = currentGeneration();
    // The removal step is queued before the delegate hears of the end of the scan.
    post([this, gen] { finishScan(gen); });
    callDelegate(&Delegate::onScanFinished);
}

void DiscoveredDevicesModel::pImpl::onUnitsDiscovered(adapters::IPAddress const& answerAddress,
                                                      DiscoveredUnits const& units)
{
    std::uint64_t const gen = currentGeneration();
    // The posted step holds its own copy of the units rather than a reference to the caller's
    // argument, which it may outlive. The shared pointer keeps copies of the functor cheap.
    auto copy = std::make_shared<DiscoveredUnits const>(units);
    post([this, gen, answerAddress, copy] { applyUnitsDiscovered(gen, answerAddress, *copy); });
}

void DiscoveredDevicesModel::pImpl::startDiscovery()
{
    // The answers of this scan carry the ids resolved now; reading them needs no lookup per answer.
    objectIds = answers::resolveIds();

    // Stage one: a new discovery in place of the old one, configured.
    try {
        // The new discovery is created before the old one is touched: if creation throws, the old
        // discovery and the generation stay as they were.
        std::unique_ptr<Discovery, DiscoveryDeleter> fresh(Discovery::createRawDiscovery(adapterId, address.address));
        if (discovery) {
            // Once unregisterObserver returns, the old discovery calls nothing more; only then
            // is the generation bumped, so every report it posted carries the old one.
            if (discovery->isRegistered(this))
                discovery->unregisterObserver(this);
            discovery.reset();
        }
        // From here on, currentGeneration differs from every generation the old discovery's posted
        // steps carry, so those steps are ignored.
        generation.fetch_add(1, std::memory_order_acq_rel);
        discovery = std::move(fresh);
        discovery->registerObserver(this);
        discovery->setPingParameters(0, Discovery::DefaultPingTimeout, Discovery::DefaultPingMaxIPsPerInterval,
                                     Discovery::DefaultPingInterval);
        discovery->setRequestedObjects(answers::requestedObjectIds(), 360, 1000);
    } catch (Discovery::Exception const& e) {
        reportError(e.what());
        return;
    } catch (...) {
        reportError("Internal error (code: -2)");
        return;
    }

    // Stage two: scan the subnet between network and broadcast address.
    try {
        adapters::IPAddress const first = address.getNetworkAddress() + 1;
        adapters::IPAddress const last = address.getBroadcastAddress() - 1;
        discovery->startScan(first, last);
    } catch (Discovery::Exception const& e) {
        reportError(e.what());
    } catch (...) {
        reportError("Internal error (code: -3)");
    }
}

void DiscoveredDevicesModel::pImpl::markDevicesUnseen(std::uint64_t gen)
{
    if (gen != currentGeneration())
        return;
    // Every known MAC starts unseen. Each answer erases its MAC, and those left when the scan
    // finishes are removed.
    unseenDevices.clear();
    unseenDevices.reserve(devices.size());
    for (auto const& d : devices)
        unseenDevices.insert(d->macAddress);
}

std::optional<std::size_t> DiscoveredDevicesModel::pImpl::rowOf(adapters::MacAddress const& mac) const
{
    auto it = rowByMacAddress.find(mac);
    if (it == rowByMacAddress.end())
        return std::nullopt;
    // sequences is sorted because insertion numbers only grow and rows are never reordered, so the
    // index found is the row. For example, with sequences {0, 2, 5} a MAC mapped to 5 is at row 2.
    auto pos = std::lower_bound(sequences.begin(), sequences.end(), it->second);
    if (pos == sequences.end() || *pos != it->second)
        return std::nullopt; // not reached: the two containers change together
    return static_cast<std::size_t>(pos - sequences.begin());
}

void DiscoveredDevicesModel::pImpl::addAddress(adapters::IPAddress const& ip)
{
    ++countByAddress[ip];
}

void DiscoveredDevicesModel::pImpl::dropAddress(adapters::IPAddress const& ip)
{
    auto it = countByAddress.find(ip);
    // An address is erased when its count reaches 0, so the map holds only addresses some record
    // uses, and a lookup of any other gives 0.
    if (it != countByAddress.end() && --it->second == 0)
        countByAddress.erase(it);
}

void DiscoveredDevicesModel::pImpl::applyUnitsDiscovered(std::uint64_t gen, adapters::IPAddress const& answerAddress,
                                                         DiscoveredUnits const& units)
{
    if (gen != currentGeneration())
        return;
    // The ids resolved by startDiscovery are used for every answer of this scan.
    answers::ObjectIds const& ids = objectIds;
    for (auto const& [key, values] : units) {
        adapters::MacAddress const& mac = key.first;
        unseenDevices.erase(mac);
        auto row = rowOf(mac);
        // An answer about a known unit is read into the record kept for that purpose, whose
        // storage every answer reuses: comparing it costs no allocation.
        DiscoveredDevice& fresh = answerRecord;
        // The last argument tells whether this MAC has no record yet.
        answers::readDeviceInto(ids, values, mac, answerAddress, !row.has_value(), fresh);

        if (!row) {
            int const newRow = static_cast<int>(devices.size());
            // The row is announced before any container changes and closed after all four are in
            // step, as Qt requires for inserts.
            beginInsertRow(tableModel, newRow);
            // Numbers only increase, so appending keeps sequences sorted and rowOf valid.
            std::uint64_t const seq = nextSequence++;
            addAddress(fresh.ipAddress);
            devices.push_back(std::make_unique<DiscoveredDevice>(std::move(fresh)));
            sequences.push_back(seq);
            rowByMacAddress[mac] = seq;
            endInsertRow(tableModel);
            continue;
        }

        DiscoveredDevice& d = *devices[*row];
        DeviceChanges changes;
        // This must come before the updates below, which overwrite these fields of d; afterwards
        // the comparison would always find them equal.
        if (d.httpAuthEnabled != fresh.httpAuthEnabled ||
            d.passwordProtectionEnabled != fresh.passwordProtectionEnabled ||
            d.pinProtectionEnabled != fresh.pinProtectionEnabled)
            changes.set(DeviceChange::Protection);
        update(d.modelName, fresh.modelName, DeviceChange::ModelName, changes);
        update(d.unitName, fresh.unitName, DeviceChange::UnitName, changes);
        update(d.currentLayout, fresh.currentLayout, DeviceChange::CurrentLayout, changes);
        update(d.layoutName, fresh.layoutName, DeviceChange::LayoutName, changes);
        update(d.currentPreset, fresh.currentPreset, DeviceChange::CurrentPreset, changes);
        update(d.presetName, fresh.presetName, DeviceChange::PresetName, changes);
        update(d.currentConfig, fresh.currentConfig, DeviceChange::CurrentConfig, changes);
        update(d.configName, fresh.configName, DeviceChange::ConfigName, changes);
        // The address is updated by hand so that countByAddress moves one count from the old
        // address to the new one.
        if (d.ipAddress != fresh.ipAddress) {
            dropAddress(d.ipAddress);
            addAddress(fresh.ipAddress);
            d.ipAddress = fresh.ipAddress;
            changes.set(DeviceChange::IpAddress);
        }
        update(d.ipSettings, fresh.ipSettings, DeviceChange::IpSettings, changes);
        update(d.redundantIpSettings, fresh.redundantIpSettings, DeviceChange::RedundantIpSettings, changes);
        update(d.firmwareVersion, fresh.firmwareVersion, DeviceChange::FirmwareVersion, changes);
        update(d.firmwareTag, fresh.firmwareTag, DeviceChange::FirmwareTag, changes);
        update(d.identifyActive, fresh.identifyActive, DeviceChange::Identify, changes);
        update(d.redundantMode, fresh.redundantMode, DeviceChange::RedundantMode, changes);
        update(d.httpAuthEnabled, fresh.httpAuthEnabled, DeviceChange::HttpAuthEnabled, changes);
        update(d.httpAuthHash, fresh.httpAuthHash, DeviceChange::HttpAuthHash, changes);
        update(d.passwordProtectionEnabled, fresh.passwordProtectionEnabled, DeviceChange::PasswordProtection, changes);
        update(d.pinProtectionEnabled, fresh.pinProtectionEnabled, DeviceChange::PinProtection, changes);
        update(d.hasWebInterface, fresh.hasWebInterface, DeviceChange::WebInterface, changes);

        // A failing table only loses this notification; the record is already updated and the
        // other units are still processed.
        if (!changes.empty() && tableModel != nullptr) {
            try {
                tableModel->notifyChanged(*row, d, changes);
            } catch (std::exception const& e) {
                qWarning("Device table not updated for a changed unit: %s", e.what());
            }
        }
    }
}

void DiscoveredDevicesModel::pImpl::finishScan(std::uint64_t gen)
{
    if (gen != currentGeneration())
        return;
    // rowOf is asked again for each MAC because every removal shifts the rows after it.
    for (auto const& mac : unseenDevices) {
        if (auto row = rowOf(mac))
            removeDevice(*row);
    }
    if (discovery) {
        if (discovery->isRegistered(this)) {
            // Checked just above; a throw means it has left meanwhile, which is the aim.
            basekit::ignoreExceptions([&] { discovery->unregisterObserver(this); });
        }
        // After this isScanning returns false, until the next startDiscovery.
        discovery.reset();
    }
}

bool DiscoveredDevicesModel::pImpl::removeDevice(std::size_t index)
{
    if (index >= devices.size())
        return false;
    int const row = static_cast<int>(index);
    // d is read before the erase below invalidates it. All four containers shrink together between
    // the begin and end calls.
    beginRemoveRow(tableModel, row);
    DiscoveredDevice const& d = *devices[index];
    rowByMacAddress.erase(d.macAddress);
    dropAddress(d.ipAddress);
    devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(index));
    sequences.erase(sequences.begin() + static_cast<std::ptrdiff_t>(index));
    endRemoveRow(tableModel);
    return true;
}

// ---------------------------------------------------------------------------------------------
// DiscoveredDevicesModel

void DiscoveredDevicesModel::beginInsertRow(DiscoveredDevicesAbstractTableModel* table, int row)
{
    // Row helpers accept a null table and announce one row at a time.
    if (table != nullptr)
        table->beginInsertRows(QModelIndex(), row, row);
}

void DiscoveredDevicesModel::endInsertRow(DiscoveredDevicesAbstractTableModel* table)
{
    if (table != nullptr)
        table->endInsertRows();
}

void DiscoveredDevicesModel::beginRemoveRow(DiscoveredDevicesAbstractTableModel* table, int row)
{
    if (table != nullptr)
        table->beginRemoveRows(QModelIndex(), row, row);
}

void DiscoveredDevicesModel::endRemoveRow(DiscoveredDevicesAbstractTableModel* table)
{
    if (table != nullptr)
        table->endRemoveRows();
}

DiscoveredDevicesModel::DiscoveredDevicesModel(DiscoveredDevicesAbstractTableModel* tableModel,
                                               std::string const& adapterId, adapters::IPAddressInfo const& address,
                                               Delegate* delegate, QObject* parent)
    : m_impl(std::make_unique<pImpl>(tableModel, adapterId, address, delegate, parent))
{
    // Discovery starts as soon as the model exists; the table passed in must be ready to receive
    // rows.
    m_impl->startDiscovery();
}

DiscoveredDevicesModel::~DiscoveredDevicesModel() = default;

std::size_t DiscoveredDevicesModel::deviceCount() const
{
    return m_impl->devices.size();
}

std::optional<DiscoveredDevice const*> DiscoveredDevicesModel::deviceAt(std::size_t index) const
{
    // An index past the end gives no value rather than a null pointer.
    if (index >= m_impl->devices.size())
        return std::nullopt;
    return m_impl->devices[index].get();
}

std::optional<DiscoveredDevice*> DiscoveredDevicesModel::deviceAt(std::size_t index)
{
    if (index >= m_impl->devices.size())
        return std::nullopt;
    return m_impl->devices[index].get();
}

std::size_t DiscoveredDevicesModel::countDevicesWithAddress(adapters::IPAddress const& address) const
{
    auto it = m_impl->countByAddress.find(address);
    // Any count of 2 or more means units share that address.
    return it == m_impl->countByAddress.end() ? 0 : it->second;
}

bool DiscoveredDevicesModel::removeDevice(std::size_t index)
{
    return m_impl->removeDevice(index);
}

void DiscoveredDevicesModel::restartDiscovery()
{
    // Existing records stay; the new scan marks them unseen and updates or removes them.
    m_impl->startDiscovery();
}

std::optional<DiscoveredDevice const*> DiscoveredDevicesModel::deviceByMacAddress(adapters::MacAddress const& mac) const
{
    auto row = m_impl->rowOf(mac);
    if (!row)
        return std::nullopt;
    return m_impl->devices[*row].get();
}

std::optional<std::size_t> DiscoveredDevicesModel::rowOfMacAddress(adapters::MacAddress const& mac) const
{
    return m_impl->rowOf(mac);
}

bool DiscoveredDevicesModel::isScanning() const
{
    // True from a successful start of discovery until finishScan of the current generation.
    return m_impl->discovery != nullptr;
}

} // namespace tq::varn
