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
// The two CPU goals are relative to the updater's own CPU, so a slow-down of the updater,
// common to the direct and the GUI path, cannot fail them. Each round therefore also uploads
// the same package to the same units with plain libcurl, in rotating order with the other two
// (no code of ours: one thread and one easy handle per unit, the file read by libcurl's own
// fread, as `curl -T` does, each unit's file then checked on its server), and the direct
// run's process CPU per unit is judged against that reference's.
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

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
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

// The direct run's CPU per unit against the plain libcurl upload's CPU per unit, at most (see
// bench/README.md for the figures it rests on).
constexpr double kDirectCurlLimit = 3.0;

// The reference: `file` uploaded to every unit's update folder (the name the updater gives
// it) with plain libcurl, each unit on a thread of its own, at once. Empty when every unit
// took the whole file, else what went wrong.
std::string uploadWithLibcurl(std::vector<std::string> const& ips, fs::path const& file, std::size_t size)
{
    std::vector<std::string> errors(ips.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ips.size(); ++i)
        threads.emplace_back([&, i] {
            FILE* in = std::fopen(file.c_str(), "rb");
            CURL* c = curl_easy_init();
            if (in == nullptr || c == nullptr) {
                errors[i] = "cannot open the package or a libcurl handle";
            } else {
                std::string const url = "ftp://" + ips[i] + "/A:/update/tqupdate.pkg";
                curl_easy_setopt(c, CURLOPT_URL, url.c_str());
                curl_easy_setopt(c, CURLOPT_USERPWD, "vax:plimbo");
                curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
                curl_easy_setopt(c, CURLOPT_READDATA, in);
                curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
                CURLcode const rc = curl_easy_perform(c);
                curl_off_t sent = 0;
                curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent);
                if (rc != CURLE_OK)
                    errors[i] = ips[i] + ": " + curl_easy_strerror(rc);
                else if (sent != static_cast<curl_off_t>(size))
                    errors[i] = ips[i] + ": " + std::to_string(sent) + " of " + std::to_string(size) + " bytes sent";
            }
            if (c != nullptr)
                curl_easy_cleanup(c);
            if (in != nullptr)
                std::fclose(in);
        });
    for (auto& t : threads)
        t.join();
    std::string all;
    for (auto const& e : errors)
        if (!e.empty())
            all += (all.empty() ? "" : "; ") + e;
    return all;
}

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
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        return 1;

    std::ostringstream json;
    json << R"({"defaults": {"reboot_time": 0.1}, "units": [)";
    std::map<std::string, int> units;
    std::map<std::string, std::string> macs; // by IP address
    for (int i = 0; i < kUnits; ++i) {
        char mac[32], ip[32];
        std::snprintf(mac, sizeof mac, "02:54:5B:00:00:%02X", i + 1);
        std::snprintf(ip, sizeof ip, "10.77.0.%d", 10 + i);
        units[ip] = tq::varn::VS9;
        macs[ip] = mac;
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
                " GUI step / direct report | longest loop stall ms | GUI CPU ms in it | status steps shown |"
                " libcurl s | libcurl CPU ms per unit | direct / libcurl CPU per unit |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");

    std::vector<std::string> ips;
    for (auto const& [ip, type] : units)
        ips.push_back(ip);

    // The three sides (direct, GUI, libcurl) rotate their order from round to round.
    std::size_t reboots = 0;
    std::vector<double> ratios, cpuRatios, stepRatios, curlRatios;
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
        double curlWall = 0; // the libcurl reference's wall time, s
        double curlCpu = 0;  // and its process CPU, s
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
        // The reference outside our code: the same package to the same units, plain libcurl.
        // The units keep the file as the updater leaves it (its next run lists and deletes it)
        // and are not rebooted.
        auto runCurl = [&]() -> bool {
            auto const start = Clock::now();
            double const cpu0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
            std::string const error = uploadWithLibcurl(ips, packagePath, package.size());
            curlWall = std::chrono::duration<double>(Clock::now() - start).count();
            curlCpu = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
            if (!error.empty()) {
                std::fprintf(stderr, "libcurl upload failed: %s\n", error.c_str());
                return false;
            }
            for (auto const& ip : ips) {
                std::error_code ec;
                fs::path const held = fs::path(fleet.unitRoot(macs[ip])) / "A:" / "update" / "tqupdate.pkg";
                if (fs::file_size(held, ec) != package.size()) {
                    std::fprintf(stderr, "libcurl upload: %s holds %s, not the %zu bytes sent\n", ip.c_str(),
                                 ec ? "no package" : std::to_string(fs::file_size(held, ec)).c_str(), package.size());
                    return false;
                }
            }
            return true;
        };
        std::function<bool()> const sides[] = {runDirect, runGui, runCurl};
        for (int k = 0; k < 3; ++k)
            if (!sides[(round + k) % 3]())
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
        curlRatios.push_back(directCpu / curlCpu);
        std::printf(
            "| %d | %.3f | %.3f | %.3f | %.1f | %.1f | %.2f | %.0f | %.0f | %.1f | %lld | %.1f | %d | %.3f | %.1f | "
            "%.2f |\n",
            round, direct, gui, gui / direct, directCpu * 1000 / kUnits, guiCpu * 1000 / kUnits, guiCpu / directCpu,
            directPerReport * 1e6, guiPerStep * 1e6, guiPerStep / directPerReport, static_cast<long long>(longestStall),
            stallCpuMs, steps, curlWall, curlCpu * 1000 / kUnits, directCpu / curlCpu);
        std::fflush(stdout);
    }
    std::printf("GUI thread CPU / direct CPU per unit: %s; per step / per report: %s; wall GUI / direct: %s; longest "
                "stall ms: %s; direct / libcurl CPU per unit: %s; load %s\n",
                tqbench::spreadText(tqbench::spreadOf(cpuRatios), "%.3f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(stepRatios), "%.1f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(ratios), "%.3f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(stalls), "%.0f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(curlRatios), "%.2f").c_str(), tqbench::loadAverage().c_str());
    tqbench::Goals goals;
    goals.check("GUI thread CPU / direct run CPU, per unit (median)", tqbench::spreadOf(cpuRatios).median, kGuiCpuLimit,
                true);
    goals.check("GUI thread CPU per step / direct CPU per report (median)", tqbench::spreadOf(stepRatios).median,
                kGuiStepLimit, true);
    goals.check("longest event-loop stall while progress flows (ms)", *std::max_element(stalls.begin(), stalls.end()),
                50, true);
    goals.check("direct run CPU / plain libcurl upload CPU, per unit (median)", tqbench::spreadOf(curlRatios).median,
                kDirectCurlLimit, true);
    return goals.exitCode();
}
