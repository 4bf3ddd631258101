#pragma once
// MainWidget's behaviour. One class in three groups of members:
//   MainWidget.cpp           construction and destruction, adapter and address choice, the
//                            device table model, scanning, the header state, the discovery
//                            and launcher reports, the raw sender and the posting rule;
//   MainWidgetActions.cpp    the unit actions of the table cells, rename, CSV export and the
//                            raw-sender errors (RawSenderDelegate);
//   MainWidgetTransfers.cpp  the firmware update and log retrieval front end (the two
//                            buttons, the workers' reports, the cancel flags).
// Bases, fields and construction steps of the last two groups are marked "unit actions" and
// "transfers" below and in MainWidget.cpp; they keep the places given here.
//
// Posting rule: every report of another thread copies its arguments into a functor and hands
// it to QMetaObject::invokeMethod with a context object of the GUI thread and automatic
// connection: from another thread it is queued and the caller does not wait; on the GUI
// thread it runs at once. The two blocking exceptions are the launcher's start question
// (askStart) and the firmware worker's incompatible-units question.

#include "mainwindow/MainWidget.h"
#include "ui_MainWidget.h"

#include "adapters/IPAddressInfo.h"
#include "adapters/Interface.h"
#include "dialogs/RawSenderDelegate.h"
#include "varn_models/DeviceColumns.h"
#include "varn_models/DiscoveredDevicesModel.h"
#include "varn_models/DiscoveredDevicesTableModel.h"
#include "varn_models/NpfServiceLauncher.h"
#include "varnlib/RawSender.h"
#include "views/ItemAction.h"
#include "workers/FirmwareUpdater.h"
#include "workers/LogRetriever.h"

#include <QMap>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class AdaptersListModel;
class DeviceNameItemDelegate;
class FirmwareUpdateDialog; // transfers
class LogRetrievalDialog;   // transfers
class ProgressDialog;       // transfers: the base of both
class QAbstractItemModel;
class QLineEdit;
class QModelIndex;

class MainWidget::Impl : public QObject,
                         public Ui::MainWidget,
                         public FirmwareUpdater::Delegate, // transfers
                         public LogRetriever::Delegate,    // transfers
                         public tq::varn::DiscoveredDevicesModel::Delegate,
                         public RawSenderDelegate, // unit actions
                         public tq::varn::NpfServiceLauncher::Delegate {
public:
    explicit Impl(::MainWidget* widget);
    ~Impl() override;

    Impl(Impl const&) = delete;
    Impl& operator=(Impl const&) = delete;

    struct RawSenderDeleter {
        void operator()(tq::varn::RawSender* sender) const noexcept
        {
            if (sender != nullptr)
                sender->destroy();
        }
    };

    // ---- Fields, in this order ----
    ::MainWidget* widget;
    std::unique_ptr<tq::varn::RawSender, RawSenderDeleter> rawSender;
    std::unique_ptr<tq::varn::DiscoveredDevicesTableModel> deviceModel;
    tq::varn::NpfServiceLauncher::Pointer launcher;
    FirmwareUpdateDialog* firmwareUpdateDialog = nullptr; // transfers: child of widget
    LogRetrievalDialog* logRetrievalDialog = nullptr;     // transfers: child of widget
    std::unique_ptr<LogRetriever> logRetriever;           // transfers
    std::unique_ptr<FirmwareUpdater> firmwareUpdater;     // transfers
    std::atomic<bool> firmwareCancelRequested{false};     // transfers
    std::atomic<bool> logCancelRequested{false};          // transfers
    std::atomic<bool> packetCaptureReady{false};
    QMap<QString, QString> firmwareUnits; // transfers: IP text -> type text
    QMap<QString, QString> logUnits;      // transfers: IP text -> type text

    // transfers: a run is active from its start until its end report (or the end of its
    // incompatible-units question); its button stays disabled meanwhile (GUI thread only).
    bool firmwareRunActive = false;
    bool logRunActive = false;
    // transfers: upload percentages from the upload threads not shown yet, newest per unit;
    // one posted step at a time shows them all, so the dialog never lags behind the uploads.
    std::mutex progressMutex;
    std::map<QString, int> pendingProgress;
    bool progressStepPosted = false;
    // transfers: how far each unit of the current run got, by the reports shown so far (GUI
    // thread); the run's end texts are made from it (endOfFirmwareRun, endOfLogRun).
    enum class UnitStage {
        NotStarted, // no report yet
        Working,    // uploading, installing or downloading
        Uploaded,   // package uploaded (and installed), waiting for its reboot
        Done,
        Failed,
        Canceled,
    };
    std::map<QString, UnitStage> firmwareStages;
    std::map<QString, UnitStage> logStages;
    // transfers: files in the last written log archive (none until the run wrote one).
    std::optional<std::size_t> logArchiveFiles;

    // Not in the form: the adapter list (a child of this Impl) and the name column's delegate.
    AdaptersListModel* adaptersModel = nullptr;
    DeviceNameItemDelegate* nameDelegate = nullptr;
    // The adapter id and address the current device table scans (empty when none).
    std::string modelAdapterId;
    // The launcher while it exists, for the start question on the launcher's thread (the
    // unique pointer reads null while its deleter waits for that thread).
    tq::varn::NpfServiceLauncher* launcherForQuestions = nullptr;
    // Set once destruction began: posted start questions show nothing.
    std::atomic<bool> shuttingDown{false};
    // Whether header changes are stored (off while a table model is being replaced, so that
    // the empty or default header of the moment does not overwrite the stored state).
    bool headerTracking = false;

    // Start questions handed to the GUI thread so far.
    std::atomic<int> questionsAsked{0};

    // ---- Operations used by the unit actions and the transfers ----
    void resetDeviceModel();
    void refreshDevices();
    void showInternalError(int code);

    // ---- Adapters, addresses and the table model ----
    void setUpDeviceModel(tq::adapters::Interface const& adapter, tq::adapters::IPAddressInfo const& address);
    void restoreHeaderState();
    void saveHeaderState();
    void updateDeviceCount();
    void updateActionButtons();

    // A copy of the adapter record of that row of the adapter list (none when out of range).
    // Handlers work on copies: the list's own records move or vanish with the next report.
    std::optional<tq::adapters::Interface> adapterAt(int row) const;
    void onAdapterChanged(int row);
    void saveSelectedAdapter(int row);
    void fillAddressComboBox(tq::adapters::Interface const& adapter);
    void onAddressChanged(int index);
    void selectStoredAdapter();
    void forgetRemovedAdapter(int first, int last);
    void onAdaptersRemoved();
    void onAdapterDataChanged(QModelIndex const& topLeft, QModelIndex const& bottomRight);

    // ---- Packet capture and the raw sender ----
    void enablePacketCapture();
    void createRawSender(tq::adapters::Interface const& adapter, tq::adapters::IPAddressInfo const& address);
    int askStartPacketLibrary(tq::varn::NpfServiceLauncher::ServiceKind kind);

    // A message box with the main widget as parent, opened from the event loop rather than
    // from inside the caller (which may hold records that a nested loop would change).
    void showBoxLater(QMessageBox::Icon icon, QString const& title, QString const& text);

    // Posting rule (see above), with this Impl as context.
    template <typename Fn>
    void post(Fn&& fn)
    {
        QMetaObject::invokeMethod(this, std::forward<Fn>(fn), Qt::AutoConnection);
    }

    // ---- tq::varn::DiscoveredDevicesModel::Delegate ----
    // The table models report through a relay of their own (see MainWidget.cpp), so that
    // reports of a replaced model are dropped; these overrides serve callers that hold the
    // Impl itself.
    void onDiscoveryError(char const* reason) override;
    void onScanStarted() override;
    void onScanFinished() override;
    // GUI steps of the discovery reports.
    void showDiscoveryError(QString const& reason);
    void scanStarted();
    void scanFinished();

    // ---- tq::varn::NpfServiceLauncher::Delegate ----
    void onNotInstalled() override;
    int askStart(tq::varn::NpfServiceLauncher::ServiceKind const& kind) override;
    void onRunning() override;
    void onStartFailed() override;

    // ---- Unit actions (MainWidgetActions.cpp) ----
    void editIpSettings(QAbstractItemModel* model, QModelIndex const& index);
    void toggleIdentify(QAbstractItemModel* model, QModelIndex const& index);
    void rebootDevice(QAbstractItemModel* model, QModelIndex const& index);
    void changeRedundancyMode(QAbstractItemModel* model, QModelIndex const& index);
    void openWebInterface(QAbstractItemModel* model, QModelIndex const& index);
    void editHttpAuthentication(QAbstractItemModel* model, QModelIndex const& index);
    void doNothing(QAbstractItemModel* model, QModelIndex const& index);
    // The action of a column's cells (empty for a column without one).
    ItemAction actionOf(tq::varn::DeviceColumn column);
    void renameDevice(QLineEdit* editor);
    void exportToCsv();
    // RawSenderDelegate: onError posts its box (showRawSenderError) to the event loop.
    void onError(int code) override;
    int send(tq::adapters::MacAddress const& mac, tq::adapters::IPAddress const& ip, tq::varn::Batch& batch) override;
    void showRawSenderError(int code);
    // showInternalError, opened from the event loop rather than inside the caller.
    void showInternalErrorLater(int code);

    // ---- Transfers (MainWidgetTransfers.cpp) ----
    void updateFirmware();
    void retrieveLogs();

    // The transfer library's global initialisation (CurlHelper::globalInit; tests replace it).
    static int (*transferLibraryInit)();

    // Texts of the firmware and log dialogs and boxes, by FirmwareUpdater / LogRetriever error.
    static QString uploadStatusText(int error);
    static QString rebootStatusText(int error);
    static QString logStatusText(int error);
    static QString firmwareAbortText(int error);
    // The end text of a run that went on to its end while units failed (empty when none
    // failed: the dialog's own text stands), and a unit's text after a cancel.
    static QString firmwareCompleteText(int failed, int units);
    static QString logCompleteText(int failed, int units, bool archiveEmpty);
    static QString canceledUnitText(UnitStage stage);
    // The file dialog's filter: every selected unit of one type, or types mixed.
    static QString firmwarePackageFilter(bool oneType);

    // FirmwareUpdater::Delegate (worker and upload threads; posted to the GUI thread)
    void onUploadStarted() override;
    void onRebootStarted() override;
    void onFinished(FirmwareUpdater::Error error) override;
    void onUnitUploadStarted(std::string const& ip) override;
    void onUnitUploadProgress(std::string const& ip, int percent) override;
    void onUnitInstalling(std::string const& ip) override;
    void onUnitUploadFinished(std::string const& ip, FirmwareUpdater::Error error) override;
    void onUnitRebootFinished(std::string const& ip, FirmwareUpdater::Error error) override;
    void onIncompatibleUnits(std::set<int> const& deviceTypes, std::vector<std::string> const& ips) override;
    void onIncompatiblePackage(int deviceType) override;
    bool isFirmwareCancelRequested() override;

    // LogRetriever::Delegate (worker and download threads; posted to the GUI thread)
    void onLogRetrievalStarted() override;
    void onArchiving() override;
    void onLogRetrievalFinished(LogRetriever::Error error) override;
    void onUnitDownloadStarted(std::string const& ip) override;
    void onUnitDownloadFinished(std::string const& ip, LogRetriever::Error error) override;
    bool isLogCancelRequested() override;
    void onArchiveWritten(std::size_t fileCount) override;

    // GUI steps of the reports above.
    void showUploadStarted();
    void showUploadFinished(FirmwareUpdater::Error error);
    void showPendingProgress();
    void askIncompatibleUnits(std::set<int> const& deviceTypes, QStringList const& ips);
    void showIncompatiblePackage(int deviceType);
    void showLogRetrievalStarted();
    void showLogRetrievalFinished(LogRetriever::Error error);
    // A unit's report in a dialog: its status text, and how far it got.
    void showFirmwareUnit(QString const& ip, QString const& text, UnitStage stage);
    void showLogUnit(QString const& ip, QString const& text, UnitStage stage);
    // The end of a run, in one place: each row a cancel left without a final text gets one,
    // and the end state's text counts the failed units (empty: the dialog's own text).
    // Shared by both: gives each row of a cancelled run a final text and counts the failed.
    static int endUnits(std::map<QString, UnitStage>& stages, ProgressDialog* dialog, bool canceled);
    QString endOfFirmwareRun(FirmwareUpdater::Error error);
    QString endOfLogRun(LogRetriever::Error error);
    void setFirmwareRunActive(bool active);
    void setLogRunActive(bool active);
};
