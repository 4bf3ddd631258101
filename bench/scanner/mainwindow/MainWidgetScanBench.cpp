// A scan of 2000 simulated units (tools/fleet, one /21) through the real main widget, against
// the same 2000 rows in a plain Qt table in the same run. Reported per round:
//   - widget: the address chosen again (a fresh table model and scan, as when the user picks
//     the address) until the device count label shows 2000;
//   - peer: the same rows' texts (from the fleet's unit list) appended one per posted event,
//     at the pace the widget's latest scan took them in (rows shown over time), to a
//     QStandardItemModel of 13 columns behind a sorting QSortFilterProxyModel shown in a
//     QTableView, until the last row is in;
//   - the widget against the peer of the same round: GUI-thread CPU time per unit (judged) and
//     wall time (shown only);
//   - the longest gap between two ticks of a 10 ms heartbeat timer during the widget's scan.
// Both times end with one more processEvents() so that the view's layout and paint count.
// The peer is fed at the widget's own pace, so a slower widget slows its peer alike and the
// wall ratio stays near 1 whatever the widget costs: the wall times only show that both sides
// kept up with the answers. What the GUI thread spent on the rows is its CPU time. Sides
// alternate which goes first from round to round. Goals (exit 1 when missed, not in a smoke
// run): the widget's GUI-thread CPU per unit at most 1.5x the peer's (median of the per-round
// ratios); no stall over 100 ms.
//
//   scanner_mainwindow_scan_bench [--units 2000] [--rounds 3]
//
// Run as root inside `unshare --net` (see bench/README.md).
#include "MainWidgetImpl.h"

#include "ConfigHome.h"
#include "Fleet.h"
#include "Rounds.h"
#include "varnlib/ObjectList.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

struct MainWidgetTestAccess {
    static MainWidget::Impl& impl(MainWidget& widget) { return *widget.m_impl; }
};

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Unit {
    std::string mac, ip, unitName, serial;
};

// CPU seconds of the calling thread (the GUI thread), which other processes do not inflate.
double threadCpu()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string run(std::string const& cmd)
{
    std::string out;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr)
        return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f) != nullptr)
        out += buf;
    ::pclose(f);
    return out;
}

// The kernel's neighbour table is shared by all namespaces and holds about 1024 resolved
// entries; permanent ones do not count. So every address of the scanned /21 gets one on the
// scanner side, pointing at the fleet's end of the veth pair.
bool addNeighbours(tqtest::Fleet const& fleet)
{
    std::string const link = run("ip -n " + fleet.fleetNamespace() + " -o link show type veth");
    auto const at = link.find("link/ether ");
    if (at == std::string::npos)
        return false;
    std::string const fleetMac = link.substr(at + 11, 17);
    char batch[] = "/tmp/tq-scan-bench-neigh-XXXXXX";
    int const fd = ::mkstemp(batch);
    if (fd < 0)
        return false;
    std::string neigh;
    for (int a = 2; a < 2047; ++a)
        neigh += "neigh replace 10.77." + std::to_string(a / 256) + "." + std::to_string(a % 256) + " lladdr " +
                 fleetMac + " dev " + fleet.scannerInterface() + " nud permanent\n";
    bool const written = ::write(fd, neigh.data(), neigh.size()) == ssize_t(neigh.size());
    ::close(fd);
    if (written)
        run("ip -n " + fleet.scannerNamespace() + " -batch " + batch);
    ::unlink(batch);
    return written;
}

// Runs the event loop until `condition` holds (checked every millisecond) or the time-out.
bool runLoopUntil(std::function<bool()> const& condition, int timeoutMs)
{
    if (condition())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setInterval(1);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (condition())
            loop.quit();
    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    check.start();
    loop.exec();
    return condition();
}

// When the rows of a scan came in: ms from the scan's start, rows shown then.
using Arrivals = std::vector<std::pair<qint64, int>>;

// The peer: the same rows in a QStandardItemModel behind a sorting proxy, in a shown view.
class Peer {
public:
    explicit Peer(std::vector<Unit> const& units)
        : m_model(0, 13)
    {
        for (Unit const& u : units)
            m_rows.push_back(
                {QStringLiteral("VS-9"), QString::fromStdString(u.unitName), QStringLiteral("001: Default"),
                 QString::fromStdString(u.mac), QString::fromStdString(u.ip), QStringLiteral("2.15.0.8"),
                 QString::fromStdString(u.serial), QStringLiteral("No"), QStringLiteral("Static"),
                 QStringLiteral("Off"), QStringLiteral("Off"), QStringLiteral("Off"), QStringLiteral("Default")});
        m_proxy.setSourceModel(&m_model);
        m_view.setModel(&m_proxy);
        m_view.setSortingEnabled(true);
        m_view.sortByColumn(4, Qt::AscendingOrder);
        m_view.resize(1530, 564);
        m_view.show();
        QCoreApplication::processEvents();
    }

    // Appends every row, one per posted event, at the pace the widget's last scan took its
    // answers in (`arrivals`: ms from the start, rows shown then). Returns the seconds until
    // the last row is in.
    double append(Arrivals const& arrivals)
    {
        m_next = 0;
        double const cpuStart = threadCpu();
        auto const start = Clock::now();
        int shown = 0;
        for (auto const& [ms, rows] : arrivals) {
            int const n = std::min(rows, int(m_rows.size())) - shown;
            shown += std::max(n, 0);
            QTimer::singleShot(std::chrono::milliseconds(ms), Qt::PreciseTimer, &m_view, [this, n] {
                for (int i = 0; i < n; ++i)
                    QMetaObject::invokeMethod(
                        &m_view, [this] { appendOne(); }, Qt::QueuedConnection);
            });
        }
        runLoopUntil([&] { return m_next == m_rows.size(); }, 60000);
        QCoreApplication::processEvents();
        double const s = std::chrono::duration<double>(Clock::now() - start).count();
        cpu = threadCpu() - cpuStart;
        return m_model.rowCount() == int(m_rows.size()) ? s : -1;
    }

    double cpu = 0; // GUI-thread CPU seconds of the last append()

private:
    void appendOne()
    {
        QList<QStandardItem*> items;
        for (QString const& t : m_rows[m_next])
            items.append(new QStandardItem(t));
        m_model.appendRow(items);
        ++m_next;
    }

    std::vector<QStringList> m_rows;
    std::size_t m_next = 0;
    QStandardItemModel m_model;
    QSortFilterProxyModel m_proxy;
    QTableView m_view;
};

} // namespace

int main(int argc, char** argv)
{
    int count = 2000;
    int const rounds = tqbench::takeRounds(argc, argv, 3);
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--units" && i + 1 < argc)
            count = std::atoi(argv[++i]);
    }
    count = std::clamp(count, 1, 2000);

    // The widget's settings go to a folder of this run's own, removed at exit.
    if (tqbench::useOwnConfigHome("tq-scan-bench").empty())
        return 1;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);

    // The fleet: units from 10.77.0.10 on, in 10.77.0.0/21.
    std::vector<Unit> units;
    std::ostringstream json;
    json << R"({"fileservers": false, "defaults": {"netmask": "255.255.248.0"}, "units": [)";
    for (int i = 0; i < count; ++i) {
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:54:5A:00:%02X:%02X", (i >> 8) & 0xFF, i & 0xFF);
        int const a = 10 + i;
        Unit u{mac, "10.77." + std::to_string(a / 256) + "." + std::to_string(a % 256), "Unit " + std::to_string(i + 1),
               "SN" + std::to_string(100000 + i)};
        json << (i > 0 ? "," : "") << R"({"mac": ")" << u.mac << R"(", "ip": ")" << u.ip
             << R"(", "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9", "DEV_UNIT_NAME": ")" << u.unitName
             << R"(", "DEV_SERIAL": ")" << u.serial << R"("}})";
        units.push_back(std::move(u));
    }
    json << "]}";
    tqtest::FleetOptions options = tqtest::FleetOptions::json(json.str());
    options.scannerAddresses = {"10.77.0.1/21"};
    options.startTimeout = std::chrono::milliseconds(60000);
    tqtest::Fleet fleet(options);
    if (!fleet.ok()) {
        std::fprintf(stderr, "no fleet: %s\n", fleet.error().c_str());
        return 1;
    }
    if (!addNeighbours(fleet)) {
        std::fprintf(stderr, "could not add the neighbour entries\n");
        return 1;
    }
    tqtest::Fleet::ScannerSide side(fleet);
    if (!side.entered())
        return 1;

    static int qtArgc = 1;
    static char name[] = "scanner_mainwindow_scan_bench";
    static char* qtArgv[] = {name, nullptr};
    QApplication app(qtArgc, qtArgv);
    tq::varn::objectlist::loadObjectListFromFile(std::string(TQ_BINARY_DIR) + "/resources/obj_tq.eol");

    QString const target = QString::number(count);
    // The widget picks the scanner side's veth (the only adapter there) and scans at once;
    // that first scan warms up and shows that every unit answers.
    MainWidget widget;
    widget.resize(1530, 564);
    widget.show();
    MainWidget::Impl& impl = MainWidgetTestAccess::impl(widget);
    if (!runLoopUntil(
            [&] { return impl.deviceModel && impl.deviceCountLabel->text() == target && impl.scanButton->isEnabled(); },
            120000)) {
        std::fprintf(stderr, "the first scan found %s units of %d\n", qPrintable(impl.deviceCountLabel->text()), count);
        return 1;
    }

    std::printf("%d units, %d rounds, load average %s\n", count, rounds, tqbench::loadAverage().c_str());
    std::printf("| round | widget GUI CPU us/unit | peer GUI CPU us/unit | CPU widget / peer | widget s | peer s "
                "| wall widget / peer | longest loop stall ms | stall ended at ms |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");

    std::vector<double> widgetTimes, peerTimes, ratios, cpuRatios, stalls, widgetCpuPerUnit, peerCpuPerUnit;
    Arrivals arrivals; // of the widget's last scan, the peer's pace
    // Round 0: one scan of the widget, untimed, gives the pace of round 1's peer.
    for (int round = 0; round <= rounds; ++round) {
        double ours = 0;
        double theirs = 0;
        double oursCpu = 0;
        double theirsCpu = 0;
        qint64 longestStall = 0;
        qint64 stallEnd = 0; // ms from the scan's start to the end of the longest gap
        auto runWidget = [&]() -> bool {
            QElapsedTimer sinceTick;
            QTimer heartbeat;
            heartbeat.setInterval(10);
            QElapsedTimer sinceStart;
            QObject::connect(&heartbeat, &QTimer::timeout, [&] {
                qint64 const gap = sinceTick.restart();
                if (gap > longestStall) {
                    longestStall = gap;
                    stallEnd = sinceStart.elapsed();
                }
            });
            double const cpuStart = threadCpu();
            auto const start = Clock::now();
            sinceStart.start();
            sinceTick.start();
            heartbeat.start();
            // The user's choice of the address again: a fresh table model and scan.
            impl.onAddressChanged(impl.ipAddressComboBox->currentIndex());
            arrivals.clear();
            QMetaObject::Connection const recording =
                QObject::connect(impl.deviceModel.get(), &QAbstractItemModel::rowsInserted, &widget,
                                 [&] { arrivals.emplace_back(sinceStart.elapsed(), impl.deviceModel->rowCount()); });
            bool const shown = runLoopUntil([&] { return impl.deviceCountLabel->text() == target; }, 120000);
            QCoreApplication::processEvents();
            ours = std::chrono::duration<double>(Clock::now() - start).count();
            oursCpu = threadCpu() - cpuStart;
            // The stall counts until the scan's end.
            runLoopUntil([&] { return impl.scanButton->isEnabled(); }, 120000);
            heartbeat.stop();
            QObject::disconnect(recording);
            longestStall = std::max(longestStall, sinceTick.elapsed());
            if (!shown)
                std::fprintf(stderr, "the widget showed %s units of %d\n", qPrintable(impl.deviceCountLabel->text()),
                             count);
            return shown;
        };
        auto runPeer = [&]() -> bool {
            Peer fresh(units);
            theirs = fresh.append(arrivals);
            theirsCpu = fresh.cpu;
            return theirs > 0;
        };
        if (round == 0) {
            if (!runWidget())
                return 1;
            continue;
        }
        bool const widgetFirst = tqbench::oursFirst(round);
        if (!(widgetFirst ? runWidget() : runPeer()) || !(widgetFirst ? runPeer() : runWidget()))
            return 1;
        widgetTimes.push_back(ours);
        peerTimes.push_back(theirs);
        ratios.push_back(ours / theirs);
        cpuRatios.push_back(oursCpu / theirsCpu);
        widgetCpuPerUnit.push_back(oursCpu * 1e6 / count);
        peerCpuPerUnit.push_back(theirsCpu * 1e6 / count);
        stalls.push_back(static_cast<double>(longestStall));
        std::printf("| %d | %.1f | %.1f | %.2f | %.3f | %.3f | %.2f | %lld | %lld |\n", round, oursCpu * 1e6 / count,
                    theirsCpu * 1e6 / count, oursCpu / theirsCpu, ours, theirs, ours / theirs,
                    static_cast<long long>(longestStall), static_cast<long long>(stallEnd));
        std::fflush(stdout);
    }
    std::printf("GUI CPU us per unit, widget: %s; peer: %s; widget / peer: %s\n",
                tqbench::spreadText(tqbench::spreadOf(widgetCpuPerUnit), "%.1f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(peerCpuPerUnit), "%.1f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(cpuRatios)).c_str());
    std::printf("wall s, widget: %s; peer: %s; widget / peer: %s (the peer keeps the widget's pace: shown only)\n",
                tqbench::spreadText(tqbench::spreadOf(widgetTimes), "%.3f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(peerTimes), "%.3f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(ratios)).c_str());
    std::printf("longest stall ms: %s; load average %s\n",
                tqbench::spreadText(tqbench::spreadOf(stalls), "%.0f").c_str(), tqbench::loadAverage().c_str());
    tqbench::Goals goals;
    goals.check("GUI CPU per unit, widget / peer, median of the rounds", tqbench::spreadOf(cpuRatios).median, 1.5,
                true);
    goals.check("longest event-loop stall during the widget's scan (ms)",
                *std::max_element(stalls.begin(), stalls.end()), 100, true);
    return goals.exitCode();
}
