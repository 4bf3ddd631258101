#pragma once

#include <QSortFilterProxyModel>

// The device table's sort proxy: orders the IP Address column (4) and the Firmware
// column (5) by their numeric fields, everything else as QSortFilterProxyModel does.
//
// In those two columns, texts that do not have the column's form (four dotted fields;
// for firmware followed by a tag of lower-case letters, digits and '-') come first, in
// the base order among themselves, then the texts with the form by their fields (for
// firmware then by tag), so the order is a strict weak ordering over any texts.
class DeviceListProxyModel : public QSortFilterProxyModel {
    Q_OBJECT

public:
    static constexpr int kIpAddressColumn = 4;
    static constexpr int kFirmwareColumn = 5;

    // A child of source, so it goes with the source model.
    explicit DeviceListProxyModel(QAbstractItemModel* source);

    // Public so that the order can be checked directly; left and right are source indexes.
    bool lessThan(QModelIndex const& left, QModelIndex const& right) const override;
};
