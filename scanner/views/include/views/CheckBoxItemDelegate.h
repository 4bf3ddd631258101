#pragma once

#include "views/ItemAction.h"
#include "views/ItemDelegate.h"

// A centred check box showing the CheckStateRole value (nothing when the model gives
// none), drawn disabled when the cell is not editable. A release on the box of an
// editable cell runs the callback; the delegate never changes the state itself.
class CheckBoxItemDelegate : public ItemDelegate {
    Q_OBJECT

public:
    CheckBoxItemDelegate(ItemAction callback, QObject* parent = nullptr);

    void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override;
    QSize sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const override;
    QWidget* createEditor(QWidget* parent, QStyleOptionViewItem const& option, QModelIndex const& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, QStyleOptionViewItem const& option,
                     QModelIndex const& index) override;

    // The box's rectangle, centred in the cell narrowed by 4 pixels on each side.
    static QRect checkBoxRect(QRect const& cell);

private:
    ItemAction m_callback;
};
