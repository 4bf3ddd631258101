/*
 * Paints each cell through the base delegate from a copy of the option with the focus flag
 * cleared.
 */
#include "views/ItemDelegate.h"

ItemDelegate::ItemDelegate(QObject* parent)
    : QStyledItemDelegate(parent)
{}

void ItemDelegate::paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const
{
    QStyleOptionViewItem withoutFocus(option);
    withoutFocus.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, withoutFocus, index);
}
