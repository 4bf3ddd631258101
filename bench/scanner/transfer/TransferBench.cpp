// Transfers, ZIP writer and CRC-32 against their peers and floors, measured in one run.
//
//   ZIP of 500 MiB in 4000 files and of 60,000 files of 1 KiB: createZipArchive against
//   `zip -0 -r` and `cp -r` (the floor), page cache warm for all three.
//   CRC-32 against zlib's crc32 on the same 64 MiB.
//   FTP upload of 100 MB to a real local server: CurlHelper against `curl -T`.
//
// Run inside a private network namespace (the FTP server listens on loopback):
//   unshare --net bash -c 'ip link set lo up; build/bench/bin/scanner_transfer_bench'
#include "FileServers.h"
#include "transfer/CurlHelper.h"
#include "transfer/ZipArchive.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// "<prefix><n>" (spelled out: GCC 12 warns wrongly about "literal" + std::string at -O2).
std::string numbered(char const* prefix, int n)
{
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

fs::path workDir()
{
    static fs::path const dir = [] {
        fs::path d = fs::temp_directory_path() / numbered("tq-bench-transfer-", static_cast<int>(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
    }
    return s;
}

// 4000 files, 500 MiB in all (sizes 4 KiB .. 252 KiB), in 40 folders.
fs::path bigTree()
{
    static fs::path const top = [] {
        fs::path t = workDir() / "big" / "T";
        std::string const pool = randomBytes(256 * 1024, 1);
        std::mt19937 rng(2);
        std::size_t total = 0, target = 500u << 20;
        for (int i = 0; i < 4000; ++i) {
            std::size_t size = i == 3999 ? target - total : 4096 + (rng() % (248 * 1024));
            if (size > pool.size())
                size = pool.size();
            fs::path dir = t / numbered("unit", i % 40);
            fs::create_directories(dir);
            std::ofstream(dir / (numbered("f", i) += ".log"), std::ios::binary).write(pool.data(), static_cast<std::streamsize>(size));
            total += size;
        }
        return t;
    }();
    return top;
}

// 60,000 files of 1 KiB in 60 folders.
fs::path smallTree()
{
    static fs::path const top = [] {
        fs::path t = workDir() / "small" / "T";
        std::string const data = randomBytes(1024, 3);
        for (int i = 0; i < 60000; ++i) {
            fs::path dir = t / numbered("unit", i % 60);
            if (i < 60)
                fs::create_directories(dir);
            std::ofstream(dir / (numbered("f", i) += ".log"), std::ios::binary).write(data.data(), 1024);
        }
        return t;
    }();
    return top;
}

std::uintmax_t treeBytes(fs::path const& t)
{
    std::uintmax_t n = 0;
    for (auto const& e : fs::recursive_directory_iterator(t))
        if (e.is_regular_file())
            n += e.file_size();
    return n;
}

void run(std::string const& cmd)
{
    if (std::system(cmd.c_str()) != 0)
        std::abort();
}

enum class Tool { Writer, ZipCommand, Copy };

void zipBench(benchmark::State& state, fs::path (*tree)(), Tool tool)
{
    fs::path const t = tree();
    fs::path const out = workDir() / "out";
    std::uintmax_t const bytes = treeBytes(t);
    run("find '" + t.string() + "' -type f -exec cat {} + > /dev/null");  // warm the page cache
    for (auto _ : state) {
        fs::remove_all(out);
        fs::create_directories(out);
        auto start = std::chrono::steady_clock::now();
        switch (tool) {
        case Tool::Writer:
            if (!createZipArchive(t.string() + "/", (out / "a.zip").string()))
                state.SkipWithError("createZipArchive failed");
            break;
        case Tool::ZipCommand:
            run("cd '" + t.parent_path().string() + "' && zip -0 -r -q '" + (out / "a.zip").string() + "' T");
            break;
        case Tool::Copy:
            run("cp -r '" + t.string() + "' '" + (out / "T").string() + "'");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    fs::remove_all(out);
}

// Peak resident memory of a fresh process (this program with --zip-only) that only writes
// the archive, against the same process archiving an empty folder.
long childPeakKiB(std::string const& folder, std::string const& zip)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl("/proc/self/exe", "scanner_transfer_bench", "--zip-only", folder.c_str(), zip.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

void zipPeakMemory(benchmark::State& state, fs::path (*tree)())
{
    fs::path const t = tree();
    fs::path const empty = workDir() / "empty" / "T";
    fs::create_directories(empty);
    fs::path const zip = workDir() / "peak.zip";
    std::uintmax_t largest = 0;
    for (auto const& e : fs::recursive_directory_iterator(t))
        if (e.is_regular_file())
            largest = std::max<std::uintmax_t>(largest, e.file_size());
    long peak = 0, baseline = 0;
    for (auto _ : state) {
        peak = childPeakKiB(t.string() + "/", zip.string());
        baseline = childPeakKiB(empty.string() + "/", zip.string());
        if (peak < 0 || baseline < 0)
            state.SkipWithError("createZipArchive failed");
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["empty_tree_rss_MiB"] = static_cast<double>(baseline) / 1024.0;
    state.counters["largest_file_MiB"] = static_cast<double>(largest) / (1024.0 * 1024.0);
    fs::remove(zip);
}

std::string const& crcData()
{
    static std::string const d = randomBytes(64u << 20, 4);
    return d;
}

void crcOurs(benchmark::State& state)
{
    auto const& d = crcData();
    for (auto _ : state)
        benchmark::DoNotOptimize(zipCrc32(0, d.data(), d.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(d.size() * state.iterations()));
}

void crcZlib(benchmark::State& state)
{
    auto const& d = crcData();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0, reinterpret_cast<Bytef const*>(d.data()), static_cast<uInt>(d.size())));
    state.SetBytesProcessed(static_cast<std::int64_t>(d.size() * state.iterations()));
}

struct FtpServer {
    fs::path root = workDir() / "ftproot";
    tqtest::FileServer server;
    FtpServer()
    {
        fs::create_directories(root / "up");
        if (!server.start(tqtest::FileServer::Kind::Ftp, root.string()))
            std::abort();
    }
};

FtpServer& ftp()
{
    static FtpServer s;
    return s;
}

std::string const& uploadData()
{
    static std::string const d = randomBytes(100'000'000, 5);
    return d;
}

void ftpUploadCurlHelper(benchmark::State& state)
{
    auto& s = ftp();
    auto const& data = uploadData();
    CurlHelper::globalInit();
    CurlHelper curl;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (curl.uploadData(s.server.baseUrl() + "/up/", "helper.bin", data, [] { return false; }, [](int) {}) != CurlHelper::Ok)
            state.SkipWithError("upload failed");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(data.size() * state.iterations()));
}

void ftpUploadCurlCommand(benchmark::State& state)
{
    auto& s = ftp();
    auto const& data = uploadData();
    fs::path const file = workDir() / "upload.bin";
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    fs::path const netrc = workDir() / "netrc";
    {
        std::ofstream n(netrc);
        n << "machine 127.0.0.1 login vax password " << CurlHelper::defaultCredentials().substr(4) << "\n";
    }
    fs::permissions(netrc, fs::perms::owner_read | fs::perms::owner_write);
    run("cat '" + file.string() + "' > /dev/null");
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        run("curl -s --disable-epsv --netrc-file '" + netrc.string() + "' -T '" + file.string() + "' '"
            + s.server.baseUrl() + "/up/cli.bin'");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(data.size() * state.iterations()));
    fs::remove(file);
    fs::remove(netrc);
}

}  // namespace

BENCHMARK_CAPTURE(zipBench, big_writer, bigTree, Tool::Writer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zipBench, big_zip0, bigTree, Tool::ZipCommand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zipBench, big_copy, bigTree, Tool::Copy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zipPeakMemory, big, bigTree)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zipBench, small_writer, smallTree, Tool::Writer)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zipBench, small_zip0, smallTree, Tool::ZipCommand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zipBench, small_copy, smallTree, Tool::Copy)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zipPeakMemory, small, smallTree)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(crcOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(crcZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(ftpUploadCurlHelper)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(ftpUploadCurlCommand)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--zip-only")
        return createZipArchive(argv[2], argv[3]) ? 0 : 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(workDir(), ec);
    return 0;
}
