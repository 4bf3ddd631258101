// The firmware update and log retrieval front end of MainWidget::Impl: the two buttons (the
// selection rules, the file and folder dialogs, the unit lists handed to the workers) and the
// workers' reports (FirmwareUpdater::Delegate, LogRetriever::Delegate), which reach the GUI
// thread by the posting rule and drive the two progress dialogs.
//
// The end of a run is told in one place (endOfFirmwareRun, endOfLogRun): a run that went on to
// its end while units failed says how many in its status line and a warning box (the workers'
// result is NoError all the same), and after a cancel every row gets a final text, so no unit
// is left "Waiting for reboot..." (no reboot comes) or without any text.
//
// Cancel flags: written on the GUI thread only, read by the workers at any time. A run's flag
// is cleared just before its worker starts, so a cancel of an earlier run (or the log
// dialog's Close, which also reports a cancel) never reaches a new worker; it is cleared again
// when the run's first dialog step runs.

#include "MainWidgetImpl.h"

#include "dialogs/FirmwareUpdateDialog.h"
#include "dialogs/LogRetrievalDialog.h"
#include "settings/Settings.h"
#include "transfer/CurlHelper.h"
#include "varn_models/DeviceType.h"

#include <QAbstractProxyModel>
#include <QFileDialog>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QPointer>

using tq::varn::DeviceType;

int (*MainWidget::Impl::transferLibraryInit)() = &CurlHelper::globalInit;

namespace {

QString const kIncompatibleText = QStringLiteral("The selected file does not contain any firmware package "
                                                 "compatible with %1. Those units will not be updated.");

QString fromIp(std::string const& ip)
{
    return QString::fromUtf8(ip.data(), static_cast<qsizetype>(ip.size()));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Texts

QString MainWidget::Impl::uploadStatusText(int error)
{
    switch (error) {
    case FirmwareUpdater::NoError: return QStringLiteral("Waiting for reboot...");
    case FirmwareUpdater::NoMoreResource: return QStringLiteral("Failed: no more resource");
    case FirmwareUpdater::Canceled: return QStringLiteral("Canceled");
    case FirmwareUpdater::FileOpeningError: return QStringLiteral("Failed: file opening error");
    case FirmwareUpdater::ExtractionError: return QStringLiteral("Failed: extraction error");
    case FirmwareUpdater::WrongFile: return QStringLiteral("Failed: wrong file");
    case FirmwareUpdater::PrepareTimedOut:
    case FirmwareUpdater::UploadTimedOut: return QStringLiteral("Failed: firmware upload timed out");
    case FirmwareUpdater::AccessDenied: return QStringLiteral("Failed: access denied");
    case FirmwareUpdater::InternalError: return QStringLiteral("Failed: internal error");
    case FirmwareUpdater::ConnectionFailed: return QStringLiteral("Failed: connection failed");
    case FirmwareUpdater::InstallationTimedOut: return QStringLiteral("Failed: package installation timed out");
    case FirmwareUpdater::InstallationFailed: return QStringLiteral("Failed: package installation failed");
    default: return QStringLiteral("Failed");
    }
}

QString MainWidget::Impl::rebootStatusText(int error)
{
    switch (error) {
    case FirmwareUpdater::NoError: return QStringLiteral("Complete");
    case FirmwareUpdater::CommandError: return QStringLiteral("Failed: command error");
    default: return QStringLiteral("Failed");
    }
}

QString MainWidget::Impl::logStatusText(int error)
{
    switch (error) {
    case LogRetriever::NoError: return QStringLiteral("Complete");
    case LogRetriever::NoMoreResource: return QStringLiteral("Failed: no more resource");
    case LogRetriever::Canceled: return QStringLiteral("Canceled");
    case LogRetriever::TimedOut: return QStringLiteral("Failed: timed out");
    case LogRetriever::InternalError: return QStringLiteral("Failed: internal error");
    default: return QStringLiteral("Failed");
    }
}

QString MainWidget::Impl::firmwareAbortText(int error)
{
    switch (error) {
    case FirmwareUpdater::FileOpeningError: return QStringLiteral("Firmware update aborted: Could not open file");
    case FirmwareUpdater::NoCompatibleFirmware:
        return QStringLiteral("Firmware update aborted: No compatible firmware found");
    case FirmwareUpdater::WrongFile: return QStringLiteral("Firmware update aborted: Wrong file");
    default: return QStringLiteral("Firmware update aborted");
    }
}

QString MainWidget::Impl::firmwareCompleteText(int failed, int units)
{
    if (failed == 0)
        return {};
    return QStringLiteral("Firmware update complete: %1 of %2 units failed").arg(failed).arg(units);
}

QString MainWidget::Impl::logCompleteText(int failed, int units, bool archiveEmpty)
{
    if (failed == 0)
        return {};
    QString text = QStringLiteral("Logs retrieval complete: %1 of %2 units failed").arg(failed).arg(units);
    if (archiveEmpty)
        text += QStringLiteral("; the archive is empty");
    return text;
}

QString MainWidget::Impl::canceledUnitText(UnitStage stage)
{
    switch (stage) {
    case UnitStage::Uploaded: return QStringLiteral("Canceled: package uploaded, not installed");
    case UnitStage::NotStarted:
    case UnitStage::Working: return QStringLiteral("Canceled");
    case UnitStage::Done:
    case UnitStage::Failed:
    case UnitStage::Canceled: break;
    }
    return {}; // the unit's text is a final one already
}

QString MainWidget::Impl::firmwarePackageFilter(bool oneType)
{
    if (!oneType)
        return QStringLiteral("Packages (*.fwpkg)");
#if defined(Q_OS_LINUX)
    // Qt's own file dialog separates patterns by blanks only: "*.fwpkg;" would match nothing.
    return QStringLiteral("Packages (*.fwpkg *.pkg)");
#else
    return QStringLiteral("Packages (*.fwpkg; *.pkg)");
#endif
}

// ---------------------------------------------------------------------------------------------
// The two buttons

namespace {

// The selected units, column 4 (IP text) -> column 0 (type text), for the dialog and, with
// the type as a device type bit, for the worker. The first row of an IP wins.
void collectUnits(QTableView* view, QMap<QString, QString>& shown, std::map<std::string, int>& units)
{
    shown.clear();
    units.clear();
    QItemSelectionModel const* selection = view->selectionModel();
    QAbstractItemModel const* model = view->model();
    if (selection == nullptr || model == nullptr)
        return;
    for (QModelIndex const& index :
         selection->selectedRows(tq::varn::columnPosition(tq::varn::DeviceColumn::IpAddress))) {
        QString const ip = index.data().toString();
        QString const type =
            model->index(index.row(), tq::varn::columnPosition(tq::varn::DeviceColumn::Type)).data().toString();
        if (!shown.contains(ip))
            shown.insert(ip, type);
        units.emplace(ip.toStdString(), tq::varn::deviceTypeFromModelName(type.toStdString()));
    }
}

} // namespace

void MainWidget::Impl::updateFirmware()
{
    QItemSelectionModel const* selection = deviceListTableView->selectionModel();
    QAbstractItemModel const* model = deviceListTableView->model();
    if (firmwareRunActive || selection == nullptr || model == nullptr || !deviceModel)
        return;

    // The selection rules (every selected cell, so each row once per column).
    auto const* proxy = qobject_cast<QAbstractProxyModel const*>(model);
    std::optional<int> firstType;
    bool oneType = true;
    for (QModelIndex const& index : selection->selectedIndexes()) {
        int const type = tq::varn::deviceTypeFromModelName(
            model->index(index.row(), tq::varn::columnPosition(tq::varn::DeviceColumn::Type))
                .data()
                .toString()
                .toStdString());
        if (type != DeviceType::VS9 && type != DeviceType::VL6) {
            QMessageBox::critical(widget, QString(),
                                  QStringLiteral("Firmware of amplified controllers or VP-8 must be updated using "
                                                 "Fleetdesk. Please deselect these device types."));
            return;
        }
        if (type == DeviceType::VL6) {
            int const sourceRow = proxy != nullptr ? proxy->mapToSource(index).row() : index.row();
            auto const device = deviceModel->deviceAt(sourceRow);
            if (device && (*device)->isHttpAuthenticationEnabled()) {
                QMessageBox::critical(widget, QString(),
                                      QStringLiteral("Cannot update units with authentication enabled. Edit "
                                                     "selection or disable authentication."));
                return;
            }
        }
        if (!firstType)
            firstType = type;
        else if (*firstType != type)
            oneType = false;
    }

    // The package, from a file dialog.
    QString const path = QFileDialog::getOpenFileName(
        widget, QStringLiteral("Open File"), Settings::getInstance()->startFolder(Settings::Key::FirmwareLocation),
        firmwarePackageFilter(oneType));
    if (path.isEmpty())
        return;
    Settings::getInstance()->setValue(Settings::Key::FirmwareLocation, QFileInfo(path).canonicalPath());

    // The units and the worker. The dialog's modal loop may have changed the table.
    std::map<std::string, int> units;
    collectUnits(deviceListTableView, firmwareUnits, units);
    if (units.empty())
        return;
    firmwareCancelRequested = false;
    firmwareStages.clear();
    setFirmwareRunActive(true);
    firmwareUpdater->updateFirmware(units, path.toUtf8().toStdString());
}

void MainWidget::Impl::retrieveLogs()
{
    if (logRunActive || deviceListTableView->selectionModel() == nullptr)
        return;
    QString const folder = QFileDialog::getExistingDirectory(
        widget, QStringLiteral("Select Folder"), Settings::getInstance()->startFolder(Settings::Key::LogLocation),
        QFileDialog::ShowDirsOnly);
    if (folder.isEmpty())
        return;
    Settings::getInstance()->setValue(Settings::Key::LogLocation, folder);

    std::map<std::string, int> units;
    collectUnits(deviceListTableView, logUnits, units);
    if (units.empty())
        return;
    logCancelRequested = false;
    logStages.clear();
    logArchiveFiles.reset();
    setLogRunActive(true);
    logRetriever->retrieveLogs(units, folder.toUtf8().toStdString());
}

void MainWidget::Impl::setFirmwareRunActive(bool active)
{
    firmwareRunActive = active;
    updateActionButtons();
}

void MainWidget::Impl::setLogRunActive(bool active)
{
    logRunActive = active;
    updateActionButtons();
}

// ---------------------------------------------------------------------------------------------
// FirmwareUpdater::Delegate

void MainWidget::Impl::onUploadStarted()
{
    post([this] { showUploadStarted(); });
}

void MainWidget::Impl::onRebootStarted()
{
    post([this] { firmwareUpdateDialog->setState(FirmwareUpdateDialog::Rebooting); });
}

void MainWidget::Impl::onFinished(FirmwareUpdater::Error error)
{
    post([this, error] { showUploadFinished(error); });
}

void MainWidget::Impl::onUnitUploadStarted(std::string const& ip)
{
    post([this, ip = fromIp(ip)] { showFirmwareUnit(ip, QStringLiteral("Firmware upload 0%"), UnitStage::Working); });
}

void MainWidget::Impl::onUnitUploadProgress(std::string const& ip, int percent)
{
    // The updater reports a unit's percentage only when it changed; the GUI step shows the
    // newest of every unit, and only one such step is queued at a time.
    bool post_ = false;
    {
        std::lock_guard lock(progressMutex);
        pendingProgress[fromIp(ip)] = percent;
        if (!progressStepPosted) {
            progressStepPosted = true;
            post_ = true;
        }
    }
    if (post_)
        post([this] { showPendingProgress(); });
}

void MainWidget::Impl::onUnitInstalling(std::string const& ip)
{
    post(
        [this, ip = fromIp(ip)] { showFirmwareUnit(ip, QStringLiteral("Installing package..."), UnitStage::Working); });
}

void MainWidget::Impl::onUnitUploadFinished(std::string const& ip, FirmwareUpdater::Error error)
{
    post([this, ip = fromIp(ip), error] {
        showFirmwareUnit(ip, uploadStatusText(error),
                         error == FirmwareUpdater::NoError    ? UnitStage::Uploaded
                         : error == FirmwareUpdater::Canceled ? UnitStage::Canceled
                                                              : UnitStage::Failed);
    });
}

void MainWidget::Impl::onUnitRebootFinished(std::string const& ip, FirmwareUpdater::Error error)
{
    post([this, ip = fromIp(ip), error] {
        showFirmwareUnit(ip, rebootStatusText(error),
                         error == FirmwareUpdater::NoError ? UnitStage::Done : UnitStage::Failed);
    });
}

void MainWidget::Impl::onIncompatibleUnits(std::set<int> const& deviceTypes, std::vector<std::string> const& ips)
{
    // Blocks the firmware worker until the GUI thread answered, through the updater's own
    // hand-off: its shut-down (the widget's destruction) releases the wait as Cancel, so the
    // worker can always be joined, even when the question never runs.
    QStringList ipTexts;
    for (std::string const& ip : ips)
        ipTexts << fromIp(ip);
    post([this, deviceTypes, ipTexts] { askIncompatibleUnits(deviceTypes, ipTexts); });
    firmwareUpdater->awaitIncompatibleUnitsAnswer();
}

void MainWidget::Impl::onIncompatiblePackage(int deviceType)
{
    post([this, deviceType] { showIncompatiblePackage(deviceType); });
}

bool MainWidget::Impl::isFirmwareCancelRequested()
{
    return firmwareCancelRequested.load();
}

// GUI steps

void MainWidget::Impl::showUploadStarted()
{
    firmwareCancelRequested = false;
    firmwareUpdateDialog->setState(FirmwareUpdateDialog::Uploading);
    firmwareUpdateDialog->clearUnits();
    firmwareUpdateDialog->open();
    firmwareStages.clear();
    for (auto it = firmwareUnits.cbegin(); it != firmwareUnits.cend(); ++it) {
        firmwareUpdateDialog->setUnitType(it.key(), it.value());
        firmwareStages[it.key()] = UnitStage::NotStarted;
    }
}

void MainWidget::Impl::showPendingProgress()
{
    std::map<QString, int> progress;
    {
        std::lock_guard lock(progressMutex);
        progress.swap(pendingProgress);
        progressStepPosted = false;
    }
    for (auto const& [ip, percent] : progress)
        showFirmwareUnit(ip, QStringLiteral("Firmware upload %1%").arg(percent), UnitStage::Working);
}

void MainWidget::Impl::showFirmwareUnit(QString const& ip, QString const& text, UnitStage stage)
{
    firmwareUpdateDialog->setUnitStatus(ip, text);
    firmwareStages[ip] = stage;
}

int MainWidget::Impl::endUnits(std::map<QString, UnitStage>& stages, ProgressDialog* dialog, bool canceled)
{
    int failed = 0;
    for (auto& [ip, stage] : stages) {
        if (canceled) {
            // No reboot comes after a cancel: an uploaded package stays on its unit, which
            // installs it at its next restart.
            if (QString const text = canceledUnitText(stage); !text.isEmpty()) {
                dialog->setUnitStatus(ip, text);
                stage = UnitStage::Canceled;
            }
        }
        if (stage == UnitStage::Failed)
            ++failed;
    }
    return failed;
}

QString MainWidget::Impl::endOfFirmwareRun(FirmwareUpdater::Error error)
{
    int const failed = endUnits(firmwareStages, firmwareUpdateDialog, error == FirmwareUpdater::Canceled);
    if (error != FirmwareUpdater::NoError)
        return {};
    return firmwareCompleteText(failed, static_cast<int>(firmwareStages.size()));
}

void MainWidget::Impl::showUploadFinished(FirmwareUpdater::Error error)
{
    setFirmwareRunActive(false);
    QString const warning = endOfFirmwareRun(error);
    if (firmwareUpdateDialog->isVisible()) {
        firmwareUpdateDialog->setState(error == FirmwareUpdater::NoError    ? FirmwareUpdateDialog::Complete
                                       : error == FirmwareUpdater::Canceled ? FirmwareUpdateDialog::Canceled
                                                                            : FirmwareUpdateDialog::Failed,
                                       warning);
    } else if (error == FirmwareUpdater::NoError) {
        // The dialog was closed while the update went on to its end: it did not abort. The
        // dialog's own box tells that it completed.
        firmwareUpdateDialog->setState(FirmwareUpdateDialog::Complete, warning);
    } else {
        QMessageBox::critical(widget, QString(), firmwareAbortText(error));
    }
}

void MainWidget::Impl::askIncompatibleUnits(std::set<int> const& deviceTypes, QStringList const& ips)
{
    QStringList names; // std::set: ascending type order
    for (int type : deviceTypes)
        names << QString::fromStdString(tq::varn::modelNameFromDeviceType(static_cast<unsigned>(type)));

    // The box is a child of the widget: should the widget go while the box runs, the box goes
    // with it and nothing of this Impl is touched afterwards (the updater's shut-down has
    // answered the worker by then).
    QPointer<Impl> const self(this);
    QPointer<QMessageBox> const box =
        new QMessageBox(QMessageBox::NoIcon, QString(), kIncompatibleText.arg(names.join(QStringLiteral(", "))),
                        QMessageBox::Ok | QMessageBox::Cancel, widget);
    box->setDefaultButton(QMessageBox::Ok);
    int const answer = box->exec();
    if (!self)
        return;
    delete box.data();

    bool const proceed = answer != QMessageBox::Cancel;
    firmwareCancelRequested = !proceed;
    if (proceed) {
        for (QString const& ip : ips) {
            firmwareUpdateDialog->removeUnit(ip);
            firmwareUnits.remove(ip);
        }
    } else {
        // The run ends here without a further report.
        setFirmwareRunActive(false);
    }
    firmwareUpdater->answerIncompatibleUnits(proceed);
}

void MainWidget::Impl::showIncompatiblePackage(int deviceType)
{
    // The run ends here without onFinished.
    setFirmwareRunActive(false);
    QMessageBox::critical(widget, QString(),
                          kIncompatibleText.arg(QString::fromStdString(
                              tq::varn::modelNameFromDeviceType(static_cast<unsigned>(deviceType)))));
}

// ---------------------------------------------------------------------------------------------
// LogRetriever::Delegate

void MainWidget::Impl::onLogRetrievalStarted()
{
    post([this] { showLogRetrievalStarted(); });
}

void MainWidget::Impl::onArchiving()
{
    post([this] { logRetrievalDialog->setState(LogRetrievalDialog::Archiving); });
}

void MainWidget::Impl::onLogRetrievalFinished(LogRetriever::Error error)
{
    post([this, error] { showLogRetrievalFinished(error); });
}

void MainWidget::Impl::onUnitDownloadStarted(std::string const& ip)
{
    post([this, ip = fromIp(ip)] { showLogUnit(ip, QStringLiteral("Downloading..."), UnitStage::Working); });
}

void MainWidget::Impl::onUnitDownloadFinished(std::string const& ip, LogRetriever::Error error)
{
    post([this, ip = fromIp(ip), error] {
        showLogUnit(ip, logStatusText(error),
                    error == LogRetriever::NoError    ? UnitStage::Done
                    : error == LogRetriever::Canceled ? UnitStage::Canceled
                                                      : UnitStage::Failed);
    });
}

bool MainWidget::Impl::isLogCancelRequested()
{
    return logCancelRequested.load();
}

void MainWidget::Impl::onArchiveWritten(std::size_t fileCount)
{
    post([this, fileCount] { logArchiveFiles = fileCount; });
}

void MainWidget::Impl::showLogRetrievalStarted()
{
    logCancelRequested = false;
    logRetrievalDialog->setState(LogRetrievalDialog::Downloading);
    logRetrievalDialog->clearUnits();
    logRetrievalDialog->open();
    logStages.clear();
    logArchiveFiles.reset();
    for (auto it = logUnits.cbegin(); it != logUnits.cend(); ++it) {
        logRetrievalDialog->setUnitType(it.key(), it.value());
        logStages[it.key()] = UnitStage::NotStarted;
    }
}

void MainWidget::Impl::showLogUnit(QString const& ip, QString const& text, UnitStage stage)
{
    logRetrievalDialog->setUnitStatus(ip, text);
    logStages[ip] = stage;
}

QString MainWidget::Impl::endOfLogRun(LogRetriever::Error error)
{
    int const failed = endUnits(logStages, logRetrievalDialog, error == LogRetriever::Canceled);
    if (error != LogRetriever::NoError)
        return {};
    return logCompleteText(failed, static_cast<int>(logStages.size()), logArchiveFiles == std::size_t{0});
}

void MainWidget::Impl::showLogRetrievalFinished(LogRetriever::Error error)
{
    setLogRunActive(false);
    QString const warning = endOfLogRun(error);
    logRetrievalDialog->setState(error == LogRetriever::NoError    ? LogRetrievalDialog::Complete
                                 : error == LogRetriever::Canceled ? LogRetrievalDialog::Canceled
                                                                   : LogRetrievalDialog::Failed,
                                 warning);
}
