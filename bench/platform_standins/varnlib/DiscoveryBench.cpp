// Discovery scans of the simulated fleet: 50, 250 and 1000 units on a /22.
//
// For each size the fleet (tools/fleet) is brought up in a namespace pair of its own, with
// the units at the TOP of the /22 (the last probe batch reaches them), and the /22 is
// scanned --rounds times with the default pacing. Reported per scan:
//   pacing floor  (batches - 1) x interval: the first batch leaves at 0 ms, the last one
//                 cannot leave sooner
//   last probe    time from startScan to the last probe on the wire (seen by a packet
//                 socket on the scanner's interface), against the floor: the pacing itself
//   answer in     time from startScan to the last answer reaching the scanner's interface
//                 (seen by the same socket): what lies between the last probe and it is the
//                 simulated units' answer time, not the library's. Both times are the
//                 kernel's stamps of the packets (SO_TIMESTAMPNS), not the watcher's reads.
//   last answer   time from startScan to the last answer reported, against the floor
//   finished      time to onScanFinished, against floor + time-out (information: the
//                 time-out dominates it)
//   cpu/answer    CPU time of the scan thread (sending, receiving, decoding, reporting)
//                 divided by the answers
// Goals (exit status 1 when missed; medians over the rounds): last probe <= 1.05 x floor and,
// in every scan, not before the floor; the library's part of the last answer (from its
// arrival at the interface to its report) <= 5 ms; every unit answers. The last answer
// itself is shown: the simulated units (one Python process) take 2-20 ms to answer the last
// batch, which no scanner can save.
// First, the cost of objectlist::mnemonicToId (called per field read by the discovery
// model) on 1 and 4 threads, against a plain lookup in a hash map without any lock.
//
// Usage (as root, inside a private namespace):
//   unshare --net bash -c 'ip link set lo up; build/bench/bin/varnlib_bench [--sizes 50,250,1000] [--rounds 3]'
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <string_view>

#include "Fleet.h"
#include "Rounds.h"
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
    static char const* const names[] = {"DEV_TYPE",         "DEV_NAME",          "DEV_UNIT_NAME",
                                        "DEV_SERIAL",       "DEV_PKG_VER",       "DEV_PKG_TAG",
                                        "DEV_ATTRIBUTES",   "LYT_CURRENT",       "LYT_NAME",
                                        "PRS_CURRENT",      "PRS_NAME",          "CFG_CURRENT",
                                        "CFG_NAME",         "NETHOST_IP",        "NETHOST_IP_R",
                                        "HMI_BLINK_ENABLE", "HMI_UPDATE_STATUS", "SYS_NETWORK_MODE_TARGET",
                                        "SYS_RESET",        "SYS_RESET_WAIT",    "HTTP_AUTH_ENABLE",
                                        "HTTP_AUTH_HASH",   "SEC_PASS_ENABLE",   "SEC_PIN_ENABLE"};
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
    return ns / perThread; // wall time per lookup on each thread
}

// Watches the scanner's interface for outgoing UDP probes and keeps the time of the last
// one. Made on the scanner side of the namespace pair (the socket stays in that namespace).
class ProbeWatch {
public:
    explicit ProbeWatch(std::string const& interface)
    {
        // Outgoing packets reach only packet sockets of every protocol (ETH_P_ALL).
        m_fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_ALL);
        a.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
        if (m_fd < 0 || a.sll_ifindex == 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            if (m_fd >= 0)
                ::close(m_fd);
            m_fd = -1;
            return;
        }
        int size = 32 << 20;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
        // Every packet carries the time the kernel saw it: a late read does not move it.
        int on = 1;
        if (::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_thread = std::thread([this] { run(); });
    }
    ~ProbeWatch()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    void reset()
    {
        std::lock_guard lock(m_mutex);
        m_last = {};
        m_lastIn = {};
        m_probes = 0;
    }
    // The last UDP datagram that came in (an answer, as it reached the scanner's interface).
    Clock::time_point lastIn() const
    {
        std::lock_guard lock(m_mutex);
        return m_lastIn;
    }
    Clock::time_point last() const
    {
        std::lock_guard lock(m_mutex);
        return m_last;
    }
    std::size_t probes() const
    {
        std::lock_guard lock(m_mutex);
        return m_probes;
    }

private:
    void run()
    {
        char buf[2048];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            sockaddr_ll from{};
            iovec io{buf, sizeof(buf)};
            msghdr m{};
            m.msg_name = &from;
            m.msg_namelen = sizeof(from);
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof(control);
            ssize_t const n = ::recvmsg(m_fd, &m, 0);
            if (n < static_cast<ssize_t>(sizeof(iphdr)) || from.sll_protocol != htons(ETH_P_IP))
                continue;
            if (reinterpret_cast<iphdr const*>(buf)->protocol != IPPROTO_UDP)
                continue;
            Clock::time_point const at = kernelStamp(m);
            std::lock_guard lock(m_mutex);
            if (from.sll_pkttype == PACKET_HOST) {
                m_lastIn = std::max(m_lastIn, at);
            } else if (from.sll_pkttype == PACKET_OUTGOING) {
                m_last = std::max(m_last, at);
                ++m_probes;
            }
        }
    }

    // When the kernel saw the packet (SO_TIMESTAMPNS, the real-time clock), on the steady
    // clock: its age now, taken from now. Without a stamp (never seen here): now.
    static Clock::time_point kernelStamp(msghdr& m)
    {
        auto const steadyNow = Clock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
                continue;
            timespec stamp{}, realNow{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
            clock_gettime(CLOCK_REALTIME, &realNow);
            auto const age = std::chrono::seconds(realNow.tv_sec - stamp.tv_sec) +
                             std::chrono::nanoseconds(realNow.tv_nsec - stamp.tv_nsec);
            return steadyNow - std::chrono::duration_cast<Clock::duration>(age);
        }
        return steadyNow;
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    Clock::time_point m_last{};
    Clock::time_point m_lastIn{};
    std::size_t m_probes = 0;
};

// The library's time from an answer's arrival at the interface to its report, at most.
constexpr double kReportLimitMs = 5.0;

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
    int const rounds = tqbench::takeRounds(argc, argv, 3);
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string const a = argv[i];
        if (a == "--sizes")
            sizes = parseList(argv[i + 1]);
    }
    tq::varn::initialize();
    tq::varn::objectlist::loadObjectListFromFile(std::string(TQ_SOURCE_DIR) +
                                                 "/platform_standins/varnlib/resources/obj_tq.eol");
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
    double const rate = double(Discovery::DefaultPingMaxIPsPerInterval) / Discovery::DefaultPingInterval; // per ms
    std::uint32_t const batches =
        (addresses + Discovery::DefaultPingMaxIPsPerInterval - 1) / Discovery::DefaultPingMaxIPsPerInterval;
    double const pacingFloor = (batches - 1) * double(Discovery::DefaultPingInterval);
    std::printf("scan of %u addresses (a /22), pacing %u per %u ms (%.1f/ms), time-out %u ms\n", addresses,
                Discovery::DefaultPingMaxIPsPerInterval, Discovery::DefaultPingInterval, rate,
                Discovery::DefaultPingTimeout);
    std::printf("%u batches: pacing floor (batches - 1) x interval = %.0f ms; load %s\n", batches, pacingFloor,
                tqbench::loadAverage().c_str());
    std::printf("%6s %5s %8s %8s %12s %8s %12s %12s %8s %12s %14s %12s\n", "units", "round", "answers", "probes",
                "last probe", "/floor", "answer in", "last answer", "/floor", "finished", "floor+timeout",
                "cpu/answer");

    int status = 0;
    tqbench::Goals goals;
    for (int n : sizes) {
        // The units take the top of the range, so that the last batch of probes reaches them.
        IPAddress const firstUnit(last.getIPV4() - static_cast<std::uint32_t>(n) + 1);
        std::ostringstream json;
        json << R"({"fileservers": false, "generate": {"count": )" << n << R"(, "first_ip": ")" << firstUnit.toString()
             << R"(", "netmask": "255.255.252.0"}})";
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
        ProbeWatch watch(fleet.scannerInterface());
        if (!watch.ok()) {
            std::fprintf(stderr, "cannot watch the scanner's interface\n");
            status = 1;
            continue;
        }
        std::vector<double> probeRatios, answerRatios, reportLatencies;
        std::vector<double> answerTimes; // last probe to last answer in
        for (int round = 1; round <= rounds; ++round) {
            watch.reset();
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
            double const probeMs = ms(watch.last());
            probeRatios.push_back(watch.probes() ? probeMs / pacingFloor : 99.0); // none seen: fails
            answerRatios.push_back(lastMs / pacingFloor);
            double const inMs = ms(watch.lastIn());
            answerTimes.push_back(inMs - probeMs);
            // The library's part of the last answer: from its arrival (the kernel's stamp) to its
            // report; with no answer seen coming in, the whole time from the start (fails).
            reportLatencies.push_back(inMs < 0 ? lastMs : lastMs - inMs);
            std::printf("%6d %5d %8zu %8zu %9.1f ms %8.2f %9.1f ms %9.1f ms %8.2f %9.1f ms %11.1f ms %9.1f us%s%s\n", n,
                        round, timer.answers, watch.probes(), probeMs, probeMs / pacingFloor, inMs, lastMs,
                        lastMs / pacingFloor, ms(timer.finishedAt), pacingFloor + Discovery::DefaultPingTimeout,
                        timer.answers ? timer.cpuMs * 1000.0 / timer.answers : 0.0,
                        timer.error.empty() ? "" : "  error: ", timer.error.c_str());
            std::fflush(stdout);
            if (timer.answers != static_cast<std::size_t>(n))
                status = 1;
        }
        auto const p = tqbench::spreadOf(probeRatios), a = tqbench::spreadOf(answerRatios),
                   rl = tqbench::spreadOf(reportLatencies);
        std::printf("%6d  last probe / floor %s, last answer / floor %s; load %s\n", n, tqbench::spreadText(p).c_str(),
                    tqbench::spreadText(a).c_str(), tqbench::loadAverage().c_str());
        std::printf("%6d  ms from the last probe to the last answer in (the units' part) %s, from there to its "
                    "report (the library's) %s\n",
                    n, tqbench::spreadText(tqbench::spreadOf(answerTimes), "%.1f").c_str(),
                    tqbench::spreadText(rl, "%.2f").c_str());
        // The pacing both ways: not slower than the floor by more than 5 % (median), and no scan
        // done sooner than the floor allows (a scan that ignored the pacing would be).
        goals.check("last probe / pacing floor, " + std::to_string(n) + " units (median)", p.median, 1.05, true);
        goals.check("last probe / pacing floor, " + std::to_string(n) + " units (earliest scan)", p.min, 1.0, false);
        goals.check("last answer's report after its arrival, ms, " + std::to_string(n) + " units (median)", rl.median,
                    kReportLimitMs, true);
    }
    int const verdict = goals.exitCode();
    return status ? status : verdict;
}
