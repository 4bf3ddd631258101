#pragma once

#include "adapters/Interface.h"

#include <QAbstractListModel>

#include <string>

// The list behind the adapter combo box: a copy of every Ethernet and Wi-Fi adapter of
// AdapterWatch that is not virtual, in the order the watcher reported them. The
// watcher's reports come on its own thread and are carried to the GUI thread before
// the list changes. Registers with the watcher on the next turn of the event loop;
// until then the list is empty.
class AdaptersListModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit AdaptersListModel(QObject* parent = nullptr);
    ~AdaptersListModel() override;

    int rowCount(QModelIndex const& parent = QModelIndex()) const override;
    // Qt::DisplayRole: the alias, then " (disabled)" or " (not connected)".
    QVariant data(QModelIndex const& index, int role = Qt::DisplayRole) const override;

    // The first listed adapter with that id; an invalid index when there is none.
    QModelIndex indexOfInterface(std::string const& id) const;
    // The stored record, or null for a row out of range. Valid until the list next changes.
    tq::adapters::Interface const* interfaceAt(int row) const;

private:
    class Impl;
    Impl* m_impl;
};
