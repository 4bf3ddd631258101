// One enumeration cycle of the adapter back end over the rtnetlink layer, with
// 10, 100 and 1000 veth pairs, against `ip -o link; ip -4 -o addr` doing the same
// dumps; and the CPU the polling thread takes over a few seconds.
//
// Runs in a network namespace of its own (unshare, as root): the pairs are created
// there and vanish with the process.
#include "adapters/detail/AdapterWatchImpl.h"
#include "adapters/windows/OsDependentDelegate_Win32.h"
#include "winadapters/winadapters.h"

#include <benchmark/benchmark.h>

#include "Rounds.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

using namespace tq::adapters;

namespace {

int g_pairs = 0;

std::string ipTool()
{
    for (char const* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) {
            return p;
        }
    }
    return "ip";
}

// Grows the namespace to n veth pairs (both ends up, one address on one end).
bool ensurePairs(int n)
{
    if (n <= g_pairs) {
        return true;
    }
    char path[] = "/tmp/tq-bench-adapters-XXXXXX";
    int const fd = ::mkstemp(path);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    {
        std::ofstream batch(path);
        for (int i = g_pairs; i < n; ++i) {
            batch << "link add bva" << i << " type veth peer name bvb" << i << "\n";
            batch << "link set bva" << i << " up\n";
            batch << "link set bvb" << i << " up\n";
            batch << "addr add 10." << (i / 250) << "." << (i % 250) << ".1/24 dev bva" << i << "\n";
        }
    }
    int const rc = std::system((ipTool() + " -batch " + path + " >/dev/null 2>&1").c_str());
    std::remove(path);
    g_pairs = n;
    return rc == 0;
}

class NullOwner final : public CommonDelegate {
public:
    std::size_t lastSize = 0;
    void onNewInterfacesList(InterfaceMap&& interfaces) override
    {
        lastSize = interfaces.size();
        interfaces.clear();
    }
    void onEnabledStateChanged(std::string const&, bool) override {}
    void onConnectedStateChanged(std::string const&, bool) override {}
    void onAliasChanged(std::string const&, std::string const&) override {}
    void onIPAddressInfosChanged(std::string const&, std::vector<IPAddressInfo>&&) override {}
    void onGatewaysChanged(std::string const&, std::vector<IPAddress>&&) override {}
};

void Cycle_Backend(benchmark::State& state)
{
    if (!ensurePairs(static_cast<int>(state.range(0)))) {
        state.SkipWithError("cannot create veth pairs");
        return;
    }
    tq::winadapters::CoInitializeEx(nullptr, tq::winadapters::COINIT_APARTMENTTHREADED);
    NullOwner owner;
    OsDependentDelegate_Win32 backend(owner);
    std::size_t adapters = 0;
    for (auto _ : state) {
        InterfaceMap map;
        if (!backend.enumerateWithWmi(map)) {
            state.SkipWithError("enumeration failed");
            break;
        }
        adapters = map.size();
        // A cycle is at least a second apart: do not let the layer's 100 ms cache help.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(101));
        state.ResumeTiming();
    }
    tq::winadapters::CoUninitialize();
    state.counters["adapters"] = static_cast<double>(adapters);
}

void Cycle_IpCommand(benchmark::State& state)
{
    if (!ensurePairs(static_cast<int>(state.range(0)))) {
        state.SkipWithError("cannot create veth pairs");
        return;
    }
    std::string const command = ipTool() + " -o link >/dev/null; " + ipTool() + " -4 -o addr >/dev/null";
    rusage before{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::system(command.c_str()));
    }
    rusage after{};
    ::getrusage(RUSAGE_CHILDREN, &after);
    auto ms = [](timeval const& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
    // The CPU column shows only this process; the shell and the two ip runs are children.
    state.counters["child_cpu_ms"] =
        benchmark::Counter((ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime)) /
                           static_cast<double>(state.iterations()));
}

// The polling thread's share of a core by pair count, for the goal.
std::map<int, double> gPollingPercent;

// CPU of the whole process while only the polling thread works, as a share of one core.
void PollingThreadCpu(benchmark::State& state)
{
    if (!ensurePairs(static_cast<int>(state.range(0)))) {
        state.SkipWithError("cannot create veth pairs");
        return;
    }
    double share = 0;
    for (auto _ : state) {
        NullOwner owner;
        OsDependentDelegate_Win32 backend(owner);
        backend.ensureEnumerated();
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        auto const start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto seconds = [](timeval const& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        double const cpu =
            seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);
        share = cpu / wall;
        backend.stopObserving();
    }
    state.counters["core_percent"] = share * 100.0;
    gPollingPercent[static_cast<int>(state.range(0))] = share * 100.0;
}

// By size, so that every measurement of one size sees exactly that many pairs.
#define TQ_CYCLE_BENCHMARKS(n)                                                                                         \
    BENCHMARK(Cycle_Backend)->Arg(n)->Unit(benchmark::kMillisecond)->Iterations(20);                                   \
    BENCHMARK(Cycle_IpCommand)->Arg(n)->Unit(benchmark::kMillisecond)->Iterations(20);                                 \
    BENCHMARK(PollingThreadCpu)->Arg(n)->Unit(benchmark::kSecond)->Iterations(1)
TQ_CYCLE_BENCHMARKS(10);
TQ_CYCLE_BENCHMARKS(100);
TQ_CYCLE_BENCHMARKS(1000);

} // namespace

int main(int argc, char** argv)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "needs a network namespace of its own (run as root)\n");
        return 1;
    }
    std::system((ipTool() + " link set lo up").c_str());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Goal (exit status 1 when missed): the polling thread under 1 % of a core at 100 pairs.
    tqbench::Goals goals;
    if (auto const it = gPollingPercent.find(100); it != gPollingPercent.end())
        goals.check("polling thread, % of a core, 100 pairs", it->second, 1.0, true);
    return goals.exitCode();
}
