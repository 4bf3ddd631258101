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
// Options (before Google Benchmark's own): --duration_s=<seconds> (default 120),
// --tick_ms=<ms between writes> (default 5).

#include <benchmark/benchmark.h>

#include "Rounds.h"

#include <QApplication>
#include <QPushButton>
#include <QSerialPort>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "MainWindow.h"
#include "ReferenceReplies.h"

namespace {

int gDurationS = 120;
int gTickMs = 5;
constexpr double kBytesPerSecond = 5760.0;

const std::string kChatter = "device type = 0x00000008\r\n"
                             "s/n device = D-1234\r\n"
                             "version fw = 3.1.4\r\n"
                             "s/n board = B-77\r\n"
                             "mac address = 00:1A:2B:3C:4D:5E\r\n"
                             "board id = 42\r\n"
                             "network mode = n\r\n"
                             "ip(n) port(x) = 192.168.1.20 255.255.255.0 192.168.1.1\r\n"
                             "ip(r) port(1) = 192.168.1.20 255.255.255.0 192.168.1.1\r\n"
                             "ip(r) port(2) = 192.168.2.20 255.255.255.0 0.0.0.0\r\n"
                             "temperature = 41.5\r\n";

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

private:
    void run()
    {
        using clock = std::chrono::steady_clock;
        const auto begin = clock::now();
        std::size_t pos = 0;
        long long sent = 0;
        while (m_running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gTickMs));
            const double elapsed = std::chrono::duration<double>(clock::now() - begin).count();
            const auto due = static_cast<long long>(elapsed * kBytesPerSecond);
            while (sent < due) {
                const std::size_t n =
                    std::min<std::size_t>(kChatter.size() - pos, static_cast<std::size_t>(due - sent));
                const ssize_t w = ::write(m_master, kChatter.data() + pos, n);
                if (w <= 0)
                    return;
                sent += w;
                pos = (pos + static_cast<std::size_t>(w)) % kChatter.size();
            }
            m_written = sent;
        }
    }

    int m_master = -1;
    int m_slave = -1;
    QString m_path;
    std::thread m_thread;
    std::atomic<bool> m_running{true};
    std::atomic<long long> m_written{0};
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

// The window's share of a core, for the goal (negative: not measured).
double gWindowPercent = -1;

void BM_TollvikWindow(benchmark::State& state)
{
    application();
    Unit unit;
    MainWindow window([&unit] { return QStringList{unit.path()}; });
    if (!std::getenv("TOLLVIK_BENCH_HIDDEN"))
        window.show();
    window.findChild<QPushButton*>(QStringLiteral("scanButton"))->click();
    measure(state, unit);
    gWindowPercent = state.counters["gui_cpu_pct"];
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
    // Our own options first; the rest go to Google Benchmark.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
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
    // Goal (exit status 1 when missed): the window under 2 % of a core.
    tqbench::Goals goals;
    if (gWindowPercent >= 0)
        goals.check("Tollvik window's GUI thread, % of a core", gWindowPercent, 2.0, true);
    return goals.exitCode();
}
