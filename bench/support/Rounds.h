// Helpers shared by the benchmarks: rounds of ours and a peer in alternating order,
// medians with their spread, goals that fail the run, the machine's load beside each figure.
//
// TQ_BENCH_SMOKE=1 in the environment asks a benchmark for its smallest run (CI builds and
// runs every benchmark once that way): goals are still printed but do not fail the run.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace tqbench {

inline bool smokeRun()
{
    char const* v = std::getenv("TQ_BENCH_SMOKE");
    return v && *v && std::string(v) != "0";
}

// Takes `--rounds N` out of the command line and returns N: `fallback` when it is not given
// (1 in a smoke run). The pair is removed from argv (argc shrinks, argv[argc] stays null), so
// that what remains can go on to the benchmark's other options and to Google Benchmark. N must
// be a whole number of at least 1: anything else ends the program with status 2 and a message,
// rather than running a number of rounds nobody asked for.
inline int takeRounds(int& argc, char** argv, int fallback)
{
    int rounds = smokeRun() ? 1 : fallback;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--rounds") {
            argv[kept++] = argv[i];
            continue;
        }
        char const* text = i + 1 < argc ? argv[++i] : "";
        char* end = nullptr;
        long const n = std::strtol(text, &end, 10);
        if (*text == '\0' || *end != '\0' || n < 1 || n > 1000000) {
            std::fprintf(stderr, "--rounds needs a whole number of at least 1, not \"%s\"\n", text);
            std::exit(2);
        }
        rounds = static_cast<int>(n);
    }
    argc = kept;
    argv[argc] = nullptr;
    return rounds;
}

// The 1-, 5- and 15-minute load averages, as /proc/loadavg gives them.
inline std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

struct Spread {
    double median = 0;
    double min = 0;
    double max = 0;
};

inline Spread spreadOf(std::vector<double> v)
{
    if (v.empty())
        return {};
    std::sort(v.begin(), v.end());
    std::size_t const n = v.size();
    double const median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    return {median, v.front(), v.back()};
}

// "1.02 (0.97-1.10)"
inline std::string spreadText(Spread const& s, char const* format = "%.2f")
{
    char a[32], b[32], c[32];
    std::snprintf(a, sizeof a, format, s.median);
    std::snprintf(b, sizeof b, format, s.min);
    std::snprintf(c, sizeof c, format, s.max);
    return std::string(a) + " (" + b + "-" + c + ")";
}

// Whether ours goes first in a round: alternating, so neither side always meets a cold
// cache or a freshly idle core.
inline bool oursFirst(int round)
{
    return round % 2 == 0;
}

// Pins the calling thread, and every thread it starts afterwards, to one CPU.
inline bool pinToCpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// Goals of a run: each is printed with its verdict; exitCode() is 1 when one was missed
// (0 in a smoke run, whose figures mean nothing).
class Goals {
public:
    // A figure that must stay at or below `limit` (atMost) or at or above it.
    void check(std::string const& what, double value, double limit, bool atMost)
    {
        bool const met = atMost ? value <= limit : value >= limit;
        std::printf("goal %-58s %8.3f %s %.3f  %s\n", what.c_str(), value, atMost ? "<=" : ">=", limit,
                    met ? "met" : "MISSED");
        if (!met)
            m_missed = true;
    }
    int exitCode() const
    {
        std::printf("load average at the end: %s%s\n", loadAverage().c_str(),
                    smokeRun() ? " (smoke run: goals not judged)" : "");
        return m_missed && !smokeRun() ? 1 : 0;
    }

private:
    bool m_missed = false;
};

} // namespace tqbench
