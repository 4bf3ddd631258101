// The macOS back end's own logic over the scripted stand-in of the macOS services:
// the enumeration (services, kinds, media answers, link and IPv4 entities, missing
// and wrongly typed values), single-key reports, controllers and interfaces coming
// and going, failures of the store, the port and the run-loop source, a run-loop
// thread slow to start or stopped before it runs, a controller and a store callback
// at the same time (one reports, the other waits), and the back end under
// AdapterWatch.
#include "adapters/macos/OsDependentDelegate_MacOS.h"
#include "Waiting.h"
#include "WatchSupport.h"
#include "macsystem/Fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

using namespace adapters_test;
namespace fake = tq::macsystem::fake;

using tqtest::Gate;
using tqtest::waitUntil;

namespace {

std::string describe(std::vector<IPAddressInfo> const& infos)
{
    std::string text;
    for (auto const& a : infos) {
        text += (text.empty() ? "" : " ") + a.address.toString() + "/" + a.netmask.toString();
    }
    return text;
}

fake::BsdInterface bsd(std::string const& name, std::uint8_t last, bool answersMedia = true)
{
    return fake::BsdInterface{name, {0x02, 0x00, 0x5e, 0x10, 0x00, last}, answersMedia, true};
}

// Wi-Fi and Ethernet with addresses, the way a typical Mac looks.
void scriptTwoAdapters()
{
    fake::addService("SVC-WIFI", "en0", "AirPort", "Wi-Fi");
    fake::setLink("en0", true);
    fake::setStateIPv4("en0", {"192.168.1.20"}, std::vector<std::string>{"255.255.255.0"});
    fake::addService("SVC-ETH", "en1", "Ethernet", "Ethernet");
    fake::setLink("en1", true);
    fake::setSetupIPv4("SVC-ETH", {"10.0.0.5"}, std::vector<std::string>{"255.0.0.0"});
    fake::setBsdInterfaces({bsd("en0", 1), bsd("en1", 2), {"lo0", {}, true, true}});
    fake::addController("en0");
    fake::addController("en1");
}

class MacOSBackend : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::reset();
        m_baselineObjects = fake::counters().liveObjects;
    }
    void TearDown() override
    {
        backend.reset();
        fake::drainQueue();
        auto const c = fake::counters();
        EXPECT_EQ(c.liveObjects, m_baselineObjects) << "every Core Foundation object is released";
        EXPECT_EQ(c.liveStores, 0);
        EXPECT_EQ(c.livePorts, 0);
        EXPECT_EQ(c.liveIoObjects, 0) << "iterators and the services they listed are released";
        EXPECT_EQ(c.liveIfaddrs, 0);
        EXPECT_EQ(c.openSockets, 0);
        EXPECT_EQ(c.liveQueues, 0);
        fake::reset();
    }
    OsDependentDelegate_MacOS& make(std::chrono::nanoseconds startWait = std::chrono::seconds(2))
    {
        OsDependentDelegate_MacOS::Timing timing;
        timing.startWait = startWait;
        backend = std::make_unique<OsDependentDelegate_MacOS>(owner, timing);
        return *backend;
    }

    RecordingOwner owner;
    std::unique_ptr<OsDependentDelegate_MacOS> backend;

private:
    long m_baselineObjects = 0;
};

// ---- enumeration ----

TEST_F(MacOSBackend, EnumerationKeepsWiFiAndEthernetWithTheirFields)
{
    fake::addService("SVC-WIFI", "en0", "AirPort", "Wi-Fi");
    fake::setLink("en0", true);
    fake::setStateIPv4("en0", {"192.168.1.20"}, std::vector<std::string>{"255.255.255.0"});
    fake::addService("SVC-ETH", "en1", "Ethernet", "Ethernet");
    fake::setSetupIPv4("SVC-ETH", {"10.0.0.5", "10.0.0.6"}, std::nullopt);
    fake::addService("SVC-MODEM", "ppp0", "Modem", "USB Modem");
    fake::addService("SVC-VPN", "utun0", "VPN", "VPN");
    fake::addService("SVC-NOMEDIA", "en2", "Ethernet", "USB Ethernet");
    fake::addService("SVC-NOHW", "en3", std::nullopt, "Unknown");
    fake::addService("SVC-NONAME", "en4", "Ethernet", std::nullopt);
    fake::addService("SVC-BRIDGE", "bridge0", "Ethernet", "Thunderbolt Bridge");
    fake::addService("SVC-LONG", "en9", "Ethernet", "FireWire");
    fake::addService("SVC-NOBSD", "en10", "Ethernet", "Gone");
    fake::setValue("Setup:/Network/Service/SVC-EMPTY/Interface", fake::dictionary({}));
    fake::setBsdInterfaces({
        bsd("en0", 1),
        bsd("en1", 2),
        bsd("ppp0", 3),
        bsd("utun0", 4),
        bsd("en2", 5, false),
        bsd("en3", 6),
        bsd("en4", 7),
        bsd("bridge0", 8),
        {"en9", {1, 2, 3, 4, 5, 6, 7, 8}, true, true},
    });

    auto& b = make();
    b.ensureEnumerated();
    ASSERT_EQ(owner.mapCount(), 1u);
    InterfaceMap const m = owner.lastMap();
    std::set<std::string> ids;
    for (auto const& e : m) {
        ids.insert(e.first);
        EXPECT_EQ(e.first, e.second.id);
        EXPECT_TRUE(e.second.isEnabled);
        EXPECT_TRUE(e.second.gateways.empty());
    }
    // Modem and VPN (other kinds), en2 (no media answer), en3 (no hardware), en9 (an
    // 8-byte link address) and en10 (no BSD interface) are left out.
    EXPECT_EQ(ids, (std::set<std::string>{"en0", "en1", "en4", "bridge0"}));

    Interface const& wifi = m.at("en0");
    EXPECT_EQ(wifi.type, Interface::Type::WiFi);
    EXPECT_EQ(wifi.description, "Wi-Fi");
    EXPECT_EQ(wifi.alias, "Wi-Fi (en0)");
    EXPECT_EQ(wifi.macAddress.toString(false, ':'), "02:00:5e:10:00:01");
    EXPECT_TRUE(wifi.isConnected);
    EXPECT_FALSE(wifi.isVirtual);
    EXPECT_EQ(describe(wifi.ipAddressInfos), "192.168.1.20/255.255.255.0");

    Interface const& eth = m.at("en1");
    EXPECT_EQ(eth.type, Interface::Type::Ethernet);
    EXPECT_EQ(eth.alias, "Ethernet (en1)");
    EXPECT_FALSE(eth.isConnected) << "no link entity";
    EXPECT_EQ(describe(eth.ipAddressInfos), "10.0.0.5/255.255.255.255 10.0.0.6/255.255.255.255")
        << "no state entity: the service's setup, without masks";

    EXPECT_EQ(m.at("en4").description, "en4");
    EXPECT_EQ(m.at("en4").alias, "en4 (en4)");
    EXPECT_TRUE(m.at("bridge0").isVirtual);

    EXPECT_EQ(b.interfaceOfServiceId("SVC-ETH"), std::optional<std::string>("en1"));
    EXPECT_EQ(b.serviceIdOfInterface("ppp0"), std::optional<std::string>("SVC-MODEM"))
        << "recorded before the kind filter";
    EXPECT_EQ(b.serviceIdOfInterface("en3"), std::nullopt);

    b.ensureEnumerated();
    EXPECT_EQ(owner.mapCount(), 1u) << "enumerated once";
}

// IPv4 and link entities as they come: each row is one interface's entities and
// the addresses and connected state it ends up with.
TEST_F(MacOSBackend, AddressesAndLinkStateFromEntitiesAsTheyCome)
{
    using fake::Value;
    struct Row {
        char const* name;
        std::optional<Value> stateIPv4;
        std::optional<Value> setupIPv4;
        std::optional<Value> link;
        char const* addresses;
        bool connected;
    };
    auto dict = [](Value::Dictionary d) { return fake::dictionary(std::move(d)); };
    Value const masks24 = fake::texts({"255.255.255.0"});
    std::vector<Row> const rows = {
        {"en0", dict({{"Addresses", fake::texts({"10.1.0.2"})}, {"SubnetMasks", masks24}}), std::nullopt,
         dict({{"Active", fake::boolean(true)}}), "10.1.0.2/255.255.255.0", true},
        // Two addresses, one mask: none; and the setup entity is not asked then
        // unless the state gave nothing (here it has none).
        {"en1", dict({{"Addresses", fake::texts({"10.1.0.2", "10.1.0.3"})}, {"SubnetMasks", masks24}}), std::nullopt,
         dict({{"Active", fake::boolean(false)}}), "", false},
        // A DHCP port without a lease: no state entity, a setup entity without
        // "Addresses" or "SubnetMasks"; a link entity without "Active".
        {"en2", std::nullopt, dict({{"ConfigMethod", fake::text("DHCP")}}), dict({}), "", false},
        // State gives nothing usable: the setup entity's addresses.
        {"en3", dict({{"Addresses", fake::texts({})}}),
         dict({{"Addresses", fake::texts({"172.16.0.9"})}, {"SubnetMasks", fake::texts({""})}}), std::nullopt,
         "172.16.0.9/255.255.255.255", false},
        // Elements that are not texts or do not parse are left out, one by one.
        {"en4",
         dict({{"Addresses", fake::array({fake::text("10.2.0.1"), fake::number(5), fake::text("bogus"),
                                          fake::text("10.2.0.2"), fake::text("10.2.0.3")})},
               {"SubnetMasks", fake::array({fake::text("255.255.0.0"), fake::text("255.0.0.0"), fake::text("255.0.0.0"),
                                            fake::text(""), fake::boolean(true)})}}),
         std::nullopt, dict({{"Active", fake::text("yes")}}), "10.2.0.1/255.255.0.0 10.2.0.2/255.255.255.255", false},
        // Values of the wrong kind read as none.
        {"en5", dict({{"Addresses", fake::text("10.3.0.1")}}), std::nullopt, fake::text("up"), "", false},
        {"en6", dict({{"Addresses", fake::texts({"10.4.0.1"})}, {"SubnetMasks", fake::number(24)}}), std::nullopt,
         dict({{"Active", fake::number(1)}}), "10.4.0.1/255.255.255.255", false},
        {"en7", fake::texts({"10.5.0.1"}), fake::number(3), std::nullopt, "", false},
    };
    std::vector<fake::BsdInterface> interfaces;
    std::uint8_t last = 1;
    for (auto const& row : rows) {
        std::string const name = row.name;
        fake::addService("SVC-" + name, name, "Ethernet", "Port " + name);
        if (row.stateIPv4) {
            fake::setValue("State:/Network/Interface/" + name + "/IPv4", *row.stateIPv4);
        }
        if (row.setupIPv4) {
            fake::setValue("Setup:/Network/Service/SVC-" + name + "/IPv4", *row.setupIPv4);
        }
        if (row.link) {
            fake::setValue("State:/Network/Interface/" + name + "/Link", *row.link);
        }
        interfaces.push_back(bsd(name, last++));
    }
    fake::setBsdInterfaces(interfaces);

    make().ensureEnumerated();
    InterfaceMap const m = owner.lastMap();
    ASSERT_EQ(m.size(), rows.size());
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        Interface const& i = m.at(row.name);
        EXPECT_EQ(describe(i.ipAddressInfos), row.addresses);
        EXPECT_EQ(i.isConnected, row.connected);
    }
}

TEST_F(MacOSBackend, FailuresHandTheOwnerAnEmptyMap)
{
    struct Row {
        char const* what;
        fake::Failures failures;
    };
    auto with = [](auto set) {
        fake::Failures f;
        set(f);
        return f;
    };
    std::vector<Row> const rows = {
        {"no store", with([](fake::Failures& f) { f.storeCreate = true; })},
        {"no key list", with([](fake::Failures& f) { f.keyList = true; })},
        {"no interface list", with([](fake::Failures& f) { f.getifaddrs = true; })},
        {"no socket", with([](fake::Failures& f) { f.socket = true; })},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.what);
        fake::reset();
        scriptTwoAdapters();
        fake::setFailures(row.failures);
        RecordingOwner local;
        {
            OsDependentDelegate_MacOS b(local);
            b.ensureEnumerated();
        }
        ASSERT_EQ(local.mapCount(), 1u);
        EXPECT_TRUE(local.lastMap().empty());
        EXPECT_EQ(fake::counters().liveIfaddrs, 0);
        EXPECT_EQ(fake::counters().openSockets, 0);
    }
}

// ---- observing ----

TEST_F(MacOSBackend, SingleKeyReportsForLinkAndAddresses)
{
    scriptTwoAdapters();
    auto& b = make();
    b.ensureEnumerated();
    b.startObserving();
    ASSERT_TRUE(b.isRunLoopPublished());
    auto const c = fake::counters();
    EXPECT_EQ(c.notificationKeys, (std::vector<std::string>{"State:/Network/Interface"}));
    EXPECT_EQ(
        c.notificationPatterns,
        (std::vector<std::string>{"State:/Network/Interface/[^/]+/Link", "State:/Network/Interface/[^/]+/IPv4",
                                  "Setup:/Network/Service/[^/]+/IPv4", "Setup:/Network/Service/[^/]+/Interface"}));
    std::size_t n = owner.eventCount();

    fake::setLink("en0", false);
    fake::notifyChanged({"State:/Network/Interface/en0/Link"});
    EXPECT_EQ(owner.eventAt(++n), "connected en0 0");

    fake::removeValue("State:/Network/Interface/en1/Link");
    fake::notifyChanged({"State:/Network/Interface/en1/Link"});
    EXPECT_EQ(owner.eventAt(++n), "connected en1 0") << "a link entity that went away";

    fake::setStateIPv4("en0", {"192.168.1.21", "192.168.1.22"}, std::vector<std::string>{"255.255.255.0", ""});
    fake::notifyChanged({"State:/Network/Interface/en0/IPv4"});
    EXPECT_EQ(owner.eventAt(++n), "addresses en0 192.168.1.21/255.255.255.0 192.168.1.22/255.255.255.255");

    // A service's setup changes: reported under the BSD name recorded for it.
    fake::setSetupIPv4("SVC-ETH", {"10.0.0.7"}, std::vector<std::string>{"255.255.0.0"});
    fake::notifyChanged({"Setup:/Network/Service/SVC-ETH/IPv4"});
    EXPECT_EQ(owner.eventAt(++n), "addresses en1 10.0.0.7/255.255.0.0");

    // A service nobody recorded is not reported; several keys in one call come in order.
    fake::setLink("en1", true);
    fake::notifyChanged({"Setup:/Network/Service/SVC-UNKNOWN/IPv4", "State:/Network/Interface/en1/Link",
                         "State:/Network/Interface/en0/Link"});
    EXPECT_EQ(owner.eventAt(++n), "connected en1 1");
    EXPECT_EQ(owner.eventAt(++n), "connected en0 0");
    fake::notifyChanged({"State:/Network/Interface/en0/IPv4"});
    EXPECT_EQ(owner.eventAt(++n), "addresses en0 192.168.1.21/255.255.255.0 192.168.1.22/255.255.255.255");
    EXPECT_EQ(owner.eventCount(), n);

    b.stopObserving();
    EXPECT_FALSE(b.isRunLoopPublished());
    fake::notifyChanged({"State:/Network/Interface/en0/Link"});
    fake::drainQueue();
    EXPECT_EQ(owner.eventCount(), n) << "nothing after stopping";
}

TEST_F(MacOSBackend, ControllersAndInterfacesComingAndGoing)
{
    scriptTwoAdapters();
    auto& b = make();
    b.ensureEnumerated();
    b.startObserving();
    std::size_t n = owner.eventCount();
    EXPECT_EQ(owner.eventAt(n), "map en0 en1");

    // The controller shows up before its BSD interface and service exist.
    fake::addController("en5");
    EXPECT_EQ(owner.eventAt(++n), "map en0 en1");
    // Then the interface list and the service appear.
    fake::addService("SVC-USB", "en5", "Ethernet", "USB 10/100/1000 LAN");
    fake::setBsdInterfaces({bsd("en0", 1), bsd("en1", 2), bsd("en5", 5)});
    fake::notifyChanged({"State:/Network/Interface", "Setup:/Network/Service/SVC-USB/Interface"});
    EXPECT_EQ(owner.eventAt(++n), "map en0 en1 en5") << "one fresh map for both keys";
    EXPECT_EQ(owner.lastMap().at("en5").alias, "USB 10/100/1000 LAN (en5)");

    // Unplugged: the controller goes while the interface and service still exist...
    fake::removeController("en5");
    EXPECT_EQ(owner.eventAt(++n), "map en0 en1 en5");
    // ... and they go a moment later.
    fake::setBsdInterfaces({bsd("en0", 1), bsd("en1", 2)});
    fake::notifyChanged({"State:/Network/Interface"});
    EXPECT_EQ(owner.eventAt(++n), "map en0 en1");

    // A controller that goes with its interface at once: the new map is complete.
    fake::removeValue("Setup:/Network/Service/SVC-ETH/Interface");
    fake::setBsdInterfaces({bsd("en0", 1)});
    fake::removeController("en1");
    EXPECT_EQ(owner.eventAt(++n), "map en0");
    fake::drainQueue();
    EXPECT_EQ(owner.eventCount(), n);
}

TEST_F(MacOSBackend, StoppingWaitsForARunningCallbackAndMutesLaterOnes)
{
    scriptTwoAdapters();
    auto& b = make();
    b.ensureEnumerated();
    b.startObserving();
    std::size_t const before = owner.eventCount();

    // A controller callback already on its way (its port was alive) while the back
    // end is destroyed: the destruction waits for it, and it does nothing once it
    // runs. Without the wait it would run on a freed object.
    Gate onTheWay;
    fake::setDeliveryHook([&] { onTheWay.pass(); });
    fake::addController("en6");
    ASSERT_TRUE(onTheWay.waitArrived());
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        backend.reset();
        destroyed.store(true);
    });
    // Either the destruction queued its wait behind the callback, or it is done.
    ASSERT_TRUE(waitUntil([&] {
        auto const c = fake::counters();
        return destroyed.load() || (c.livePorts == 0 && c.queuedTasks > 0);
    }));
    EXPECT_FALSE(destroyed.load()) << "the destruction waits for the callback under way";
    onTheWay.open();
    destroyer.join();
    fake::drainQueue();
    EXPECT_EQ(owner.eventCount(), before);
    fake::setDeliveryHook(nullptr);

    // A callback inside the owner when the stop begins: the stop waits for it.
    auto& b2 = make();
    b2.ensureEnumerated();
    b2.startObserving();
    std::size_t const running = owner.eventCount();
    Gate inOwner;
    std::atomic<bool> held{false};
    owner.onEvent = [&](std::string const& line) {
        if (line.rfind("connected", 0) == 0 && !held.exchange(true)) {
            inOwner.pass();
        }
    };
    fake::setLink("en0", false);
    fake::notifyChanged({"State:/Network/Interface/en0/Link"});
    ASSERT_TRUE(inOwner.waitArrived());
    std::atomic<bool> stopperRunning{false};
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        stopperRunning.store(true);
        b2.stopObserving();
        stopped.store(true);
    });
    ASSERT_TRUE(waitUntil([&] { return stopperRunning.load(); }));
    EXPECT_FALSE(stopped.load()) << "the callback holds the callback mutex: the stop cannot pass it";
    inOwner.open();
    stopper.join();
    owner.onEvent = nullptr;
    EXPECT_EQ(owner.eventCount(), running + 1);
    fake::notifyChanged({"State:/Network/Interface/en1/Link"});
    fake::addController("en7");
    fake::drainQueue();
    EXPECT_EQ(owner.eventCount(), running + 1) << "nothing after stopping";
}

// A controller callback (dispatch queue) and a store callback (run-loop thread) at
// the same time: the callback mutex lets only one of them report, the other waits
// until the first has returned. Each row holds one inside the owner, then has the
// other delivered and gives it room to report too.
TEST_F(MacOSBackend, ControllerAndStoreCallbacksReportOneAtATime)
{
    struct Row {
        char const* first;  // the report held inside the owner
        char const* second; // the report that must wait for it
        bool controllerFirst;
    };
    std::vector<Row> const rows = {
        {"connected en0 0", "map en0 en1", false},
        {"map en0 en1", "connected en0 0", true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.first);
        fake::reset();
        scriptTwoAdapters();
        RecordingOwner local;
        std::atomic<int> inside{0};
        std::atomic<int> mostInside{0};
        std::atomic<bool> holdNext{false};
        Gate held;
        local.onEvent = [&](std::string const& line) {
            int const now = inside.fetch_add(1) + 1;
            int most = mostInside.load();
            while (now > most && !mostInside.compare_exchange_weak(most, now)) {
            }
            if (line == row.first && holdNext.exchange(false)) {
                held.pass();
            }
            inside.fetch_sub(1);
        };
        OsDependentDelegate_MacOS b(local);
        b.ensureEnumerated();
        b.startObserving();
        ASSERT_TRUE(b.isRunLoopPublished());
        std::size_t const before = local.eventCount();

        auto controller = [] { fake::addController("en5"); };
        auto store = [] {
            fake::setLink("en0", false);
            fake::notifyChanged({"State:/Network/Interface/en0/Link"});
        };
        holdNext.store(true);
        (row.controllerFirst ? controller : store)();
        ASSERT_TRUE(held.waitArrived()) << "the first report is held inside the owner";

        Gate delivered;
        delivered.open(); // only counts arrivals
        if (row.controllerFirst) {
            fake::setStoreDeliveryHook([&] { delivered.pass(); });
        } else {
            fake::setDeliveryHook([&] { delivered.pass(); });
        }
        (row.controllerFirst ? store : controller)();
        ASSERT_TRUE(delivered.waitArrived()) << "the second callback has been called";
        // Room for the second to report while the first is held: it must not.
        EXPECT_FALSE(waitUntil([&] { return local.eventCount() > before + 1; }, std::chrono::milliseconds(300)))
            << "the second callback reported while the first was still reporting";

        held.open();
        EXPECT_EQ(local.eventAt(before + 1), row.first);
        EXPECT_EQ(local.eventAt(before + 2), row.second);
        EXPECT_EQ(mostInside.load(), 1) << "never two reports at once";
        b.stopObserving();
        fake::setDeliveryHook(nullptr);
        fake::setStoreDeliveryHook(nullptr);
        EXPECT_EQ(local.eventCount(), before + 2);
    }
}

TEST_F(MacOSBackend, StoreOrPortUnavailable)
{
    scriptTwoAdapters();
    {
        // No notifying store: no thread, but controllers are still watched.
        fake::Failures f;
        f.storeCreate = true;
        f.notifyingStoreOnly = true;
        fake::setFailures(f);
        auto& b = make();
        b.ensureEnumerated();
        b.startObserving();
        EXPECT_FALSE(b.isRunLoopPublished());
        std::size_t n = owner.eventCount();
        fake::addController("en7");
        EXPECT_EQ(owner.eventAt(++n), "map en0 en1");
        b.stopObserving();
        std::size_t const maps = owner.mapCount();
        b.ensureEnumerated();
        EXPECT_EQ(owner.mapCount(), maps) << "no thread ran: the enumeration stands";
    }
    {
        // Notification keys refused: no thread either.
        fake::Failures f;
        f.notificationKeys = true;
        fake::setFailures(f);
        auto& b = make();
        b.startObserving();
        EXPECT_FALSE(b.isRunLoopPublished());
        b.stopObserving();
    }
    {
        // No notification port: the store's notifications still work.
        fake::Failures f;
        f.notificationPort = true;
        fake::setFailures(f);
        auto& b = make();
        b.startObserving();
        std::size_t n = owner.eventCount();
        fake::setLink("en1", false);
        fake::notifyChanged({"State:/Network/Interface/en1/Link"});
        EXPECT_EQ(owner.eventAt(++n), "connected en1 0");
        fake::addController("en8");
        fake::drainQueue();
        b.stopObserving();
        EXPECT_EQ(owner.eventCount(), n);
    }
}

TEST_F(MacOSBackend, NoRunLoopSourceEndsTheThreadQuietly)
{
    scriptTwoAdapters();
    fake::Failures f;
    f.runLoopSource = true;
    fake::setFailures(f);
    auto& b = make(std::chrono::hours(1)); // returns only because the thread let it go
    b.ensureEnumerated();
    b.startObserving();
    EXPECT_FALSE(b.isRunLoopPublished());
    std::size_t n = owner.eventCount();
    fake::addController("en7");
    EXPECT_EQ(owner.eventAt(++n), "map en0 en1") << "controllers are still watched";
    std::size_t const maps = owner.mapCount();
    b.stopObserving();
    b.ensureEnumerated();
    EXPECT_EQ(owner.mapCount(), maps + 1) << "the thread had been started: enumerated again";
}

TEST_F(MacOSBackend, ThreadSlowToStartOutlivesTheWait)
{
    scriptTwoAdapters();
    Gate starting;
    fake::setRunLoopSourceHook([&] { starting.pass(); });
    auto& b = make(std::chrono::milliseconds(1));
    b.ensureEnumerated();
    b.startObserving(); // gives up waiting; the thread still holds the promise
    ASSERT_TRUE(starting.waitArrived());
    EXPECT_FALSE(b.isRunLoopPublished());
    starting.open();
    ASSERT_TRUE(waitUntil([&] { return b.isRunLoopPublished(); }));
    std::size_t n = owner.eventCount();
    fake::setLink("en0", false);
    fake::notifyChanged({"State:/Network/Interface/en0/Link"});
    EXPECT_EQ(owner.eventAt(++n), "connected en0 0");
    b.stopObserving();
}

TEST_F(MacOSBackend, StopBeforeTheRunLoopIsPublished)
{
    scriptTwoAdapters();
    Gate starting;
    fake::setRunLoopSourceHook([&] { starting.pass(); });
    auto& b = make(std::chrono::milliseconds(1));
    b.ensureEnumerated();
    b.startObserving();
    ASSERT_TRUE(starting.waitArrived());
    std::thread stopper([&] { b.stopObserving(); });
    ASSERT_TRUE(waitUntil([&] { return b.isStopRequested(); }));
    starting.open();
    stopper.join(); // would hang if the thread went on to run its loop
    EXPECT_FALSE(b.isRunLoopPublished());
    std::size_t const maps = owner.mapCount();
    b.ensureEnumerated();
    EXPECT_EQ(owner.mapCount(), maps + 1);

    // And it starts again normally afterwards.
    fake::setRunLoopSourceHook(nullptr);
    b.startObserving();
    ASSERT_TRUE(waitUntil([&] { return b.isRunLoopPublished(); })) << "the wait here is 1 ms";
    std::size_t n = owner.eventCount();
    fake::setLink("en1", false);
    fake::notifyChanged({"State:/Network/Interface/en1/Link"});
    EXPECT_EQ(owner.eventAt(++n), "connected en1 0");
}

TEST_F(MacOSBackend, RepeatedStartAndStop)
{
    scriptTwoAdapters();
    auto& b = make();
    for (int round = 0; round < 20; ++round) {
        b.ensureEnumerated();
        b.startObserving();
        fake::setLink("en0", round % 2 == 0);
        fake::notifyChanged({"State:/Network/Interface/en0/Link"});
        fake::addController("en" + std::to_string(10 + round));
        b.stopObserving();
    }
    // Started twice (the watcher never does): the first start's resources are let go.
    b.startObserving();
    b.startObserving();
    std::size_t n = owner.eventCount();
    fake::setLink("en1", false);
    fake::notifyChanged({"State:/Network/Interface/en1/Link"});
    EXPECT_EQ(owner.eventAt(++n), "connected en1 0");
    EXPECT_EQ(fake::counters().liveStores, 1);
    // Destroyed while observing as well.
    fake::notifyChanged({"State:/Network/Interface"});
}

// ---- under AdapterWatch ----

TEST(MacOSBackendUnderWatch, ObserversSeeEnumerationAndChanges)
{
    fake::reset();
    scriptTwoAdapters();
    {
        AdapterWatchImpl watch(
            [](CommonDelegate& owner) { return std::make_unique<OsDependentDelegate_MacOS>(owner); });
        RecordingObserver observer(watch);
        watch.registerObserver(&observer);
        auto const first = observer.take();
        EXPECT_EQ(std::set<std::string>(first.begin(), first.end()), (std::set<std::string>{"added en0", "added en1"}));
        EXPECT_EQ(watch.getInterfaceByName("en0").alias, "Wi-Fi (en0)");

        fake::setLink("en0", false);
        fake::notifyChanged({"State:/Network/Interface/en0/Link"});
        EXPECT_TRUE(observer.waitFor("connected en0 0", std::chrono::seconds(10)));

        fake::setSetupIPv4("SVC-ETH", {"10.0.0.8"}, std::vector<std::string>{"255.255.255.0"});
        fake::notifyChanged({"Setup:/Network/Service/SVC-ETH/IPv4"});
        EXPECT_TRUE(observer.waitFor("addresses en1 10.0.0.8/255.255.255.0", std::chrono::seconds(10)));

        // Unplugged Ethernet: service, interface and controller go.
        fake::removeValue("Setup:/Network/Service/SVC-ETH/Interface");
        fake::setBsdInterfaces({bsd("en0", 1)});
        fake::removeController("en1");
        EXPECT_TRUE(observer.waitFor("removed en1", std::chrono::seconds(10)));

        // Plugged back: the controller first, the interface list after it.
        fake::addController("en1");
        fake::addService("SVC-ETH", "en1", "Ethernet", "Ethernet");
        fake::setBsdInterfaces({bsd("en0", 1), bsd("en1", 2)});
        fake::notifyChanged({"State:/Network/Interface"});
        EXPECT_TRUE(observer.waitFor("added en1", std::chrono::seconds(10)));

        // An observer that leaves from inside a notification.
        RecordingObserver leaving(watch);
        leaving.onEvent = [&](std::string const& e) {
            if (e == "connected en0 1") {
                watch.unregisterObserver(&leaving);
            }
        };
        watch.registerObserver(&leaving);
        fake::setLink("en0", true);
        fake::notifyChanged({"State:/Network/Interface/en0/Link"});
        EXPECT_TRUE(leaving.waitFor("connected en0 1", std::chrono::seconds(10)));
        EXPECT_TRUE(observer.waitFor("connected en0 1", std::chrono::seconds(10)));
        watch.unregisterObserver(&observer);
    }
    fake::drainQueue();
    EXPECT_EQ(fake::counters().liveStores, 0);
    EXPECT_EQ(fake::counters().livePorts, 0);
    fake::reset();
}

} // namespace
