// basekit benchmarks: DataBuffer growth against reserve-then-append and a raw memcpy
// floor, and readFile of a 1 GiB cached file against a plain read loop (the file is written
// in /tmp only when one of those two rows runs).
#include "basekit/DataBuffer.h"
#include "basekit/File.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bk = tq::basekit;

namespace {

constexpr std::size_t chunkSize = 4096;

std::vector<std::uint8_t> const& chunk()
{
    static std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> b(chunkSize);
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<std::uint8_t>(i * 131);
        return b;
    }();
    return bytes;
}

// Builds a buffer of state.range(0) bytes from 4 KiB appends: every append grows the
// storage to exactly the new size.
void DataBufferAppend(benchmark::State& state)
{
    auto const total = static_cast<std::size_t>(state.range(0));
    auto const& c = chunk();
    for (auto _ : state) {
        bk::DataBuffer b;
        for (std::size_t done = 0; done < total; done += chunkSize)
            b.append(c.data(), chunkSize);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// The same appends after one reserve of the final size.
void DataBufferReserveThenAppend(benchmark::State& state)
{
    auto const total = static_cast<std::size_t>(state.range(0));
    auto const& c = chunk();
    for (auto _ : state) {
        bk::DataBuffer b;
        b.reserve(total);
        for (std::size_t done = 0; done < total; done += chunkSize)
            b.append(c.data(), chunkSize);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

// Floor: malloc of the final size and memcpy of the chunks.
void RawMemcpy(benchmark::State& state)
{
    auto const total = static_cast<std::size_t>(state.range(0));
    auto const& c = chunk();
    for (auto _ : state) {
        auto* p = static_cast<std::uint8_t*>(std::malloc(total));
        for (std::size_t done = 0; done < total; done += chunkSize)
            std::memcpy(p + done, c.data(), chunkSize);
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory(); // keep the copies: the block is freed right after
        std::free(p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}

void sizes(benchmark::internal::Benchmark* b)
{
    // 4 KiB, 64 KiB, 1 MiB, 16 MiB, 256 MiB
    for (std::int64_t n = 4 << 10; n <= (256 << 20); n *= 16)
        b->Arg(n);
}

std::string bigFile;        // made by the first row that reads it, removed in main
bool bigFileFailed = false; // it could not be written: those rows fail, and the run

bool makeBigFile()
{
    char name[] = "/tmp/tq-basekit-bench-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return false;
    bigFile = name;
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7);
    for (int i = 0; i < 1024; ++i) {
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    (void)bk::readFile(bigFile); // into the page cache
    return true;
}

// The 1 GiB file, written (and read into the page cache) when the first row that reads it
// starts, before its timed loop: a run whose filter leaves those rows out writes nothing.
bool haveBigFile(benchmark::State& state)
{
    if (bigFile.empty() && !bigFileFailed && !makeBigFile()) {
        bigFileFailed = true;
        if (!bigFile.empty())
            ::unlink(bigFile.c_str());
        bigFile.clear();
    }
    if (bigFileFailed) {
        state.SkipWithError("cannot write the 1 GiB file in /tmp");
        return false;
    }
    return true;
}

void ReadFile1GiB(benchmark::State& state)
{
    if (!haveBigFile(state))
        return;
    for (auto _ : state) {
        bk::DataBuffer b = bk::readFile(bigFile);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1ll << 30));
}

// Floor: open, fstat, malloc, read() until done.
void PlainReadLoop1GiB(benchmark::State& state)
{
    if (!haveBigFile(state))
        return;
    for (auto _ : state) {
        int fd = ::open(bigFile.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        ::fstat(fd, &st);
        auto const size = static_cast<std::size_t>(st.st_size);
        auto* p = static_cast<char*>(std::malloc(size));
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::read(fd, p + done, size - done);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
        std::free(p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1ll << 30));
}

} // namespace

BENCHMARK(DataBufferAppend)->Apply(sizes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(DataBufferReserveThenAppend)->Apply(sizes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(RawMemcpy)->Apply(sizes)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(ReadFile1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(PlainReadLoop1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!bigFile.empty())
        ::unlink(bigFile.c_str());
    if (bigFileFailed) {
        std::fprintf(stderr, "cannot write the 1 GiB file in /tmp\n");
        return 1;
    }
    return 0;
}
