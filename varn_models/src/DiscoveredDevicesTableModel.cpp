#include "varn_models/DiscoveredDevicesTableModel.h"

#include <QApplication>
#include <QHash>
#include <QStyle>

#include <bit>
#include <utility>
#include <vector>

namespace tq::varn {

namespace {

using Column = DiscoveredDevicesAbstractTableModel::Column;

QString text(std::string const& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString numbered(int number, int width, std::string const& name)
{
    return QStringLiteral("%1: %2").arg(QStringLiteral("%1").arg(number, width, 10, QLatin1Char('0')), text(name));
}

QString presetConfigText(DiscoveredDevice const& d)
{
    switch (d.type) {
    case VP8:
    case VL6: return numbered(d.currentConfig, 2, d.configName);
    case VS9:
    case VC2: return QStringLiteral("N/A");
    default:
        if (d.currentLayout == NoValue)
            return numbered(d.currentPreset, 3, d.presetName);
        return numbered(d.currentLayout, 3, d.layoutName);
    }
}

// The shared icon of a resource path as a cell value; no value for an empty path.
QVariant iconValue(QString const& path)
{
    if (path.isEmpty())
        return {};
    return DiscoveredDevicesTableModel::resourceIcon(path);
}

// What one change bit refreshes.
struct ChangeInfo {
    bool allRows = false;
    QList<int> roles;
    std::uint32_t column = 0; // 0: all columns
    bool valid = false;
};

ChangeInfo changeInfo(DeviceChange change)
{
    using R = DiscoveredDevicesAbstractTableModel;
    auto info = [](bool all, std::uint32_t column, QList<int> roles) {
        return ChangeInfo{all, std::move(roles), column, true};
    };
    switch (change) {
    case DeviceChange::ModelName: return info(false, std::uint32_t(Column::Type), {Qt::DisplayRole});
    case DeviceChange::UnitName: return info(false, std::uint32_t(Column::Name), {Qt::DisplayRole});
    case DeviceChange::CurrentLayout:
    case DeviceChange::LayoutName:
    case DeviceChange::CurrentPreset:
    case DeviceChange::PresetName:
    case DeviceChange::CurrentConfig:
    case DeviceChange::ConfigName: return info(false, std::uint32_t(Column::PresetConfig), {Qt::DisplayRole});
    case DeviceChange::IpAddress:
        return info(true, std::uint32_t(Column::IpAddress),
                    {Qt::DisplayRole, Qt::ToolTipRole, Qt::DecorationRole, R::ActionIconRole});
    case DeviceChange::FirmwareVersion:
    case DeviceChange::FirmwareTag: return info(false, std::uint32_t(Column::Firmware), {Qt::DisplayRole});
    case DeviceChange::Identify:
        return info(false, std::uint32_t(Column::Identify),
                    {R::ActionIconRole, R::AlternateActionIconRole, R::IdentifyStateRole});
    case DeviceChange::RedundantMode: return info(false, std::uint32_t(Column::Redundancy), {Qt::DisplayRole});
    case DeviceChange::HttpAuthEnabled:
        return info(false, 0, {Qt::DisplayRole, Qt::ToolTipRole, Qt::DecorationRole, R::ActionIconRole});
    case DeviceChange::HttpAuthHash: return info(false, std::uint32_t(Column::HttpAuthentication), {Qt::DisplayRole});
    case DeviceChange::WebInterface: return info(false, std::uint32_t(Column::WebInterface), {R::ActionIconRole});
    case DeviceChange::Protection:
        return info(false, std::uint32_t(Column::Protected), {Qt::ToolTipRole, R::ActionIconRole});
    default: return {}; // IpSettings, RedundantIpSettings, PasswordProtection, PinProtection: nothing shown
    }
}

} // namespace

QString DiscoveredDevicesAbstractTableModel::columnTitle(Column column)
{
    auto const bit = static_cast<std::uint32_t>(column);
    if (!std::has_single_bit(bit) || (bit & kAllDeviceColumns) == 0)
        return {};
    return QString::fromLatin1(columnInfo(column).title);
}

DiscoveredDevicesTableModel::DiscoveredDevicesTableModel(Columns columns_, std::string const& adapterId,
                                                         adapters::IPAddressInfo const& address,
                                                         DiscoveredDevicesModel::Delegate* delegate,
                                                         DeviceTableSettings settings_)
    : columns(Columns::fromValue(columns_.value() & AllColumns))
    , settings(std::move(settings_))
    , packetCaptureToolTip(QStringLiteral("A Packet Capture library is required for ") + settings.programName +
                           QStringLiteral(" to edit device parameters "))
{
    visibleColumnCount = static_cast<int>(columns.count());
    devicesModel = std::make_unique<DiscoveredDevicesModel>(this, adapterId, address, delegate);
}

DiscoveredDevicesTableModel::~DiscoveredDevicesTableModel()
{
    // The discovery goes first: nothing may reach this model while its Qt base is torn down.
    devicesModel.reset();
}

int DiscoveredDevicesTableModel::rowCount(QModelIndex const& parent) const
{
    if (parent.isValid() || !devicesModel)
        return 0;
    return static_cast<int>(devicesModel->deviceCount());
}

int DiscoveredDevicesTableModel::columnCount(QModelIndex const& parent) const
{
    return parent.isValid() ? 0 : visibleColumnCount;
}

std::optional<DiscoveredDevice const*> DiscoveredDevicesTableModel::deviceAt(int row) const
{
    if (row < 0 || !devicesModel)
        return std::nullopt;
    return devicesModel->deviceAt(static_cast<std::size_t>(row));
}

int DiscoveredDevicesTableModel::positionOf(Column column) const
{
    return columnPosition(column, columns.value());
}

QIcon DiscoveredDevicesTableModel::resourceIcon(QString const& path)
{
    // Cleared when the application object goes, so that no icon outlives it.
    static QHash<QString, QIcon> cache;
    static bool const cleanupRegistered = [] {
        qAddPostRoutine([] { cache.clear(); });
        return true;
    }();
    (void)cleanupRegistered;
    if (path.isEmpty())
        return {};
    auto it = cache.find(path);
    if (it == cache.end())
        it = cache.insert(path, QIcon(path));
    return *it;
}

QVariant DiscoveredDevicesTableModel::data(QModelIndex const& index, int role) const
{
    try {
        if (!index.isValid() || index.column() >= visibleColumnCount)
            return {};
        auto device = deviceAt(index.row());
        if (!device || *device == nullptr)
            return {};
        return cellData(**device, columns.at(static_cast<std::size_t>(index.column())), role);
    } catch (...) {
        return {};
    }
}

QVariant DiscoveredDevicesTableModel::cellData(DiscoveredDevice const& d, Column column, int role) const
{
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        switch (column) {
        case Column::Type: return text(d.modelName);
        case Column::Name: return text(d.unitName);
        case Column::PresetConfig: return presetConfigText(d);
        case Column::MacAddress: return QString::fromStdString(d.macAddress.toString(true, ':'));
        case Column::IpAddress: return QString::fromLatin1(d.ipAddress.c_str());
        case Column::Firmware: return text(d.firmwareVersion) + text(d.firmwareTag);
        case Column::SerialNumber: return text(d.serialNumber);
        default: return {};
        }

    case Qt::DecorationRole:
        if (column == Column::IpAddress) {
            if (devicesModel->countDevicesWithAddress(d.ipAddress) < 2)
                return {};
            if (warningIcon.isNull()) {
                if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
                    warningIcon = app->style()->standardIcon(QStyle::SP_MessageBoxWarning);
            }
            return warningIcon;
        }
        if (column == Column::HttpAuthentication && d.httpAuthEnabled.has_value())
            return iconValue(*d.httpAuthEnabled ? settings.lockIcon : settings.unlockIcon);
        return {};

    case Qt::ToolTipRole:
        if (column != Column::Name && column != Column::IpAddress && column != Column::Redundancy &&
            column != Column::Protected)
            return {};
        if (d.isHttpAuthenticationEnabled())
            return QStringLiteral("HTTP authentication is enabled for this unit");
        if (d.isSettingsProtected())
            return QStringLiteral("Fleetdesk settings protection is enabled");
        if (packetCaptureAvailable == 0)
            return packetCaptureToolTip;
        return {};

    case Qt::CheckStateRole:
        if (column == Column::Redundancy && d.redundantMode.has_value())
            return static_cast<int>(*d.redundantMode ? Qt::Checked : Qt::Unchecked);
        return {};

    case ActionIconRole:
        switch (column) {
        case Column::IpAddress:
            if (!d.isProtected() && packetCaptureAvailable != 0)
                return iconValue(settings.editIcon);
            return {};
        case Column::Identify:
            if (!d.identifyActive)
                return iconValue(settings.identifyOffIcon);
            return {};
        case Column::Reboot:
            if (packetCaptureAvailable != 0)
                return iconValue(settings.rebootIcon);
            return {};
        case Column::WebInterface:
            if (d.hasWebInterface)
                return iconValue(settings.webInterfaceIcon);
            return {};
        case Column::HttpAuthentication:
            if (d.httpAuthEnabled.has_value() && packetCaptureAvailable != 0)
                return iconValue(settings.editIcon);
            return {};
        case Column::Protected:
            if (d.isProtected())
                return iconValue(settings.protectedIcon);
            return {};
        default: return {};
        }

    case AlternateActionIconRole:
        if (column == Column::Identify && d.identifyActive)
            return iconValue(settings.identifyOnIcon);
        return {};

    case IdentifyStateRole: return d.identifyActive;

    default: return {};
    }
}

Qt::ItemFlags DiscoveredDevicesTableModel::flags(QModelIndex const& index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (!index.isValid() || index.column() >= visibleColumnCount || packetCaptureAvailable != 1)
        return f;
    auto device = deviceAt(index.row());
    if (!device || *device == nullptr || (*device)->isProtected())
        return f;
    int const c = index.column();
    if (c == positionOf(Column::Name) || c == positionOf(Column::IpAddress) || c == positionOf(Column::Redundancy))
        f |= Qt::ItemIsEditable;
    return f;
}

bool DiscoveredDevicesTableModel::setData(QModelIndex const& index, QVariant const& value, int role)
{
    try {
        if (!index.isValid() || index.column() >= visibleColumnCount || index.row() < 0 || !devicesModel)
            return false;
        auto device = devicesModel->deviceAt(static_cast<std::size_t>(index.row()));
        if (!device || *device == nullptr)
            return false;
        DiscoveredDevice& d = **device;
        if ((role == Qt::DisplayRole || role == Qt::EditRole) &&
            columns.at(static_cast<std::size_t>(index.column())) == Column::Name && !d.isProtected()) {
            d.unitName = value.toString().toStdString();
            return true;
        }
        if (role == IdentifyStateRole) {
            d.identifyActive = value.toBool();
            return true;
        }
        return false;
    } catch (...) {
        return false;
    }
}

QVariant DiscoveredDevicesTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= visibleColumnCount)
        return {};
    try {
        return columnTitle(columns.at(static_cast<std::size_t>(section)));
    } catch (...) {
        return {};
    }
}

bool DiscoveredDevicesTableModel::removeRows(int row, int count, QModelIndex const& parent)
{
    if (count != 1 || row < 0 || parent.isValid() || !devicesModel)
        return false;
    return devicesModel->removeDevice(static_cast<std::size_t>(row));
}

void DiscoveredDevicesTableModel::setPacketCaptureAvailable(int flag)
{
    packetCaptureAvailable = flag != 0 ? 1 : 0;
    int const rows = rowCount();
    // An empty table has no cell to refresh (an invalid range would break the views' contract).
    if (rows > 0 && visibleColumnCount > 0)
        emit dataChanged(index(0, 0), index(rows - 1, visibleColumnCount - 1), {});
}

void DiscoveredDevicesTableModel::refresh()
{
    if (devicesModel)
        devicesModel->restartDiscovery();
}

QModelIndex DiscoveredDevicesTableModel::indexOfMacAddress(adapters::MacAddress const& mac) const
{
    if (!devicesModel)
        return {};
    auto row = devicesModel->rowOfMacAddress(mac);
    if (!row)
        return {};
    return index(static_cast<int>(*row), 0);
}

void DiscoveredDevicesTableModel::notifyChanged(std::size_t row, DiscoveredDevice const& /*device*/,
                                                DeviceChanges changes)
{
    std::uint32_t const bits = changes.value();
    int const rows = rowCount();
    for (unsigned k = 0; k < 32; ++k) {
        std::uint32_t const bit = std::uint32_t{1} << k;
        if ((bits & bit) == 0)
            continue;
        try {
            ChangeInfo const info = changeInfo(static_cast<DeviceChange>(bit));
            if (!info.valid)
                continue;
            int firstRow = static_cast<int>(row);
            int lastRow = firstRow;
            if (info.allRows) {
                firstRow = 0;
                lastRow = rows - 1;
            }
            int firstColumn = 0;
            int lastColumn = visibleColumnCount - 1;
            if (info.column != 0) {
                firstColumn = lastColumn = positionOf(static_cast<Column>(info.column));
                if (firstColumn < 0)
                    continue;
            }
            if (firstRow < 0 || lastRow >= rows || firstRow > lastRow || lastColumn < firstColumn)
                continue;
            emit dataChanged(index(firstRow, firstColumn), index(lastRow, lastColumn), info.roles);
        } catch (...) {
            // Ends the work for this bit only.
        }
    }
}

} // namespace tq::varn
