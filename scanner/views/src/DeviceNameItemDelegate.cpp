/*
 * Creates the base editor and tags it with the MAC and IP texts of the edited row. When that
 * editor is a QLineEdit, it also limits the name length.
 */
#include "views/DeviceNameItemDelegate.h"

#include <QLineEdit>

DeviceNameItemDelegate::DeviceNameItemDelegate(int macColumn, int ipColumn, QObject* parent)
    : ItemDelegate(parent)
    , m_macColumn(macColumn)
    , m_ipColumn(ipColumn)
{}

QWidget* DeviceNameItemDelegate::createEditor(QWidget* parent, QStyleOptionViewItem const& option,
                                              QModelIndex const& index) const
{
    QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
    if (editor == nullptr) {
        return nullptr;
    }
    QAbstractItemModel const* model = index.model();
    if (model != nullptr) {
        QModelIndex const parentIndex = index.parent();
        // Read from the same model, row and parent as the edited index, the addresses belong to
        // the row on screen at the moment editing starts.
        editor->setProperty("macAddress", model->index(index.row(), m_macColumn, parentIndex).data().toString());
        editor->setProperty("ipAddress", model->index(index.row(), m_ipColumn, parentIndex).data().toString());
    }
    // Any other editor type is returned without a length limit.
    if (auto* lineEdit = qobject_cast<QLineEdit*>(editor)) {
        lineEdit->setMaxLength(kMaxNameLength);
    }
    return editor;
}
