// Discovery scans of the simulated fleet: 50, 250 and 1000 units on a /22.
//
// For each size the fleet (tools/fleet) is brought up in a namespace pair of its own and
// the /22 is scanned a few times with the default pacing. Reported per scan:
//   last answer   time from startScan to the last answer
//   pacing floor  addresses / rate (rate = max IPs per interval / interval): the probes
//                 cannot all be out sooner, so neither can the last answer
//   finished      time to onScanFinished, against pacing floor + time-out
//   cpu/answer    CPU time of the scan thread (sending, receiving, decoding, reporting)
//                 divided by the answers
// First, the cost of objectlist::mnemonicToId (called per field read by the discovery
// model) on 1 and 4 threads, against a plain lookup in a hash map without any lock.
//
// Usage (as root, inside a private namespace):
//   unshare --net bash -c 'ip link set lo up; build/bench/bin/tq_varnlib_bench [--sizes 50,250,1000] [--rounds 3]'
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <string_view>

#include "Fleet.h"
#include "varnlib/varnlib.h"

using Clock = std::chrono::steady_clock;
using tq::adapters::IPAddress;
using tq::varn::Discovery;

namespace {

double threadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

class Timer : public Discovery::Observer {
public:
    void onScanStarted() override
    {
        std::lock_guard lock(mutex);
        cpuAtStart = threadCpuMs();
    }
    void onUnitsDiscovered(IPAddress const&, tq::varn::DiscoveredUnits const& units) override
    {
        std::lock_guard lock(mutex);
        answers += units.size();
        lastAnswer = Clock::now();
    }
    void onError(int, std::string const& message) override
    {
        std::lock_guard lock(mutex);
        error = message;
    }
    void onScanFinished() override
    {
        std::lock_guard lock(mutex);
        cpuMs = threadCpuMs() - cpuAtStart;
        finishedAt = Clock::now();
        finished = true;
        cv.notify_all();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::size_t answers = 0;
    Clock::time_point lastAnswer{}, finishedAt{};
    double cpuAtStart = 0, cpuMs = 0;
    bool finished = false;
    std::string error;
};

// ns per lookup of the 24 mnemonics, round robin, on `threads` threads at once.
template <typename Lookup>
double lookupNs(int threads, Lookup lookup)
{
    static char const* const names[] = {
        "DEV_TYPE", "DEV_NAME", "DEV_UNIT_NAME", "DEV_SERIAL", "DEV_PKG_VER", "DEV_PKG_TAG", "DEV_ATTRIBUTES",
        "LYT_CURRENT", "LYT_NAME", "PRS_CURRENT", "PRS_NAME", "CFG_CURRENT", "CFG_NAME", "NETHOST_IP",
        "NETHOST_IP_R", "HMI_BLINK_ENABLE", "HMI_UPDATE_STATUS", "SYS_NETWORK_MODE_TARGET", "SYS_RESET",
        "SYS_RESET_WAIT", "HTTP_AUTH_ENABLE", "HTTP_AUTH_HASH", "SEC_PASS_ENABLE", "SEC_PIN_ENABLE"};
    constexpr int perThread = 2'000'000;
    std::atomic<std::uint64_t> sink{0};
    auto const start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            std::uint64_t sum = 0;
            for (int i = 0; i < perThread; ++i)
                sum += lookup(names[i % 24]);
            sink += sum;
        });
    for (auto& t : pool)
        t.join();
    double const ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    return ns / perThread;  // wall time per lookup on each thread
}

std::vector<int> parseList(char const* text)
{
    std::vector<int> out;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ','))
        out.push_back(std::atoi(part.c_str()));
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<int> sizes{50, 250, 1000};
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const a = argv[i];
        if (a == "--sizes")
            sizes = parseList(argv[i + 1]);
        else if (a == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    tq::varn::initialize();
    tq::varn::objectlist::loadObjectListFromFile(std::string(TQ_SOURCE_DIR)
                                                 + "/platform_standins/varnlib/resources/obj_tq.eol");
    std::vector<std::uint32_t> ids;
    for (auto const& o : tq::varn::objectlist::allObjects())
        if (o.readable && ids.size() < 21)
            ids.push_back(o.id);

    {
        auto const objects = tq::varn::objectlist::allObjects();
        std::unordered_map<std::string_view, std::uint32_t> plain;
        for (auto const& o : objects)
            plain.emplace(std::string_view(o.mnemonic), o.id);
        auto library = [](char const* m) { return tq::varn::objectlist::mnemonicToId(m).second; };
        auto floor = [&](char const* m) {
            auto it = plain.find(m);
            return it == plain.end() ? 0u : it->second;
        };
        std::printf("mnemonicToId: ns per lookup (wall, per thread)\n%8s %12s %12s %8s\n", "threads", "library",
                    "plain map", "ratio");
        for (int threads : {1, 4}) {
            double const l = lookupNs(threads, library);
            double const f = lookupNs(threads, floor);
            std::printf("%8d %12.1f %12.1f %8.2f\n", threads, l, f, l / f);
        }
        std::printf("\n");
    }

    IPAddress const first(std::string("10.77.0.1"));
    IPAddress const last(std::string("10.77.3.254"));
    std::uint32_t const addresses = last.getIPV4() - first.getIPV4() + 1;
    double const rate = double(Discovery::DefaultPingMaxIPsPerInterval) / Discovery::DefaultPingInterval;  // per ms
    double const pacingFloor = (addresses + Discovery::DefaultPingMaxIPsPerInterval - 1)
                               / Discovery::DefaultPingMaxIPsPerInterval * double(Discovery::DefaultPingInterval);
    std::printf("scan of %u addresses (a /22), pacing %u per %u ms (%.1f/ms), time-out %u ms\n", addresses,
                Discovery::DefaultPingMaxIPsPerInterval, Discovery::DefaultPingInterval, rate,
                Discovery::DefaultPingTimeout);
    std::printf("%6s %5s %8s %12s %12s %10s %12s %14s %12s\n", "units", "round", "answers", "last answer",
                "pacing floor", "ratio", "finished", "floor+timeout", "cpu/answer");

    int status = 0;
    for (int n : sizes) {
        std::ostringstream json;
        json << R"({"fileservers": false, "generate": {"count": )" << n
             << R"(, "first_ip": "10.77.0.10", "netmask": "255.255.252.0"}})";
        tqtest::FleetOptions options;
        options.fleetJson = json.str();
        options.scannerAddresses = {"10.77.0.1/22"};
        options.startTimeout = std::chrono::milliseconds(120000);
        tqtest::Fleet fleet(options);
        if (!fleet.ok()) {
            std::fprintf(stderr, "fleet of %d units did not start: %s\n", n, fleet.error().c_str());
            status = 1;
            continue;
        }
        tqtest::Fleet::ScannerSide side(fleet);
        if (!side.entered()) {
            std::fprintf(stderr, "cannot enter the scanner side\n");
            status = 1;
            continue;
        }
        for (int round = 1; round <= rounds; ++round) {
            Timer timer;
            Discovery* d = Discovery::createRawDiscovery(fleet.scannerInterface(), first);
            d->setPingParameters(0, Discovery::DefaultPingTimeout, Discovery::DefaultPingMaxIPsPerInterval,
                                 Discovery::DefaultPingInterval);
            d->setRequestedObjects(ids, 360, 1000);
            d->registerObserver(&timer);
            auto const start = Clock::now();
            d->startScan(first, last);
            {
                std::unique_lock lock(timer.mutex);
                timer.cv.wait_for(lock, std::chrono::seconds(60), [&] { return timer.finished; });
            }
            d->unregisterObserver(&timer);
            d->destroy();
            std::lock_guard lock(timer.mutex);
            auto ms = [&](Clock::time_point t) {
                return t == Clock::time_point{} ? -1.0 : std::chrono::duration<double, std::milli>(t - start).count();
            };
            double const lastMs = ms(timer.lastAnswer);
            std::printf("%6d %5d %8zu %9.1f ms %9.1f ms %10.2f %9.1f ms %11.1f ms %9.1f us%s%s\n", n, round,
                        timer.answers, lastMs, pacingFloor, lastMs / pacingFloor, ms(timer.finishedAt),
                        pacingFloor + Discovery::DefaultPingTimeout,
                        timer.answers ? timer.cpuMs * 1000.0 / timer.answers : 0.0,
                        timer.error.empty() ? "" : "  error: ", timer.error.c_str());
            if (timer.answers != static_cast<std::size_t>(n))
                status = 1;
        }
    }
    return status;
}
