// The unit actions of MainWidget::Impl: the table cells' actions, rename, CSV export and the
// raw sender's errors. Bound by the Impl's construction (MainWidget.cpp).
//
// A cell action gets the view's model (the sort proxy) and index of the click. Everything the
// action needs of the unit (MAC address, IP address, state) is copied before anything that
// runs a nested event loop (a question box, a dialog): meanwhile a scan report may re-sort or
// remove rows, and an adapter or address change deletes the proxy with its table model. After
// such a loop the action finds the unit again by its MAC address, and only while the proxy of
// the click is still the view's model; otherwise it does nothing.

#include "MainWidgetImpl.h"

#include "dialogs/AuthenticationDialog.h"
#include "dialogs/IpSettingsDialog.h"
#include "settings/Settings.h"
#include "varnlib/Constants.h"
#include "varnlib/Request.h"
#include "views/CsvWriter.h"
#include "workers/ObjectIds.h"

#include <QAbstractItemModel>
#include <QAbstractProxyModel>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QModelIndex>
#include <QPointer>
#include <QTextStream>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

using tq::adapters::IPAddress;
using tq::adapters::MacAddress;
using tq::varn::DataBuffer;
using tq::varn::DiscoveredDevice;
using tq::varn::DiscoveredDevicesTableModel;
using tq::varn::int32Value;
using tq::varn::lookUpObject;
using tq::varn::ObjectId;
using tq::varn::Request;

namespace {

constexpr int kIpSettingsRefreshMs = 1000;
constexpr int kRebootRefreshMs = 5000;
// Code of the internal-error box for an exception inside an action.
constexpr int kActionFailed = -1;

Request setRequest(std::uint32_t id, DataBuffer value)
{
    return Request{Request::Set, 0, id, std::move(value), 0};
}

// The unit behind a cell of the view, copied at the click.
struct CellUnit {
    QPointer<QAbstractItemModel> model; // the view's model of the click (the sort proxy)
    DiscoveredDevice record;
};

// The fields of the export: the columns the column table exports, in their order.
QList<CsvColumn> csvColumns()
{
    QList<CsvColumn> columns;
    for (tq::varn::ColumnInfo const& info : tq::varn::kDeviceColumns) {
        if (info.csv == tq::varn::CsvField::None)
            continue;
        columns.append(
            {tq::varn::columnPosition(info.column), QString::fromLatin1(info.title),
             info.csv == tq::varn::CsvField::CheckBox ? CsvColumn::Value::CheckBox : CsvColumn::Value::Text});
    }
    return columns;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Finding the unit of a cell

namespace {

// The unit of the cell, when the model is still the view's and has a record at the index.
std::optional<CellUnit> unitOfCell(MainWidget::Impl& impl, QAbstractItemModel* model, QModelIndex const& index)
{
    if (model == nullptr || model != impl.deviceListTableView->model() || !impl.deviceModel || index.model() != model)
        return std::nullopt;
    QModelIndex source = index;
    if (auto* proxy = qobject_cast<QAbstractProxyModel*>(model))
        source = proxy->mapToSource(index);
    if (!source.isValid() || source.model() != impl.deviceModel.get())
        return std::nullopt;
    auto const device = impl.deviceModel->deviceAt(source.row());
    if (!device || *device == nullptr)
        return std::nullopt;
    return CellUnit{model, **device};
}

// The view's row of that unit now, when the model of the click is still the view's model and
// the unit is still in it; -1 otherwise.
int currentRowOf(MainWidget::Impl& impl, QPointer<QAbstractItemModel> const& model, MacAddress const& mac)
{
    if (model.isNull() || model.data() != impl.deviceListTableView->model() || !impl.deviceModel)
        return -1;
    QModelIndex source = impl.deviceModel->indexOfMacAddress(mac);
    if (!source.isValid())
        return -1;
    QModelIndex shown = source;
    if (auto* proxy = qobject_cast<QAbstractProxyModel*>(model.data())) {
        if (proxy->sourceModel() != impl.deviceModel.get())
            return -1;
        shown = proxy->mapFromSource(source);
    } else if (model.data() != impl.deviceModel.get()) {
        return -1;
    }
    return shown.isValid() ? shown.row() : -1;
}

bool askYesNo(QWidget* parent, QString const& text)
{
    return QMessageBox::question(parent, QString(), text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// The writes that reboot a unit (reboot, network mode): asks the question; then finds the unit
// again (the question ran an event loop), sends the requests in one batch and, once sent,
// removes the unit's row and rescans after kRebootRefreshMs, when it is back.
void askAndSendRebooting(MainWidget::Impl& impl, CellUnit const& unit, QString const& question,
                         std::vector<Request> requests)
{
    if (!askYesNo(impl.widget, question))
        return;
    int const row = currentRowOf(impl, unit.model, unit.record.macAddress);
    if (row < 0)
        return;
    auto batch = tq::varn::Batch::create();
    batch->addRequests(std::move(requests));
    int const code = impl.send(unit.record.macAddress, unit.record.ipAddress, *batch);
    if (code != 0) {
        impl.onError(code);
        return;
    }
    unit.model->removeRow(row);
    QTimer::singleShot(kRebootRefreshMs, unit.model.data(), [impl = &impl] { impl->refreshDevices(); });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Table-cell actions

void MainWidget::Impl::toggleIdentify(QAbstractItemModel* model, QModelIndex const& index)
{
    if (!deviceModel || !deviceModel->isPacketCaptureAvailable())
        return;
    std::optional<CellUnit> const unit = unitOfCell(*this, model, index);
    if (!unit)
        return;
    bool const current = index.data(DiscoveredDevicesTableModel::IdentifyStateRole).toBool();
    ObjectId const blink = lookUpObject("HMI_BLINK_ENABLE", true);
    if (!blink.ok()) {
        showInternalErrorLater(static_cast<int>(blink.error));
        return;
    }
    auto batch = tq::varn::Batch::create();
    batch->addRequest(setRequest(blink.id, int32Value(current ? 0 : 1)));
    int const code = send(unit->record.macAddress, unit->record.ipAddress, *batch);
    if (code != 0) {
        onError(code);
        return;
    }
    // Nothing ran the event loop since the click: the index still points at the unit.
    model->setData(index, !current, DiscoveredDevicesTableModel::IdentifyStateRole);
    deviceListTableView->viewport()->update();
}

void MainWidget::Impl::rebootDevice(QAbstractItemModel* model, QModelIndex const& index)
{
    std::optional<CellUnit> const unit = unitOfCell(*this, model, index);
    if (!unit)
        return;
    ObjectId const reset = lookUpObject("SYS_RESET", true);
    if (!reset.ok()) {
        showInternalErrorLater(static_cast<int>(reset.error));
        return;
    }
    std::vector<Request> requests;
    requests.push_back(setRequest(reset.id, int32Value(tq::varn::SysResetGuard)));
    askAndSendRebooting(*this, *unit,
                        QStringLiteral("Rebooting the device will interrupt its operation. Are you sure?"),
                        std::move(requests));
}

void MainWidget::Impl::changeRedundancyMode(QAbstractItemModel* model, QModelIndex const& index)
{
    std::optional<CellUnit> const unit = unitOfCell(*this, model, index);
    if (!unit)
        return;
    // The state the user saw when asked.
    bool const current = index.data(Qt::CheckStateRole).toBool();
    ObjectId const mode = lookUpObject("SYS_NETWORK_MODE_TARGET", true);
    ObjectId const reset = lookUpObject("SYS_RESET", true);
    if (!mode.ok() || !reset.ok()) {
        showInternalErrorLater(static_cast<int>(!mode.ok() ? mode.error : reset.error));
        return;
    }
    // Both writes in one batch, in this order.
    std::vector<Request> requests;
    requests.push_back(setRequest(mode.id, int32Value(current ? 0 : 1)));
    requests.push_back(setRequest(reset.id, int32Value(tq::varn::SysResetGuard)));
    askAndSendRebooting(*this, *unit, QStringLiteral("Changing network mode will reboot the device.\nAre you sure?"),
                        std::move(requests));
}

void MainWidget::Impl::openWebInterface(QAbstractItemModel* model, QModelIndex const& index)
{
    std::optional<CellUnit> const unit = unitOfCell(*this, model, index);
    if (!unit)
        return;
    QDesktopServices::openUrl(QUrl(
        QStringLiteral("http://") + QString::fromStdString(unit->record.ipAddress.toString()), QUrl::TolerantMode));
}

void MainWidget::Impl::editIpSettings(QAbstractItemModel* model, QModelIndex const& index)
{
    std::optional<CellUnit> const unit = unitOfCell(*this, model, index);
    if (!unit)
        return;
    DiscoveredDevice const& d = unit->record;
    auto* dialog = new IpSettingsDialog(d.macAddress, d.ipAddress, d.ipSettings, d.redundantIpSettings,
                                        d.redundantMode.value_or(false), this, widget);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog belongs to this table: when the table goes (another adapter or address), the
    // dialog closes unsent, so its write cannot go through the sender of another adapter.
    connect(unit->model.data(), &QObject::destroyed, dialog, &QDialog::reject);
    QAbstractItemModel* const proxy = unit->model.data();
    connect(dialog, &QDialog::accepted, proxy,
            [this, proxy] { QTimer::singleShot(kIpSettingsRefreshMs, proxy, [this] { refreshDevices(); }); });
    dialog->open();
}

void MainWidget::Impl::editHttpAuthentication(QAbstractItemModel* model, QModelIndex const& index)
{
    std::optional<CellUnit> const unit = unitOfCell(*this, model, index);
    if (!unit)
        return;
    DiscoveredDevice const& d = unit->record;
    QByteArray const hash(reinterpret_cast<char const*>(d.httpAuthHash.data()),
                          static_cast<qsizetype>(d.httpAuthHash.size()));
    auto* dialog =
        new AuthenticationDialog(d.httpAuthEnabled.value_or(false), hash, d.macAddress, d.ipAddress, this, widget);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(unit->model.data(), &QObject::destroyed, dialog, &QDialog::reject);
    connect(dialog, &QDialog::accepted, unit->model.data(), [this] { refreshDevices(); });
    dialog->open();
}

// The Protected column's action: the click is taken and nothing happens.
void MainWidget::Impl::doNothing(QAbstractItemModel* /*model*/, QModelIndex const& /*index*/) {}

// ---------------------------------------------------------------------------------------------
// Rename

void MainWidget::Impl::renameDevice(QLineEdit* editor)
{
    if (editor == nullptr)
        return;
    MacAddress mac;
    IPAddress ip;
    try {
        mac = MacAddress(editor->property("macAddress").toString().toStdString(), ':');
        ip = IPAddress(editor->property("ipAddress").toString().toStdString());
    } catch (std::exception const&) {
        showInternalErrorLater(kActionFailed);
        return;
    }
    ObjectId const name = lookUpObject("DEV_UNIT_NAME", false);
    if (!name.ok()) {
        showInternalErrorLater(static_cast<int>(name.error));
        return;
    }
    auto batch = tq::varn::Batch::create();
    batch->addRequest(setRequest(name.id, DataBuffer(editor->text().toUtf8().toStdString())));
    int const code = send(mac, ip, *batch);
    if (code != 0)
        onError(code);
}

// ---------------------------------------------------------------------------------------------
// CSV export

void MainWidget::Impl::exportToCsv()
{
    Settings* const settings = Settings::getInstance();
    QString const start = settings->startFolder(Settings::Key::CsvLocation);

    QString const path = QFileDialog::getSaveFileName(widget, QStringLiteral("Export to CSV"), start,
                                                      QStringLiteral("CSV Files (*.csv)"));
    if (path.isEmpty())
        return;

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
        QMessageBox::critical(widget, QString(),
                              QStringLiteral("Export to CSV failed (cannot open the specified file)"));
        return;
    }
    settings->setValue(Settings::Key::CsvLocation, QFileInfo(path).absoluteDir().canonicalPath());

    // The view's model (the sort proxy, so the rows come in the order shown); none before an
    // address is chosen, which exports like an empty table.
    QTextStream out(&file);
    bool written = writeCsv(out, deviceListTableView->model(), csvColumns(), QLatin1Char(';'));
    written = written && file.flush();
    file.close();
    written = written && file.error() == QFileDevice::NoError;
    if (!written) {
        QMessageBox::critical(widget, QString(),
                              QStringLiteral("Export to CSV failed (cannot write the specified file)"));
    }
}

// ---------------------------------------------------------------------------------------------
// RawSenderDelegate and the error boxes

int MainWidget::Impl::send(MacAddress const& mac, IPAddress const& ip, tq::varn::Batch& batch)
{
    if (!rawSender)
        return tq::varn::rawresult::NoDriver;
    return rawSender->send(mac, ip, batch);
}

void MainWidget::Impl::onError(int code)
{
    // Never inside the caller: the rename reports from inside the editor's commit, and a box
    // opened there would take the focus from the editor, whose focus-out commits once more.
    QMetaObject::invokeMethod(
        this, [this, code] { showRawSenderError(code); }, Qt::QueuedConnection);
}

void MainWidget::Impl::showRawSenderError(int code)
{
    switch (code) {
    case tq::varn::rawresult::NoDriver:
        QMessageBox::critical(widget, QString(),
                              QStringLiteral("No packet capture driver running. It may be stopped or not installed."));
        break;
    case tq::varn::rawresult::DriverError:
        QMessageBox::critical(widget, QString(), QStringLiteral("Request failed (packet capture driver error)"));
        break;
    default: showInternalError(code); break;
    }
}

void MainWidget::Impl::showInternalErrorLater(int code)
{
    QMetaObject::invokeMethod(
        this, [this, code] { showInternalError(code); }, Qt::QueuedConnection);
}
