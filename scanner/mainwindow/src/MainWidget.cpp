#include "MainWidgetImpl.h"

#include "appinfo/AppInfo.h"
#include "dialogs/FirmwareUpdateDialog.h"
#include "dialogs/LogRetrievalDialog.h"
#include "resources/Icons.h"
#include "settings/Settings.h"
#include "transfer/CurlHelper.h"
#include "varnlib/Version.h"
#include "views/AdaptersListModel.h"
#include "views/CheckBoxItemDelegate.h"
#include "views/CustomItemDelegate.h"
#include "views/DeviceListEventFilter.h"
#include "views/DeviceListProxyModel.h"
#include "views/DeviceNameItemDelegate.h"
#include "views/ItemAction.h"
#include "views/ItemDelegate.h"

#include <QAction>
#include <QBitArray>
#include <QCheckBox>
#include <QDataStream>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QList>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

using tq::adapters::Interface;
using tq::adapters::IPAddressInfo;
using tq::varn::DiscoveredDevicesTableModel;
using tq::varn::NpfServiceLauncher;

namespace {

// The number of sections a saved header state holds, or -1 when the bytes are no header
// state. QHeaderView::saveState writes a marker and a version, then the header's fields in
// a fixed order (Qt 5.0 stream format) up to the section count, which is read here.
int savedSectionCount(QByteArray const& state)
{
    QDataStream in(state);
    in.setVersion(QDataStream::Qt_5_0);
    int marker = 0;
    int version = -1;
    in >> marker >> version;
    if (in.status() != QDataStream::Ok || marker != 0xff || version != 0)
        return -1;
    int orientation = 0;
    int sortOrder = 0;
    int sortSection = 0;
    bool sortShown = false;
    QList<int> visualIndices;
    QList<int> logicalIndices;
    QBitArray hidden;
    QHash<int, int> hiddenSizes;
    int length = 0;
    int sectionCount = -1;
    in >> orientation >> sortOrder >> sortSection >> sortShown >> visualIndices >> logicalIndices >> hidden >>
        hiddenSizes >> length >> sectionCount;
    return in.status() == QDataStream::Ok && sectionCount >= 0 ? sectionCount : -1;
}

QString const kFeaturesText = QStringLiteral(
    " to provide the ability to change device Name, IP and HTTP authentication settings, activate identify, "
    "reboot or redundancy.");

// Carries the discovery reports of one table model to the Impl. It is a child of that model,
// so once the model is replaced or reset the relay goes with it, and so do the reports still
// queued on it: a replaced model's end of scan never reaches the widget of the new one.
class DiscoveryRelay : public QObject, public tq::varn::DiscoveredDevicesModel::Delegate {
public:
    explicit DiscoveryRelay(MainWidget::Impl* impl)
        : m_impl(impl)
    {}

    void onDiscoveryError(char const* reason) override
    {
        QString const text = QString::fromUtf8(reason != nullptr ? reason : "");
        post([impl = m_impl, text] { impl->showDiscoveryError(text); });
    }
    void onScanStarted() override
    {
        post([impl = m_impl] { impl->scanStarted(); });
    }
    void onScanFinished() override
    {
        post([impl = m_impl] { impl->scanFinished(); });
    }

private:
    template <typename Fn>
    void post(Fn&& fn)
    {
        QMetaObject::invokeMethod(this, std::forward<Fn>(fn), Qt::AutoConnection);
    }

    MainWidget::Impl* m_impl;
};

// What the table models show of this program: its name and its icons.
tq::varn::DeviceTableSettings deviceTableSettings()
{
    auto path = [](char const* resource) { return QString::fromLatin1(resource); };
    tq::varn::DeviceTableSettings s;
    s.programName = QString::fromUtf8(appinfo::displayName);
    s.lockIcon = path(resourceicons::lock);
    s.unlockIcon = path(resourceicons::unlock);
    s.editIcon = path(resourceicons::edit);
    s.identifyOffIcon = path(resourceicons::searchToggleOff);
    s.identifyOnIcon = path(resourceicons::searchToggleOn);
    s.rebootIcon = path(resourceicons::refresh);
    s.webInterfaceIcon = path(resourceicons::externalLink);
    s.protectedIcon = path(resourceicons::protectedUnit);
    return s;
}

Settings* settings()
{
    return Settings::getInstance();
}

// Whether a stored unit login is "user:password" text libcurl can send: a user name before
// the first ':' and no control characters.
bool isUsableUnitLogin(QString const& login)
{
    if (login.indexOf(QLatin1Char(':')) <= 0)
        return false;
    for (QChar const c : login) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return false;
    }
    return true;
}

// Hands the units' file-server login of the settings to the transfer library, for every
// CurlHelper made afterwards. An absent, empty or unusable value gives the factory login.
// The login is a secret: it is never logged or shown.
void applyUnitLogin()
{
    QString const factory = QString::fromStdString(CurlHelper::defaultCredentials());
    QVariant const stored = settings()->getValue(Settings::Key::UnitLogin, factory);
    QString login = stored.typeId() == QMetaType::QString ? stored.toString() : QString();
    if (!isUsableUnitLogin(login))
        login = factory;
    CurlHelper::setCredentials(login.toUtf8().toStdString());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// MainWidget

MainWidget::MainWidget(QWidget* parent)
    : QWidget(parent)
    , m_impl(std::make_unique<Impl>(this))
{}

MainWidget::~MainWidget()
{
    m_impl.reset();
}

void MainWidget::mousePressEvent(QMouseEvent* event)
{
    QWidget::mousePressEvent(event);
    m_impl->deviceListTableView->clearSelection();
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

MainWidget::Impl::Impl(::MainWidget* widget_)
    : widget(widget_)
{
    // transfers: the transfer library's global initialisation comes before anything here
    // starts a thread or a discovery: its failure box runs an event loop of its own, and the
    // process ends right after it, which must not leave threads running or reports queued.
    if (transferLibraryInit() != 0) {
        QMessageBox box(QMessageBox::Critical, QString(), QStringLiteral("Initialization failed"), QMessageBox::Ok,
                        widget);
        box.exec();
        std::exit(1);
    }

    firmwareUpdateDialog = new FirmwareUpdateDialog(widget);
    logRetrievalDialog = new LogRetrievalDialog(widget);
    logRetriever = std::make_unique<LogRetriever>(this);
    firmwareUpdater = std::make_unique<FirmwareUpdater>(this);

    setupUi(widget);
    resetDeviceModel();

    launcher.reset(NpfServiceLauncher::create(this));
    launcherForQuestions = launcher.get();
    launcher->startService();

    tq::varn::initialize();
    settings();
    // Before any transfer can run: the workers make their CurlHelpers when a run starts.
    applyUnitLogin();

    adaptersModel = new AdaptersListModel(this);
    adaptersComboBox->setModel(adaptersModel);

    deviceListTableView->setItemDelegate(new ItemDelegate(this));
    // Item delegates, by the column table; the cell actions are members of this Impl.
    for (tq::varn::ColumnInfo const& column : tq::varn::kDeviceColumns) {
        int const position = tq::varn::columnPosition(column.column);
        switch (column.delegate) {
        case tq::varn::ColumnDelegate::Plain: break;
        case tq::varn::ColumnDelegate::UnitName:
            nameDelegate =
                new DeviceNameItemDelegate(tq::varn::columnPosition(tq::varn::DeviceColumn::MacAddress),
                                           tq::varn::columnPosition(tq::varn::DeviceColumn::IpAddress), this);
            deviceListTableView->setItemDelegateForColumn(position, nameDelegate);
            break;
        case tq::varn::ColumnDelegate::Action: {
            std::unordered_map<int, ItemAction> actions{{CustomItemDelegate::ActionArea, actionOf(column.column)}};
            deviceListTableView->setItemDelegateForColumn(position, new CustomItemDelegate(actions, this));
            break;
        }
        case tq::varn::ColumnDelegate::CheckBox:
            deviceListTableView->setItemDelegateForColumn(position,
                                                          new CheckBoxItemDelegate(actionOf(column.column), this));
            break;
        }
    }
    new DeviceListEventFilter(deviceListTableView);

    auto* exportAction = new QAction(QStringLiteral("Export to CSV"), this);
    deviceListTableView->addAction(exportAction);
    connect(exportAction, &QAction::triggered, this, [this] { exportToCsv(); });

    QHeaderView* header = deviceListTableView->horizontalHeader();
    connect(header, &QHeaderView::sectionResized, this, [this] { saveHeaderState(); });
    connect(header, &QHeaderView::sectionClicked, this, [this] { saveHeaderState(); });
    connect(header, &QHeaderView::sortIndicatorChanged, this, [this] { saveHeaderState(); });

    connect(nameDelegate, &QAbstractItemDelegate::commitData, this,
            [this](QWidget* editor) { renameDevice(qobject_cast<QLineEdit*>(editor)); });

    connect(adaptersModel, &QAbstractItemModel::dataChanged, this,
            [this](QModelIndex const& topLeft, QModelIndex const& bottomRight) {
                onAdapterDataChanged(topLeft, bottomRight);
            });
    connect(adaptersModel, &QAbstractItemModel::rowsInserted, this, [this] { selectStoredAdapter(); });
    connect(adaptersModel, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](QModelIndex const&, int first, int last) { forgetRemovedAdapter(first, last); });
    connect(adaptersModel, &QAbstractItemModel::rowsRemoved, this, [this] { onAdaptersRemoved(); });

    connect(adaptersComboBox, &QComboBox::currentIndexChanged, this, [this](int row) { onAdapterChanged(row); });
    connect(adaptersComboBox, &QComboBox::activated, this, [this](int row) { saveSelectedAdapter(row); });

    connect(ipAddressComboBox, &QComboBox::currentIndexChanged, this, [this](int index) { onAddressChanged(index); });
    connect(ipAddressComboBox, &QComboBox::textActivated, this,
            [](QString const& text) { settings()->setValue(Settings::Key::IpAddress, text); });

    connect(scanButton, &QPushButton::clicked, this, [this] { refreshDevices(); });
    connect(deviceUpdateButton, &QPushButton::clicked, this, [this] { updateFirmware(); });
    connect(retrieveLogsButton, &QPushButton::clicked, this, [this] { retrieveLogs(); });

    connect(firmwareUpdateDialog, &FirmwareUpdateDialog::canceled, this, [this] { firmwareCancelRequested = true; });
    connect(logRetrievalDialog, &LogRetrievalDialog::canceled, this, [this] { logCancelRequested = true; });
}

MainWidget::Impl::~Impl()
{
    if (deviceModel)
        saveHeaderState();
    // Nothing of the form reacts any more while the parts below go away.
    headerTracking = false;
    adaptersModel->disconnect(this);
    adaptersComboBox->disconnect(this);
    ipAddressComboBox->disconnect(this);

    // transfers: the unit maps, then the workers (each joins its thread).
    firmwareUnits.clear();
    logUnits.clear();
    // A firmware worker waiting for the incompatible-units answer (its question queued, or
    // never to be answered once the event loop has stopped) is released as Cancel first.
    firmwareUpdater->shutdown();
    firmwareUpdater.reset();
    logRetriever.reset();
    CurlHelper::globalCleanup();

    // A start question still open or queued answers DoNotStart, so the launcher's check can
    // end: destroying the launcher waits for it.
    shuttingDown = true;
    if (launcher)
        launcher->shutDown();
    launcher.reset();
    launcherForQuestions = nullptr;

    deviceModel.reset();
    rawSender.reset();
}

ItemAction MainWidget::Impl::actionOf(tq::varn::DeviceColumn column)
{
    void (Impl::*member)(QAbstractItemModel*, QModelIndex const&) = nullptr;
    // Every column is listed, so that a new one cannot be forgotten here (-Wswitch).
    switch (column) {
    case tq::varn::DeviceColumn::IpAddress: member = &Impl::editIpSettings; break;
    case tq::varn::DeviceColumn::Identify: member = &Impl::toggleIdentify; break;
    case tq::varn::DeviceColumn::Reboot: member = &Impl::rebootDevice; break;
    case tq::varn::DeviceColumn::Redundancy: member = &Impl::changeRedundancyMode; break;
    case tq::varn::DeviceColumn::WebInterface: member = &Impl::openWebInterface; break;
    case tq::varn::DeviceColumn::HttpAuthentication: member = &Impl::editHttpAuthentication; break;
    case tq::varn::DeviceColumn::Protected: member = &Impl::doNothing; break;
    case tq::varn::DeviceColumn::Type:
    case tq::varn::DeviceColumn::Name:
    case tq::varn::DeviceColumn::PresetConfig:
    case tq::varn::DeviceColumn::MacAddress:
    case tq::varn::DeviceColumn::Firmware:
    case tq::varn::DeviceColumn::SerialNumber: break;
    }
    if (member == nullptr)
        return {};
    return [this, member](QAbstractItemModel* model, QModelIndex const& index) { (this->*member)(model, index); };
}

// ---------------------------------------------------------------------------------------------
// The device table model

void MainWidget::Impl::resetDeviceModel()
{
    headerTracking = false;
    QItemSelectionModel* oldSelection = deviceListTableView->selectionModel();
    deviceListTableView->setModel(nullptr);
    if (oldSelection != nullptr && oldSelection != deviceListTableView->selectionModel())
        delete oldSelection;
    deviceModel.reset();
    modelAdapterId.clear();
    deviceCountLabel->setText(QStringLiteral("0"));
    deviceUpdateButton->setEnabled(false);
    retrieveLogsButton->setEnabled(false);
    // The discovery of the old model went with it and never reports the end of its scan.
    scanButton->setEnabled(true);
}

void MainWidget::Impl::setUpDeviceModel(Interface const& adapter, IPAddressInfo const& address)
{
    resetDeviceModel();

    auto* relay = new DiscoveryRelay(this);
    deviceModel = std::make_unique<DiscoveredDevicesTableModel>(
        DiscoveredDevicesTableModel::Columns::fromValue(DiscoveredDevicesTableModel::AllColumns), adapter.id, address,
        relay, deviceTableSettings());
    relay->setParent(deviceModel.get());
    modelAdapterId = adapter.id;

    auto* proxy = new DeviceListProxyModel(deviceModel.get(), deviceModel->columnMask().value());
    if (packetCaptureReady)
        deviceModel->setPacketCaptureAvailable(1);

    QItemSelectionModel* oldSelection = deviceListTableView->selectionModel();
    deviceListTableView->setModel(proxy);
    if (oldSelection != nullptr && oldSelection != deviceListTableView->selectionModel())
        delete oldSelection;

    connect(deviceModel.get(), &QAbstractItemModel::rowsRemoved, this, [this] { updateDeviceCount(); });
    connect(deviceModel.get(), &QAbstractItemModel::rowsInserted, this, [this] { updateDeviceCount(); });
    connect(deviceModel.get(), &QAbstractItemModel::modelReset, this, [this] { updateDeviceCount(); });
    connect(deviceListTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { updateActionButtons(); });

    restoreHeaderState();
    updateDeviceCount();
}

void MainWidget::Impl::updateDeviceCount()
{
    QAbstractItemModel const* model = deviceListTableView->model();
    int const rows = model != nullptr ? model->rowCount() : 0;
    deviceCountLabel->setText(QString::number(rows));
    // For unattended runs (tools/demo): the count on stderr whenever it changes.
    static bool const logCount = std::getenv("TQ_KELVANE_LOG_COUNT") != nullptr;
    if (logCount) {
        std::fprintf(stderr, "TQ Kelvane: device count %d\n", rows);
        std::fflush(stderr);
    }
}

void MainWidget::Impl::updateActionButtons()
{
    QItemSelectionModel const* selection = deviceListTableView->selectionModel();
    bool const any = selection != nullptr && !selection->selectedIndexes().isEmpty();
    // transfers: a button stays disabled while its run is active.
    deviceUpdateButton->setEnabled(any && !firmwareRunActive);
    retrieveLogsButton->setEnabled(any && !logRunActive);
}

void MainWidget::Impl::restoreHeaderState()
{
    headerTracking = false;
    QHeaderView* header = deviceListTableView->horizontalHeader();
    // A stored state that Qt cannot read (a damaged settings file), or the state of a table
    // with another number of columns (which Qt would apply as it is), counts as none.
    QByteArray const stored = settings()->contains(Settings::Key::DeviceListState)
                                  ? settings()->getValue(Settings::Key::DeviceListState).toByteArray()
                                  : QByteArray();
    bool const restored = savedSectionCount(stored) == header->count() && header->restoreState(stored);
    if (!restored) {
        // Each column at its default width, or wider where its title and sort arrow need it
        // in the header's font.
        for (tq::varn::ColumnInfo const& column : tq::varn::kDeviceColumns) {
            int const section = tq::varn::columnPosition(column.column);
            header->resizeSection(section, std::max(column.defaultWidth, header->sectionSizeHint(section)));
        }
        // Sorted ascending by the first column (Qt's own indicator would be descending).
        header->setSortIndicator(0, Qt::AscendingOrder);
    }
    deviceListTableView->setSortingEnabled(true);
    headerTracking = true;
}

void MainWidget::Impl::saveHeaderState()
{
    if (!headerTracking || !deviceModel)
        return;
    settings()->setValue(Settings::Key::DeviceListState, deviceListTableView->horizontalHeader()->saveState());
}

void MainWidget::Impl::refreshDevices()
{
    if (deviceModel)
        deviceModel->refresh();
}

void MainWidget::Impl::showInternalError(int code)
{
    QMessageBox::critical(widget, QString(), QStringLiteral("Internal error (code: %1)").arg(code));
}

void MainWidget::Impl::showBoxLater(QMessageBox::Icon icon, QString const& title, QString const& text)
{
    QMetaObject::invokeMethod(
        this,
        [this, icon, title, text] {
            QMessageBox box(icon, title, text, QMessageBox::Ok, widget);
            box.exec();
        },
        Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------------------------
// Adapter and address choice

std::optional<Interface> MainWidget::Impl::adapterAt(int row) const
{
    Interface const* adapter = adaptersModel->interfaceAt(row);
    if (adapter == nullptr)
        return std::nullopt;
    return *adapter;
}

void MainWidget::Impl::onAdapterChanged(int row)
{
    std::optional<Interface> const adapter = adapterAt(row);
    if (!adapter) {
        // The list emptied (or nothing is chosen): nothing may go on scanning the address of
        // an adapter that is gone.
        if (deviceModel || rawSender) {
            resetDeviceModel();
            rawSender.reset();
        }
        ipAddressComboBox->clear();
        return;
    }
    resetDeviceModel();
    rawSender.reset();
    fillAddressComboBox(*adapter);
}

void MainWidget::Impl::saveSelectedAdapter(int row)
{
    std::optional<Interface> const adapter = adapterAt(row);
    if (!adapter)
        return;
    QString const id = QString::fromStdString(adapter->id);
    if (id != settings()->getValue(Settings::Key::Adapters).toString()) {
        settings()->setValue(Settings::Key::Adapters, id);
        settings()->setValue(Settings::Key::IpAddress, QVariant());
    }
}

void MainWidget::Impl::fillAddressComboBox(Interface const& adapter)
{
    // Clearing and the first append each run onAddressChanged; it reads its own copy of the
    // current adapter, so `adapter` (a copy too) stays valid whatever happens meanwhile.
    ipAddressComboBox->clear();
    for (IPAddressInfo const& info : adapter.ipAddressInfos)
        ipAddressComboBox->addItem(QString::fromStdString(info.address.toString()));
    if (adapter.ipAddressInfos.empty()) {
        // A cable unplugged takes the addresses away for a moment: the choice is kept for
        // when they come back.
        return;
    }
    QString const stored = settings()->getValue(Settings::Key::IpAddress).toString();
    int const found = ipAddressComboBox->findText(stored, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (found >= 0) {
        ipAddressComboBox->setCurrentIndex(found);
        return;
    }
    // The stored address belongs to the stored adapter: another adapter that is current for a
    // moment (the first one listed, before the stored one is reported) does not forget it.
    QVariant const storedAdapter = settings()->getValue(Settings::Key::Adapters);
    if (!storedAdapter.isValid() || storedAdapter.toString().toStdString() == adapter.id)
        settings()->setValue(Settings::Key::IpAddress, QVariant());
}

void MainWidget::Impl::onAddressChanged(int index)
{
    std::optional<Interface> const adapter = adapterAt(adaptersComboBox->currentIndex());
    if (!adapter || !adapter->isEnabled || !adapter->isConnected || adapter->ipAddressInfos.empty() || index < 0 ||
        index >= static_cast<int>(adapter->ipAddressInfos.size()))
        return;
    IPAddressInfo const address = adapter->ipAddressInfos[static_cast<std::size_t>(index)];
    resetDeviceModel();
    rawSender.reset();
    setUpDeviceModel(*adapter, address);
    if (packetCaptureReady)
        createRawSender(*adapter, address);
}

void MainWidget::Impl::selectStoredAdapter()
{
    std::string const id = settings()->getValue(Settings::Key::Adapters).toString().toStdString();
    QModelIndex const index = adaptersModel->indexOfInterface(id);
    if (index.isValid())
        adaptersComboBox->setCurrentIndex(index.row());
}

void MainWidget::Impl::forgetRemovedAdapter(int first, int last)
{
    // Only the stored adapter's own removal forgets it; an adapter that is absent for now
    // (unplugged before the start) stays chosen for when it comes back.
    QVariant const stored = settings()->getValue(Settings::Key::Adapters);
    if (!stored.isValid())
        return;
    std::string const id = stored.toString().toStdString();
    for (int row = first; row <= last; ++row) {
        Interface const* adapter = adaptersModel->interfaceAt(row);
        if (adapter != nullptr && adapter->id == id) {
            settings()->setValue(Settings::Key::Adapters, QVariant());
            return;
        }
    }
}

void MainWidget::Impl::onAdaptersRemoved()
{
    // The adapter whose address the table scans is gone: the table, its discovery and the
    // raw sender go too. When the combo box moved to another adapter, that one is taken up.
    if (modelAdapterId.empty() || adaptersModel->indexOfInterface(modelAdapterId).isValid())
        return;
    resetDeviceModel();
    rawSender.reset();
    std::optional<Interface> const adapter = adapterAt(adaptersComboBox->currentIndex());
    if (adapter)
        fillAddressComboBox(*adapter);
    else
        ipAddressComboBox->clear();
}

void MainWidget::Impl::onAdapterDataChanged(QModelIndex const& topLeft, QModelIndex const& /*bottomRight*/)
{
    if (topLeft.row() != adaptersComboBox->currentIndex())
        return;
    std::optional<Interface> const adapter = adapterAt(topLeft.row());
    if (adapter)
        fillAddressComboBox(*adapter);
}

// ---------------------------------------------------------------------------------------------
// Packet capture and the raw sender

void MainWidget::Impl::enablePacketCapture()
{
    packetCaptureReady = true;
    if (!deviceModel)
        return;
    std::optional<Interface> const adapter = adapterAt(adaptersComboBox->currentIndex());
    int const index = ipAddressComboBox->currentIndex();
    if (adapter && adapter->isEnabled && adapter->isConnected && !adapter->ipAddressInfos.empty() && index >= 0 &&
        index < static_cast<int>(adapter->ipAddressInfos.size()))
        createRawSender(*adapter, adapter->ipAddressInfos[static_cast<std::size_t>(index)]);
    if (rawSender)
        deviceModel->setPacketCaptureAvailable(1);
}

void MainWidget::Impl::createRawSender(Interface const& adapter, IPAddressInfo const& address)
{
    try {
        rawSender.reset(tq::varn::RawSender::createRawRawSender(adapter.id, address.address));
    } catch (tq::varn::RawSender::Exception const& e) {
        showBoxLater(QMessageBox::Critical, QString(),
                     QStringLiteral("No packet capture driver running.It may be stopped or not installed, reason: ") +
                         QString::fromUtf8(e.what()));
    } catch (...) {
        QMetaObject::invokeMethod(
            this, [this] { showInternalError(-1); }, Qt::QueuedConnection);
    }
}

// ---------------------------------------------------------------------------------------------
// Discovery reports

void MainWidget::Impl::onDiscoveryError(char const* reason)
{
    QString const text = QString::fromUtf8(reason != nullptr ? reason : "");
    post([this, text] { showDiscoveryError(text); });
}

void MainWidget::Impl::onScanStarted()
{
    post([this] { scanStarted(); });
}

void MainWidget::Impl::onScanFinished()
{
    post([this] { scanFinished(); });
}

void MainWidget::Impl::showDiscoveryError(QString const& reason)
{
    showBoxLater(QMessageBox::Critical, QString(),
                 QStringLiteral("Discovery service failed to start, reason: ") + reason);
}

void MainWidget::Impl::scanStarted()
{
    scanButton->setEnabled(false);
}

void MainWidget::Impl::scanFinished()
{
    scanButton->setEnabled(true);
}

// ---------------------------------------------------------------------------------------------
// Launcher reports

void MainWidget::Impl::onNotInstalled()
{
    post([this] {
        packetCaptureReady = false;
        QString const name = QString::fromUtf8(appinfo::displayName);
        QMessageBox::warning(widget, name + QStringLiteral(" - no packet library installed"),
                             QStringLiteral("A packet library (either Npcap or Winpcap) is required for ") + name +
                                 kFeaturesText);
    });
}

int MainWidget::Impl::askStart(NpfServiceLauncher::ServiceKind const& kind)
{
    // Blocks the launcher's thread until the GUI thread answered. The wait is the launcher's
    // question, not a blocking call into the GUI thread: the widget's destruction releases it
    // (as DoNotStart) before it waits for the launcher's check, so the two cannot wait for
    // each other once the event loop has stopped.
    NpfServiceLauncher* const asking = launcherForQuestions;
    std::shared_ptr<NpfServiceLauncher::Question> question = asking != nullptr ? asking->openQuestion() : nullptr;
    if (!question)
        return NpfServiceLauncher::DoNotStart;
    NpfServiceLauncher::ServiceKind const kindCopy = kind;
    QMetaObject::invokeMethod(
        this,
        [this, question, kindCopy] {
            if (!question->isOpen() || shuttingDown)
                return;
            question->answer(askStartPacketLibrary(kindCopy));
        },
        Qt::QueuedConnection);
    ++questionsAsked;
    // Nothing of this Impl is touched after the wait: a released question may mean it is
    // being destroyed.
    return question->wait();
}

int MainWidget::Impl::askStartPacketLibrary(NpfServiceLauncher::ServiceKind kind)
{
    QString name;
    if (static_cast<int>(kind) == 0)
        name = QStringLiteral("npcap");
    else if (static_cast<int>(kind) == 1)
        name = QStringLiteral("npf");
    QString const display = QString::fromUtf8(appinfo::displayName);
    QMessageBox box(QMessageBox::Warning, display + QStringLiteral(" - ") + name + QStringLiteral(" not started"),
                    QStringLiteral("The ") + name + QStringLiteral(" library must be started for ") + display +
                        kFeaturesText + QStringLiteral("\n\nDo you want to start ") + name + QStringLiteral(" now ? "),
                    QMessageBox::Yes | QMessageBox::No, widget);
    box.setDefaultButton(QMessageBox::Yes);
    box.setEscapeButton(QMessageBox::No);
    auto* check = new QCheckBox(
        QStringLiteral("Do you want to configure the library to automatically at startup (recommended)?"));
    check->setChecked(true);
    box.setCheckBox(check);
    // The box is closed (as No) when the widget shuts down while it is open.
    if (box.exec() != QMessageBox::Yes || shuttingDown)
        return NpfServiceLauncher::DoNotStart;
    return check->isChecked() ? NpfServiceLauncher::StartAndSetAutomatic : NpfServiceLauncher::Start;
}

void MainWidget::Impl::onRunning()
{
    post([this] { QTimer::singleShot(500, widget, [this] { enablePacketCapture(); }); });
}

void MainWidget::Impl::onStartFailed()
{
    post([this] {
        QMessageBox::warning(widget, QString::fromUtf8(appinfo::displayName),
                             QStringLiteral("The packet library service could not start"));
    });
}
