#pragma once
// The Qt table models of the discovered units: one row per record of the owned
// DiscoveredDevicesModel, one column per bit of a column mask. GUI thread only.

#include "adapters/IPAddressInfo.h"
#include "adapters/MacAddress.h"
#include "basekit/EnumBitfield.h"
#include "varn_models/DeviceColumns.h"
#include "varn_models/DiscoveredDevice.h"
#include "varn_models/DiscoveredDevicesModel.h"

#include <QAbstractTableModel>
#include <QIcon>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tq::varn {

// The table model type the discovery model talks to: it may call the protected row functions,
// and it is told about changed record fields through notifyChanged.
class DiscoveredDevicesAbstractTableModel : public QAbstractTableModel {
public:
    // Bits of the column mask, and everything else about the columns: DeviceColumns.h.
    using Column = DeviceColumn;
    using Columns = basekit::EnumBitfield<Column>;
    static constexpr std::uint32_t AllColumns = kAllDeviceColumns;

    // Custom item data roles read by the table view's item delegates and the main widget.
    enum Role : int {
        ActionIconRole = 1258,          // QIcon of a cell's clickable action area
        AlternateActionIconRole = 1259, // used when ActionIconRole gives none
        IdentifyStateRole = 1260,       // bool: the unit blinks
    };

    using QAbstractTableModel::QAbstractTableModel;

    // Fields of row `row` changed; `device` is the record (not needed by every model).
    virtual void notifyChanged(std::size_t row, DiscoveredDevice const& device, DeviceChanges changes) = 0;

    // Header title of a column bit ("Type", "Name", ...); empty for anything else.
    static QString columnTitle(Column column);

private:
    friend class DiscoveredDevicesModel;
};

// What the program hands to its table models: its display name (for the packet-capture tool
// tip) and the resource paths of its icons. An empty path gives no icon.
struct DeviceTableSettings {
    QString programName;
    QString lockIcon;        // HTTP Authentication column: authentication on
    QString unlockIcon;      // HTTP Authentication column: authentication off
    QString editIcon;        // IP Address and HTTP Authentication actions
    QString identifyOffIcon; // Identify action while the unit does not blink
    QString identifyOnIcon;  // Identify action while it blinks
    QString rebootIcon;
    QString webInterfaceIcon;
    QString protectedIcon;
};

class DiscoveredDevicesTableModel : public DiscoveredDevicesAbstractTableModel {
public:
    // Creates the owned discovery model, which starts a scan at once. No QObject parent.
    DiscoveredDevicesTableModel(Columns columns, std::string const& adapterId, adapters::IPAddressInfo const& address,
                                DiscoveredDevicesModel::Delegate* delegate, DeviceTableSettings settings = {});
    ~DiscoveredDevicesTableModel() override;

    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    int columnCount(QModelIndex const& parent = QModelIndex()) const override;
    QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;
    bool setData(QModelIndex const& index, QVariant const& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool removeRows(int row, int count, QModelIndex const& parent = QModelIndex()) override;
    Qt::ItemFlags flags(QModelIndex const& index) const override;
    void notifyChanged(std::size_t row, DiscoveredDevice const& device, DeviceChanges changes) override;

    std::optional<DiscoveredDevice const*> deviceAt(int row) const;
    bool isPacketCaptureAvailable() const { return m_packetCaptureAvailable != 0; }
    // Stores the flag and refreshes every cell.
    void setPacketCaptureAvailable(int flag);
    // A new scan of the same address.
    void refresh();
    // Row of that unit in column 0, or an invalid index.
    QModelIndex indexOfMacAddress(adapters::MacAddress const& mac) const;

    DiscoveredDevicesModel& discoveryModel() { return *m_devicesModel; }
    DiscoveredDevicesModel const& discoveryModel() const { return *m_devicesModel; }

    // The shared icon of a resource path (built once, then reused for every cell); a null icon
    // for an empty path.
    static QIcon resourceIcon(QString const& path);

    Columns columnMask() const { return m_columns; }
    // Position of a column in this table; -1 when the mask lacks it.
    int positionOf(Column column) const;

private:
    QVariant cellData(DiscoveredDevice const& device, Column column, int role) const;

    Columns m_columns;
    std::unique_ptr<DiscoveredDevicesModel> m_devicesModel;
    int m_visibleColumnCount = 0;
    int m_packetCaptureAvailable = 0;
    mutable QIcon m_warningIcon; // the style's warning icon, taken on first use
    DeviceTableSettings m_settings;
    QString m_packetCaptureToolTip;
};

} // namespace tq::varn
