// Transfers, ZIP writer and CRC-32 against their peers and floors, measured in one run.
//
//   ZIP of 500 MiB in 4000 files and of 60,000 files of 1 KiB: createZipArchive against
//   `zip -0 -r` and two floors, `cp -r` and `cat` of every file into one output; every side
//   starts from one state (outputs removed, sync, the tree read once more); our last archive
//   checked entry by entry.
//   CRC-32 against zlib's crc32 on the same 64 MiB.
//   FTP upload of 100 MB to a real local server, the firmware updater's path (its package
//   read, then per unit its own FTP path: the helper set up with its time-outs and cancel
//   check, the unit's folder listed and cleared, the upload with its cancel and progress
//   functions): one unit against `curl -T`, eight units from one read against `xargs -P 8
//   curl -T`; after every side each file it uploaded is read back from the server's folder
//   and compared with what was sent, and our sides' folder preparation checked.
//   FTP listing of a folder of 20 files: CurlHelper::listDirectory against the same request
//   on a fresh libcurl easy handle in this process, on the local server and on vsftpd taking
//   one session per client (as root; a server that cannot start fails the run).
//
// The ZIP, upload and listing comparisons run after the Google Benchmark rows, in --rounds
// rounds (default 5) whose order rotates. ZIP and upload: every side is a process started the
// same way (ours is this program in its --zip-only or --updater-upload mode), so process start
// and page cache count alike. Medians with min-max; goals (exit status 1 when missed): the
// writer no slower than `zip -0` and within 1.2x of each floor, its archive whole; the
// updater's upload within 1.1x of `curl -T` for one unit and no slower than `xargs -P 8
// curl -T` for eight, every uploaded file (of every side) whole on the server and every unit
// folder of ours prepared as the updater prepares it; the listing
// within 1.1x of the libcurl peer, every listing Ok.
// --compare-only skips the Google Benchmark rows (CRC, peak memory); --only zip|upload|listing
// runs that comparison alone.
//
// Run inside a private network namespace (the FTP server listens on loopback):
//   unshare --net bash -c 'ip link set lo up; build/bench/bin/scanner_transfer_bench'
#include "FileServers.h"
#include "FtpUpload.h"
#include "Rounds.h"
#include "SystemServers.h"
#include "UploadProgress.h"
#include "basekit/FileSnapshot.h"
#include "transfer/CurlHelper.h"
#include "transfer/ZipArchive.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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
            std::ofstream(dir / (numbered("f", i) += ".log"), std::ios::binary)
                .write(pool.data(), static_cast<std::streamsize>(size));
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

void run(std::string const& cmd)
{
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
        std::error_code ec;
        fs::remove_all(workDir(), ec); // nothing of the run stays behind
        std::abort();
    }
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
    // 100 MB; 1 MB in a smoke run, which only has to show that every side runs.
    static std::string const d = randomBytes(tqbench::smokeRun() ? 1'000'000 : 100'000'000, 5);
    return d;
}

// Seconds one shell command takes.
double timed(std::string const& cmd)
{
    auto const start = std::chrono::steady_clock::now();
    run(cmd);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string self()
{
    return fs::read_symlink("/proc/self/exe").string();
}

// Whether `zip` holds exactly the files of `tree`, each under "T/<path>" with its size, and
// every entry's data matches its CRC (Python's zipfile reads the archive as an unpacker would).
bool archiveMatches(fs::path const& zip, fs::path const& tree)
{
    std::string const check = "import os, sys, zipfile\n"
                              "zip, top = sys.argv[1], sys.argv[2]\n"
                              "want = {}\n"
                              "for d, _, files in os.walk(top):\n"
                              "    for f in files:\n"
                              "        p = os.path.join(d, f)\n"
                              "        want['T/' + os.path.relpath(p, top)] = os.path.getsize(p)\n"
                              "with zipfile.ZipFile(zip) as z:\n"
                              "    have = {i.filename: i.file_size for i in z.infolist() if not i.is_dir()}\n"
                              "    bad = z.testzip()\n"
                              "if bad is not None or have != want:\n"
                              "    print('archive check: bad entry %s; %d entries, %d files' % (bad, len(have), "
                              "len(want)))\n"
                              "    sys.exit(1)\n";
    fs::path const script = workDir() / "check_zip.py";
    std::ofstream(script) << check;
    bool const ok =
        std::system(
            ("/usr/bin/python3 '" + script.string() + "' '" + zip.string() + "' '" + tree.string() + "'").c_str()) == 0;
    fs::remove(script);
    return ok;
}

// Four sides, each a process started alike, the order rotating between rounds: our writer,
// `zip -0 -r`, and the two floors, `cp -r` (the same bytes into a tree of files) and `cat` of
// every file into one output (the same bytes into one file: what a writer of stored entries
// cannot beat). Every side starts from one state: every output removed, `sync` (no dirty
// page of an earlier side left to write back), the tree read once more (its pages cached
// alike). Our archive of the last round is checked right after it is written (untimed): false
// when it does not hold the tree (a failure whether or not the goals are judged).
bool compareZip(tqbench::Goals& goals, char const* name, fs::path (*tree)(), int rounds)
{
    fs::path const t = tree();
    fs::path const out = workDir() / "out";
    enum Side { Ours, Zip, Copy, Cat, kSides };
    std::string const commands[kSides] = {
        "'" + self() + "' --zip-only '" + t.string() + "/' '" + (out / "ours" / "a.zip").string() + "'",
        "cd '" + t.parent_path().string() + "' && zip -0 -r -q '" + (out / "zip" / "a.zip").string() + "' T",
        "cp -r '" + t.string() + "' '" + (out / "cp" / "T").string() + "'",
        "find '" + t.string() + "' -type f -exec cat {} + > '" + (out / "cat" / "all").string() + "'"};
    char const* const folders[kSides] = {"ours", "zip", "cp", "cat"};
    std::string const sameState = "sync; find '" + t.string() + "' -type f -exec cat {} + > /dev/null";
    std::vector<double> times[kSides], toZip, toCopy, toCat;
    bool archiveOk = false;
    for (int r = 0; r < rounds; ++r) {
        double round[kSides];
        for (int k = 0; k < kSides; ++k) {
            int const which = (r + k) % kSides; // the order rotates
            fs::remove_all(out);
            fs::create_directories(out / folders[which]);
            run(sameState);
            round[which] = timed(commands[which]);
            times[which].push_back(round[which] * 1000);
            if (which == Ours && r == rounds - 1)
                archiveOk = archiveMatches(out / "ours" / "a.zip", t);
        }
        toZip.push_back(round[Ours] / round[Zip]);
        toCopy.push_back(round[Ours] / round[Copy]);
        toCat.push_back(round[Ours] / round[Cat]);
    }
    fs::remove_all(out);
    run("sync");
    auto const z = tqbench::spreadOf(toZip), c = tqbench::spreadOf(toCopy), f = tqbench::spreadOf(toCat);
    std::printf("| %s | %s ms | %s ms | `cp -r` %s ms, `cat` %s ms | %s | `cp -r` %s, `cat` %s | %s |\n", name,
                tqbench::spreadText(tqbench::spreadOf(times[Ours]), "%.0f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(times[Zip]), "%.0f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(times[Copy]), "%.0f").c_str(),
                tqbench::spreadText(tqbench::spreadOf(times[Cat]), "%.0f").c_str(), tqbench::spreadText(z).c_str(),
                tqbench::spreadText(c).c_str(), tqbench::spreadText(f).c_str(), tqbench::loadAverage().c_str());
    std::fflush(stdout);
    if (!archiveOk)
        std::printf("the ZIP writer's last archive of %s does not hold the tree\n", name);
    goals.check(std::string("ZIP writer / zip -0, ") + name + " (median)", z.median, 1.0, true);
    goals.check(std::string("ZIP writer / cp -r, ") + name + " (median)", c.median, 1.2, true);
    goals.check(std::string("ZIP writer / cat, ") + name + " (median)", f.median, 1.2, true);
    return archiveOk;
}

// The updater's delegate as far as an upload asks it: the cancel question and the progress
// reports (the GUI's delegate reads an atomic flag and queues the report). Between the steps
// of the folder preparation the updater asks it with its delegate mutex held (lockedCancel).
class UploadDelegate {
public:
    virtual ~UploadDelegate() = default;
    virtual bool isFirmwareCancelRequested() { return m_cancel.load(std::memory_order_relaxed); }
    bool lockedCancel()
    {
        std::lock_guard lock(m_mutex);
        return isFirmwareCancelRequested();
    }
    virtual void onUnitUploadProgress(std::string const&, int percent)
    {
        m_reports.fetch_add(1, std::memory_order_relaxed);
        if (percent == 100)
            m_complete.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<bool> m_cancel{false};
    std::atomic<int> m_reports{0};
    std::atomic<int> m_complete{0};
    std::mutex m_mutex;
};

// The folder of unit `u` under the upload folder (each unit has an update folder of its own).
std::string unitFolder(int u)
{
    return numbered("u", u) += "/";
}

// --updater-upload N FOLDER_URL FILE: the firmware updater's upload path, as a process of its
// own: the package read as the updater reads it (basekit::FileSnapshot::take, one copy for
// every unit), then N units at once, each a thread running what the updater's upload thread
// runs for a ".pkg" unit: its own CurlHelper set up as the updater sets it up (the program's
// time-outs, the cancel check asked throughout every request: workers_detail::setUpUnitHelper)
// and the updater's FTP path (workers_detail::uploadPackageByFtp): the unit's folder listed
// and cleared, then the snapshot uploaded as tqupdate.pkg, read through FileSnapshot::read
// (pread into libcurl's buffer) as the updater's payload is, with the updater's cancel and
// progress functions (workers_detail::percentProgress).
// The units' folders are u0/ .. u<N-1>/ in the folder.
int updaterUpload(int units, std::string const& folderUrl, std::string const& path)
{
    tq::basekit::FileSnapshot package;
    try {
        package = tq::basekit::FileSnapshot::take(path);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    CurlHelper::globalInit();
    UploadDelegate delegate;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int u = 0; u < units; ++u) {
        threads.emplace_back([&, u] {
            std::string const ip = numbered("10.77.0.", 10 + u);
            CurlHelper curl;
            if (!curl.isValid()) {
                ++failed;
                return;
            }
            auto const cancel = [&] { return delegate.isFirmwareCancelRequested(); };
            workers_detail::setUpUnitHelper(curl, FirmwareUpdater::Limits{}, cancel);
            CurlHelper::UploadSource const payload{
                package.size(),
                [&](std::size_t offset, std::uint8_t* dest, std::size_t n) { return package.read(offset, dest, n); }};
            auto const result = workers_detail::uploadPackageByFtp(
                curl, folderUrl + unitFolder(u), payload, [&] { return delegate.lockedCancel(); }, cancel,
                workers_detail::percentProgress(package.size(),
                                                [&](int percent) { delegate.onUnitUploadProgress(ip, percent); }));
            if (result != FirmwareUpdater::NoError)
                ++failed;
        });
    }
    for (auto& t : threads)
        t.join();
    // Every unit reports each percentage it reaches once, ending at 100, as the updater's do.
    bool const reported = delegate.m_complete == units && delegate.m_reports <= 101 * units;
    if (failed != 0 || !reported)
        std::fprintf(stderr, "updater upload: %d of %d units failed, %d reports, %d complete\n", failed.load(), units,
                     delegate.m_reports.load(), delegate.m_complete.load());
    return failed == 0 && reported ? 0 : 1;
}

// Whether the server wrote `file` whole: `data`'s size and bytes. Read back in pieces.
bool serverHolds(fs::path const& file, std::string const& data)
{
    std::error_code ec;
    if (fs::file_size(file, ec) != data.size() || ec)
        return false;
    std::ifstream in(file, std::ios::binary);
    std::string piece(1 << 20, '\0');
    for (std::size_t done = 0; done < data.size();) {
        std::size_t const n = std::min(piece.size(), data.size() - done);
        if (!in.read(piece.data(), static_cast<std::streamsize>(n)) ||
            std::memcmp(piece.data(), data.data() + done, n) != 0)
            return false;
        done += n;
    }
    return true;
}

// The upload of the updater's path against curl: one unit against `curl -T`, eight units
// from one read against `xargs -P 8 curl -T` (eight processes, each reading the file), and,
// shown only, CurlHelper as a process mapping the file with MAP_POPULATE and no callbacks.
// Each side is a process started alike; the order rotates between rounds. After every side
// (untimed) each file it uploaded is read back from the server's folder: false when one is
// missing or differs from the data in size or content (the benchmark fails, smoke run
// included); the side's files are removed before it runs, so none is left from a round before.
// Before each of our updater sides every unit's folder gets what a unit's update folder may
// hold, the unit's ".report" and an earlier package; after it the earlier package must be gone
// and ".report" still there (the updater's folder preparation ran), else the benchmark fails.
bool compareUpload(tqbench::Goals& goals, int rounds)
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
    std::string const url = s.server.baseUrl() + "/up/";
    auto const updater = [&](int units) {
        return "'" + self() + "' --updater-upload " + std::to_string(units) + " '" + url + "' '" + file.string() + "'";
    };
    std::string const mapped = "'" + self() + "' --upload-only '" + url + "' '" + file.string() + "'";
    std::string const curlOptions =
        "-s --disable-epsv --netrc-file '" + netrc.string() + "' -T '" + file.string() + "'";
    std::string const curlOne = "curl " + curlOptions + " '" + url + "cli.bin'";
    std::string const curlEight =
        "printf '%s\\n' 0 1 2 3 4 5 6 7 | xargs -P 8 -I{} curl " + curlOptions + " '" + url + "c{}.bin'";
    enum Side { One, CurlOne, Eight, CurlEight, Mapped, kSides };
    std::string const commands[kSides] = {updater(1), curlOne, updater(8), curlEight, mapped};
    char const* const names[kSides] = {"updater path, 1 unit", "`curl -T`", "updater path, 8 units",
                                       "`xargs -P 8 curl -T`", "CurlHelper mapping the file, no callbacks"};
    // The files each side leaves in the server's folder.
    std::vector<std::string> written[kSides] = {{unitFolder(0) + "tqupdate.pkg"}, {"cli.bin"}, {}, {}, {"helper.bin"}};
    for (int u = 0; u < 8; ++u) {
        written[Eight].push_back(unitFolder(u) + "tqupdate.pkg");
        written[CurlEight].push_back(numbered("c", u) += ".bin");
    }
    int const unitsOf[kSides] = {1, 0, 8, 0, 0}; // unit folders each side prepares
    fs::path const received = s.root / "up";
    for (int u = 0; u < 8; ++u)
        fs::create_directories(received / unitFolder(u));
    int incomplete = 0, unprepared = 0;
    std::vector<double> times[kSides], oneRatio, eightRatio, mappedRatio;
    for (int r = 0; r < rounds; ++r) {
        double t[kSides];
        for (int k = 0; k < kSides; ++k) {
            int const which = (r + k) % kSides;
            for (auto const& name : written[which])
                fs::remove(received / name);
            for (int u = 0; u < unitsOf[which]; ++u) {
                std::ofstream(received / unitFolder(u) / ".report") << "0\n";
                std::ofstream(received / unitFolder(u) / "previous.pkg") << std::string(4096, 'p');
            }
            // Every side starts from the same state: the file in the page cache, no dirty pages.
            run("sync; cat '" + file.string() + "' > /dev/null");
            t[which] = timed(commands[which]);
            times[which].push_back(t[which] * 1000);
            for (auto const& name : written[which]) {
                if (!serverHolds(received / name, data)) {
                    ++incomplete;
                    std::printf("round %d, %s: the server's %s is not the %zu bytes sent\n", r + 1, names[which],
                                name.c_str(), data.size());
                }
            }
            for (int u = 0; u < unitsOf[which]; ++u) {
                if (fs::exists(received / unitFolder(u) / "previous.pkg") ||
                    !fs::exists(received / unitFolder(u) / ".report")) {
                    ++unprepared;
                    std::printf("round %d, %s: the folder %s was not prepared as the updater prepares it\n", r + 1,
                                names[which], unitFolder(u).c_str());
                }
            }
        }
        oneRatio.push_back(t[One] / t[CurlOne]);
        eightRatio.push_back(t[Eight] / t[CurlEight]);
        mappedRatio.push_back(t[Mapped] / t[CurlOne]);
    }
    auto const row = [&](Side ours, Side peer, std::vector<double> const& ratio, char const* note) {
        std::printf("| FTP upload, %zu MB, %s%s | %s ms | %s %s ms | | %s | | %s |\n", data.size() / 1000000,
                    names[ours], note, tqbench::spreadText(tqbench::spreadOf(times[ours]), "%.0f").c_str(), names[peer],
                    tqbench::spreadText(tqbench::spreadOf(times[peer]), "%.0f").c_str(),
                    tqbench::spreadText(tqbench::spreadOf(ratio)).c_str(), tqbench::loadAverage().c_str());
    };
    row(One, CurlOne, oneRatio, "");
    row(Eight, CurlEight, eightRatio, "");
    row(Mapped, CurlOne, mappedRatio, " (shown only)");
    std::fflush(stdout);
    goals.check("FTP upload, updater path / curl -T, 1 unit (median)", tqbench::spreadOf(oneRatio).median, 1.1, true);
    goals.check("FTP upload, updater path / xargs -P 8 curl -T, 8 units (median)", tqbench::spreadOf(eightRatio).median,
                1.0, true);
    if (incomplete != 0)
        std::printf("%d uploaded files were not whole on the server: the benchmark fails\n", incomplete);
    else
        std::printf("every uploaded file whole on the server (%d rounds, 19 files each)\n", rounds);
    if (unprepared != 0)
        std::printf("%d unit folders were not prepared (earlier package deleted, .report kept): the benchmark "
                    "fails\n",
                    unprepared);
    else
        std::printf("every unit folder prepared by the updater's path (%d rounds, 9 folders each)\n", rounds);
    fs::remove(file);
    fs::remove(netrc);
    for (int k = 0; k < kSides; ++k)
        for (auto const& name : written[k])
            fs::remove(received / name);
    return incomplete == 0 && unprepared == 0;
}

// --upload-only FOLDER_URL FILE: one upload through CurlHelper, as a process of its own,
// from a mapping of the file with its pages entered at once (MAP_POPULATE) and no cancel or
// progress function (shown beside the updater's path, not judged).
int uploadOnly(std::string const& folderUrl, std::string const& path)
{
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return 1;
    std::size_t const size = static_cast<std::size_t>(st.st_size);
    void* const data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    ::close(fd);
    if (data == MAP_FAILED)
        return 1;
    CurlHelper::globalInit();
    CurlHelper curl;
    bool const ok = curl.uploadBytes(folderUrl, "helper.bin", static_cast<std::uint8_t const*>(data), size, {}, {}) ==
                    CurlHelper::Ok;
    ::munmap(data, size);
    return ok ? 0 : 1;
}

// ---------------------------------------------------------------------------------------
// Listing: one CurlHelper::listDirectory of a folder of 20 files on a fresh helper (login
// included, as a worker thread lists a unit's folder), against the same request made in this
// process on a fresh libcurl easy handle (the peer: the same wildcard LIST of "<folder>*",
// names collected by the same kind of chunk callback, the handle made and cleaned up inside
// the clock as the helper is). Two servers: the local pyftpdlib server, and vsftpd with one
// session per client address as on the units (needs root and the vsftpd package: without
// them the benchmark fails). Between two requests 150 ms pass, so that the server has let go
// of the last session (vsftpd counts it a moment after it closed).
struct PeerListing {
    std::vector<std::string> files;
};

long peerChunkBegin(void const* transfer, void* data, int)
{
    auto const* info = static_cast<curl_fileinfo const*>(transfer);
    auto* listing = static_cast<PeerListing*>(data);
    if (info->filetype == CURLFILETYPE_FILE && info->filename != nullptr)
        listing->files.emplace_back(info->filename);
    return CURL_CHUNK_BGN_FUNC_SKIP;
}

std::size_t peerDiscard(char*, std::size_t size, std::size_t count, void*)
{
    return size * count;
}

// The peer's listing: files found, or -1 when the request failed.
int peerList(std::string const& folderUrl, std::string const& login)
{
    CURL* c = curl_easy_init();
    if (c == nullptr)
        return -1;
    PeerListing listing;
    std::string const url = folderUrl + "*";
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERPWD, login.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WILDCARDMATCH, 1L);
    curl_easy_setopt(c, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_SINGLECWD));
    curl_easy_setopt(c, CURLOPT_CHUNK_BGN_FUNCTION, &peerChunkBegin);
    curl_easy_setopt(c, CURLOPT_CHUNK_DATA, &listing);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &peerDiscard);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
    CURLcode const code = curl_easy_perform(c);
    curl_easy_cleanup(c);
    return code == CURLE_OK ? static_cast<int>(listing.files.size()) : -1;
}

void listingRow(tqbench::Goals& goals, char const* name, std::string const& url, std::string const& login, int rounds)
{
    CurlHelper::globalInit();
    int ok = 0, peerOk = 0;
    auto const ours = [&] {
        auto const start = std::chrono::steady_clock::now();
        {
            CurlHelper helper(login);
            auto const r = helper.listDirectory(url);
            ok += r.result == CurlHelper::Ok && r.files.size() == 20 ? 1 : 0;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto const peer = [&] {
        auto const start = std::chrono::steady_clock::now();
        peerOk += peerList(url, login) == 20 ? 1 : 0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    std::vector<double> a, b, ratio;
    int const n = rounds * 4; // short requests: more rounds
    for (int r = 0; r < n; ++r) {
        double t[2];
        for (int k = 0; k < 2; ++k) {
            int const which = (r + k) % 2;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            t[which] = which == 0 ? ours() : peer();
        }
        a.push_back(t[0] * 1000);
        b.push_back(t[1] * 1000);
        ratio.push_back(t[0] / t[1]);
    }
    auto const q = tqbench::spreadOf(ratio);
    std::printf(
        "| FTP listing, 20 files, fresh CurlHelper, %s (%d of %d Ok) | %s ms | libcurl easy handle %s ms (%d of "
        "%d Ok) | | %s | | %s |\n",
        name, ok, n, tqbench::spreadText(tqbench::spreadOf(a), "%.1f").c_str(),
        tqbench::spreadText(tqbench::spreadOf(b), "%.1f").c_str(), peerOk, n, tqbench::spreadText(q).c_str(),
        tqbench::loadAverage().c_str());
    std::fflush(stdout);
    goals.check(std::string("FTP listing, ") + name + ", all Ok", ok, n, false);
    goals.check(std::string("FTP listing, ") + name + ", peer all Ok", peerOk, n, false);
    goals.check(std::string("FTP listing CurlHelper / libcurl easy handle, ") + name + " (median)", q.median, 1.1,
                true);
}

// False when a server could not be started: the listing was not measured, and the benchmark
// fails (smoke run included).
bool compareListing(tqbench::Goals& goals, int rounds)
{
    auto& s = ftp();
    for (fs::path const& folder : {s.root / "list", workDir() / "vsftpd" / "list"}) {
        fs::create_directories(folder);
        for (int i = 0; i < 20; ++i)
            std::ofstream(folder / (numbered("unit", i) += ".log"), std::ios::binary) << std::string(1000, 'x');
    }
    listingRow(goals, "pyftpdlib", s.server.baseUrl() + "/list/", CurlHelper::defaultCredentials(), rounds);

    tqtest::SystemUser user;
    tqtest::SystemServer vsftpd;
    tqtest::SystemServerOptions o;
    o.root = (workDir() / "vsftpd").string();
    o.maxPerIp = 1;
    fs::permissions(workDir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    if (!user.ok() || !user.own(o.root) || !vsftpd.start(tqtest::SystemServer::Kind::Vsftpd, user, o)) {
        std::printf("| FTP listing, vsftpd max_per_ip=1: FAILED, no server (%s) | | | | | | |\n",
                    user.ok() ? vsftpd.error().c_str() : user.error().c_str());
        std::printf("the listing on vsftpd could not run: the benchmark fails (run as root, with vsftpd installed)\n");
        return false;
    }
    listingRow(goals, "vsftpd max_per_ip=1", vsftpd.baseUrl() + "/list/", user.login(), rounds);
    return true;
}

} // namespace

BENCHMARK_CAPTURE(zipPeakMemory, big, bigTree)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(zipPeakMemory, small, smallTree)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(crcOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(crcZlib)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "--zip-only")
        return createZipArchive(argv[2], argv[3]) ? 0 : 1;
    if (argc == 4 && std::string(argv[1]) == "--upload-only")
        return uploadOnly(argv[2], argv[3]);
    if (argc == 5 && std::string(argv[1]) == "--updater-upload")
        return updaterUpload(std::atoi(argv[2]), argv[3], argv[4]);
    int const rounds = tqbench::takeRounds(argc, argv, 5);
    bool compareOnly = false, compare = !tqbench::smokeRun(); // the smoke run: uploads only
    std::string only;                                         // --only zip|upload|listing: that part alone
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        std::string const a = argv[i];
        if (a == "--compare-only")
            compareOnly = true;
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else
            rest.push_back(argv[i]);
    }
    auto const want = [&](char const* part) { return only.empty() || only == part; };
    if (!only.empty())
        compareOnly = true;
    // The Google Benchmark rows first: the peak-memory children are forked from this process,
    // whose own size must still be small then (a child's peak counts its parent's pages).
    if (!compareOnly) {
        int restCount = static_cast<int>(rest.size());
        benchmark::Initialize(&restCount, rest.data());
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    tqbench::Goals goals;
    std::printf("%d rounds, order rotating; medians (min-max)\n| case | ours | peer | floor | ours / peer |"
                " ours / floor | load |\n|---|---|---|---|---|---|---|\n",
                rounds);
    bool archivesOk = true;
    if (compare && want("zip")) {
        archivesOk &= compareZip(goals, "ZIP, 500 MiB in 4000 files", bigTree, rounds);
        archivesOk &= compareZip(goals, "ZIP, 60,000 files of 1 KiB", smallTree, rounds);
    }
    bool const uploadsOk = !want("upload") || compareUpload(goals, rounds);
    bool const serversOk = !want("listing") || compareListing(goals, rounds);
    int const status = std::max(goals.exitCode(), archivesOk && uploadsOk && serversOk ? 0 : 1);
    std::error_code ec;
    fs::remove_all(workDir(), ec);
    return status;
}
