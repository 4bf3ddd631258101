// Firmware upload of one 8 MB ".pkg" to 8 simulated units whose FTP links are throttled
// (tools/fleet), with the updater forced to n upload threads. Reported per configuration:
//   - the updater's upload phase (onUploadStarted to onRebootStarted),
//   - the ideal: the busiest thread's share of the links' time (ceil(N/n) x size / rate
//     when all links have one rate),
//   - `xargs -P n curl -T` uploading the same file to the same servers (greedy: a free
//     process takes the next unit),
//   - the progress reports per unit (at most 101).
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
        ++progress[ip];
    }
    void onUnitUploadFinished(std::string const& ip, FirmwareUpdater::Error e) override
    {
        std::lock_guard lock(mutex);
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
    Clock::time_point uploadStarted, rebootStarted;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

} // namespace

int main(int argc, char** argv)
{
    long const size = 8 * 1000 * 1000;
    long fastRate = 4 * 1000 * 1000, slowRate = 1000 * 1000;
    int const units = 8;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const a = argv[i];
        if (a == "--fast-rate")
            fastRate = std::atol(argv[i + 1]);
        else if (a == "--slow-rate")
            slowRate = std::atol(argv[i + 1]);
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
        bool uneven;  // odd units slow, even units fast
        unsigned threads;
    };
    std::vector<Config> const configs{{"even", false, 1}, {"even", false, 2}, {"even", false, 3},
                                      {"even", false, 8}, {"uneven", true, 2}, {"uneven", true, 3}};
    std::printf("%d units, package %ld bytes, links %ld B/s (uneven: odd units %ld B/s)\n", units, size, fastRate,
                slowRate);
    std::printf("%-7s %3s %10s %10s %7s %10s %7s %14s\n", "links", "n", "updater", "ideal", "ratio", "xargs curl",
                "ratio", "reports/unit");

    int status = 0;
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
            json << (i > 1 ? "," : "") << R"({"mac": ")" << mac << R"(", "ip": ")" << ip
                 << R"(", "files": {"rate": )" << rate << "}}";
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

        Timer timer;
        {
            FirmwareUpdater updater(&timer);
            updater.setHardwareConcurrency([n = c.threads] { return n; });
            updater.updateFirmware(unitMap, pkgPath);
            std::unique_lock lock(timer.mutex);
            timer.cv.wait_for(lock, std::chrono::minutes(5), [&] { return timer.finished; });
        }
        double const updater = seconds(timer.rebootStarted - timer.uploadStarted);
        int maxReports = 0;
        for (auto const& [ip, n] : timer.progress)
            maxReports = std::max(maxReports, n);
        if (timer.result != 0 || !timer.failures.empty()) {
            std::fprintf(stderr, "update failed: %d %s\n", timer.result, timer.failures.c_str());
            status = 1;
        }
        fleet.waitForJournal({{"event", "reboot-done"}}, units, std::chrono::seconds(20));

        // The same uploads with curl, n processes at a time.
        fs::path const list = dir / "ips";
        std::ofstream(list) << ipList.str();
        std::string const cmd = "xargs -P " + std::to_string(c.threads) + " -I{} curl -s -S --netrc-file " + netrc +
                                " -T " + pkgPath + " ftp://{}/A:/update/tqupdate.pkg < " + list.string();
        auto const t0 = Clock::now();
        int const rc = std::system(cmd.c_str());
        double const curl = seconds(Clock::now() - t0);
        if (rc != 0)
            status = 1;

        std::printf("%-7s %3u %8.2f s %8.2f s %7.2f %8.2f s %7.2f %14d\n", c.name, c.threads, updater, ideal,
                    updater / ideal, curl, updater / curl, maxReports);
        std::fflush(stdout);
    }
    fs::remove_all(dir);
    return status;
}
