// The firmware update and log retrieval front end of MainWidget::Impl: the two buttons and
// the workers' reports (FirmwareUpdater::Delegate, LogRetriever::Delegate, whose empty
// defaults stand until they are overridden here). Bodies to come.

#include "MainWidgetImpl.h"

void MainWidget::Impl::updateFirmware() {}

void MainWidget::Impl::retrieveLogs() {}
