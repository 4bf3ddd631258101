#pragma once

#include <QObject>

class QAbstractItemView;

// Clears the view's selection when a mouse button is pressed where there is no item
// (below the last row, for instance). The press still reaches the viewport.
class DeviceListEventFilter : public QObject {
    Q_OBJECT

public:
    // Becomes a child of view and filters its viewport's events at once.
    explicit DeviceListEventFilter(QAbstractItemView* view);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAbstractItemView* m_view;
};
