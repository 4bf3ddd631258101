#pragma once

#include <QAbstractItemModel>
#include <QModelIndex>

#include <functional>

// What a click on a device table cell runs. The model and index are the ones the view
// hands to the delegate's editorEvent: on the device table the sort proxy and a proxy
// index, which the action maps to the source itself.
using ItemAction = std::function<void(QAbstractItemModel* model, QModelIndex const& index)>;

namespace views {

// The custom item roles of the device table model that the delegates read.
inline constexpr int kActionIconRole = 1258;          // QIcon of a cell's clickable action area
inline constexpr int kAlternateActionIconRole = 1259; // used when kActionIconRole gives none

} // namespace views
