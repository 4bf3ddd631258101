/*
 * Presents DiscoveredDevicesModel's units as a flat Qt table whose visible columns are chosen by a
 * bit set. cellData maps each column and role to text, icons, check states or tooltips.
 * notifyChanged turns a unit's change bits into dataChanged ranges through a table built once. The
 * packet capture flag decides whether cells are editable and whether edit and reboot icons are
 * shown. Only a unit's name and identify state can be set through setData.
 */
#include "varn_models/DiscoveredDevicesTableModel.h"

#include <QApplication>
#include <QHash>
#include <QStyle>

#include <array>
#include <bit>
#include <exception>
#include <utility>
#include <vector>

namespace tq::varn {

namespace {

using Column = DiscoveredDevicesAbstractTableModel::Column;

QString text(std::string const& s)
{
    // The explicit length converts the whole string, including any embedded NUL bytes.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString numbered(int number, int width, std::string const& name)
{
    // The number is zero-padded to the width, e.g. numbered(7, 3, "Stage") gives "007: Stage".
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
        // Other types show the layout, or the preset when no layout is set.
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
    // Set for IpAddress: a changed address can add or remove the duplicate-address warning on
    // other rows as well.
    bool allRows = false;
    QList<int> roles;
    // HttpAuthEnabled uses 0 because the tooltip and action icon of several columns depend on it.
    std::uint32_t column = 0; // 0: all columns
    // Stays false for bits with no shown effect, which notifyChanged then skips.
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

// changeInfo of bit k (1 << k), built once: a change reported per answer copies no role list.
ChangeInfo const& changeInfoOfBit(unsigned k)
{
    // The static is built once, under C++'s thread-safe local initialisation. Bits that name no
    // DeviceChange map to invalid entries.
    static std::array<ChangeInfo, 32> const table = [] {
        std::array<ChangeInfo, 32> t;
        for (unsigned b = 0; b < 32; ++b)
            t[b] = changeInfo(static_cast<DeviceChange>(std::uint32_t{1} << b));
        return t;
    }();
    return table[k];
}

} // namespace

QString DiscoveredDevicesAbstractTableModel::columnTitle(Column column)
{
    auto const bit = static_cast<std::uint32_t>(column);
    // Only a value with exactly one bit, and that bit among kAllDeviceColumns, has a title; a
    // value with two bits set gets an empty string.
    if (!std::has_single_bit(bit) || (bit & kAllDeviceColumns) == 0)
        return {};
    return QString::fromLatin1(columnInfo(column).title);
}

DiscoveredDevicesTableModel::DiscoveredDevicesTableModel(Columns columns_, std::string const& adapterId,
                                                         adapters::IPAddressInfo const& address,
                                                         DiscoveredDevicesModel::Delegate* delegate,
                                                         DeviceTableSettings settings_)
    : m_columns(Columns::fromValue(columns_.value() & AllColumns))
    , m_settings(std::move(settings_))
    , m_packetCaptureToolTip(QStringLiteral("A Packet Capture library is required for ") + m_settings.programName +
                             QStringLiteral(" to edit device parameters "))
{
    // The visible columns are the set bits of the masked value, and m_columns.at maps a visible
    // position back to its column.
    m_visibleColumnCount = static_cast<int>(m_columns.count());
    // Created last: it starts discovery at once and reports rows to this model, whose columns and
    // settings must already be set.
    m_devicesModel = std::make_unique<DiscoveredDevicesModel>(this, adapterId, address, delegate);
}

DiscoveredDevicesTableModel::~DiscoveredDevicesTableModel()
{
    // The discovery goes first: nothing may reach this model while its Qt base is torn down.
    m_devicesModel.reset();
}

int DiscoveredDevicesTableModel::rowCount(QModelIndex const& parent) const
{
    // The model is flat, so a valid parent has no rows; a null devices model gives 0 rows.
    if (parent.isValid() || !m_devicesModel)
        return 0;
    return static_cast<int>(m_devicesModel->deviceCount());
}

int DiscoveredDevicesTableModel::columnCount(QModelIndex const& parent) const
{
    return parent.isValid() ? 0 : m_visibleColumnCount;
}

std::optional<DiscoveredDevice const*> DiscoveredDevicesTableModel::deviceAt(int row) const
{
    if (row < 0 || !m_devicesModel)
        return std::nullopt;
    return m_devicesModel->deviceAt(static_cast<std::size_t>(row));
}

int DiscoveredDevicesTableModel::positionOf(Column column) const
{
    return columnPosition(column, m_columns.value());
}

QIcon DiscoveredDevicesTableModel::resourceIcon(QString const& path)
{
    // Cleared when the application object goes, so that no icon outlives it.
    static QHash<QString, QIcon> cache;
    // The post routine is registered once, on the first call.
    static bool const cleanupRegistered = [] {
        qAddPostRoutine([] { cache.clear(); });
        return true;
    }();
    (void)cleanupRegistered;
    // An empty path gives a null icon and is never cached.
    if (path.isEmpty())
        return {};
    auto it = cache.find(path);
    if (it == cache.end())
        it = cache.insert(path, QIcon(path));
    return *it;
}

QVariant DiscoveredDevicesTableModel::data(QModelIndex const& index, int role) const
{
    // Views call this from the event loop, so any failure becomes an empty value instead of
    // unwinding through Qt.
    try {
        if (!index.isValid() || index.column() >= m_visibleColumnCount)
            return {};
        auto device = deviceAt(index.row());
        if (!device || *device == nullptr)
            return {};
        return cellData(**device, m_columns.at(static_cast<std::size_t>(index.column())), role);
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
            // The warning icon appears only when two or more units report the same address.
            if (m_devicesModel->countDevicesWithAddress(d.ipAddress) < 2)
                return {};
            // The icon is taken from the style on first use, and only when a QApplication exists;
            // otherwise a null icon is returned.
            if (m_warningIcon.isNull()) {
                if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
                    m_warningIcon = app->style()->standardIcon(QStyle::SP_MessageBoxWarning);
            }
            return m_warningIcon;
        }
        if (column == Column::HttpAuthentication && d.httpAuthEnabled.has_value())
            return iconValue(*d.httpAuthEnabled ? m_settings.lockIcon : m_settings.unlockIcon);
        return {};

    case Qt::ToolTipRole:
        if (column != Column::Name && column != Column::IpAddress && column != Column::Redundancy &&
            column != Column::Protected)
            return {};
        // One tooltip serves the four columns above: HTTP authentication wins over settings
        // protection, which wins over the missing packet capture text.
        if (d.isHttpAuthenticationEnabled())
            return QStringLiteral("HTTP authentication is enabled for this unit");
        if (d.isSettingsProtected())
            return QStringLiteral("Fleetdesk settings protection is enabled");
        // m_packetCaptureAvailable is only ever 0 or 1, as setPacketCaptureAvailable stores it.
        if (m_packetCaptureAvailable == 0)
            return m_packetCaptureToolTip;
        return {};

    case Qt::CheckStateRole:
        if (column == Column::Redundancy && d.redundantMode.has_value())
            return static_cast<int>(*d.redundantMode ? Qt::Checked : Qt::Unchecked);
        return {};

    case ActionIconRole:
        switch (column) {
        case Column::IpAddress:
            if (!d.isProtected() && m_packetCaptureAvailable != 0)
                return iconValue(m_settings.editIcon);
            return {};
        case Column::Identify:
            // The off icon is the action icon; the on icon comes through AlternateActionIconRole,
            // so exactly one of them is shown.
            if (!d.identifyActive)
                return iconValue(m_settings.identifyOffIcon);
            return {};
        case Column::Reboot:
            if (m_packetCaptureAvailable != 0)
                return iconValue(m_settings.rebootIcon);
            return {};
        case Column::WebInterface:
            if (d.hasWebInterface)
                return iconValue(m_settings.webInterfaceIcon);
            return {};
        case Column::HttpAuthentication:
            if (d.httpAuthEnabled.has_value() && m_packetCaptureAvailable != 0)
                return iconValue(m_settings.editIcon);
            return {};
        case Column::Protected:
            if (d.isProtected())
                return iconValue(m_settings.protectedIcon);
            return {};
        default: return {};
        }

    case AlternateActionIconRole:
        if (column == Column::Identify && d.identifyActive)
            return iconValue(m_settings.identifyOnIcon);
        return {};

    // Given for every column, whichever was asked.
    case IdentifyStateRole: return d.identifyActive;

    default: return {};
    }
}

Qt::ItemFlags DiscoveredDevicesTableModel::flags(QModelIndex const& index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    // Without packet capture (flag not 1) no cell is editable.
    if (!index.isValid() || index.column() >= m_visibleColumnCount || m_packetCaptureAvailable != 1)
        return f;
    auto device = deviceAt(index.row());
    if (!device || *device == nullptr || (*device)->isProtected())
        return f;
    int const c = index.column();
    // Only the Name, IpAddress and Redundancy cells of an unprotected unit become editable.
    if (c == positionOf(Column::Name) || c == positionOf(Column::IpAddress) || c == positionOf(Column::Redundancy))
        f |= Qt::ItemIsEditable;
    return f;
}

bool DiscoveredDevicesTableModel::setData(QModelIndex const& index, QVariant const& value, int role)
{
    try {
        if (!index.isValid() || index.column() >= m_visibleColumnCount || index.row() < 0 || !m_devicesModel)
            return false;
        auto device = m_devicesModel->deviceAt(static_cast<std::size_t>(index.row()));
        if (!device || *device == nullptr)
            return false;
        DiscoveredDevice& d = **device;
        // Only the name is stored here, and only for unprotected units. The edit changes the local
        // record only, and no dataChanged is emitted.
        if ((role == Qt::DisplayRole || role == Qt::EditRole) &&
            m_columns.at(static_cast<std::size_t>(index.column())) == Column::Name && !d.isProtected()) {
            d.unitName = value.toString().toStdString();
            return true;
        }
        // The identify state is accepted through any column.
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
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= m_visibleColumnCount)
        return {};
    try {
        return columnTitle(m_columns.at(static_cast<std::size_t>(section)));
    } catch (...) {
        return {};
    }
}

bool DiscoveredDevicesTableModel::removeRows(int row, int count, QModelIndex const& parent)
{
    // Only single-row removals are accepted.
    if (count != 1 || row < 0 || parent.isValid() || !m_devicesModel)
        return false;
    return m_devicesModel->removeDevice(static_cast<std::size_t>(row));
}

void DiscoveredDevicesTableModel::setPacketCaptureAvailable(int flag)
{
    // Any nonzero flag is stored as 1, matching the != 0 and != 1 tests elsewhere.
    m_packetCaptureAvailable = flag != 0 ? 1 : 0;
    int const rows = rowCount();
    // An empty table has no cell to refresh (an invalid range would break the views' contract).
    if (rows > 0 && m_visibleColumnCount > 0)
        emit dataChanged(index(0, 0), index(rows - 1, m_visibleColumnCount - 1), {});
}

void DiscoveredDevicesTableModel::refresh()
{
    if (m_devicesModel)
        m_devicesModel->restartDiscovery();
}

QModelIndex DiscoveredDevicesTableModel::indexOfMacAddress(adapters::MacAddress const& mac) const
{
    if (!m_devicesModel)
        return {};
    auto row = m_devicesModel->rowOfMacAddress(mac);
    if (!row)
        return {};
    // The index points at the first visible column of the unit's row.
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
            ChangeInfo const& info = changeInfoOfBit(k);
            if (!info.valid)
                continue;
            int firstRow = static_cast<int>(row);
            int lastRow = firstRow;
            // E.g. an IpAddress change with 5 rows and IpAddress at visible position 3 signals
            // cells (0,3) to (4,3) with four roles.
            if (info.allRows) {
                firstRow = 0;
                lastRow = rows - 1;
            }
            int firstColumn = 0;
            int lastColumn = m_visibleColumnCount - 1;
            // A column that is not visible has a negative position and is skipped.
            if (info.column != 0) {
                firstColumn = lastColumn = positionOf(static_cast<Column>(info.column));
                if (firstColumn < 0)
                    continue;
            }
            // Ranges outside the table, as with an empty table, are never emitted.
            if (firstRow < 0 || lastRow >= rows || firstRow > lastRow || lastColumn < firstColumn)
                continue;
            emit dataChanged(index(firstRow, firstColumn), index(lastRow, lastColumn), info.roles);
        } catch (std::exception const& e) {
            // A receiver of dataChanged (a view, a proxy) failed: the other bits are still told.
            qWarning("Device table not refreshed for a changed unit: %s", e.what());
        } catch (...) {
            qWarning("Device table not refreshed for a changed unit: unknown error");
        }
    }
}

} // namespace tq::varn
