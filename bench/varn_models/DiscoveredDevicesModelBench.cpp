// Cost of discovery answers on the GUI thread, for fleets of 250, 1000 and 5000 units:
//
//  direct   answers handed straight to the model's GUI-thread step: a first scan (every answer
//           inserts a row) and a second scan (every answer changes one field, the end removes
//           nothing); nanoseconds per answer.
//  fleet    a real scan by varnlib of the simulated fleet (tools/fleet) in a namespace pair of
//           our own: GUI-thread time per answer, and the longest stall of a 10 ms heartbeat
//           timer during the scan.
//
// The peer is the same rows in a QStandardItemModel (13 columns of items, a hash from MAC
// text to row, the object ids resolved once per scan as ours are) behind a QSortFilterProxyModel;
// our model sits behind one too, as in the program.
// The process enters a private network namespace first; nothing leaves it.
//
//   varn_models_bench [--direct-only] [--fleet-only] [--compare-only] [--no-compare]
//                        [--rounds 9] [--sizes 250,1000,5000]
//
// The direct part starts with an interleaved comparison (ours behind the proxy and the peer
// alternately, --rounds rounds, median of the per-round ratios); goals, failing the run when
// missed: an insert (a first scan) and an update (answers that change existing rows) each at
// or below the peer's cost.

#include "DiscoveredDevicesModelImpl.h"
#include "varn_models/DiscoveredDevicesTableModel.h"
#include "varnlib/Discovery.h"
#include "varnlib/ObjectList.h"
#include "varnlib/Version.h"

#include <benchmark/benchmark.h>

#include "Rounds.h"
#include "VarnValues.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QSortFilterProxyModel>
#include <QStandardItemModel>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace tq::varn {
// Hands the benchmark a reference to the object the model's m_impl points at, so that it can call
// the GUI-thread steps of a scan (currentGeneration, markDevicesUnseen, applyUnitsDiscovered,
// finishScan) with prepared answers and no discovery running.
struct DiscoveredDevicesModelTestAccess {
    static DiscoveredDevicesModel::pImpl& impl(DiscoveredDevicesModel& m) { return *m.m_impl; }
};
} // namespace tq::varn

using namespace tq::varn;
using tq::adapters::IPAddress;
using tq::adapters::IPAddressInfo;
using tq::adapters::MacAddress;
using Clock = std::chrono::steady_clock;

using tqtest::id;
using tqtest::int32;

namespace {

// ---------------------------------------------------------------------------------------------
// Answers

MacAddress macOf(int i)
{
    // The low three bytes carry i, so MACs are distinct for every i below 2^24. For example, i =
    // 1000 gives the last bytes 0x00, 0x03, 0xE8.
    return MacAddress(
        std::array<std::uint8_t, 6>{0x02, 0x54, 0x51, std::uint8_t(i >> 16), std::uint8_t(i >> 8), std::uint8_t(i)});
}

std::string ipOf(int i)
{
    return "10.77." + std::to_string((10 + i) / 256) + "." + std::to_string((10 + i) % 256);
}

// Generation 0 and any other generation differ only in DEV_UNIT_NAME (" (renamed)"). A second scan
// built from generation 1 therefore changes exactly one field of every known unit.
ObjectValues unitValues(int i, int generation)
{
    ObjectValues v;
    v[id("DEV_TYPE")] = int32(VR1);
    v[id("DEV_NAME")] = DataBuffer(std::string("VR-1"));
    v[id("DEV_UNIT_NAME")] = DataBuffer("Unit " + std::to_string(i) + (generation ? " (renamed)" : ""));
    v[id("DEV_SERIAL")] = DataBuffer("SN" + std::to_string(i));
    v[id("DEV_PKG_VER")] = DataBuffer(std::string("2.15.0.8"));
    v[id("DEV_PKG_TAG")] = DataBuffer(std::string(""));
    v[id("DEV_ATTRIBUTES")] = int32(0x1000);
    v[id("LYT_CURRENT")] = int32(-1024);
    v[id("LYT_NAME")] = DataBuffer(std::string(""));
    v[id("PRS_CURRENT")] = int32(1);
    v[id("PRS_NAME")] = DataBuffer(std::string("Default"));
    v[id("CFG_CURRENT")] = int32(1);
    v[id("CFG_NAME")] = DataBuffer(std::string("Default"));
    v[id("HMI_BLINK_ENABLE")] = int32(0);
    v[id("SYS_NETWORK_MODE_TARGET")] = int32(0);
    v[id("HTTP_AUTH_ENABLE")] = int32(0);
    v[id("HTTP_AUTH_HASH")] = DataBuffer(std::vector<std::uint8_t>(16, 0), DataType::Byte);
    v[id("SEC_PASS_ENABLE")] = int32(0);
    v[id("SEC_PIN_ENABLE")] = int32(0);
    v[id("NETHOST_IP")] = DataBuffer(std::vector<std::uint8_t>(12, 1), DataType::Byte);
    v[id("NETHOST_IP_R")] = DataBuffer(std::vector<std::uint8_t>(24, 1), DataType::Byte);
    return v;
}

// ---------------------------------------------------------------------------------------------
// The peer: the same rows in a QStandardItemModel.

class PeerModel {
public:
    // The object ids are resolved once, when the peer is set up for a scan, as our model
    // resolves them when its scan starts: no name look-up per answer on either side.
    enum Field { DevName, DevUnitName, PrsName, DevPkgVer, DevPkgTag, DevSerial, FieldCount };
    // Starts with zero rows and 13 columns, the same count apply() fills. The proxy sits on the
    // model from the start, so every insert and change passes through it.
    PeerModel()
        : model(0, 13)
    {
        proxy.setSourceModel(&model);
        char const* const names[FieldCount] = {"DEV_NAME",    "DEV_UNIT_NAME", "PRS_NAME",
                                               "DEV_PKG_VER", "DEV_PKG_TAG",   "DEV_SERIAL"};
        for (int f = 0; f < FieldCount; ++f)
            ids[f] = id(names[f]);
    }
    // Empty when the object is absent or not Byte-typed; otherwise the buffer's string read as
    // UTF-8.
    QString text(ObjectValues const& v, Field f) const
    {
        auto it = v.find(ids[f]);
        if (it == v.end() || it->second.type() != DataType::Byte)
            return {};
        std::string const s = it->second.string();
        return QString::fromUtf8(s.data(), qsizetype(s.size()));
    }
    // Each unit of an answer becomes 13 texts keyed by the MAC text; seven carry values and six
    // stay empty. An unknown MAC appends a row, and a known one updates that row in place. Rows
    // are never removed, so the row numbers kept in `rows` stay valid.
    void apply(IPAddress const& ip, DiscoveredUnits const& units)
    {
        for (auto const& [key, v] : units) {
            QString const mac = QString::fromStdString(key.first.toString(true, ':'));
            QStringList texts{text(v, DevName),
                              text(v, DevUnitName),
                              QStringLiteral("%1: %2").arg(1, 3, 10, QLatin1Char('0')).arg(text(v, PrsName)),
                              mac,
                              QString::fromLatin1(ip.c_str()),
                              text(v, DevPkgVer) + text(v, DevPkgTag),
                              text(v, DevSerial),
                              {},
                              {},
                              {},
                              {},
                              {},
                              {}};
            auto row = rows.find(mac);
            if (row == rows.end()) {
                QList<QStandardItem*> items;
                for (auto const& t : texts)
                    items.append(new QStandardItem(t));
                // Recorded before appendRow: rowCount() then equals the index the new row will
                // get, e.g. 0 for the first unit.
                rows.insert(mac, model.rowCount());
                model.appendRow(items);
            } else {
                // Only cells whose text differs are set. In a second scan from generation 1 that
                // is just the unit-name cell of each row.
                for (int c = 0; c < 13; ++c) {
                    QStandardItem* item = model.item(*row, c);
                    if (item->text() != texts[c])
                        item->setText(texts[c]);
                }
            }
        }
    }
    QStandardItemModel model;
    QSortFilterProxyModel proxy;
    // MAC text to row index. This lets an update find its row without searching the model.
    QHash<QString, int> rows;
    // Object ids indexed by Field, filled once in the constructor.
    std::uint32_t ids[FieldCount] = {};
};

// ---------------------------------------------------------------------------------------------
// direct: Google Benchmark cases

IPAddressInfo const NoAddress{IPAddress(std::string("10.77.0.1")), IPAddress(std::string("255.255.0.0"))};

// Answers for one fleet size: `first` from generation 0 and `second` from generation 1. Both hold
// one unit per answer, with the same MACs and IPs.
struct Prepared {
    std::vector<std::pair<IPAddress, DiscoveredUnits>> first, second;
};

// Built on the first request for n and kept in a function-static map. Every benchmark case, round
// and warm-up for that n reuses the same answers. An n of 0 leaves `first` empty, so that entry is
// rebuilt, still empty, on each call.
Prepared const& prepared(int n)
{
    static std::map<int, Prepared> cache;
    auto& p = cache[n];
    if (p.first.empty()) {
        for (int i = 0; i < n; ++i) {
            DiscoveredUnits a, b;
            a[{macOf(i), 0}] = unitValues(i, 0);
            b[{macOf(i), 0}] = unitValues(i, 1);
            p.first.emplace_back(IPAddress(ipOf(i)), std::move(a));
            p.second.emplace_back(IPAddress(ipOf(i)), std::move(b));
        }
    }
    return p;
}

// range(0) is the unit count and range(1) selects the update case. With timing paused, each
// iteration builds a fresh table (sorted proxy optional) and, for updates, a first scan that fills
// every row. Only the scan steps are timed: mark unseen, one apply per answer, finish.
template <bool WithProxy>
void BM_Ours(benchmark::State& state)
{
    int const n = int(state.range(0));
    bool const updates = state.range(1) != 0;
    Prepared const& p = prepared(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto table = std::make_unique<DiscoveredDevicesTableModel>(
            DiscoveredDevicesTableModel::Columns::fromValue(0x1FFF), "tq-none0", NoAddress, nullptr);
        QSortFilterProxyModel proxy;
        if (WithProxy) {
            proxy.setSourceModel(table.get());
            // Column 4 is the column the peer's proxy sorts too; it holds the IP text in the
            // peer's row layout.
            proxy.sort(4);
        }
        auto& impl = DiscoveredDevicesModelTestAccess::impl(table->discoveryModel());
        // One generation serves the prefill and the timed scan alike. The timed scan's
        // markDevicesUnseen then sees the prefilled rows as rows of this scan.
        std::uint64_t const gen = impl.currentGeneration();
        if (updates) {
            for (auto const& [ip, units] : p.first)
                impl.applyUnitsDiscovered(gen, ip, units);
        }
        state.ResumeTiming();
        impl.markDevicesUnseen(gen);
        for (auto const& [ip, units] : updates ? p.second : p.first)
            impl.applyUnitsDiscovered(gen, ip, units);
        impl.finishScan(gen);
        state.PauseTiming();
        // The table and its rows are destroyed with timing paused, so teardown is not part of the
        // per-answer figure.
        table.reset();
        state.ResumeTiming();
    }
    // An iteration-invariant rate multiplies n by the iterations and divides by the time, giving
    // answers per second. kInvert turns that into seconds per answer.
    state.counters["per_answer"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Mirrors BM_Ours with the peer. It has no unseen marking or end step, because the peer removes
// nothing.
void BM_Peer(benchmark::State& state)
{
    int const n = int(state.range(0));
    bool const updates = state.range(1) != 0;
    Prepared const& p = prepared(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto peer = std::make_unique<PeerModel>();
        peer->proxy.sort(4);
        if (updates) {
            for (auto const& [ip, units] : p.first)
                peer->apply(ip, units);
        }
        state.ResumeTiming();
        for (auto const& [ip, units] : updates ? p.second : p.first)
            peer->apply(ip, units);
        state.PauseTiming();
        peer.reset();
        state.ResumeTiming();
    }
    state.counters["per_answer"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Six cases: each of 250, 1000 and 5000 units, as an insert (0) and as an update (1). The arg
// names show in the case names, e.g. BM_Peer/units:1000/update:1.
void sizes(benchmark::internal::Benchmark* b)
{
    for (int n : {250, 1000, 5000})
        for (int u : {0, 1})
            b->Args({n, u});
    b->ArgNames({"units", "update"})->Unit(benchmark::kMillisecond);
}

// The same template is registered with and without the proxy. Comparing the two shows the proxy's
// share of our cost.
BENCHMARK(BM_Ours<true>)->Name("BM_OursBehindProxy")->Apply(sizes);
BENCHMARK(BM_Ours<false>)->Name("BM_OursAlone")->Apply(sizes);
BENCHMARK(BM_Peer)->Apply(sizes);

// ---------------------------------------------------------------------------------------------
// compare: ours behind the proxy and the peer in alternating order, CPU time of the scan's
// GUI-thread steps only (set-up outside), median of the per-round ratios.

double cpuUs()
{
    // Thread CPU time in microseconds, so other threads and processes on the machine are not
    // counted.
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Microseconds per answer of one scan into a fresh table behind the sort proxy.
double oursOnce(int n, bool updates)
{
    Prepared const& p = prepared(n);
    auto table = std::make_unique<DiscoveredDevicesTableModel>(DiscoveredDevicesTableModel::Columns::fromValue(0x1FFF),
                                                               "tq-none0", NoAddress, nullptr);
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(table.get());
    proxy.sort(4);
    auto& impl = DiscoveredDevicesModelTestAccess::impl(table->discoveryModel());
    std::uint64_t const gen = impl.currentGeneration();
    if (updates)
        for (auto const& [ip, units] : p.first)
            impl.applyUnitsDiscovered(gen, ip, units);
    // The clock starts after the table, the proxy and any prefill exist, so only the scan's steps
    // count. For example, 40000 us for 5000 answers gives 8 us per answer.
    double const t0 = cpuUs();
    impl.markDevicesUnseen(gen);
    for (auto const& [ip, units] : updates ? p.second : p.first)
        impl.applyUnitsDiscovered(gen, ip, units);
    impl.finishScan(gen);
    return (cpuUs() - t0) / n;
}

// Same set-up and timing as oursOnce, with the peer behind its sorted proxy. Only the apply calls
// fall between the two clock readings.
double peerOnce(int n, bool updates)
{
    Prepared const& p = prepared(n);
    auto peer = std::make_unique<PeerModel>();
    peer->proxy.sort(4);
    if (updates)
        for (auto const& [ip, units] : p.first)
            peer->apply(ip, units);
    double const t0 = cpuUs();
    for (auto const& [ip, units] : updates ? p.second : p.first)
        peer->apply(ip, units);
    return (cpuUs() - t0) / n;
}

// For each size and case: one unmeasured scan of each side, then `rounds` rounds in alternating
// order. The goal is on the median of the per-round ratios, so each ratio compares two scans taken
// side by side under the same load.
void compareDirect(tqbench::Goals& goals, std::vector<int> const& counts, int rounds)
{
    std::printf("Direct, ours behind the proxy against the peer: %d rounds, ours first in every other round;"
                " CPU us per answer, medians (min-max)\n",
                rounds);
    std::printf("| units | case | ours + proxy | peer | ours / peer | load |\n|---|---|---|---|---|---|\n");
    for (int n : counts) {
        for (bool updates : {false, true}) {
            // Results are dropped, so costs paid only on a first scan of this size and case land
            // in no round.
            oursOnce(n, updates); // warm-up of both
            peerOnce(n, updates);
            std::vector<double> a, b, r;
            for (int round = 0; round < rounds; ++round) {
                double x, y;
                // Even rounds start with ours (round 0 included), odd rounds with the peer.
                if (tqbench::oursFirst(round)) {
                    x = oursOnce(n, updates);
                    y = peerOnce(n, updates);
                } else {
                    y = peerOnce(n, updates);
                    x = oursOnce(n, updates);
                }
                a.push_back(x);
                b.push_back(y);
                // Below 1 means ours was cheaper in this round. For example, 6 us against 8 us
                // gives 0.75.
                r.push_back(x / y);
            }
            auto const q = tqbench::spreadOf(r);
            std::printf("| %d | %s | %s | %s | %s | %s |\n", n, updates ? "update" : "insert",
                        tqbench::spreadText(tqbench::spreadOf(a)).c_str(),
                        tqbench::spreadText(tqbench::spreadOf(b)).c_str(), tqbench::spreadText(q).c_str(),
                        tqbench::loadAverage().c_str());
            std::fflush(stdout);
            // At most 1.0: ours behind the proxy must cost no more than the peer. A miss makes
            // goals.exitCode() return 1, except in a smoke run.
            goals.check(std::string(updates ? "update" : "insert") + " ours + proxy / peer, " + std::to_string(n) +
                            " units (median)",
                        q.median, 1.0, true);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// fleet: a real scan of the simulated fleet

std::string sourceDir()
{
    // The source tree's location, set as a macro when this file is compiled; the fleet scripts are
    // found under it.
    return TQ_SOURCE_DIR;
}

// Runs `cmd` through the shell and returns everything it printed on stdout. Returns empty when
// popen fails; the command's exit status is not looked at.
std::string run(std::string const& cmd)
{
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f))
        out += buf;
    pclose(f);
    return out;
}

// One simulated fleet. start() brings up the namespace pair, fills the scanner's neighbour table
// and starts the simulator. enter() moves the calling thread into the scanner's namespace. stop()
// undoes all of it, and any step start() got through.
struct FleetRun {
    std::string id, scannerNs, scannerIf, fleetIf;
    pid_t pid = -1;
    int stdinFd = -1;

    // netns.sh reports the pair as KEY=VALUE lines on stdout. Lines without '=' and unknown keys
    // are skipped.
    bool start(int n, int prefix)
    {
        std::string const netns = sourceDir() + "/tools/fleet/netns.sh";
        std::string out = run("/bin/bash " + netns + " up --owner " + std::to_string(getpid()) +
                              " --scanner-addr 10.77.0.1/" + std::to_string(prefix));
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            auto eq = line.find('=');
            if (eq == std::string::npos)
                continue;
            std::string k = line.substr(0, eq), v = line.substr(eq + 1);
            if (k == "TQ_NETNS_ID")
                id = v;
            if (k == "TQ_NETNS_SCANNER")
                scannerNs = v;
            if (k == "TQ_VETH_SCANNER")
                scannerIf = v;
            if (k == "TQ_VETH_FLEET")
                fleetIf = v;
        }
        // Only the id is checked here. A missing interface name shows up as a failing `ip` command
        // further on.
        if (id.empty())
            return false;
        // The kernel's neighbour table is shared by all namespaces and holds about 1024
        // resolved entries; permanent entries do not count. So every address of the scanned
        // range gets one on the scanner side, pointing at the fleet's end of the veth pair.
        std::string const link = run("ip -n tqfleet-" + id + " -o link show " + fleetIf);
        // `ip -o link show` prints the interface's MAC after "link/ether ", as 17 characters in
        // the form aa:bb:cc:dd:ee:ff.
        auto at = link.find("link/ether ");
        if (at == std::string::npos)
            return false;
        std::string const fleetMac = link.substr(at + 11, 17);
        char batch[] = "/tmp/tq-models-bench-neigh-XXXXXX";
        int bfd = mkstemp(batch);
        if (bfd < 0)
            return false;
        std::string neigh;
        std::uint32_t const base = (10u << 24) | (77u << 16);
        std::uint32_t const size = 1u << (32 - prefix);
        for (std::uint32_t a = base + 2; a < base + size - 1; ++a)
            neigh += "neigh replace " + IPAddress(a).toString() + " lladdr " + fleetMac + " dev " + scannerIf +
                     " nud permanent\n";
        // The entries go to a temporary file and are applied in one `ip -batch` run. When the
        // write is short, none are applied and start() goes on without them.
        bool const written = write(bfd, neigh.data(), neigh.size()) == ssize_t(neigh.size());
        close(bfd);
        if (written)
            run("ip -n " + scannerNs + " -batch " + batch);
        unlink(batch);
        // mkstemps keeps the last 5 characters (".json") and fills in the XXXXXX before them.
        char path[] = "/tmp/tq-models-bench-XXXXXX.json";
        int fd = mkstemps(path, 5);
        if (fd < 0)
            return false;
        std::string const json = "{\"fileservers\": false, \"generate\": {\"count\": " + std::to_string(n) +
                                 ", \"first_ip\": \"10.77.0.10\", \"netmask\": \"255.255.0.0\"}}";
        if (write(fd, json.data(), json.size()) != ssize_t(json.size()))
            return false;
        close(fd);
        // `in` carries the parent's writes to the child's stdin; `outp` carries the child's stdout
        // back to the parent.
        int in[2], outp[2];
        if (pipe(in) != 0 || pipe(outp) != 0)
            return false;
        pid = fork();
        // In the child: stdin and stdout are rewired to the pipes, then fleet.py is run through
        // netns.sh's "fleet" command in the fleet's namespace. _exit(127) is reached only when
        // execl fails.
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(outp[1], 1);
            close(in[1]);
            close(outp[0]);
            std::string const fleetPy = sourceDir() + "/tools/fleet/fleet.py";
            execl("/bin/bash", "bash", netns.c_str(), "fleet", id.c_str(), "/usr/bin/python3", fleetPy.c_str(),
                  "--fleet", path, "--dev", fleetIf.c_str(), "--quiet", "--exit-on-stdin-eof", (char*)nullptr);
            _exit(127);
        }
        close(in[0]);
        close(outp[1]);
        // The write end of the child's stdin is kept open until stop() closes it. The child is
        // started with --exit-on-stdin-eof.
        stdinFd = in[1];
        std::string ready;
        char c;
        // Reads one line byte by byte, blocking until the child writes a newline or closes its
        // stdout.
        while (read(outp[0], &c, 1) == 1 && c != '\n')
            ready += c;
        close(outp[0]);
        unlink(path);
        // The first line must start with "READY"; anything else is printed and start() fails. The
        // child is then left for stop() to end.
        if (ready.rfind("READY", 0) != 0) {
            std::fprintf(stderr, "fleet: %s\n", ready.c_str());
            return false;
        }
        return true;
    }
    // The thread's own network namespace from before enter(), which stop() returns to.
    int savedNs = -1;
    // setns() moves only the calling thread, hence the per-thread /proc path. savedNs is opened
    // even when the switch fails, so stop() can still restore and close it.
    bool enter()
    {
        savedNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int fd = open(("/run/netns/" + scannerNs).c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
        return ok;
    }
    // Each step is guarded by its field, so stop() may follow a partial start(), and a second call
    // does nothing. The order is: the thread goes back to its namespace, the simulator's stdin is
    // closed, the child is sent SIGTERM and reaped, and the pair is taken down.
    void stop()
    {
        if (savedNs >= 0) {
            setns(savedNs, CLONE_NEWNET);
            close(savedNs);
            savedNs = -1;
        }
        if (stdinFd >= 0)
            close(stdinFd);
        stdinFd = -1;
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (!id.empty())
            run("/bin/bash " + sourceDir() + "/tools/fleet/netns.sh down " + id);
        id.clear();
    }
};

// Times every event delivered to one receiver, and the heartbeat's longest gap.
class TimingApp : public QApplication {
public:
    using QApplication::QApplication;
    // GUI-thread CPU time, so that other processes on a shared machine do not count.
    static double threadCpuUs()
    {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
    }
    // Events for any other receiver pass straight through. An event for `watched` is timed over
    // its whole handling, including the model work it triggers, and counted.
    bool notify(QObject* receiver, QEvent* event) override
    {
        if (receiver != watched)
            return QApplication::notify(receiver, event);
        double const t0 = threadCpuUs();
        bool const r = QApplication::notify(receiver, event);
        busyUs += threadCpuUs() - t0;
        ++events;
        return r;
    }
    // The receiver whose events are timed. Null means nothing is timed.
    QObject* watched = nullptr;
    double busyUs = 0;
    long events = 0;
};

// The peer's discovery side: the same varnlib reports, posted the same way.
class PeerScanner : public QObject, public DiscoveryObserver {
public:
    PeerModel peer;
    std::atomic<bool> finished{false};
    void onScanFinished() override
    {
        QMetaObject::invokeMethod(this, [this] { finished = true; });
    }
    // The lambda may run after this call returns, so it holds its own copy of the units. Called
    // from another thread, invokeMethod queues it as an event for this object, which TimingApp
    // times when `watched` is this scanner.
    void onUnitsDiscovered(IPAddress const& ip, DiscoveredUnits const& units) override
    {
        auto copy = std::make_shared<DiscoveredUnits const>(units);
        QMetaObject::invokeMethod(this, [this, ip, copy] { peer.apply(ip, *copy); });
    }
};

struct ScanFigures {
    double usPerAnswer = 0;
    double maxStallMs = 0;
    long answers = 0;
    double scanSeconds = 0;
};

// Takes the element at size/2: the middle of three runs, or the upper of the two middle ones for
// an even count. `answers` stays 0 in the result.
ScanFigures median(std::vector<ScanFigures> runs)
{
    ScanFigures m;
    auto mid = [&](auto field) {
        std::vector<double> v;
        for (auto const& r : runs)
            v.push_back(r.*field);
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    m.usPerAnswer = mid(&ScanFigures::usPerAnswer);
    m.maxStallMs = mid(&ScanFigures::maxStallMs);
    m.scanSeconds = mid(&ScanFigures::scanSeconds);
    return m;
}

// Counts the ends of scans it is told of and prints discovery errors to stderr.
class Done : public DiscoveredDevicesModel::Delegate {
public:
    std::atomic<int> finished{0};
    void onScanFinished() override { ++finished; }
    void onDiscoveryError(char const* r) override { std::fprintf(stderr, "discovery error: %s\n", r); }
};

// A 10 ms heartbeat runs on the GUI thread while the events are pumped. The longest gap between
// its ticks, less the interval, is the stall: a 37 ms gap gives 27 ms. setup() runs after the
// clock starts, so building the model and starting the scan count. The wait ends when isDone()
// holds or after 120 s.
template <typename Setup, typename IsDone>
ScanFigures measureScan(TimingApp& app, Setup setup, IsDone isDone, long answersExpected)
{
    ScanFigures f;
    QElapsedTimer clock;
    Clock::duration maxGap{};
    auto last = Clock::now();
    QTimer heartbeat;
    heartbeat.setInterval(10);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        auto now = Clock::now();
        maxGap = std::max(maxGap, now - last);
        last = now;
    });
    // Reset so each scan's figures start at zero. setup() sets `watched`, so events before it are
    // not counted.
    app.busyUs = 0;
    app.events = 0;
    heartbeat.start();
    last = Clock::now();
    clock.start();
    setup();
    while (!isDone() && clock.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    heartbeat.stop();
    f.scanSeconds = clock.elapsed() / 1000.0;
    (void)answersExpected;
    f.answers = app.events; // the posted answers plus the scan's start and end
    // At least 1 in the divisor, so a scan whose receiver got no event yields 0 rather than a
    // division by zero.
    f.usPerAnswer = app.busyUs / double(std::max(1L, app.events));
    f.maxStallMs = std::max(0.0, std::chrono::duration<double, std::milli>(maxGap).count() - 10.0);
    return f;
}

void fleetRuns(TimingApp& app, std::vector<int> const& counts)
{
    std::printf("\nfleet scans (GUI-thread CPU time per posted report, longest heartbeat stall beyond 10 ms;\n"
                "median of three scans after a warm-up)\n");
    std::printf("%6s  %8s  %12s  %12s  %12s  %12s  %6s\n", "units", "rows", "ours us/ans", "peer us/ans", "ours stall",
                "peer stall", "ratio");
    for (int n : counts) {
        int const prefix = n <= 200 ? 24 : n <= 500 ? 23 : n <= 1000 ? 22 : 19;
        FleetRun fleet;
        if (!fleet.start(n, prefix) || !fleet.enter()) {
            std::fprintf(stderr, "fleet of %d units did not start\n", n);
            fleet.stop();
            continue;
        }
        // For prefix 22 this is ~(1023), i.e. 255.255.252.0.
        std::uint32_t const mask = prefix == 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1);
        IPAddressInfo const local{IPAddress(std::string("10.77.0.1")), IPAddress(mask)};
        // A warm-up scan first (ARP entries, the simulator's first answers).
        // A warm-up round, then three measured ones; the median of each figure is shown.
        constexpr int Rounds = 4;
        std::vector<ScanFigures> oursRuns, peerRuns;
        ScanFigures ours, peerFig;
        std::size_t rows = 0;
        // Each round starts from scratch: a new delegate, table and proxy, built inside setup() so
        // they are part of the measurement. The scan is done once the delegate has heard of its
        // end and the model no longer scans.
        for (int round = 0; round < Rounds; ++round) {
            Done done;
            std::unique_ptr<DiscoveredDevicesTableModel> table;
            QSortFilterProxyModel proxy;
            ours = measureScan(
                app,
                [&] {
                    table = std::make_unique<DiscoveredDevicesTableModel>(
                        DiscoveredDevicesTableModel::Columns::fromValue(0x1FFF), fleet.scannerIf, local, &done);
                    app.watched = &DiscoveredDevicesModelTestAccess::impl(table->discoveryModel());
                    proxy.setSourceModel(table.get());
                    proxy.sort(4);
                },
                [&] { return done.finished > 0 && !table->discoveryModel().isScanning(); }, n);
            // Read before the table is destroyed. The printed row count comes from the last round.
            rows = table->discoveryModel().deviceCount();
            // Cleared before the table goes, so no later event is counted against a receiver that
            // no longer exists.
            app.watched = nullptr;
            table.reset();
            if (round > 0)
                oursRuns.push_back(ours);
        }
        // The peer scans the same running fleet with its own Discovery. It requests the same 21
        // object names unitValues() fills, over the same address range as ours.
        for (int round = 0; round < Rounds; ++round) {
            PeerScanner scanner;
            scanner.peer.proxy.sort(4);
            std::shared_ptr<Discovery> discovery;
            peerFig = measureScan(
                app,
                [&] {
                    app.watched = &scanner;
                    discovery = Discovery::create(fleet.scannerIf, local.address);
                    discovery->registerObserver(&scanner);
                    std::vector<std::uint32_t> ids;
                    for (auto m : {"DEV_TYPE",         "DEV_UNIT_NAME",  "DEV_NAME",         "DEV_PKG_VER",
                                   "DEV_PKG_TAG",      "DEV_SERIAL",     "HMI_BLINK_ENABLE", "SYS_NETWORK_MODE_TARGET",
                                   "HTTP_AUTH_ENABLE", "HTTP_AUTH_HASH", "LYT_CURRENT",      "LYT_NAME",
                                   "PRS_CURRENT",      "PRS_NAME",       "CFG_CURRENT",      "CFG_NAME",
                                   "NETHOST_IP",       "NETHOST_IP_R",   "SEC_PASS_ENABLE",  "SEC_PIN_ENABLE",
                                   "DEV_ATTRIBUTES"})
                        ids.push_back(id(m));
                    discovery->setPingParameters(0, Discovery::DefaultPingTimeout,
                                                 Discovery::DefaultPingMaxIPsPerInterval,
                                                 Discovery::DefaultPingInterval);
                    discovery->setRequestedObjects(ids, 360, 1000);
                    discovery->startScan(local.getNetworkAddress() + 1, local.getBroadcastAddress() - 1);
                },
                [&] { return scanner.finished.load(); }, n);
            app.watched = nullptr;
            discovery->unregisterObserver(&scanner);
            discovery.reset();
            if (round > 0)
                peerRuns.push_back(peerFig);
        }
        // Stopped only after both sides have scanned, so ours and the peer meet the same fleet.
        fleet.stop();
        ours = median(oursRuns);
        peerFig = median(peerRuns);
        // Ours per answer over the peer's. The 1e-9 floor keeps a zero peer figure from dividing
        // by zero.
        std::printf("%6d  %8zu  %12.1f  %12.1f  %10.1fms  %10.1fms  %6.2f\n", n, rows, ours.usPerAnswer,
                    peerFig.usPerAnswer, ours.maxStallMs, peerFig.maxStallMs,
                    ours.usPerAnswer / std::max(1e-9, peerFig.usPerAnswer));
        std::fflush(stdout);
    }
}

// Called first in main, while the process has a single thread, so the whole process ends up in the
// new namespace. A fresh namespace's loopback starts down, so it is brought up with a
// get-flags/set-flags pair.
bool enterPrivateNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = short(req.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

} // namespace

// The order matters: first the namespace, then `--rounds` (takeRounds removes it from argv), then
// this file's own options. Whatever remains goes to Google Benchmark. --sizes changes only the
// comparison and the fleet scans; the Google Benchmark cases keep the sizes from sizes().
int main(int argc, char** argv)
{
    if (!enterPrivateNetworkNamespace()) {
        std::fprintf(stderr, "needs a private network namespace (run as root)\n");
        return 1;
    }
    bool direct = true, fleet = true, compare = true, rows = true;
    int const rounds = tqbench::takeRounds(argc, argv, 9);
    std::vector<int> counts{250, 1000, 5000};
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--direct-only") == 0)
            fleet = false;
        else if (std::strcmp(argv[i], "--fleet-only") == 0)
            direct = false;
        else if (std::strcmp(argv[i], "--compare-only") == 0)
            fleet = rows = false;
        else if (std::strcmp(argv[i], "--no-compare") == 0)
            compare = false;
        else if (std::strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
            counts.clear();
            // Comma-separated counts, e.g. "250,1000". std::stoi throws on a part that does not
            // start with a number.
            std::stringstream s(argv[++i]);
            for (std::string part; std::getline(s, part, ',');)
                counts.push_back(std::stoi(part));
        } else
            rest.push_back(argv[i]);
    }
    // Set unconditionally, so no display is needed. The application sees only the program name
    // (qargc 1), while Google Benchmark gets `rest`.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qargc = 1;
    TimingApp app(qargc, argv);
    initialize();
    // Loaded from the build tree before any benchmark part. When it fails, the run ends with
    // status 1 and measures nothing.
    auto loaded = objectlist::loadObjectListFromFile(std::string(TQ_BINARY_DIR) + "/resources/obj_tq.eol");
    if (loaded.first != Error::Ok) {
        std::fprintf(stderr, "object list not loaded\n");
        return 1;
    }
    tqbench::Goals goals;
    // Only the comparison feeds the goals. The Google Benchmark cases and the fleet scans print
    // figures that are not judged.
    if (direct && compare)
        compareDirect(goals, counts, rounds);
    if (direct && rows) {
        int bargc = int(rest.size());
        benchmark::Initialize(&bargc, rest.data());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    if (fleet)
        fleetRuns(app, counts);
    // Prints the load average and returns 1 when a comparison goal was missed, except in a smoke
    // run.
    return goals.exitCode();
}
