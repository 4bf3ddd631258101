// A scan of 2000 simulated units (tools/fleet, one /21) through the real main widget, against
// the same 2000 rows in a plain Qt table in the same run. Reported per round:
//   - widget: the address chosen again (a fresh table model and scan, as when the user picks
//     the address) until the device count label shows 2000;
//   - peer: the same rows' texts (from the fleet's unit list) appended one per queued call,
//     posted by a feeder thread at the pace the answers of the widget's latest scan reached
//     the scanner side's veth (stamped by the kernel), to a QStandardItemModel of 13 columns
//     behind a sorting QSortFilterProxyModel shown in a QTableView, until the last row is in;
//   - the widget against the peer of the same round: GUI-thread CPU time per unit (judged) and
//     wall time (shown only);
//   - the longest gap between two ticks of a 10 ms heartbeat timer during the widget's scan.
// Both times end with one more processEvents() so that the view's layout and paint count.
// Both sides are fed alike: the widget's answers reach its GUI thread as queued calls from the
// discovery's thread as they come in, the peer's rows as queued calls from its feeder thread
// at the times those answers came in; no GUI-thread clock counts the feeder's waiting and
// posting. The peer's pace is the network's, not the widget's: a widget that falls behind
// its answers does not slow its peer (a peer paced by the widget's rows paints once per row
// when the widget is slow, and its CPU rose with the widget's). What the GUI thread spent
// on the rows is its CPU time. Sides alternate which goes first from round to round. Goals
// (exit 1 when missed, not in a smoke run): the widget's GUI-thread CPU per unit at most 1.5x
// the peer's (median of the per-round ratios); no stall over 100 ms.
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
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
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

// When the answers of a scan came in: us from the scan's start, units that had answered then.
using Arrivals = std::vector<std::pair<qint64, int>>;

// The units' answers as they reach the scanner side's veth, stamped by the kernel: when each
// unit's first datagram to the scanner's address came in, whatever the GUI thread was doing
// then. A packet socket of that interface keeps the datagrams, with their stamps, until the
// scan is over (its buffer holds far more than one scan's answers; a loss is reported).
class AnswerTap {
public:
    AnswerTap(std::string const& interface, std::string const& scannerAddress)
    {
        ::inet_pton(AF_INET, scannerAddress.c_str(), &m_scanner);
        m_fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_IP));
        if (m_fd < 0)
            return;
        int const on = 1;
        int const buffer = 64 << 20;
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_IP);
        at.sll_ifindex = int(::if_nametoindex(interface.c_str()));
        if (at.sll_ifindex == 0 || ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0 ||
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~AnswerTap()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    AnswerTap(AnswerTap const&) = delete;
    AnswerTap& operator=(AnswerTap const&) = delete;

    bool ok() const { return m_fd >= 0; }

    // Drops what came in so far and takes the scan's start.
    void start()
    {
        read([](timespec const&, in_addr_t) {});
        packetStatistics(); // the counters start again
        ::clock_gettime(CLOCK_REALTIME, &m_start);
    }

    // The answers since start(): one arrival per unit, at its first datagram. Empty when the
    // socket lost datagrams.
    Arrivals arrivals()
    {
        Arrivals out;
        std::set<in_addr_t> units;
        read([&](timespec const& stamp, in_addr_t from) {
            if (!units.insert(from).second)
                return;
            qint64 const us =
                (qint64(stamp.tv_sec) - m_start.tv_sec) * 1000000 + (stamp.tv_nsec - m_start.tv_nsec) / 1000;
            out.emplace_back(std::max<qint64>(us, 0), int(units.size()));
        });
        if (packetStatistics().tp_drops != 0)
            out.clear();
        return out;
    }

private:
    template <typename Fn>
    void read(Fn const& answer)
    {
        unsigned char packet[2048];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        for (;;) {
            sockaddr_ll from{};
            iovec io{packet, sizeof packet};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &io;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            ssize_t const n = ::recvmsg(m_fd, &msg, 0);
            if (n < 0)
                return;
            if (from.sll_pkttype == PACKET_OUTGOING || n < ssize_t(sizeof(iphdr)))
                continue;
            iphdr header{};
            std::memcpy(&header, packet, sizeof header);
            if (header.protocol != IPPROTO_UDP || header.daddr != m_scanner.s_addr)
                continue;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec stamp{};
                    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                    answer(stamp, header.saddr);
                }
        }
    }
    tpacket_stats packetStatistics()
    {
        tpacket_stats stats{};
        socklen_t len = sizeof stats;
        ::getsockopt(m_fd, SOL_PACKET, PACKET_STATISTICS, &stats, &len);
        return stats;
    }

    int m_fd = -1;
    in_addr m_scanner{};
    timespec m_start{};
};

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

    // Appends every row, one queued call per row, at the pace the answers of the widget's last
    // scan came in (`arrivals`: us from the start, units answered then). The calls come from a
    // feeder thread, as the widget's answers come from the discovery's thread: the GUI thread
    // runs the calls and the rows, and nothing of the feeding (the thread's start included,
    // made before the clock). Returns the seconds until the last row is in.
    double append(Arrivals const& arrivals)
    {
        m_next = 0;
        std::promise<Clock::time_point> go;
        std::thread feeder([this, &arrivals, started = go.get_future()]() mutable {
            Clock::time_point const start = started.get();
            int shown = 0;
            for (auto const& [us, rows] : arrivals) {
                int const n = std::min(rows, int(m_rows.size())) - shown;
                if (n <= 0)
                    continue;
                shown += n;
                std::this_thread::sleep_until(start + std::chrono::microseconds(us));
                for (int i = 0; i < n; ++i)
                    QMetaObject::invokeMethod(
                        &m_view, [this] { appendOne(); }, Qt::QueuedConnection);
            }
        });
        double const cpuStart = threadCpu();
        auto const start = Clock::now();
        go.set_value(start);
        runLoopUntil([&] { return m_next == m_rows.size(); }, 60000);
        QCoreApplication::processEvents();
        double const s = std::chrono::duration<double>(Clock::now() - start).count();
        cpu = threadCpu() - cpuStart;
        feeder.join();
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
    AnswerTap tap(fleet.scannerInterface(), "10.77.0.1");
    if (!tap.ok()) {
        std::fprintf(stderr, "no packet socket on %s: %s\n", fleet.scannerInterface().c_str(), std::strerror(errno));
        return 1;
    }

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
    Arrivals arrivals; // the answers of the widget's last scan, the peer's pace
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
            tap.start();
            double const cpuStart = threadCpu();
            auto const start = Clock::now();
            sinceStart.start();
            sinceTick.start();
            heartbeat.start();
            // The user's choice of the address again: a fresh table model and scan.
            impl.onAddressChanged(impl.ipAddressComboBox->currentIndex());
            bool const shown = runLoopUntil([&] { return impl.deviceCountLabel->text() == target; }, 120000);
            QCoreApplication::processEvents();
            ours = std::chrono::duration<double>(Clock::now() - start).count();
            oursCpu = threadCpu() - cpuStart;
            // The stall counts until the scan's end.
            runLoopUntil([&] { return impl.scanButton->isEnabled(); }, 120000);
            heartbeat.stop();
            longestStall = std::max(longestStall, sinceTick.elapsed());
            if (!shown)
                std::fprintf(stderr, "the widget showed %s units of %d\n", qPrintable(impl.deviceCountLabel->text()),
                             count);
            arrivals = tap.arrivals();
            if (arrivals.empty() || arrivals.back().second != count) {
                std::fprintf(stderr, "the packet socket saw the answers of %d units of %d%s\n",
                             arrivals.empty() ? 0 : arrivals.back().second, count,
                             arrivals.empty() ? " (or lost some)" : "");
                return false;
            }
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
    std::printf("wall s, widget: %s; peer: %s; widget / peer: %s (shown only)\n",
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
