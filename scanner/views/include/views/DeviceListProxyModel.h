#pragma once

#include "varn_models/DeviceColumns.h"

#include <QSortFilterProxyModel>

#include <cstdint>

// The device table's sort proxy: orders the columns whose sort rule in the column table
// (varn_models/DeviceColumns.h) is IpAddress or Version (the IP Address and Firmware
// columns) by their numeric fields, everything else as QSortFilterProxyModel does.
//
// In those two columns, texts that do not have the column's form (four dotted fields;
// for firmware followed by a tag of lower-case letters, digits and '-') come first, in
// the base order among themselves, then the texts with the form by their fields (for
// firmware then by tag), so the order is a strict weak ordering over any texts.
class DeviceListProxyModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    static constexpr int kIpAddressColumn = tq::varn::columnPosition(tq::varn::DeviceColumn::IpAddress);
    static constexpr int kFirmwareColumn = tq::varn::columnPosition(tq::varn::DeviceColumn::Firmware);

    // A child of source, so it goes with the source model; `columns` is the source's column
    // mask (every column by default).
    explicit DeviceListProxyModel(QAbstractItemModel* source, std::uint32_t columns = tq::varn::kAllDeviceColumns);

    // Public so that the order can be checked directly; left and right are source indexes.
    bool lessThan(QModelIndex const& left, QModelIndex const& right) const override;

    // The sort rule of a source column (Text for a column outside the mask).
    tq::varn::ColumnSort sortOf(int column) const;

private:
    std::uint32_t m_columns;
};
