// IPv4 and IPv6 text parsing and printing against inet_pton / inet_ntop on the
// same inputs.
#include "adapters/IPAddress.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

using tq::adapters::IPAddress;

namespace {

// Every generator makes this many inputs, and each timed loop cycles through them with i++ % size,
// so inputs repeat after 4096 iterations and the loop never runs past the end.
constexpr int kInputs = 4096;

std::vector<std::uint32_t> v4Values()
{
    // A fixed seed gives the same addresses on every run, so the IPAddress rows and the libc rows
    // work on identical inputs.
    std::mt19937 rng(1);
    std::vector<std::uint32_t> v(kInputs);
    for (auto& x : v) {
        x = rng();
    }
    return v;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> v6Values()
{
    std::mt19937_64 rng(2);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> v(kInputs);
    for (auto& x : v) {
        // Typical addresses: a prefix, zeros in the middle, an interface id.
        x.first = (rng() & 0xFFFFFFFF00000000ull) | (rng() & 0xFFFF);
        // About one value in three keeps only 16 low bits, so many addresses end in a long run of
        // zero groups.
        x.second = (rng() % 3 == 0) ? (rng() & 0xFFFF) : rng();
    }
    return v;
}

std::vector<std::string> v4Texts()
{
    std::vector<std::string> t;
    for (auto x : v4Values()) {
        // The texts come from IPAddress's own printing, so both parsers read IPAddress's
        // formatting rather than inet_ntop's.
        t.push_back(IPAddress(x).toString());
    }
    return t;
}

std::vector<std::string> v6Texts()
{
    std::vector<std::string> t;
    for (auto const& x : v6Values()) {
        t.push_back(IPAddress(x).toString());
    }
    return t;
}

void ParseV4_IPAddress(benchmark::State& state)
{
    auto const texts = v4Texts();
    std::size_t i = 0;
    for (auto _ : state) {
        // Constructing from the text is the parse being timed, and DoNotOptimize keeps the result
        // from being discarded.
        IPAddress a(texts[i++ % texts.size()]);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
}

void ParseV4_inet_pton(benchmark::State& state)
{
    auto const texts = v4Texts();
    std::size_t i = 0;
    in_addr out{};
    for (auto _ : state) {
        // Both the return value and out go through DoNotOptimize, so neither the call nor its
        // result can be removed.
        benchmark::DoNotOptimize(inet_pton(AF_INET, texts[i++ % texts.size()].c_str(), &out));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void ParseV6_IPAddress(benchmark::State& state)
{
    auto const texts = v6Texts();
    std::size_t i = 0;
    for (auto _ : state) {
        IPAddress a(texts[i++ % texts.size()]);
        benchmark::DoNotOptimize(a);
    }
    state.SetItemsProcessed(state.iterations());
}

void ParseV6_inet_pton(benchmark::State& state)
{
    auto const texts = v6Texts();
    std::size_t i = 0;
    in6_addr out{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(inet_pton(AF_INET6, texts[i++ % texts.size()].c_str(), &out));
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

// Printing: IPAddress builds its text whenever a value is set.
void PrintV4_IPAddress(benchmark::State& state)
{
    auto const values = v4Values();
    std::size_t i = 0;
    for (auto _ : state) {
        // Setting the value already builds the text, so c_str only hands back the result and the
        // construction is what gets timed.
        IPAddress a(values[i++ % values.size()]);
        benchmark::DoNotOptimize(a.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

void PrintV4_inet_ntop(benchmark::State& state)
{
    auto const values = v4Values();
    std::size_t i = 0;
    char buf[INET_ADDRSTRLEN];
    for (auto _ : state) {
        // htonl turns the host-order value into the network byte order that in_addr holds, so
        // 0x0A000001 prints as 10.0.0.1.
        in_addr a{htonl(values[i++ % values.size()])};
        benchmark::DoNotOptimize(inet_ntop(AF_INET, &a, buf, sizeof buf));
    }
    state.SetItemsProcessed(state.iterations());
}

void PrintV6_IPAddress(benchmark::State& state)
{
    auto const values = v6Values();
    std::size_t i = 0;
    for (auto _ : state) {
        IPAddress a(values[i++ % values.size()]);
        benchmark::DoNotOptimize(a.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

void PrintV6_inet_ntop(benchmark::State& state)
{
    auto const values = v6Values();
    // The values are converted once, before the timed loop, so only inet_ntop is measured.
    std::vector<in6_addr> raw(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        for (int b = 0; b < 8; ++b) {
            // Byte b takes bits 63-8b down to 56-8b, most significant first, so first fills
            // s6_addr[0..7] and second fills [8..15] in network order, matching the pair passed to
            // IPAddress.
            raw[k].s6_addr[b] = static_cast<std::uint8_t>(values[k].first >> (56 - 8 * b));
            raw[k].s6_addr[8 + b] = static_cast<std::uint8_t>(values[k].second >> (56 - 8 * b));
        }
    }
    std::size_t i = 0;
    char buf[INET6_ADDRSTRLEN];
    for (auto _ : state) {
        benchmark::DoNotOptimize(inet_ntop(AF_INET6, &raw[i++ % raw.size()], buf, sizeof buf));
    }
    state.SetItemsProcessed(state.iterations());
}

// Each IPAddress row is registered next to its libc counterpart, so the two are reported side by
// side.
BENCHMARK(ParseV4_IPAddress);
BENCHMARK(ParseV4_inet_pton);
BENCHMARK(ParseV6_IPAddress);
BENCHMARK(ParseV6_inet_pton);
BENCHMARK(PrintV4_IPAddress);
BENCHMARK(PrintV4_inet_ntop);
BENCHMARK(PrintV6_IPAddress);
BENCHMARK(PrintV6_inet_ntop);

} // namespace

// This supplies main, which runs every registered row unless a command-line filter selects fewer.
BENCHMARK_MAIN();
