// Firmware upload of one 8 MB ".pkg" to 8 simulated units whose FTP links are throttled
// (tools/fleet), with the updater forced to n upload threads. Reported per configuration:
//   - the updater's upload phase (onUploadStarted to onRebootStarted),
//   - the ideal: the busiest thread's share of the links' time (ceil(N/n) x size / rate
//     when all links have one rate),
//   - `xargs -P n curl -T` uploading the same file to the same servers (greedy: a free
//     process takes the next unit),
//   - the progress reports per unit (at most 101).
// Every configuration runs --rounds rounds (default 5) on one fleet, the updater first in
// every other round; figures are medians with their min-max. Goals (exit status 1 when
// missed): the updater within 1.1x of the ideal at 2 and 8 threads on even links, and on
// even links no unit waiting more than 0.5 s from its slot's start to its first report.
// Run as root inside `unshare --net` (see bench/README.md).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Fleet.h"
#include "Rounds.h"
#include "transfer/CurlHelper.h"
#include "varn_models/DeviceType.h"
#include "varnlib/varnlib.h"
#include "workers/FirmwareUpdater.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class Timer : public FirmwareUpdater::Delegate {
public:
    void onUploadStarted() override { mark(uploadStarted); }
    void onRebootStarted() override { mark(rebootStarted); }
    void onFinished(FirmwareUpdater::Error e) override
    {
        std::lock_guard lock(mutex);
        result = e;
        finished = true;
        cv.notify_all();
    }
    void onUnitUploadProgress(std::string const& ip, int) override
    {
        std::lock_guard lock(mutex);
        if (++progress[ip] == 1)
            firstProgress[ip] = Clock::now();
    }
    void onUnitUploadFinished(std::string const& ip, FirmwareUpdater::Error e) override
    {
        std::lock_guard lock(mutex);
        uploadFinished[ip] = Clock::now();
        if (e != FirmwareUpdater::NoError)
            failures += ip + " ";
    }
    void mark(Clock::time_point& t)
    {
        std::lock_guard lock(mutex);
        t = Clock::now();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    int result = -1;
    std::string failures;
    std::map<std::string, int> progress;
    std::map<std::string, Clock::time_point> firstProgress, uploadFinished;
    Clock::time_point uploadStarted, rebootStarted;
};

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    bool const smoke = tqbench::smokeRun();
    long const size = smoke ? 400 * 1000 : 8 * 1000 * 1000;
    long fastRate = 4 * 1000 * 1000, slowRate = 1000 * 1000;
    int const units = 8;
    int const rounds = tqbench::takeRounds(argc, argv, 5);
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const a = argv[i];
        if (a == "--fast-rate")
            fastRate = std::atol(argv[i + 1]);
        else if (a == "--slow-rate")
            slowRate = std::atol(argv[i + 1]);
        else if (a == "--only")
            only = argv[i + 1]; // "even" or "uneven"
    }

    CurlHelper::globalInit();
    tq::varn::initialize();
    tq::varn::objectlist::loadObjectListFromFile(std::string(TQ_SOURCE_DIR) +
                                                 "/platform_standins/varnlib/resources/obj_tq.eol");

    char tmpl[] = "/tmp/tq-workers-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    fs::path const dir = tmpl;
    std::string const pkgPath = (dir / "fw.pkg").string();
    {
        std::string pkg = "PKGHEAD!INFO....VS-9";
        pkg.resize(48, '\0');
        pkg.resize(static_cast<std::size_t>(size), 'x');
        std::ofstream(pkgPath, std::ios::binary) << pkg;
    }
    std::string const netrc = (dir / "netrc").string();
    {
        std::ofstream out(netrc);
        out << "default login vax password plimbo\n";
    }

    struct Config {
        char const* name;
        bool uneven; // odd units slow, even units fast
        unsigned threads;
    };
    std::vector<Config> configs{{"even", false, 1}, {"even", false, 2},  {"even", false, 3},
                                {"even", false, 8}, {"uneven", true, 2}, {"uneven", true, 3}};
    if (smoke)
        configs = {{"even", false, 2}};
    if (!only.empty())
        std::erase_if(configs, [&](Config const& c) { return only != c.name; });
    std::printf("%d units, package %ld bytes, links %ld B/s (uneven: odd units %ld B/s), %d rounds, the updater"
                " first in every other round; medians (min-max)\n",
                units, size, fastRate, slowRate, rounds);
    std::printf("| links | n | updater | ideal | updater / ideal | xargs curl | updater / curl | slowest first report |"
                " reports per unit | load |\n|---|---|---|---|---|---|---|---|---|---|\n");

    int status = 0;
    tqbench::Goals goals;
    for (auto const& c : configs) {
        std::ostringstream json;
        json << R"({"defaults": {"reboot_time": 0.2}, "units": [)";
        std::vector<double> linkSeconds;
        for (int i = 1; i <= units; ++i) {
            long const rate = c.uneven && i % 2 == 1 ? slowRate : fastRate;
            linkSeconds.push_back(double(size) / double(rate));
            char mac[32], ip[32];
            std::snprintf(mac, sizeof mac, "02:54:5A:00:00:%02X", i);
            std::snprintf(ip, sizeof ip, "10.77.0.%d", 9 + i);
            json << (i > 1 ? "," : "") << R"({"mac": ")" << mac << R"(", "ip": ")" << ip << R"(", "files": {"rate": )"
                 << rate << "}}";
        }
        json << "]}";
        tqtest::FleetOptions options;
        options.fleetJson = json.str();
        tqtest::Fleet fleet(options);
        if (!fleet.ok()) {
            std::fprintf(stderr, "fleet did not start: %s\n", fleet.error().c_str());
            return 1;
        }
        tqtest::Fleet::ScannerSide side(fleet);
        std::map<std::string, int> unitMap;
        std::ostringstream ipList;
        for (int i = 1; i <= units; ++i) {
            unitMap["10.77.0." + std::to_string(9 + i)] = tq::varn::VS9;
            ipList << "10.77.0." << 9 + i << "\n";
        }

        // The ideal: units handed out in map order (10.77.0.10 .. .17), round robin.
        std::vector<double> perThread(c.threads, 0.0);
        int k = 0;
        for (auto const& [ip, type] : unitMap)
            perThread[k++ % c.threads] += linkSeconds[std::stoi(ip.substr(8)) - 10];
        double const ideal = *std::max_element(perThread.begin(), perThread.end());

        // One run of the updater: its upload phase, the slowest time from a unit's start to its
        // first progress report, the most reports a unit gave.
        struct UpdaterRun {
            double seconds = 0, firstReport = 0;
            int reports = 0;
        };
        std::size_t rebootsSeen = 0;
        auto runUpdater = [&]() {
            Timer timer;
            {
                FirmwareUpdater updater(&timer);
                updater.setHardwareConcurrency([n = c.threads] { return n; });
                updater.updateFirmware(unitMap, pkgPath);
                std::unique_lock lock(timer.mutex);
                timer.cv.wait_for(lock, std::chrono::minutes(5), [&] { return timer.finished; });
            }
            UpdaterRun run;
            run.seconds = seconds(timer.rebootStarted - timer.uploadStarted);
            for (auto const& [ip, n] : timer.progress)
                run.reports = std::max(run.reports, n);
            // A unit starts when its slot is free: slots take the units round robin in
            // address order, so unit k follows unit k - n on its slot.
            std::vector<std::string> order;
            for (auto const& [ip, type] : unitMap)
                order.push_back(ip);
            for (std::size_t k = 0; k < order.size(); ++k) {
                auto const start = k < c.threads ? timer.uploadStarted : timer.uploadFinished[order[k - c.threads]];
                auto const first = timer.firstProgress.find(order[k]);
                if (first != timer.firstProgress.end())
                    run.firstReport = std::max(run.firstReport, seconds(first->second - start));
            }
            if (timer.result != 0 || !timer.failures.empty()) {
                std::fprintf(stderr, "update failed: %d %s\n", timer.result, timer.failures.c_str());
                status = 1;
            }
            rebootsSeen += units;
            fleet.waitForJournal({{"event", "reboot-done"}}, rebootsSeen, std::chrono::seconds(20));
            return run;
        };

        // The same uploads with curl, n processes at a time.
        fs::path const list = dir / "ips";
        std::ofstream(list) << ipList.str();
        std::string const cmd = "xargs -P " + std::to_string(c.threads) + " -I{} curl -s -S --netrc-file " + netrc +
                                " -T " + pkgPath + " ftp://{}/A:/update/tqupdate.pkg < " + list.string();
        auto runCurl = [&]() {
            auto const t0 = Clock::now();
            int const rc = std::system(cmd.c_str());
            if (rc != 0)
                status = 1;
            return seconds(Clock::now() - t0);
        };

        std::vector<double> updaterTimes, curlTimes, firstReports, toIdeal, toCurl;
        int maxReports = 0;
        for (int round = 0; round < rounds; ++round) {
            UpdaterRun u;
            double curl = 0;
            if (tqbench::oursFirst(round)) {
                u = runUpdater();
                curl = runCurl();
            } else {
                curl = runCurl();
                u = runUpdater();
            }
            updaterTimes.push_back(u.seconds);
            curlTimes.push_back(curl);
            firstReports.push_back(u.firstReport);
            toIdeal.push_back(u.seconds / ideal);
            toCurl.push_back(u.seconds / curl);
            maxReports = std::max(maxReports, u.reports);
        }
        auto const q = tqbench::spreadOf(toIdeal);
        std::printf("| %s | %u | %s s | %.2f s | %s | %s s | %s | %s s | %d | %s |\n", c.name, c.threads,
                    tqbench::spreadText(tqbench::spreadOf(updaterTimes)).c_str(), ideal, tqbench::spreadText(q).c_str(),
                    tqbench::spreadText(tqbench::spreadOf(curlTimes)).c_str(),
                    tqbench::spreadText(tqbench::spreadOf(toCurl)).c_str(),
                    tqbench::spreadText(tqbench::spreadOf(firstReports), "%.3f").c_str(), maxReports,
                    tqbench::loadAverage().c_str());
        std::fflush(stdout);
        if (!c.uneven && (c.threads == 2 || c.threads == 8))
            goals.check("updater / ideal, even links, " + std::to_string(c.threads) + " threads (median)", q.median,
                        1.1, true);
        // A unit's listing, clearing and connect take milliseconds: a slot that waits half a
        // second for its first report has stalled (libcurl's one-second wait came back).
        if (!c.uneven)
            goals.check("slowest start to first report, even links, " + std::to_string(c.threads) + " threads (max), s",
                        tqbench::spreadOf(firstReports).max, 0.5, true);
    }
    fs::remove_all(dir);
    int const verdict = goals.exitCode();
    return status ? status : verdict;
}
