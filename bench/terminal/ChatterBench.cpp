// A unit that chatters at the line's limit (57600 baud, 8N1: 5760 bytes/s) into Tollvik.
//
// The unit is a thread writing to the master side of a pseudo-terminal pair, paced to
// 5760 bytes/s; the terminal's window has the slave side open as its serial port. What is
// measured is the CPU time of the GUI thread over the run, as a share of one core:
//
//   TollvikWindow  the real window: serial port, reply reader, display
//   IdleWindow     the same window with the port open and a silent unit (the window's own
//                  cost: event loop, cursor blink, painting on the platform in use)
//   Floor          a bare read loop on the same port (QSerialPort, nothing parsed): the cost
//                  of receiving the bytes at all
//   FullReread     the bare read loop plus a full re-read of everything received at every
//                  arrival, the way the replies were read before (nothing empties the buffer
//                  while a unit chatters)
//
// At the end of every TollvikWindow run the unit completes its reply and sends one more with
// another board ID; the window must come to show that reply's values (within 3 s): a window
// that stopped reading, parsing or showing fails the run, the smoke run included.
//
// Goal (exit status 1 when missed, not in a smoke run): the window's share at most 1.2x the
// bare read loop's, both measured in the same run (medians when repeated, e.g.
// --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true). An absolute share
// says more about the machine than about the window: the bare loop alone takes 2-3 % of a core
// on a loaded VM. A run without the window (a filter that leaves BM_TollvikWindow out) judged
// nothing and ends with exit status 1, the smoke run included.
//
// Options (before Google Benchmark's own): --duration_s=<seconds> (default 120),
// --tick_ms=<ms between writes> (default 5).

#include <benchmark/benchmark.h>

#include "Rounds.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QSerialPort>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "MainWindow.h"
#include "ReferenceReplies.h"

namespace {

int gDurationS = 120;
int gTickMs = 5;
constexpr double kBytesPerSecond = 5760.0;

// The unit's information reply, with its board ID.
std::string chatter(const char* boardId)
{
    return std::string("device type = 0x00000008\r\n"
                       "s/n device = D-1234\r\n"
                       "version fw = 3.1.4\r\n"
                       "s/n board = B-77\r\n"
                       "mac address = 00:1A:2B:3C:4D:5E\r\n"
                       "board id = ") +
           boardId +
           "\r\n"
           "network mode = n\r\n"
           "ip(n) port(x) = 192.168.1.20 255.255.255.0 192.168.1.1\r\n"
           "ip(r) port(1) = 192.168.1.20 255.255.255.0 192.168.1.1\r\n"
           "ip(r) port(2) = 192.168.2.20 255.255.255.0 0.0.0.0\r\n"
           "temperature = 41.5\r\n";
}

// The same reply over and over while measured; at the end one more with another board ID,
// which the window must come to show.
const std::string kChatter = chatter("42");
const std::string kLastReply = chatter("43");
constexpr const char* kLastBoardId = "43";

// What the window shows for the chatter, by field name (and the last reply's board ID).
const std::pair<const char*, const char*> kShown[] = {
    {"deviceTypeLineEdit", "VR-5"},
    {"deviceSerialLineEdit", "D-1234"},
    {"firmwareVersionLineEdit", "3.1.4"},
    {"boardSerialLineEdit", "B-77"},
    {"macAddressLineEdit", "00:1A:2B:3C:4D:5E"},
    {"networkModeLineEdit", "Normal"},
    {"normalModeIpLineEdit", "192.168.1.20"},
    {"normalModeMaskLineEdit", "255.255.255.0"},
    {"normalModeGatewayLineEdit", "192.168.1.1"},
    {"port2IpLineEdit", "192.168.2.20"},
    {"port2GatewayLineEdit", "0.0.0.0"},
};

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The chattering unit on the master side.
class Unit {
public:
    Unit()
    {
        char name[256] = {};
        if (::openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0)
            std::abort();
        // A reader that stops must not block the unit (and the run's end) for good.
        ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_path = QString::fromLocal8Bit(name);
    }
    ~Unit()
    {
        stop();
        ::close(m_master);
        ::close(m_slave);
    }
    QString path() const { return m_path; }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    long long written() const { return m_written; }
    // After stop(): whether the unit's last reply (kLastReply) went out whole.
    bool lastReplySent() const { return m_lastReplySent; }

private:
    void run()
    {
        using clock = std::chrono::steady_clock;
        const auto begin = clock::now();
        std::size_t pos = 0;
        long long sent = 0;
        bool failed = false;
        while (m_running && !failed) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gTickMs));
            const double elapsed = std::chrono::duration<double>(clock::now() - begin).count();
            const auto due = static_cast<long long>(elapsed * kBytesPerSecond);
            while (sent < due) {
                const std::size_t n =
                    std::min<std::size_t>(kChatter.size() - pos, static_cast<std::size_t>(due - sent));
                const ssize_t w = ::write(m_master, kChatter.data() + pos, n);
                if (w < 0 && errno == EAGAIN)
                    break; // the reader is behind: the unit waits (bytes_per_s shows it)
                if (w <= 0) {
                    failed = true;
                    break;
                }
                sent += w;
                pos = (pos + static_cast<std::size_t>(w)) % kChatter.size();
            }
            m_written = sent;
        }
        // The reply under way is completed, then the last reply follows (within a second).
        const std::string rest = kChatter.substr(pos == 0 ? kChatter.size() : pos) + kLastReply;
        const auto deadline = clock::now() + std::chrono::seconds(1);
        std::size_t done = 0;
        while (!failed && done < rest.size() && clock::now() < deadline) {
            const ssize_t w = ::write(m_master, rest.data() + done, rest.size() - done);
            if (w > 0) {
                done += static_cast<std::size_t>(w);
            } else if (w < 0 && errno == EAGAIN) {
                pollfd p{m_master, POLLOUT, 0};
                ::poll(&p, 1, 50);
            } else {
                break;
            }
        }
        m_lastReplySent = done == rest.size();
    }

    int m_master = -1;
    int m_slave = -1;
    QString m_path;
    std::thread m_thread;
    std::atomic<bool> m_running{true};
    std::atomic<long long> m_written{0};
    std::atomic<bool> m_lastReplySent{false};
};

QApplication& application()
{
    static int argc = 1;
    static char name[] = "tollvik_chatter_bench";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Showing the window is set-up, as opening the port is: its first exposure and painting
// happen before the clock starts (the unit is still silent), so that the run measures
// following the unit and not the window's first appearance.
void settleShownWindow(QWidget& window)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 200 || (window.isVisible() && window.windowHandle() &&
                                      !window.windowHandle()->isExposed() && waited.elapsed() < 3000))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs the event loop for the configured duration while the unit chatters; reports the GUI
// thread's CPU share.
void measure(benchmark::State& state, Unit& unit, bool chatter = true)
{
    for (auto _ : state) {
        if (chatter)
            unit.start();
        const double cpu0 = threadCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        QTimer::singleShot(gDurationS * 1000, Qt::PreciseTimer, &application(), &QCoreApplication::quit);
        application().exec();
        const double cpu = threadCpuSeconds() - cpu0;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        unit.stop();
        state.counters["gui_cpu_pct"] = 100.0 * cpu / wall;
        state.counters["bytes_per_s"] = static_cast<double>(unit.written()) / wall;
        state.SetIterationTime(wall);
    }
}

// The shares of a core of the window and of the bare read loop, one per run, for the goal.
std::vector<double> gWindowPercents;
std::vector<double> gFloorPercents;
// Runs of the window that did not end showing the unit's last reply.
int gWindowsNotShowing = 0;

// Whether the window comes to show the unit's last reply (within 3 s of the unit's end);
// prints what differs when not.
bool showsLastReply(MainWindow& window, bool lastReplySent)
{
    const QString boardId = QLatin1String(kLastBoardId);
    auto differences = [&] {
        QStringList out;
        auto compare = [&](const char* name, const QString& want) {
            auto* edit = window.findChild<QLineEdit*>(QLatin1String(name));
            const QString have = edit ? edit->text() : QStringLiteral("(no such field)");
            if (have != want)
                out << QStringLiteral("%1 \"%2\" instead of \"%3\"").arg(QLatin1String(name), have, want);
        };
        compare("boardIdLineEdit", boardId);
        for (const auto& [name, want] : kShown)
            compare(name, QLatin1String(want));
        return out;
    };
    QElapsedTimer waited;
    waited.start();
    while (lastReplySent && !differences().isEmpty() && waited.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const QStringList left =
        lastReplySent ? differences() : QStringList{QStringLiteral("the unit could not send its last reply")};
    if (!left.isEmpty())
        std::fprintf(stderr, "the window does not show the unit's last reply: %s\n",
                     qPrintable(left.join(QStringLiteral("; "))));
    return left.isEmpty();
}

void BM_TollvikWindow(benchmark::State& state)
{
    application();
    Unit unit;
    MainWindow window([&unit] { return QStringList{unit.path()}; });
    if (!std::getenv("TOLLVIK_BENCH_HIDDEN"))
        window.show();
    window.findChild<QPushButton*>(QStringLiteral("scanButton"))->click();
    settleShownWindow(window);
    measure(state, unit);
    gWindowPercents.push_back(state.counters["gui_cpu_pct"]);
    if (!showsLastReply(window, unit.lastReplySent())) {
        ++gWindowsNotShowing;
        state.SkipWithError("the window did not show the unit's last reply");
    }
}

// The same window with its port open and a silent unit: what the window costs by itself.
void BM_IdleWindow(benchmark::State& state)
{
    application();
    Unit unit;
    MainWindow window([&unit] { return QStringList{unit.path()}; });
    if (!std::getenv("TOLLVIK_BENCH_HIDDEN"))
        window.show();
    window.findChild<QPushButton*>(QStringLiteral("scanButton"))->click();
    settleShownWindow(window);
    measure(state, unit, /*chatter=*/false);
}

void BM_Floor(benchmark::State& state)
{
    application();
    Unit unit;
    QSerialPort port(unit.path());
    port.setBaudRate(QSerialPort::Baud57600);
    if (!port.open(QIODevice::ReadWrite))
        state.SkipWithError("cannot open the pseudo-terminal");
    long long received = 0;
    QObject::connect(&port, &QSerialPort::readyRead, [&] { received += port.readAll().size(); });
    measure(state, unit);
    gFloorPercents.push_back(state.counters["gui_cpu_pct"]);
    benchmark::DoNotOptimize(received);
}

void BM_FullReread(benchmark::State& state)
{
    application();
    Unit unit;
    QSerialPort port(unit.path());
    port.setBaudRate(QSerialPort::Baud57600);
    if (!port.open(QIODevice::ReadWrite))
        state.SkipWithError("cannot open the pseudo-terminal");
    tollvik::reference::FullReread reread;
    QObject::connect(&port, &QSerialPort::readyRead, [&] {
        const QByteArray bytes = port.readAll();
        reread.arrive(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    });
    measure(state, unit);
    benchmark::DoNotOptimize(reread.record);
}

} // namespace

BENCHMARK(BM_TollvikWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleWindow)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Floor)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_FullReread)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    // Our own options first; the rest go to Google Benchmark. A listing of the benchmarks runs
    // none, so there is nothing to judge.
    int kept = 1;
    bool listOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--benchmark_list_tests") == 0 ||
            std::strcmp(argv[i], "--benchmark_list_tests=true") == 0)
            listOnly = true;
        if (std::strncmp(argv[i], "--duration_s=", 13) == 0)
            gDurationS = std::atoi(argv[i] + 13);
        else if (std::strncmp(argv[i], "--tick_ms=", 10) == 0)
            gTickMs = std::atoi(argv[i] + 10);
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    if (gDurationS <= 0 || gTickMs <= 0)
        return 2;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (listOnly)
        return 0;
    // Goal (exit status 1 when missed): the window at most 1.2x the bare read loop of the same
    // run. A run of the window without the loop cannot be judged, and fails; so does a run
    // without the window (a filter that left it out): it judged nothing, the smoke run included.
    if (gWindowPercents.empty()) {
        std::printf("no run of the window in this run (BM_TollvikWindow left out by the filter): nothing was judged, "
                    "the benchmark fails\n");
        return 1;
    }
    tqbench::Goals goals;
    const double window = tqbench::spreadOf(gWindowPercents).median;
    const double floor = tqbench::spreadOf(gFloorPercents).median; // 0 when not measured: missed
    std::printf("GUI thread, %% of a core (medians): window %.2f, bare read loop %.2f; load %s\n", window, floor,
                tqbench::loadAverage().c_str());
    if (gFloorPercents.empty())
        std::printf("no bare read loop in this run (BM_Floor): the window cannot be judged\n");
    goals.check("Tollvik window / bare read loop, GUI thread CPU", window / floor, 1.2, true);
    const int status = goals.exitCode();
    // A window that did not show what the unit sent fails every run, the smoke run included.
    return gWindowsNotShowing > 0 ? 1 : status;
}
