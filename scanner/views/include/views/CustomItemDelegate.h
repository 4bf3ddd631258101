#pragma once

#include "views/ItemAction.h"
#include "views/ItemDelegate.h"

#include <QRect>
#include <QVariant>

#include <unordered_map>

// Draws a cell as up to three areas, the decoration icon at the left, the text and the
// action icon at the right, and runs the action bound to an area when a mouse button is
// released on it. The action icon is the ActionIconRole icon, or the
// AlternateActionIconRole icon when the first gives none. Cells are never edited in place.
class CustomItemDelegate : public ItemDelegate {
    Q_OBJECT

public:
    enum AreaKind { DecorationArea = 0, TextArea = 1, ActionArea = 2 };

    struct CellArea {
        QRect rect;
        QVariant content; // a QIcon for the icon areas, a QString for the text
    };
    using Layout = std::unordered_map<int, CellArea>; // by AreaKind

    CustomItemDelegate(std::unordered_map<int, ItemAction> const& actions, QObject* parent = nullptr);

    void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override;
    QSize sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const override;
    QWidget* createEditor(QWidget* parent, QStyleOptionViewItem const& option, QModelIndex const& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, QStyleOptionViewItem const& option,
                     QModelIndex const& index) override;

    // The areas of the cell with rectangle cell and decoration size decorationSize;
    // computed afresh on every call.
    static Layout layoutAreas(QRect cell, QSize decorationSize, QModelIndex const& index);

private:
    std::unordered_map<int, ItemAction> m_actions;
};
