/*
 * Paints a style-drawn check box from a cell's CheckStateRole and hands a click on it to a
 * callback, which does any change to the model, since the delegate opens no editor. One rectangle
 * from checkBoxRect serves both painting and hit-testing, so a click counts only where the box is
 * drawn. Cells without a check state are left blank and ignore clicks.
 */
#include "views/CheckBoxItemDelegate.h"

#include <QApplication>
#include <QMouseEvent>
#include <QStyle>
#include <QStyleOptionButton>

namespace {

constexpr int kMargin = 4;

QSize checkBoxSize()
{
    // The size of a label-less box as the application style measures it; sizeHint and checkBoxRect
    // both rely on it.
    QStyleOptionButton box;
    box.state = QStyle::State_Enabled | QStyle::State_Raised | QStyle::State_Off;
    return QApplication::style()->sizeFromContents(QStyle::CT_CheckBox, &box, QSize(), nullptr);
}

} // namespace

CheckBoxItemDelegate::CheckBoxItemDelegate(ItemAction callback, QObject* parent)
    : ItemDelegate(parent)
    , m_callback(std::move(callback))
{}

QRect CheckBoxItemDelegate::checkBoxRect(QRect const& cell)
{
    // The cell loses 4 pixels on each side, then the box is centred. For example, a cell at (0,0)
    // of 100×20 with a 13×13 box narrows to x 4..95, whose centre is (49,9), so the box's top-left
    // is (43,3).
    QRect const narrowed = cell.adjusted(kMargin, 0, -kMargin, 0);
    QSize const size = checkBoxSize();
    return QRect(narrowed.center() - QPoint(size.width() / 2, size.height() / 2), size);
}

void CheckBoxItemDelegate::paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const
{
    QVariant const value = index.data(Qt::CheckStateRole);
    if (!value.isValid()) {
        return;
    }
    QStyleOptionButton box;
    // toBool is true for both PartiallyChecked and Checked, so a partial state is drawn as on.
    box.state = QStyle::State_Raised | (value.toBool() ? QStyle::State_On : QStyle::State_Off);
    box.palette = option.palette;
    if (index.flags() & Qt::ItemIsEditable) {
        box.state |= QStyle::State_Enabled;
    } else {
        // Styles take the colours of a disabled box from the palette's disabled group.
        box.palette.setCurrentColorGroup(QPalette::Disabled);
    }
    box.rect = checkBoxRect(option.rect);
    QApplication::style()->drawControl(QStyle::CE_CheckBox, &box, painter, nullptr);
}

QSize CheckBoxItemDelegate::sizeHint(QStyleOptionViewItem const&, QModelIndex const& index) const
{
    if (!index.data(Qt::CheckStateRole).isValid()) {
        return QSize();
    }
    return checkBoxSize() + QSize(2 * kMargin, 0);
}

QWidget* CheckBoxItemDelegate::createEditor(QWidget*, QStyleOptionViewItem const&, QModelIndex const&) const
{
    return nullptr;
}

bool CheckBoxItemDelegate::editorEvent(QEvent* event, QAbstractItemModel* model, QStyleOptionViewItem const& option,
                                       QModelIndex const& index)
{
    if (event->type() != QEvent::MouseButtonRelease || !(index.flags() & Qt::ItemIsEditable) ||
        !index.data(Qt::CheckStateRole).isValid() ||
        !checkBoxRect(option.rect).contains(static_cast<QMouseEvent*>(event)->position().toPoint())) {
        // A returned false lets the view handle the event as usual.
        return false;
    }
    if (m_callback) {
        m_callback(model, index);
    }
    // The release is consumed even when no callback was given.
    return true;
}
