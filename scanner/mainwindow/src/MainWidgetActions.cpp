// The unit actions of MainWidget::Impl: the table cells' actions, rename, CSV export and the
// raw sender's errors. Bound by the Impl's construction (MainWidget.cpp); bodies to come.

#include "MainWidgetImpl.h"

#include <QAbstractItemModel>
#include <QLineEdit>
#include <QModelIndex>

void MainWidget::Impl::editIpSettings(QAbstractItemModel* /*model*/, QModelIndex const& /*index*/) {}

void MainWidget::Impl::toggleIdentify(QAbstractItemModel* /*model*/, QModelIndex const& /*index*/) {}

void MainWidget::Impl::rebootDevice(QAbstractItemModel* /*model*/, QModelIndex const& /*index*/) {}

void MainWidget::Impl::changeRedundancyMode(QAbstractItemModel* /*model*/, QModelIndex const& /*index*/) {}

void MainWidget::Impl::openWebInterface(QAbstractItemModel* /*model*/, QModelIndex const& /*index*/) {}

void MainWidget::Impl::editHttpAuthentication(QAbstractItemModel* /*model*/, QModelIndex const& /*index*/) {}

// The Protected column's action: the click is taken and nothing happens.
void MainWidget::Impl::doNothing(QAbstractItemModel* /*model*/, QModelIndex const& /*index*/) {}

void MainWidget::Impl::renameDevice(QLineEdit* /*editor*/) {}

void MainWidget::Impl::exportToCsv() {}

void MainWidget::Impl::onError(int /*code*/) {}

int MainWidget::Impl::send(tq::adapters::MacAddress const& /*mac*/, tq::adapters::IPAddress const& /*ip*/,
                           tq::varn::Batch& /*batch*/)
{
    return 4;
}
