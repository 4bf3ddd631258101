/*
 * Installs itself on the view's viewport as soon as it is built. On every mouse press it asks the
 * view for the index under the point and clears the selection when there is none.
 */
#include "views/DeviceListEventFilter.h"

#include <QAbstractItemView>
#include <QMouseEvent>

DeviceListEventFilter::DeviceListEventFilter(QAbstractItemView* view)
    : QObject(view)
    , m_view(view)
{
    view->viewport()->installEventFilter(this);
}

bool DeviceListEventFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonPress) {
        QPoint const pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        if (!m_view->indexAt(pos).isValid()) {
            m_view->clearSelection();
        }
    }
    return QObject::eventFilter(watched, event);
}
