// Firmware update of 8 simulated units behind throttled FTP links (tools/fleet), started
// from the GUI (units selected in the main widget's table, Firmware Update pressed, the
// package picked in the file dialog, followed to "Complete" in the progress dialog) and, in
// the same run, driven directly through FirmwareUpdater with a delegate that only counts.
// Reported per round:
//   - direct: updateFirmware to onFinished, wall time and the process's CPU time (every
//     thread: the updater's own work);
//   - GUI: the button press returning (file dialog answered) to the dialog's Complete state,
//     wall time and the GUI thread's own CPU time over the same stretch;
//   - the GUI thread's CPU per unit against the direct run's CPU per unit, and its CPU per
//     status step shown against the direct run's CPU per progress report (both judged: the
//     medians of the per-round ratios), and the wall-time ratio (shown);
//   - the longest gap between two turns of the GUI thread's event loop (a 1 ms timer) while
//     the upload phase shows progress, and the number of status steps the dialog showed.
// The wall time is set by the throttled uploads and hides what the GUI thread spends; its CPU
// time does not: a slower progress step raises it step by step.
// Run as root inside `unshare --net` (see bench/README.md).
#include "MainWidgetImpl.h"

#include "ConfigHome.h"
#include "Fleet.h"
#include "Rounds.h"
#include "dialogs/FirmwareUpdateDialog.h"
#include "transfer/CurlHelper.h"
#include "varn_models/DeviceType.h"
#include "varnlib/ObjectList.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

struct MainWidgetTestAccess {
    static MainWidget::Impl& impl(MainWidget& widget) { return *widget.m_impl; }
};

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double cpuSeconds(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

constexpr int kUnits = 8;
// The GUI thread may spend at most this share of what the update itself costs the process
// when driven directly (per unit; see bench/README.md for the figures it rests on).
constexpr double kGuiCpuLimit = 4.0;
// The GUI thread's CPU per status step it shows, against the direct run's CPU per progress
// report, at most.
constexpr double kGuiStepLimit = 16.0;

class Counter : public FirmwareUpdater::Delegate {
public:
    void onFinished(FirmwareUpdater::Error e) override
    {
        std::lock_guard lock(mutex);
        result = e;
        finished = true;
        cv.notify_all();
    }
    void onUnitUploadProgress(std::string const&, int) override { ++progress; }
    bool waitFinished()
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::minutes(5), [&] { return finished; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    FirmwareUpdater::Error result = FirmwareUpdater::NoError;
    std::atomic<int> progress{0};
};

void runLoopUntil(std::function<bool()> const& condition, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition() && clock.elapsed() < timeoutMs) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

// Answers the file dialog with `path` and every message box with Ok.
class Answerer : public QObject {
public:
    explicit Answerer(QString path)
        : m_path(std::move(path))
    {
        m_timer.setInterval(5);
        connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
        m_timer.start();
    }

private:
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            if (auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(m_path);
            static_cast<QDialog*>(files)->done(QDialog::Accepted);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (QAbstractButton* ok = box->button(QMessageBox::Ok))
                QMetaObject::invokeMethod(ok, &QAbstractButton::click, Qt::QueuedConnection);
        }
    }
    QString m_path;
    QTimer m_timer;
};

void waitForReboots(tqtest::Fleet const& fleet, std::size_t total)
{
    fleet.waitForJournal({{"event", "reboot-done"}}, total, std::chrono::seconds(60));
}

} // namespace

int main(int argc, char** argv)
{
    long rate = 1000 * 1000;        // bytes/s per unit link
    std::size_t size = 4000 * 1000; // package bytes
    int const rounds = tqbench::takeRounds(argc, argv, 3);
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--rate" && i + 1 < argc)
            rate = std::atol(argv[++i]);
        else if (a == "--size" && i + 1 < argc)
            size = static_cast<std::size_t>(std::atol(argv[++i]));
    }

    // The window's settings go to a folder of this run's own, removed at exit.
    fs::path const settings = tqbench::useOwnConfigHome("tq-mainwindow-bench");
    if (settings.empty())
        return 1;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    std::ostringstream json;
    json << R"({"defaults": {"reboot_time": 0.1}, "units": [)";
    std::map<std::string, int> units;
    for (int i = 0; i < kUnits; ++i) {
        char mac[32], ip[32];
        std::snprintf(mac, sizeof mac, "02:54:5B:00:00:%02X", i + 1);
        std::snprintf(ip, sizeof ip, "10.77.0.%d", 10 + i);
        units[ip] = tq::varn::VS9;
        json << (i > 0 ? "," : "") << R"({"mac": ")" << mac << R"(", "ip": ")" << ip
             << R"(", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9"}, "files": {"rate": )" << rate << "}}";
    }
    json << "]}";
    tqtest::Fleet fleet(tqtest::FleetOptions::json(json.str()));
    if (!fleet.ok()) {
        std::fprintf(stderr, "no fleet: %s\n", fleet.error().c_str());
        return 1;
    }
    tqtest::Fleet::ScannerSide side(fleet);
    if (!side.entered())
        return 1;

    static int qtArgc = 1;
    static char name[] = "scanner_mainwindow_bench";
    static char* qtArgv[] = {name, nullptr};
    QApplication app(qtArgc, qtArgv);
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    tq::varn::objectlist::loadObjectListFromFile(std::string(TQ_BINARY_DIR) + "/resources/obj_tq.eol");

    std::string const package = [&] {
        std::string out = "PKGHEAD!INFO....VS-9";
        out.resize(16 + 32, '\0');
        out.resize(16 + 32 + size, 'x');
        return out;
    }();
    fs::path const packagePath = settings / "fw.pkg";
    std::ofstream(packagePath, std::ios::binary) << package;

    std::printf("8 units, %zu byte package, %ld B/s per link, ideal upload %.2f s\n", package.size(), rate,
                double(package.size()) / double(rate));
    std::printf("| round | direct s | GUI s | wall GUI / direct | direct CPU ms per unit | GUI thread CPU ms per unit |"
                " GUI / direct CPU per unit | direct CPU us per report | GUI thread CPU us per step |"
                " GUI step / direct report | longest loop stall ms | GUI CPU ms in it | status steps shown |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");

    // Direct and GUI runs alternate which goes first from round to round.
    std::size_t reboots = 0;
    std::vector<double> ratios, cpuRatios, stepRatios;
    std::vector<double> stalls;
    for (int round = 1; round <= rounds; ++round) {
        double direct = 0;
        double gui = 0;
        double directCpu = 0;  // the direct run's process CPU, s
        int directReports = 0; // the direct run's progress reports
        double guiCpu = 0;     // the GUI thread's CPU in the GUI run, s
        qint64 longestStall = 0;
        double stallCpuMs = 0; // the GUI thread's CPU within the longest stall
        int steps = 0;
        // Direct.
        auto runDirect = [&]() -> bool {
            {
                Counter counter;
                FirmwareUpdater updater(&counter);
                auto const start = Clock::now();
                double const cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
                updater.updateFirmware(units, packagePath.string());
                if (!counter.waitFinished() || counter.result != FirmwareUpdater::NoError) {
                    std::fprintf(stderr, "direct run failed (%d)\n", int(counter.result));
                    return false;
                }
                direct = std::chrono::duration<double>(Clock::now() - start).count();
                directCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
                directReports = counter.progress.load();
                updater.shutdown();
            }
            reboots += kUnits;
            waitForReboots(fleet, reboots);
            return true;
        };
        // From the GUI.
        auto runGui = [&]() -> bool {
            {
                MainWidget widget;
                widget.resize(1530, 564);
                widget.show();
                MainWidget::Impl& impl = MainWidgetTestAccess::impl(widget);
                runLoopUntil(
                    [&] {
                        return impl.deviceModel && impl.deviceCountLabel->text() == QString::number(kUnits) &&
                               impl.scanButton->isEnabled();
                    },
                    30000);
                impl.deviceListTableView->selectAll();
                auto* table =
                    impl.firmwareUpdateDialog->findChild<QTableWidget*>(QStringLiteral("deviceListTableWidget"));
                QObject::connect(table->model(), &QAbstractItemModel::dataChanged, &widget, [&] { ++steps; });
                Answerer answerer(QString::fromStdString(packagePath.string()));

                QElapsedTimer sinceTick;
                QTimer heartbeat;
                heartbeat.setInterval(1);
                // Gaps count while the upload phase shows progress: from the first status step
                // in the open dialog to the reboot phase.
                // Beside the longest gap: the GUI thread's CPU time within it, which tells a
                // busy thread (CPU close to the gap) from one that waited for a CPU (little).
                double cpuAtTick = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
                QObject::connect(&heartbeat, &QTimer::timeout, [&] {
                    qint64 const gap = sinceTick.restart();
                    double const cpuNow = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
                    if (steps > 0 && impl.firmwareUpdateDialog->state() == FirmwareUpdateDialog::Uploading &&
                        gap > longestStall) {
                        longestStall = gap;
                        stallCpuMs = (cpuNow - cpuAtTick) * 1000;
                    }
                    cpuAtTick = cpuNow;
                });
                auto const start = Clock::now();
                double const cpu0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
                impl.deviceUpdateButton->click(); // returns once the file dialog was answered
                sinceTick.start();
                heartbeat.start();
                runLoopUntil([&] { return impl.firmwareUpdateDialog->state() == FirmwareUpdateDialog::Complete; },
                             300000);
                gui = std::chrono::duration<double>(Clock::now() - start).count();
                guiCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
                heartbeat.stop();
                if (impl.firmwareUpdateDialog->state() != FirmwareUpdateDialog::Complete) {
                    std::fprintf(stderr, "GUI run did not complete\n");
                    return false;
                }
                runLoopUntil([&] { return !impl.firmwareRunActive; }, 10000);
            }
            reboots += kUnits;
            waitForReboots(fleet, reboots);
            return true;
        };
        bool const guiFirst = tqbench::oursFirst(round);
        if (!(guiFirst ? runGui() : runDirect()) || !(guiFirst ? runDirect() : runGui()))
            return 1;
        ratios.push_back(gui / direct);
        cpuRatios.push_back(guiCpu / directCpu);
        // The GUI thread's CPU per status step it showed, against the direct run's CPU per
        // progress report: the figure a slower step raises (the widget shows fewer steps when
        // each takes longer, so its CPU per unit hides part of it).
        double const directPerReport = directCpu / std::max(1, directReports);
        double const guiPerStep = guiCpu / std::max(1, steps);
        stepRatios.push_back(guiPerStep / directPerReport);
        stalls.push_back(static_cast<double>(longestStall));
        std::printf("| %d | %.3f | %.3f | %.3f | %.1f | %.1f | %.2f | %.0f | %.0f | %.1f | %lld | %.1f | %d |\n", round,
                    direct, gui, gui / direct, directCpu * 1000 / kUnits, guiCpu * 1000 / kUnits, guiCpu / directCpu,
                    directPerReport * 1e6, guiPerStep * 1e6, guiPerStep / directPerReport,
                    static_cast<long long>(longestStall), stallCpuMs, steps);
        std::fflush(stdout);
    }
    std::printf("GUI thread CPU / direct CPU per unit: %s; per step / per report: %s; wall GUI / direct: %s; longest "
                "stall ms: %s; load %s\n",
                tqbench::spreadText(tqbench::spreadOf(cpuRatios), "%.3f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(stepRatios), "%.1f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(ratios), "%.3f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(stalls), "%.0f").c_str(), tqbench::loadAverage().c_str());
    tqbench::Goals goals;
    goals.check("GUI thread CPU / direct run CPU, per unit (median)", tqbench::spreadOf(cpuRatios).median, kGuiCpuLimit,
                true);
    goals.check("GUI thread CPU per step / direct CPU per report (median)", tqbench::spreadOf(stepRatios).median,
                kGuiStepLimit, true);
    goals.check("longest event-loop stall while progress flows (ms)", *std::max_element(stalls.begin(), stalls.end()),
                50, true);
    return goals.exitCode();
}
