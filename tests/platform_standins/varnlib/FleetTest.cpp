// varnlib against the simulated fleet (tools/fleet), in namespaces that each test
// brings up for itself (tqtest::Fleet): the library runs on the scanner side only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "FleetSession.h"
#include "VarnValues.h"
#include "varnlib/varnlib.h"

using namespace std::chrono_literals;
using tq::adapters::IPAddress;
using tq::adapters::MacAddress;
using tq::varn::Batch;
using tq::varn::DataBuffer;
using tq::varn::DataType;
using tq::varn::Discovery;
using tq::varn::Request;
using tq::varn::Unit;

using tqtest::id;
using tqtest::int32;

namespace {

// The 21 objects the scanner asks every unit for, in its order.
std::vector<std::uint32_t> scannerObjects()
{
    // Names are turned into ids with tqtest::id, so the order here is the order requested from
    // every unit.
    std::vector<std::uint32_t> ids;
    for (char const* m : {"DEV_TYPE",         "DEV_UNIT_NAME",  "DEV_NAME",         "DEV_PKG_VER",
                          "DEV_PKG_TAG",      "DEV_SERIAL",     "HMI_BLINK_ENABLE", "SYS_NETWORK_MODE_TARGET",
                          "HTTP_AUTH_ENABLE", "HTTP_AUTH_HASH", "LYT_CURRENT",      "LYT_NAME",
                          "PRS_CURRENT",      "PRS_NAME",       "CFG_CURRENT",      "CFG_NAME",
                          "NETHOST_IP",       "NETHOST_IP_R",   "SEC_PASS_ENABLE",  "SEC_PIN_ENABLE",
                          "DEV_ATTRIBUTES"})
        ids.push_back(id(m));
    return ids;
}

// Collects every observer call with the calling thread so tests can check order, thread and
// content afterwards.
class Recorder : public Discovery::Observer {
public:
    void onError(int, std::string const& message) override { add("error:" + message, {}, {}); }
    void onScanStarted() override { add("started", {}, {}); }
    void onScanFinished() override { add("finished", {}, {}); }
    void onUnitsDiscovered(IPAddress const& address, tq::varn::DiscoveredUnits const& units) override
    {
        add("units", address, units);
    }
    bool waitFinished(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(mutex);
        // Set by add when "finished" arrives; waits up to the timeout for it.
        return cv.wait_for(lock, timeout, [&] { return finished; });
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex);
        return what.size();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> what;
    std::vector<std::thread::id> threads;
    // A second answer from the same address overwrites the earlier entry, so repeated answers show
    // only in answers.
    std::map<std::string, tq::varn::DiscoveredUnits> units; // by answering address
    // Counts onUnitsDiscovered calls per address, which reveals duplicate answers.
    std::map<std::string, int> answers;
    bool finished = false;

private:
    void add(std::string w, IPAddress const& address, tq::varn::DiscoveredUnits const& u)
    {
        std::lock_guard lock(mutex);
        if (w == "finished")
            finished = true;
        if (w == "units") {
            units[address.toString()] = u;
            ++answers[address.toString()];
        }
        what.push_back(std::move(w));
        // Recorded for each call so a test can require every callback to come from one thread.
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    }
};

struct DiscoveryDeleter {
    // Discovery objects are released with destroy() rather than delete.
    void operator()(Discovery* d) const { d->destroy(); }
};

class VarnFleet : public tqtest::FleetSession {
protected:
    // retries: a probe lost to a full neighbour table (shared by every namespace of the
    // host, so by tests running in parallel) is sent again.
    std::unique_ptr<Discovery, DiscoveryDeleter> discovery(std::uint32_t timeout = 1000, std::uint32_t retries = 1,
                                                           std::uint32_t answerTimeout = 1000)
    {
        // The scanner address matches the start of the scanned range in the tests.
        std::unique_ptr<Discovery, DiscoveryDeleter> d(
            Discovery::createRawDiscovery(fleet->scannerInterface(), IPAddress(std::string("10.77.0.1"))));
        // timeout and retries go to the ping stage; the interval values keep the library's
        // defaults.
        d->setPingParameters(retries, timeout, Discovery::DefaultPingMaxIPsPerInterval, Discovery::DefaultPingInterval);
        // answerTimeout bounds the wait for object answers from each unit.
        d->setRequestedObjects(scannerObjects(), 360, answerTimeout);
        return d;
    }
};

} // namespace

TEST_F(VarnFleet, ScanOfA24FindsEveryUnitWithItsObjects)
{
    TQ_START_FLEET(R"({"fileservers": false,
        "generate": {"count": 40, "first_ip": "10.77.0.10", "netmask": "255.255.255.0",
                     "mac_prefix": "02:54:5A", "name_format": "Unit %d"},
        "units": [{"mac": "02:54:5B:00:00:01", "ip": "10.77.0.200", "silent": true},
                  {"mac": "02:54:5B:00:00:02", "ip": "10.77.0.201", "answer_twice": true,
                   "objects": {"DEV_NAME": "VL-6", "HTTP_AUTH_HASH": {"hex": "00112233445566778899aabbccddee00"}}}]})");
    Recorder rec;
    auto d = discovery();
    d->registerObserver(&rec);
    d->startScan(IPAddress(std::string("10.77.0.1")), IPAddress(std::string("10.77.0.254")));
    // The scan must end on its own; 60 s only stops a hung test.
    ASSERT_TRUE(rec.waitFinished(60s)); // a hang guard
    d->unregisterObserver(&rec);

    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.what.front(), "started");
    EXPECT_EQ(rec.what.back(), "finished");
    // Every callback came on one thread, and the check below requires it not to be the test
    // thread.
    for (auto t : rec.threads)
        EXPECT_EQ(t, rec.threads.front());
    EXPECT_NE(rec.threads.front(), std::this_thread::get_id());
    EXPECT_EQ(rec.units.size(), 41u); // 40 generated and the twice-answering one; not the silent one
    EXPECT_EQ(rec.answers["10.77.0.201"], 2);
    EXPECT_EQ(rec.units.count("10.77.0.200"), 0u);

    auto const& first = rec.units.at("10.77.0.10");
    ASSERT_EQ(first.size(), 1u);
    // The first generated unit gets the first MAC after the prefix.
    EXPECT_EQ(first.begin()->first.first.toString(true, ':'), "02:54:5A:00:00:01");
    auto const& values = first.begin()->second;
    EXPECT_EQ(values.at(id("DEV_UNIT_NAME")).string(), "Unit 1");
    EXPECT_EQ(values.at(id("DEV_TYPE")).int32At(0), 0x200);
    auto const& ipValue = values.at(id("NETHOST_IP"));
    ASSERT_EQ(ipValue.size(), 12u);
    EXPECT_EQ(ipValue.data()[3], 10); // 10.77.0.10
    // The hash is looked up by raw id on the unit that answered twice.
    auto const& hash = rec.units.at("10.77.0.201").begin()->second.at(0xF0015);
    EXPECT_EQ(hash.size(), 16u); // zero bytes included
    EXPECT_EQ(hash.data()[15], 0);
}

TEST_F(VarnFleet, RawWritesReachOnlyTheAddressedMac)
{
    TQ_START_FLEET(R"({"fileservers": false, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10"},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11"},
        {"mac": "02:54:5A:00:00:03", "ip": "10.88.5.20", "netmask": "255.255.255.0"}]})");
    // Writes go by MAC, so the IP given with each send does not have to be in the scanner's
    // subnet.
    auto sender = tq::varn::RawSender::create(fleet->scannerInterface(), IPAddress(std::string("10.77.0.1")));
    auto batch = Batch::create();
    batch->addRequest(Request{Request::Set, 0, id("HMI_BLINK_ENABLE"), int32(1), 0});
    // The third unit lies in another subnet: it is reached by its MAC all the same.
    MacAddress const target("02:54:5A:00:00:03", ':');
    ASSERT_EQ(sender->send(target, IPAddress(std::string("10.88.5.20")), *batch), 0);
    // Waits for one journal entry of a raw Set.
    auto const hits = fleet->waitForJournal({{"via", "raw"}, {"op", "set"}}, 1, 5s);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].at("unit"), "02:54:5A:00:00:03");
    EXPECT_EQ(hits[0].at("mnemonic"), "HMI_BLINK_ENABLE");

    // Network mode and reboot in one batch, to the first unit.
    auto reboot = Batch::create();
    reboot->addRequests({Request{Request::Set, 0, id("SYS_NETWORK_MODE_TARGET"), int32(0), 0},
                         Request{Request::Set, 0, id("SYS_RESET"), int32(tq::varn::SysResetGuard), 0}});
    ASSERT_EQ(sender->send(MacAddress("02:54:5A:00:00:01", ':'), IPAddress(std::string("10.77.0.10")), *reboot), 0);
    // SYS_RESET with the guard value is taken, so the fleet logs the start of a reboot.
    EXPECT_EQ(fleet->waitForJournal({{"event", "reboot-start"}}, 1, 5s).size(), 1u);

    // A MAC that no unit has.
    ASSERT_EQ(sender->send(MacAddress("02:00:00:00:00:99", ':'), IPAddress(std::string("10.77.0.99")), *batch), 0);
    // A batch to an unknown MAC is logged by the fleet as ignored.
    EXPECT_EQ(fleet->waitForJournal({{"ignored", "no-such-unit"}}, 1, 5s).size(), 1u);

    // Every write the fleet took went to the addressed units only.
    for (auto const& e : fleet->journal()) {
        // Only raw writes are checked; other journal entries are skipped.
        if (e.count("via") == 0 || e.at("via") != "raw" || e.count("op") == 0)
            continue;
        EXPECT_NE(e.at("unit"), "02:54:5A:00:00:02");
        if (e.at("unit") == "02:54:5A:00:00:03") {
            EXPECT_EQ(e.at("mnemonic"), "HMI_BLINK_ENABLE");
        }
    }
}

namespace {

class PushWaiter : public Unit::AutoPushObserver {
public:
    // Drops the unit reference at once and records the int32 value, or -1 when the pushed value
    // holds none.
    void onAutoPush(std::weak_ptr<Unit> unit, unsigned int, DataBuffer const& value) override
    {
        unit.reset();
        std::lock_guard lock(mutex);
        values.push_back(value.int32At(0).value_or(-1));
        thread = std::this_thread::get_id();
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> values;
    std::thread::id thread;
};

} // namespace

TEST_F(VarnFleet, UnitSessionRequestBatchAndAutoPush)
{
    TQ_START_FLEET(R"({"fileservers": false, "units": [{"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10"}]})");
    auto unit = Unit::create("10.77.0.10");
    // 0 means the session to the unit could be opened.
    ASSERT_EQ(unit->checkConnection(), 0);

    auto [r, value] =
        unit->sendRequest(Request{Request::Set, 0, id("DEV_UNIT_NAME"), DataBuffer(std::string("Hall B")), 0}, 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(value.string(), "Hall B");
    // The write must show up in the fleet journal as done over the session.
    auto const renamed = fleet->waitForJournal({{"via", "session"}, {"mnemonic", "DEV_UNIT_NAME"}}, 1, 5s);
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].at("data"), "48616c6c2042"); // "Hall B"

    // A wrong data type and a SYS_RESET without the guard are refused; the rest applies.
    auto batch = Batch::create();
    batch->addRequests({Request{Request::Set, 0, id("HMI_BLINK_ENABLE"), int32(1), 0},
                        Request{Request::Set, 0, id("HMI_BLINK_ENABLE"), DataBuffer(std::string("x")), 0},
                        Request{Request::Set, 0, id("SYS_RESET"), int32(1234), 0}});
    auto [b, statuses] = unit->sendBatch(*batch, 0);
    // One refused request makes the whole batch Rejected while statuses report each request.
    EXPECT_EQ(b, tq::varn::unitresult::Rejected);
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0], 0);
    EXPECT_EQ(statuses[1], tq::varn::unitstatus::WrongDataType);
    EXPECT_EQ(statuses[2], tq::varn::unitstatus::BadValue);

    // The installation wait of the firmware updater: reset the status, subscribe with
    // the waiter's own mutex held, then the unit pushes.
    PushWaiter waiter;
    // Held while subscribing and triggering pushes; push callbacks block in onAutoPush until
    // wait_for below releases the mutex.
    std::unique_lock lock(waiter.mutex);
    EXPECT_EQ(unit->sendRequest(Request{Request::Set, 0, id("HMI_UPDATE_STATUS"), int32(0), 0}, 0).first, 0);
    ASSERT_EQ(unit->subscribeAutoPush(id("HMI_UPDATE_STATUS"), &waiter, {}).first, 0);
    // control returns an empty string on failure, so a non-empty reply means the push was
    // accepted.
    EXPECT_NE(
        fleet->control(R"({"cmd": "push", "unit": "02:54:5A:00:00:01", "object": "HMI_UPDATE_STATUS", "value": 1})"),
        "");
    EXPECT_NE(
        fleet->control(R"({"cmd": "push", "unit": "02:54:5A:00:00:01", "object": "HMI_UPDATE_STATUS", "value": 2})"),
        "");
    ASSERT_TRUE(waiter.cv.wait_for(lock, 5s, [&] { return waiter.values.size() >= 2; }));
    EXPECT_EQ(waiter.values, (std::vector<int>{1, 2}));
    // Pushes are delivered on a library thread, never the test's.
    EXPECT_NE(waiter.thread, std::this_thread::get_id());
    lock.unlock();

    unit->shutdown();
    // After shutdown the test holds the only reference and the waiter is no longer attached to any
    // unit.
    EXPECT_EQ(unit.use_count(), 1);
    EXPECT_EQ(waiter.subjectCount(), 0u);
}

TEST_F(VarnFleet, CreateScanDestroyLoopWhileTheFleetFloods)
{
    TQ_START_FLEET(R"({"fileservers": false,
        "defaults": {"answer_copies": 20},
        "generate": {"count": 60, "first_ip": "10.77.0.10", "netmask": "255.255.255.0"}})");
    for (int round = 0; round < 12; ++round) {
        Recorder rec;
        // Short ping timeout and no retries so each round is quick.
        auto d = discovery(100, 0);
        d->registerObserver(&rec);
        d->startScan(IPAddress(std::string("10.77.0.1")), IPAddress(std::string("10.77.0.254")));
        // Destroys after 0, 20, 40, 60, 80 or 100 ms; round 7 gives 7 % 6 = 1, so 20 ms, catching
        // the scan at different stages.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * (round % 6)));
        // In rounds 0, 3, 6 and 9 the observer is removed first; in the others destruction must
        // stop callbacks by itself.
        if (round % 3 == 0)
            d->unregisterObserver(&rec);
        d.reset();
        std::size_t const n = rec.count();
        std::this_thread::sleep_for(5ms);
        // No callback may arrive after the Discovery is destroyed, even with the observer still
        // registered.
        EXPECT_EQ(rec.count(), n);
    }
    // A last, complete scan still finds every unit. The simulator may still be sending the
    // copies the loop asked for: on a busy machine its answers can come seconds late, so this
    // scan waits long enough for a slow fleet (the limits are hang guards here).
    Recorder rec;
    auto d = discovery(3000, 1, 10000);
    d->registerObserver(&rec);
    d->startScan(IPAddress(std::string("10.77.0.1")), IPAddress(std::string("10.77.0.254")));
    ASSERT_TRUE(rec.waitFinished(60s)); // a hang guard
    d->unregisterObserver(&rec);
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.units.size(), 60u);
}

TEST_F(VarnFleet, MalformedDatagramsAreDroppedWithoutEffect)
{
    // The first unit sends malformed datagrams around its answer; the second is a clean reference.
    TQ_START_FLEET(R"({"fileservers": false, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "garbage": 8, "objects": {"DEV_UNIT_NAME": "Clean"}},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11"}]})");
    Recorder rec;
    auto d = discovery(500);
    d->registerObserver(&rec);
    d->startScan(IPAddress(std::string("10.77.0.10")), IPAddress(std::string("10.77.0.11")));
    ASSERT_TRUE(rec.waitFinished(10s));
    d->unregisterObserver(&rec);
    std::lock_guard lock(rec.mutex);
    // Each unit is counted exactly once: malformed datagrams neither add answers nor replace the
    // real one.
    EXPECT_EQ(rec.answers["10.77.0.10"], 1);
    EXPECT_EQ(rec.answers["10.77.0.11"], 1);
    // The value must come from the valid answer, untouched by the garbage.
    EXPECT_EQ(rec.units.at("10.77.0.10").begin()->second.at(id("DEV_UNIT_NAME")).string(), "Clean");
    for (auto const& w : rec.what)
        EXPECT_EQ(w.rfind("error:", 0), std::string::npos) << w;
}
