// AdapterWatch with a scripted back end: replay, order of notifications, start and
// stop of the back end, and calls from inside observers. Every back-end operation
// runs a probe that tries to take the watcher's lock from another thread: if the
// watcher called the back end with its lock held, the probe cannot finish.
#include "WatchSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>

using namespace adapters_test;

namespace {

struct BackendState {
    std::mutex mutex;
    InterfaceMap current; // what an enumeration delivers
    std::atomic<int> ensureCalls{0};
    std::atomic<int> startCalls{0};
    std::atomic<int> stopCalls{0};
    std::atomic<int> deliveries{0};
    std::atomic<int> lockViolations{0};
    bool enumerated = false;
    std::vector<std::thread> probes;

    ~BackendState() { joinProbes(); }
    void joinProbes()
    {
        for (auto& t : probes) {
            t.join();
        }
        probes.clear();
    }
};

class ProbeBackend final : public OsDependentDelegate {
public:
    ProbeBackend(CommonDelegate& owner, BackendState& state)
        : m_owner(owner)
        , m_state(state)
    {}

    void ensureEnumerated() override
    {
        probe();
        ++m_state.ensureCalls;
        InterfaceMap copy;
        {
            std::lock_guard<std::mutex> lock(m_state.mutex);
            if (m_state.enumerated) {
                return;
            }
            m_state.enumerated = true;
            copy = m_state.current;
        }
        ++m_state.deliveries;
        m_owner.onNewInterfacesList(std::move(copy));
    }
    void startObserving() override
    {
        probe();
        ++m_state.startCalls;
    }
    void stopObserving() override
    {
        probe();
        ++m_state.stopCalls;
        std::lock_guard<std::mutex> lock(m_state.mutex);
        m_state.enumerated = false;
    }

private:
    // Takes the watcher's lock on another thread; when it cannot within two
    // seconds, the caller holds it.
    void probe()
    {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        CommonDelegate& owner = m_owner;
        m_state.probes.emplace_back([&owner, done] {
            owner.onEnabledStateChanged("<probe>", true);
            done->set_value();
        });
        if (finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            ++m_state.lockViolations;
        }
    }

    CommonDelegate& m_owner;
    BackendState& m_state;
};

class AdapterWatchTest : public ::testing::Test {
protected:
    BackendState state;
    std::unique_ptr<AdapterWatchImpl> watch;

    void SetUp() override
    {
        watch = std::make_unique<AdapterWatchImpl>(
            [this](CommonDelegate& owner) { return std::make_unique<ProbeBackend>(owner, state); });
    }
    void TearDown() override
    {
        EXPECT_EQ(state.lockViolations.load(), 0) << "the back end was called with the watcher's lock held";
    }

    void setCurrent(InterfaceMap map)
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.current = std::move(map);
    }
    // Delivers a map from another thread, as a back end does.
    void deliverFromThread(InterfaceMap map)
    {
        std::thread t([&] { watch->onNewInterfacesList(std::move(map)); });
        t.join();
    }
};

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(AdapterWatchTest, NewObserverGetsTheReplayOthersDoNot)
{
    setCurrent(mapOf({makeInterface("A"), makeInterface("B")}));
    RecordingObserver first(*watch);
    watch->registerObserver(&first);
    EXPECT_EQ(sorted(first.events()), (std::vector<std::string>{"added A", "added B"}));
    for (auto id : first.threads()) {
        EXPECT_EQ(id, std::this_thread::get_id()) << "the replay runs on the registering thread";
    }
    EXPECT_EQ(state.startCalls.load(), 1);

    RecordingObserver second(*watch);
    watch->registerObserver(&second);
    EXPECT_EQ(sorted(second.events()), (std::vector<std::string>{"added A", "added B"}));
    EXPECT_EQ(first.events().size(), 2u) << "the first observer hears nothing of the second's replay";
    EXPECT_EQ(state.startCalls.load(), 1);
    EXPECT_EQ(state.deliveries.load(), 1);
}

TEST_F(AdapterWatchTest, ChangesArriveRemovedAddedThenFieldByField)
{
    Interface b = makeInterface("B", {{ip("10.0.0.2"), ip("255.0.0.0")}}, {ip("10.0.0.1")});
    setCurrent(mapOf({makeInterface("A"), b}));
    RecordingObserver obs(*watch);
    watch->registerObserver(&obs);
    obs.take();

    Interface b2 = b;
    b2.isEnabled = false;
    b2.isConnected = false;
    b2.alias = "renamed";
    b2.ipAddressInfos = {{ip("192.168.7.2"), ip("255.255.255.0")}};
    b2.gateways = {ip("192.168.7.1")};
    b2.macAddress = MacAddress("0A0B0C0D0E0F", 0);
    b2.description = "new description";
    deliverFromThread(mapOf({b2, makeInterface("C")}));
    EXPECT_EQ(obs.take(),
              (std::vector<std::string>{"removed A", "added C", "enabled B 0", "connected B 0", "alias B renamed",
                                        "addresses B 192.168.7.2/255.255.255.0", "gateways B 192.168.7.1"}));

    // Only the MAC address and the description change: nothing is told, both are stored.
    Interface b3 = b2;
    b3.macAddress = MacAddress("111111111111", 0);
    b3.description = "third";
    b3.type = Interface::Type::WiFi;
    b3.isVirtual = true;
    deliverFromThread(mapOf({b3, makeInterface("C")}));
    EXPECT_TRUE(obs.take().empty());
    Interface const stored = watch->getInterfaceByName("B");
    EXPECT_EQ(stored.macAddress, MacAddress("111111111111", 0));
    EXPECT_EQ(stored.description, "third");
    EXPECT_EQ(stored.type, Interface::Type::WiFi);
    EXPECT_TRUE(stored.isVirtual);
}

TEST_F(AdapterWatchTest, SingleFieldReportsOnlyTellRealChanges)
{
    setCurrent(mapOf({makeInterface("A")}));
    RecordingObserver obs(*watch);
    watch->registerObserver(&obs);
    obs.take();

    std::vector<IPAddressInfo> const list{{ip("10.1.1.1"), ip("255.255.0.0")}};
    watch->onIPAddressInfosChanged("A", std::vector<IPAddressInfo>(list));
    watch->onIPAddressInfosChanged("A", std::vector<IPAddressInfo>(list));
    watch->onEnabledStateChanged("A", true); // unchanged
    watch->onConnectedStateChanged("A", false);
    watch->onAliasChanged("A", "alias A"); // unchanged
    watch->onAliasChanged("A", "other");
    watch->onGatewaysChanged("A", {ip("10.1.0.1")});
    watch->onGatewaysChanged("A", {ip("10.1.0.1")});
    watch->onEnabledStateChanged("nobody", false); // unknown id
    watch->onGatewaysChanged("nobody", {});
    EXPECT_EQ(obs.take(), (std::vector<std::string>{"addresses A 10.1.1.1/255.255.0.0", "connected A 0",
                                                    "alias A other", "gateways A 10.1.0.1"}));
    EXPECT_EQ(watch->getInterfaceByName("A").ipAddressInfos, list);
}

TEST_F(AdapterWatchTest, LastObserverStopsAndTheNextEnumeratesAgain)
{
    setCurrent(mapOf({makeInterface("A")}));
    {
        RecordingObserver obs(*watch);
        watch->registerObserver(&obs);
        EXPECT_EQ(state.startCalls.load(), 1);
        EXPECT_EQ(state.stopCalls.load(), 0);
    } // destructor unregisters: the last one leaving stops the back end
    EXPECT_EQ(state.stopCalls.load(), 1);

    setCurrent(mapOf({makeInterface("A"), makeInterface("Z")}));
    RecordingObserver again(*watch);
    watch->registerObserver(&again);
    EXPECT_EQ(state.deliveries.load(), 2) << "registering after a stop enumerates anew";
    EXPECT_EQ(sorted(again.events()), (std::vector<std::string>{"added A", "added Z"}));
    EXPECT_EQ(state.startCalls.load(), 2);
    EXPECT_EQ(state.stopCalls.load(), 1);
}

TEST_F(AdapterWatchTest, LastObserverLeavingInsideACallbackDefersTheStop)
{
    setCurrent(mapOf({makeInterface("A")}));
    RecordingObserver obs(*watch);
    watch->registerObserver(&obs);
    obs.onEvent = [&](std::string const& e) {
        if (e == "removed A") {
            watch->unregisterObserver(&obs); // on the back end's thread, lock held
        }
    };
    deliverFromThread(mapOf({makeInterface("B")}));
    EXPECT_EQ(obs.events().back(), "removed A") << "no calls after unregistering";
    EXPECT_EQ(state.stopCalls.load(), 0) << "never stopped from inside the report";
    // The next call from outside any observer brings the back end in line.
    watch->forEachInterface([](Interface const&) {});
    EXPECT_EQ(state.stopCalls.load(), 1);
}

TEST_F(AdapterWatchTest, ObserverLeavingDuringItsOwnReplay)
{
    setCurrent(mapOf({makeInterface("A"), makeInterface("B"), makeInterface("C")}));
    RecordingObserver obs(*watch);
    obs.onEvent = [&](std::string const&) { watch->unregisterObserver(&obs); };
    watch->registerObserver(&obs);
    EXPECT_EQ(obs.events().size(), 1u) << "the replay ends when the observer leaves";
    EXPECT_EQ(state.startCalls.load(), 0);
    EXPECT_EQ(state.stopCalls.load(), 0);

    // Same, when another observer keeps the back end running.
    RecordingObserver keeper(*watch);
    watch->registerObserver(&keeper);
    RecordingObserver leaver(*watch);
    leaver.onEvent = [&](std::string const&) { watch->unregisterObserver(&keeper); };
    watch->registerObserver(&leaver);
    watch->unregisterObserver(&leaver);
    EXPECT_EQ(state.startCalls.load(), 1);
    EXPECT_EQ(state.stopCalls.load(), 1);
}

TEST_F(AdapterWatchTest, RegisteringFromACallbackReplaysWhatOthersWereTold)
{
    setCurrent(mapOf({makeInterface("A")}));
    RecordingObserver first(*watch);
    RecordingObserver second(*watch);
    watch->registerObserver(&first);
    first.onEvent = [&](std::string const& e) {
        if (e == "added B") {
            watch->registerObserver(&second); // nested: no waiting for an enumeration
        }
    };
    int const ensureBefore = state.ensureCalls.load();
    Interface a2 = makeInterface("A");
    a2.alias = "changed";
    deliverFromThread(mapOf({a2, makeInterface("B")}));
    EXPECT_EQ(state.ensureCalls.load(), ensureBefore);
    // The second observer learnt A and B by replay, then the change of A that followed.
    EXPECT_EQ(sorted(second.events()), (std::vector<std::string>{"added A", "added B", "alias A changed"}));
    EXPECT_EQ(second.events().back(), "alias A changed");
}

TEST_F(AdapterWatchTest, LookupsAndIteration)
{
    setCurrent(mapOf({makeInterface("A"), makeInterface("B"), makeInterface("C")}));
    try {
        watch->getInterfaceByName("missing");
        FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "getInterfaceByName() error: No interface found with specified name");
    }
    EXPECT_EQ(state.ensureCalls.load(), 1);
    EXPECT_EQ(watch->getInterfaceByName("B").alias, "alias B");

    // A throwing call is logged and the next entry follows, out of memory included.
    int visited = 0;
    testing::internal::CaptureStderr();
    watch->forEachInterface([&](Interface const& i) {
        ++visited;
        if (i.id == "A") {
            throw std::runtime_error("refused A");
        }
        if (i.id == "C") {
            throw std::bad_alloc();
        }
    });
    std::string const log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(visited, 3);
    EXPECT_NE(log.find("the callback failed for adapter A: refused A"), std::string::npos) << log;
    EXPECT_NE(log.find("the callback failed for adapter C: std::bad_alloc"), std::string::npos) << log;
    EXPECT_EQ(log.find("adapter B"), std::string::npos) << log;
    int const ensureBefore = state.ensureCalls.load();
    watch->forEachInterface({});
    EXPECT_EQ(state.ensureCalls.load(), ensureBefore) << "an empty function returns at once";
}

TEST_F(AdapterWatchTest, NullDuplicateAndUnknownAreIgnored)
{
    setCurrent(mapOf({makeInterface("A")}));
    watch->registerObserver(nullptr);
    watch->unregisterObserver(nullptr);
    RecordingObserver obs(*watch);
    watch->registerObserver(&obs);
    watch->registerObserver(&obs);
    EXPECT_EQ(obs.events(), (std::vector<std::string>{"added A"}));
    RecordingObserver stranger(*watch);
    watch->unregisterObserver(&stranger);
    EXPECT_EQ(state.startCalls.load(), 1);
    EXPECT_EQ(state.stopCalls.load(), 0);
}

// Observers are created and destroyed on this thread while another thread reports
// changes in bursts: a derived observer unregisters before its own members go,
// so no report reaches a half-destroyed object (ASan / TSan check this).
TEST_F(AdapterWatchTest, ObserversDestroyedWhileReportsFlow)
{
    setCurrent(mapOf({makeInterface("A")}));
    RecordingObserver anchor(*watch);
    watch->registerObserver(&anchor);
    std::atomic<bool> stop{false};
    // The reporter sends a burst of reports each time this thread asks for one: just before
    // an observer is registered and just before one is destroyed, so reports are under way
    // while that happens. A reporter running without pause could keep this thread (and the
    // back end's lock probes) from the watcher's mutex, which is not fair, for as long as
    // it ran: on a busy machine, or under ThreadSanitizer, for minutes.
    std::atomic<int> burstsAsked{0};
    std::thread reporter([&] {
        bool enabled = false;
        int burstsSent = 0;
        while (!stop.load()) {
            if (burstsSent == burstsAsked.load()) {
                std::this_thread::yield();
                continue;
            }
            ++burstsSent;
            for (int i = 0; i < 20; ++i) {
                watch->onEnabledStateChanged("A", enabled);
                enabled = !enabled;
            }
        }
    });
    struct Heavy : RecordingObserver {
        Heavy(AdapterWatch& w)
            : RecordingObserver(w)
            , watch(w)
        {}
        // The most derived class unregisters first: its members die before any
        // base destructor runs (without this line ASan reports a use after free).
        ~Heavy() override { watch.unregisterObserver(this); }
        AdapterWatch& watch;
        std::vector<std::string> payload = std::vector<std::string>(8, std::string(64, 'x'));
        void onEnabledStateChanged(std::string const& id, bool v) override
        {
            payload[0] = id; // touches derived members
            RecordingObserver::onEnabledStateChanged(id, v);
        }
    };
    for (int i = 0; i < 200; ++i) {
        auto obs = std::make_unique<Heavy>(*watch);
        ++burstsAsked;
        watch->registerObserver(obs.get());
        std::this_thread::yield();
        ++burstsAsked;
        obs.reset(); // ~Heavy unregisters while reports are under way
    }
    stop.store(true);
    reporter.join();
    EXPECT_FALSE(anchor.events().empty());
}

TEST(AdapterWatchSingleton, DestroyingAnUnregisteredObserverIsHarmless)
{
    struct Silent : AdapterWatch::Observer {
        void onInterfaceAdded(Interface const&) override {}
        void onInterfaceRemoved(std::string const&) override {}
        void onEnabledStateChanged(std::string const&, bool) override {}
        void onConnectedStateChanged(std::string const&, bool) override {}
        void onAliasChanged(std::string const&, std::string const&) override {}
        void onIPAddressInfosChanged(std::string const&, std::vector<IPAddressInfo> const&) override {}
        void onGatewaysChanged(std::string const&, std::vector<IPAddress> const&) override {}
    };
    {
        Silent never;
    }
    SUCCEED();
}

} // namespace
