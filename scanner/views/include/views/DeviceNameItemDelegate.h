#pragma once

#include "views/ItemDelegate.h"

// The editor of the Name column: a line edit of at most 64 characters that carries the
// MAC and IP address texts of its row as the dynamic properties "macAddress" and
// "ipAddress", so that a rename addresses the unit being edited even after a re-sort.
class DeviceNameItemDelegate : public ItemDelegate {
    Q_OBJECT

public:
    static constexpr int kMaxNameLength = 64;

    DeviceNameItemDelegate(int macColumn, int ipColumn, QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, QStyleOptionViewItem const& option, QModelIndex const& index) const override;

private:
    int m_macColumn;
    int m_ipColumn;
};
