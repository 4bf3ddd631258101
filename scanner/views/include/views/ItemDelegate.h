#pragma once

#include <QStyledItemDelegate>

// The device table's default delegate: the base delegate's painting without the focus frame.
class ItemDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit ItemDelegate(QObject* parent = nullptr);

    void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override;
};
