// The Windows back end's own logic over the scripted fake of the Windows calls:
// WMI filters and properties, the address-list merge and fallback, failure
// handling (skipped cycles instead of "every adapter removed"), thread start and
// stop, and the back end running under AdapterWatch.
#include "adapters/windows/OsDependentDelegate_Win32.h"
#include "Waiting.h"
#include "WatchSupport.h"
#include "winadapters/Fake.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <system_error>

using namespace adapters_test;
namespace fake = tq::winadapters::fake;
namespace w = tq::winadapters;

using tqtest::waitUntil;

namespace {

// Packs four octets with the first one in the top byte, so the arguments read in dotted order; for
// example, addr(192, 168, 1, 10) is 0xC0A8010A.
constexpr std::uint32_t addr(int a, int b, int c, int d)
{
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

// Only the polling period changes, to 40 ms, and the other Timing fields keep their defaults. With
// the short period, the tests that wait for several cycles or skipped cycles finish quickly.
OsDependentDelegate_Win32::Timing fastTiming()
{
    OsDependentDelegate_Win32::Timing t;
    t.period = std::chrono::milliseconds(40);
    return t;
}

// A typical host: one Ethernet adapter with an address and a gateway, Wi-Fi,
// the loopback (address list only) and an adapter only the address list knows.
void scriptTypicalHost()
{
    // WMI knows only {ETH0} and {WIFI}. The tests below expect {WIFI} to come out virtual.
    fake::setWmiObjects({
        fake::netAdapter(L"{ETH0}", 6, L"001122334455", L"Ethernet"),
        fake::netAdapter(L"{WIFI}", 71, L"A0B1C2D3E4F5", L"Wi-Fi", 2, 2, true),
    });
    // {ETH0} has two addresses, the second with prefix 0, plus one gateway. {WIFI} has prefix 40,
    // beyond 32, and is down. {TUNNEL} has no address at all. Counting {ETH0}, {LOOPBACK}, {WIFI}
    // and {LISTONLY}, address-list mode yields the four adapters the later tests expect.
    fake::setAddressList({
        fake::addressEntry("{ETH0}", w::IF_TYPE_ETHERNET_CSMACD, {{addr(192, 168, 1, 10), 24}, {addr(10, 9, 8, 7), 0}},
                           {addr(192, 168, 1, 1)}),
        fake::addressEntry("{LOOPBACK}", w::IF_TYPE_SOFTWARE_LOOPBACK, {{addr(127, 0, 0, 1), 8}}),
        fake::addressEntry("{WIFI}", w::IF_TYPE_IEEE80211, {{addr(172, 16, 0, 9), 40}}, {}, w::IfOperStatusDown),
        fake::addressEntry("{LISTONLY}", w::IF_TYPE_ETHERNET_CSMACD, {{addr(10, 0, 0, 1), 8}}),
        fake::addressEntry("{TUNNEL}", w::IF_TYPE_TUNNEL),
    });
}

// Each test starts from a reset fake. The teardown destroys the back end first, so that its thread
// has left COM before the balance is checked.
class Win32Backend : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override
    {
        // The balance is read only after this reset. While the polling thread still runs, its COM
        // join would leave the balance at one.
        backend.reset();
        EXPECT_EQ(fake::counters().comBalance, 0) << "every COM join is left again";
        fake::reset();
    }
    OsDependentDelegate_Win32& make()
    {
        // owner is declared before backend, and members are destroyed in reverse order, so the
        // back end never outlives the owner it reports to. A second call replaces the earlier back
        // end.
        backend = std::make_unique<OsDependentDelegate_Win32>(owner, fastTiming());
        return *backend;
    }

    RecordingOwner owner;
    std::unique_ptr<OsDependentDelegate_Win32> backend;
};

TEST_F(Win32Backend, WmiFiltersPropertiesAndTheAddressListMerge)
{
    scriptTypicalHost();
    // Index 6 of this list is {NOOPER}, which is edited below. The records with type 9, an empty
    // MAC or an unparsable MAC are expected to be filtered out. {DUP} appears twice to test which
    // of the two records wins.
    auto objects = std::vector<w::WmiObject>{
        fake::netAdapter(L"{ETH0}", 6, L"001122334455", L"Ethernet"),
        fake::netAdapter(L"{WIFI}", 71, L"A0B1C2D3E4F5", L"Wi-Fi", 2, 2, true),
        fake::netAdapter(L"{TYPE9}", 9, L"001122334466", L"Token ring"),
        fake::netAdapter(L"{EMPTYMAC}", 6, L"", L"No MAC"),
        fake::netAdapter(L"{BADMAC}", 6, L"zz", L"Bad MAC"),
        fake::netAdapter(L"{OFF}", 6, L"001122334477", L"Disabled", 3, 2),
        fake::netAdapter(L"{NOOPER}", 6, L"001122334488", L"No status"),
        fake::netAdapter(L"{DUP}", 6, L"000000000001", L"first"),
        fake::netAdapter(L"{DUP}", 6, L"000000000002", L"second"),
    };
    auto hidden = fake::netAdapter(L"{HIDDEN}", 6, L"001122334499", L"Hidden");
    hidden[L"Hidden"] = w::Variant::ofBool(true);
    auto hiddenInt = fake::netAdapter(L"{HIDDENINT}", 6, L"0011223344AA", L"Hidden as number");
    // A Hidden property held as a number rather than a boolean still keeps the record out of the
    // map, as the expected id set shows.
    hiddenInt[L"Hidden"] = w::Variant::ofInt(0);
    auto noType = fake::netAdapter(L"{NOTYPE}", 6, L"0011223344BB", L"No type");
    noType.erase(L"InterfaceType");
    auto numericId = fake::netAdapter(L"{NUMID}", 6, L"0011223344CC", L"Numeric id");
    numericId[L"DeviceID"] = w::Variant::ofInt(5);
    auto loop = fake::netAdapter(L"{LOOPWMI}", 24, L"0011223344DD", L"Loopback in WMI");
    objects.push_back(hidden);
    objects.push_back(hiddenInt);
    objects.push_back(noType);
    objects.push_back(numericId);
    objects.push_back(loop);
    // Removing the status and Virtual properties tests the defaults: connected and not virtual.
    objects[6].erase(L"InterfaceOperationalStatus");
    objects[6].erase(L"Virtual");
    fake::setWmiObjects(objects);

    auto& b = make();
    // Returns once the first map has been delivered. The thread keeps polling afterwards, which is
    // why the map is read as a copy of lastMap below.
    b.ensureEnumerated();
    ASSERT_GE(owner.mapCount(), 1u);
    EXPECT_TRUE(b.isUsingWmi());
    InterfaceMap const m = owner.lastMap();

    std::set<std::string> ids;
    for (auto const& e : m) {
        ids.insert(e.first);
        EXPECT_EQ(e.first, e.second.id);
    }
    // {HIDDEN}, {HIDDENINT}, {NOTYPE}, {NUMID}, {TYPE9} and the bad-MAC records are absent.
    // {LISTONLY} and {TUNNEL} are absent too, because in WMI mode only the loopback is taken from
    // the address list alone.
    EXPECT_EQ(ids,
              (std::set<std::string>{"{ETH0}", "{WIFI}", "{OFF}", "{NOOPER}", "{DUP}", "{LOOPBACK}", "{LOOPWMI}"}));

    Interface const& eth = m.at("{ETH0}");
    EXPECT_EQ(eth.type, Interface::Type::Ethernet);
    EXPECT_EQ(eth.alias, "Ethernet");
    EXPECT_EQ(eth.description, "Adapter {ETH0}");
    EXPECT_EQ(eth.macAddress.toString(true, ':'), "00:11:22:33:44:55");
    EXPECT_TRUE(eth.isEnabled);
    EXPECT_TRUE(eth.isConnected);
    EXPECT_FALSE(eth.isVirtual);
    ASSERT_EQ(eth.ipAddressInfos.size(), 2u);
    EXPECT_EQ(eth.ipAddressInfos[0], (IPAddressInfo{ip("192.168.1.10"), ip("255.255.255.0")}));
    EXPECT_EQ(eth.ipAddressInfos[1], (IPAddressInfo{ip("10.9.8.7"), ip("0.0.0.0")}));
    EXPECT_EQ(eth.gateways, (std::vector<IPAddress>{ip("192.168.1.1")}));

    Interface const& wifi = m.at("{WIFI}");
    EXPECT_EQ(wifi.type, Interface::Type::WiFi);
    EXPECT_FALSE(wifi.isConnected);
    EXPECT_TRUE(wifi.isVirtual);
    EXPECT_EQ(wifi.ipAddressInfos.at(0).netmask, ip("255.255.255.255")) << "prefix 40 gives all ones";

    EXPECT_FALSE(m.at("{OFF}").isEnabled);
    EXPECT_TRUE(m.at("{NOOPER}").isConnected) << "an unreadable status counts as connected";
    EXPECT_FALSE(m.at("{NOOPER}").isVirtual);
    EXPECT_EQ(m.at("{DUP}").alias, "second") << "a later record replaces one with the same id";
    EXPECT_EQ(m.at("{LOOPWMI}").type, Interface::Type::Loopback);

    // The loopback exists only in the address list. With no WMI name, its alias falls back to its
    // id, and it counts as enabled, connected and virtual.
    Interface const& lo = m.at("{LOOPBACK}");
    EXPECT_EQ(lo.type, Interface::Type::Loopback);
    EXPECT_TRUE(lo.isVirtual);
    EXPECT_TRUE(lo.isEnabled);
    EXPECT_TRUE(lo.isConnected);
    EXPECT_EQ(lo.alias, "{LOOPBACK}");
    EXPECT_EQ(lo.ipAddressInfos, (std::vector<IPAddressInfo>{{ip("127.0.0.1"), ip("255.0.0.0")}}));
    EXPECT_EQ(owner.singleReports.load(), 0) << "this back end only sends whole maps";
}

// If COM cannot start, the address list is the only source and no WMI query is made at all. This
// test also checks that merging duplicates works the opposite way to WMI mode.
TEST_F(Win32Backend, AddressListAloneWhenComIsUnavailable)
{
    scriptTypicalHost();
    auto extra = fake::addressEntry("{ETH0}", w::IF_TYPE_ETHERNET_CSMACD, {{addr(1, 1, 1, 1), 8}});
    auto list = std::vector<w::AddressRecord>{
        fake::addressEntry("{ETH0}", w::IF_TYPE_ETHERNET_CSMACD, {{addr(192, 168, 1, 10), 24}}, {addr(192, 168, 1, 1)}),
        extra,
        fake::addressEntry("{LOOPBACK}", w::IF_TYPE_SOFTWARE_LOOPBACK, {{addr(127, 0, 0, 1), 8}}),
        fake::addressEntry("{WIFI}", w::IF_TYPE_IEEE80211, {}, {}, w::IfOperStatusDown),
        fake::addressEntry("{TUNNEL}", w::IF_TYPE_TUNNEL),
    };
    list[0].physicalAddress = {1, 2, 3, 4, 5, 6, 7, 8}; // not 6 bytes: unknown
    fake::setAddressList(list);
    fake::Failures f;
    f.coInitialize = w::E_FAIL;
    fake::setFailures(f);

    auto& b = make();
    b.ensureEnumerated();
    EXPECT_FALSE(b.isUsingWmi());
    InterfaceMap const m = owner.lastMap();
    // The three adapters are {ETH0}, {LOOPBACK} and {WIFI}. This list has no {LISTONLY}, and
    // {TUNNEL} is dropped.
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m.count("{TUNNEL}"), 0u);
    Interface const& eth = m.at("{ETH0}");
    EXPECT_EQ(eth.ipAddressInfos.size(), 1u) << "an earlier record with the same id stays";
    EXPECT_FALSE(eth.macAddress.isValid());
    EXPECT_TRUE(eth.isEnabled);
    EXPECT_FALSE(eth.isVirtual);
    EXPECT_EQ(eth.description, "Address list {ETH0}");
    EXPECT_TRUE(m.at("{LOOPBACK}").isVirtual);
    EXPECT_EQ(m.at("{WIFI}").type, Interface::Type::WiFi);
    EXPECT_FALSE(m.at("{WIFI}").isConnected);
    EXPECT_EQ(m.at("{WIFI}").macAddress.toString(false, 0), "020000000006");
    EXPECT_EQ(fake::counters().queries, 0);
}

// A locator that always fails makes WMI unusable at the first attempt. The thread then runs in
// address-list mode for the rest of its life.
TEST_F(Win32Backend, WmiUnusableFromTheStartFallsBackForTheThread)
{
    scriptTypicalHost();
    fake::Failures f;
    f.locatorAlways = true;
    fake::setFailures(f);
    auto& b = make();
    b.ensureEnumerated();
    EXPECT_FALSE(b.isUsingWmi());
    InterfaceMap const m = owner.lastMap();
    EXPECT_EQ(m.count("{LISTONLY}"), 1u) << "address-list mode lists every supported adapter";
    // Exactly one CoUninitialize has happened while the thread is still running, so the COM join
    // is left as soon as WMI is given up.
    EXPECT_EQ(fake::counters().coUninitialize, 1);

    // Each new thread tries WMI again.
    b.stopObserving();
    // Failures are cleared between the stop and the new start, so the fresh thread's WMI attempt
    // succeeds.
    fake::setFailures(fake::Failures{});
    b.ensureEnumerated();
    EXPECT_TRUE(b.isUsingWmi());
    EXPECT_EQ(owner.lastMap().count("{LISTONLY}"), 0u);
}

TEST_F(Win32Backend, WmiFailingMidRunSkipsCyclesThenFallsBack)
{
    scriptTypicalHost();
    auto& b = make();
    b.ensureEnumerated();
    ASSERT_TRUE(b.isUsingWmi());

    fake::Failures f;
    // Exactly one query fails. Waiting for two more maps afterwards makes sure successful cycles
    // followed the skipped one.
    f.queryOnce = 1;
    fake::setFailures(f);
    std::size_t const before = owner.mapCount();
    ASSERT_TRUE(waitUntil([&] { return b.skippedCycleCount() >= 1; }));
    ASSERT_TRUE(owner.waitForMapCount(before + 2));
    EXPECT_TRUE(b.isUsingWmi()) << "one failure is a skipped cycle, not a switch";
    for (auto const& m : owner.maps()) {
        EXPECT_EQ(m.count("{ETH0}"), 1u) << "no map without the adapters";
        EXPECT_EQ(m.count("{LISTONLY}"), 0u);
    }

    f.queryOnce = 0;
    // Every query now fails. Consecutive failures reach kWmiFailuresBeforeFallback, and the thread
    // then switches to the address list, whose {LISTONLY} then appears.
    f.queryAlways = true;
    fake::setFailures(f);
    ASSERT_TRUE(waitUntil([&] { return !b.isUsingWmi(); }));
    ASSERT_TRUE(waitUntil([&] { return owner.lastMap().count("{LISTONLY}") == 1; }));
    // The one earlier skip plus the failures before the switch: the failure that triggers the
    // switch is not counted as skipped. If the constant were 3, the result would be 1 + 2 = 3.
    EXPECT_EQ(b.skippedCycleCount(), 1u + OsDependentDelegate_Win32::kWmiFailuresBeforeFallback - 1);
}

// Inside a cycle, a failed or outgrown address-list read is retried. Only a cycle that runs out of
// attempts is skipped, and a skipped cycle delivers nothing rather than an empty map.
TEST_F(Win32Backend, AddressListFailuresAreRetriedOrSkippedNeverEmpty)
{
    scriptTypicalHost();
    fake::Failures f;
    f.coInitialize = w::E_FAIL;
    f.addressListFailures = 2; // fewer than the attempts of one cycle
    f.addressListGrows = 0;
    fake::setFailures(f);
    auto& b = make();
    b.ensureEnumerated();
    // The polling goes on (every 40 ms here): a later cycle may have delivered another map
    // by now.
    ASSERT_GE(owner.mapCount(), 1u);
    // The front map is the first one delivered: four adapters despite the two failed reads, and
    // with no skipped cycle.
    EXPECT_EQ(owner.maps().front().size(), 4u);
    EXPECT_EQ(b.skippedCycleCount(), 0u);

    f.addressListFailures = 0;
    f.addressListGrows = 2; // the list grows between the size query and the call
    fake::setFailures(f);
    std::size_t n = owner.mapCount();
    // A growing list is also absorbed by retries within the cycle, so the count of skipped cycles
    // stays at zero.
    ASSERT_TRUE(owner.waitForMapCount(n + 1));
    EXPECT_EQ(b.skippedCycleCount(), 0u);

    f.addressListGrows = 0;
    // Every read now fails, so whole cycles are skipped. The loop below checks that no map of
    // another size slipped in meanwhile.
    f.addressListAlways = true;
    fake::setFailures(f);
    ASSERT_TRUE(waitUntil([&] { return b.skippedCycleCount() >= 3; }));
    for (auto const& m : owner.maps()) {
        EXPECT_EQ(m.size(), 4u) << "a failed read is never delivered as an empty map";
    }
    // This Failures is built from f.coInitialize alone, with every other field left at its
    // default. That clears addressListAlways, so a map arrives again.
    fake::setFailures(fake::Failures{f.coInitialize});
    n = owner.mapCount();
    ASSERT_TRUE(owner.waitForMapCount(n + 1));

    // In WMI mode a failing address list fails the WMI attempt: a skipped cycle too.
}

// With the list empty, a successful read delivers an empty map. A failed read delivers no map at
// all, so the map count must not change after the second start.
TEST_F(Win32Backend, NoAdapterAtAllIsAnEmptyMapButAFailureIsNot)
{
    fake::Failures f;
    f.coInitialize = w::E_FAIL;
    fake::setFailures(f);
    auto& b = make();
    b.ensureEnumerated(); // ERROR_NO_DATA: a real, empty answer
    b.stopObserving();
    // Later cycles (every 40 ms) may have delivered more maps before the stop: all empty.
    std::size_t const delivered = owner.mapCount();
    ASSERT_GE(delivered, 1u);
    for (auto const& m : owner.maps())
        EXPECT_TRUE(m.empty());

    f.addressListAlways = true;
    // An adapter is scripted here so that an empty map after the failures would differ from the
    // earlier ones.
    fake::setAddressList({fake::addressEntry("{ETH0}", w::IF_TYPE_ETHERNET_CSMACD)});
    fake::setFailures(f);
    // The first cycle fails: ensureEnumerated returns all the same, without a map (every
    // later cycle fails too, so waiting for a map would never end).
    auto returned = std::async(std::launch::async, [&] { b.ensureEnumerated(); });
    bool const ended = returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "ensureEnumerated still waits after a failed first cycle";
    if (!ended)
        b.stopObserving(); // releases it
    // get also passes on any exception thrown inside ensureEnumerated.
    returned.get();
    b.stopObserving();
    EXPECT_EQ(owner.mapCount(), delivered);
}

// The first query sleeps 200 ms, so a call that returned before the first map would show. Later,
// block parks a cycle inside its query, to show that further calls do not wait for it.
TEST_F(Win32Backend, EnsureEnumeratedWaitsForTheFirstMapOnly)
{
    scriptTypicalHost();
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> block{false};
    std::atomic<int> queries{0};
    // opened is captured by value as a shared_future copy, and the counters by reference.
    fake::setQueryHook([&queries, &block, opened] {
        if (queries++ == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (block.load()) {
            opened.wait();
        }
    });
    auto& b = make();
    b.ensureEnumerated();
    EXPECT_GE(owner.mapCount(), 1u) << "returns only once the first map is delivered";

    // With a later cycle stuck in its query, further calls return at once.
    block = true;
    int const seen = queries.load();
    // Once a new query has started, the polling thread is stuck in the hook on the gate.
    ASSERT_TRUE(waitUntil([&] { return queries.load() > seen; }));
    b.ensureEnumerated();
    b.startObserving();
    // The thread already running is reused, so COM has been initialised only once.
    EXPECT_EQ(fake::counters().coInitialize, 1) << "no second thread";
    block = false;
    // Opening the gate lets the stuck query return, so the stop below can end the thread.
    gate.set_value();

    b.stopObserving();
    std::size_t const before = owner.mapCount();
    // Resetting the counter makes the new thread's first query sleep again, so the wait for a
    // first map is real.
    queries = 0;
    b.ensureEnumerated();
    EXPECT_GE(owner.mapCount(), before + 1) << "after a stop the next call waits for a new first cycle";
    EXPECT_EQ(fake::counters().coInitialize, 2);
    backend.reset(); // onEvent uses this test's locals
}

TEST_F(Win32Backend, StopWhileWaitingForTheFirstMapReleasesTheWaiter)
{
    scriptTypicalHost();
    std::promise<void> release;
    auto released = release.get_future().share();
    // Every query blocks until release is set, so the first cycle cannot finish while the stop is
    // requested.
    fake::setQueryHook([released] { released.wait(); });
    auto& b = make();
    std::thread waiter([&] { b.ensureEnumerated(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread stopper([&] { b.stopObserving(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The waiter must return while the query is still blocked. Only after that does release let
    // the cycle end, so that stopper can join the thread.
    waiter.join(); // released by the stop request, before the cycle ends
    release.set_value();
    stopper.join();
}

// The second query and the second delivery each throw. Both are caught per cycle and counted, and
// polling continues to a fourth map.
TEST_F(Win32Backend, AnExceptionInOneCycleDoesNotEndTheThread)
{
    scriptTypicalHost();
    std::atomic<int> queries{0};
    fake::setQueryHook([&] {
        if (++queries == 2) {
            throw std::runtime_error("query blew up");
        }
    });
    std::atomic<int> delivered{0};
    owner.onEvent = [&](std::string const&) {
        if (++delivered == 2) {
            throw std::runtime_error("observer blew up");
        }
    };
    auto& b = make();
    b.startObserving();
    ASSERT_TRUE(owner.waitForMapCount(4));
    EXPECT_EQ(b.cycleErrorCount(), 2u);
    EXPECT_TRUE(b.isUsingWmi()) << "a thrown cycle does not switch modes";
    backend.reset(); // the callbacks use this test's locals
}

// stopObserving called on the polling thread throws std::system_error with
// resource_deadlock_would_occur instead of joining itself. The thread keeps polling, so the
// refusal repeats on each report.
TEST_F(Win32Backend, StoppingFromThePollingThreadIsRefused)
{
    scriptTypicalHost();
    std::atomic<int> refused{0};
    // self is assigned only after make, but onEvent runs only after startObserving, so it is set
    // by then.
    OsDependentDelegate_Win32* self = nullptr;
    owner.onEvent = [&](std::string const&) {
        try {
            self->stopObserving();
        } catch (std::system_error const& e) {
            if (e.code() == std::errc::resource_deadlock_would_occur) {
                ++refused;
            }
        }
    };
    self = &make();
    self->startObserving();
    ASSERT_TRUE(owner.waitForMapCount(3)) << "the thread goes on polling";
    EXPECT_GE(refused.load(), 2);
    backend.reset(); // onEvent uses this test's locals
}

TEST_F(Win32Backend, ThePollingThreadIsNamed)
{
    scriptTypicalHost();
    auto& b = make();
    b.ensureEnumerated();
    bool found = false;
    // Every task of the process is scanned, because the polling thread's id is not exposed. The
    // name is expected to be set by the time the first map has been delivered.
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            found = found || name == "adapterWatch::O"; // Linux keeps 15 bytes
        }
        closedir(dir);
    }
    EXPECT_TRUE(found);
}

// ---- the back end under AdapterWatch ----

class Win32UnderWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        scriptTypicalHost();
        // The factory hands ownership to the watch and keeps a raw pointer, which stays valid
        // until watch is reset.
        watch = std::make_unique<AdapterWatchImpl>([this](CommonDelegate& owner) {
            auto b = std::make_unique<OsDependentDelegate_Win32>(owner, fastTiming());
            backend = b.get();
            return b;
        });
    }
    void TearDown() override
    {
        // Destroying the watch stops the back end before the COM balance is checked.
        watch.reset();
        EXPECT_EQ(fake::counters().comBalance, 0);
        fake::reset();
    }
    std::unique_ptr<AdapterWatchImpl> watch;
    OsDependentDelegate_Win32* backend = nullptr;
};

TEST_F(Win32UnderWatch, ChangesAreReportedAndFailuresAreNotRemovals)
{
    RecordingObserver obs(*watch);
    watch->registerObserver(&obs);
    auto const replay = obs.take();
    // The three replayed adapters are {ETH0}, {WIFI} and {LOOPBACK}; in WMI mode, {LISTONLY} is
    // absent.
    EXPECT_EQ(replay.size(), 3u) << joined(replay);

    // Dropping {WIFI} and disabling and renaming {ETH0} produce exactly these four events, in this
    // order, in one later cycle.
    fake::setWmiObjects({fake::netAdapter(L"{ETH0}", 6, L"001122334455", L"Renamed", 3, 2)});
    ASSERT_TRUE(obs.waitFor("removed {WIFI}", std::chrono::seconds(30)));
    ASSERT_TRUE(obs.waitFor("alias {ETH0} Renamed", std::chrono::seconds(30)));
    auto const events = obs.take();
    EXPECT_EQ(events, (std::vector<std::string>{"removed {WIFI}", "enabled {ETH0} 0", "connected {ETH0} 0",
                                                "alias {ETH0} Renamed"}));

    fake::Failures f;
    f.addressListAlways = true; // WMI attempts fail: skipped, then the fallback fails too
    fake::setFailures(f);
    std::uint64_t const skipped = backend->skippedCycleCount();
    // Five further skipped cycles pass through the WMI failures and into failed fallback reads.
    // None of them may be reported as a removal.
    ASSERT_TRUE(waitUntil([&] { return backend->skippedCycleCount() >= skipped + 5; }));
    for (auto const& e : obs.take()) {
        EXPECT_EQ(e.rfind("removed", 0), std::string::npos) << e;
    }
}

TEST_F(Win32UnderWatch, LastObserverLeavingOnThePollingThread)
{
    // Before the mend this stopped the back end from its own thread (the process
    // ended with std::system_error) or deadlocked in the replay.
    RecordingObserver obs(*watch);
    watch->registerObserver(&obs);
    // Unregistering from inside a report runs on the polling thread. The watch must not stop the
    // back end from there.
    obs.onEvent = [&](std::string const& e) {
        if (e.rfind("removed", 0) == 0) {
            watch->unregisterObserver(&obs);
        }
    };
    fake::setWmiObjects({fake::netAdapter(L"{ETH0}", 6, L"001122334455", L"Ethernet")});
    ASSERT_TRUE(obs.waitFor("removed {WIFI}", std::chrono::seconds(30)));
    EXPECT_EQ(fake::counters().comBalance, 1) << "still polling: never stopped from inside the report";
    // The next call from outside the polling thread notices that no observer is left and stops the
    // back end.
    watch->forEachInterface([](Interface const&) {}); // an outermost call stops it now
    EXPECT_EQ(fake::counters().comBalance, 0);

    RecordingObserver leaver(*watch);
    leaver.onEvent = [&](std::string const&) { watch->unregisterObserver(&leaver); };
    // The replay enumeration restarts polling. Leaving inside the replay does not stop it, and
    // registerObserver still returns.
    watch->registerObserver(&leaver); // leaves during its replay
    EXPECT_EQ(leaver.events().size(), 1u);
    EXPECT_EQ(fake::counters().comBalance, 1) << "enumerated for the replay; keeps polling as before";
}

TEST(AdapterWatchSingleton, ListsTheFakeAdapters)
{
    fake::reset();
    scriptTypicalHost();
    {
        AdapterWatch& watch = AdapterWatch::getInstance();
        RecordingObserver obs(watch);
        watch.registerObserver(&obs);
        EXPECT_EQ(obs.events().size(), 3u);
        EXPECT_EQ(watch.getInterfaceByName("{ETH0}").alias, "Ethernet");
    }
    EXPECT_EQ(fake::counters().comBalance, 0) << "the last observer leaving stopped the thread";
}

} // namespace
