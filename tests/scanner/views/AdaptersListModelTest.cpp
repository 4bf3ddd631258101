// The adapter list model over the process-wide AdapterWatch with the scripted fake of the
// Windows adapter calls behind it: the watcher reports from its own polling thread. The
// listing rule, the texts, the order, removals and changes, and the model going away while
// the watcher reports.
#include "views/AdaptersListModel.h"

#include "QtTestApp.h"
#include "WatchSupport.h"
#include "winadapters/Fake.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace adapters_test;
namespace fake = tq::winadapters::fake;
namespace w = tq::winadapters;

namespace {

constexpr std::uint32_t addr(int a, int b, int c, int d)
{
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

bool waitUntil(std::function<bool()> const& condition, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return condition();
}

std::vector<std::string> texts(AdaptersListModel const& model)
{
    std::vector<std::string> out;
    for (int row = 0; row < model.rowCount(); ++row) {
        out.push_back(model.data(model.index(row, 0)).toString().toStdString());
    }
    return out;
}

using Texts = std::vector<std::string>;

// WMI objects by id; the address list holds the loopback and whatever a test adds.
struct Script {
    std::vector<w::WmiObject> objects;
    std::vector<w::AddressRecord> addresses{
        fake::addressEntry("{LOOPBACK}", w::IF_TYPE_SOFTWARE_LOOPBACK, {{addr(127, 0, 0, 1), 8}})};

    void apply() const
    {
        fake::setWmiObjects(objects);
        fake::setAddressList(addresses);
    }
};

class AdaptersListModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tq::testsupport::testApplication();
        fake::reset();
    }
    void TearDown() override { fake::reset(); }

    // Every observer call that the watcher has begun is finished once it returns (the
    // lookup takes the watcher's lock), and the model's posted steps have then run.
    static void settle()
    {
        AdapterWatch::getInstance().forEachInterface([](Interface const&) {});
        QCoreApplication::sendPostedEvents();
    }
};

TEST_F(AdaptersListModelTest, ListsEthernetAndWiFiInReportOrderAndFollowsEveryChange)
{
    Script script;
    script.objects = {fake::netAdapter(L"{ETH0}", 6, L"001122334401", L"Ethernet")};
    script.apply();

    QThread* const gui = QThread::currentThread();
    std::vector<QThread*> signalThreads;
    AdaptersListModel model;
    for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        QObject::connect(&model, signal, [&] { signalThreads.push_back(QThread::currentThread()); });
    }
    std::vector<int> changedRows;
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](QModelIndex const& from, QModelIndex const& to, QList<int> const& roles) {
                         signalThreads.push_back(QThread::currentThread());
                         EXPECT_EQ(from, to);
                         EXPECT_EQ(from.column(), 0);
                         EXPECT_TRUE(roles.isEmpty());
                         changedRows.push_back(from.row());
                     });
    EXPECT_EQ(model.rowCount(), 0) << "registers on the next turn of the event loop";

    RecordingObserver seen(AdapterWatch::getInstance());
    AdapterWatch::getInstance().registerObserver(&seen);
    ASSERT_TRUE(waitUntil([&] { return model.rowCount() == 1; }));
    EXPECT_EQ(texts(model), (Texts{"Ethernet"}));

    // One adapter at a time, so that the report order is known; the loopback, a virtual
    // Ethernet adapter and a loopback that WMI lists as not virtual come in between.
    script.objects.push_back(fake::netAdapter(L"{VIRT}", 6, L"001122334402", L"Hyper-V switch", 2, 1, true));
    script.objects.push_back(fake::netAdapter(L"{LOOPWMI}", 24, L"001122334403", L"Loopback in WMI"));
    script.objects.push_back(fake::netAdapter(L"{WIFI}", 71, L"001122334404", L"Wi-Fi", 2, 2));
    script.apply();
    ASSERT_TRUE(waitUntil([&] { return model.rowCount() == 2; }));
    ASSERT_TRUE(seen.waitFor("added {VIRT}", std::chrono::seconds(5)));
    ASSERT_TRUE(seen.waitFor("added {LOOPWMI}", std::chrono::seconds(5)));
    settle();
    script.objects.push_back(fake::netAdapter(L"{ETH1}", 6, L"001122334405", L"Spare port", 3, 2));
    script.apply();
    ASSERT_TRUE(waitUntil([&] { return model.rowCount() == 3; }));
    settle();
    EXPECT_EQ(texts(model), (Texts{"Ethernet", "Wi-Fi (not connected)", "Spare port (disabled)"}));
    EXPECT_EQ(model.indexOfInterface("{WIFI}"), model.index(1, 0));
    EXPECT_FALSE(model.indexOfInterface("{VIRT}").isValid());
    EXPECT_FALSE(model.indexOfInterface("{LOOPBACK}").isValid());
    EXPECT_FALSE(model.indexOfInterface("{LOOPWMI}").isValid());
    ASSERT_NE(model.interfaceAt(0), nullptr);
    EXPECT_EQ(model.interfaceAt(0)->id, "{ETH0}");
    EXPECT_EQ(model.interfaceAt(0)->type, Interface::Type::Ethernet);
    EXPECT_EQ(model.interfaceAt(1)->type, Interface::Type::WiFi);
    EXPECT_EQ(model.interfaceAt(3), nullptr);
    EXPECT_EQ(model.interfaceAt(-1), nullptr);
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::ToolTipRole).isValid());
    EXPECT_FALSE(model.data(model.index(0, 0), Qt::EditRole).isValid());
    EXPECT_TRUE(changedRows.empty());

    // Changes of listed adapters, each for its own row.
    script.objects[0] = fake::netAdapter(L"{ETH0}", 6, L"001122334401", L"Ethernet", 3, 1); // disabled, link up
    script.objects[3] = fake::netAdapter(L"{WIFI}", 71, L"001122334404", L"Wireless", 2, 1);
    script.addresses.push_back(
        fake::addressEntry("{ETH1}", w::IF_TYPE_ETHERNET_CSMACD, {{addr(192, 168, 7, 2), 24}}, {addr(192, 168, 7, 1)}));
    script.apply();
    ASSERT_TRUE(waitUntil([&] { return model.interfaceAt(2)->gateways.size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return texts(model)[1] == "Wireless"; }));
    settle();
    EXPECT_EQ(texts(model), (Texts{"Ethernet (disabled)", "Wireless", "Spare port (disabled)"}));
    EXPECT_EQ(model.interfaceAt(2)->ipAddressInfos,
              (std::vector<IPAddressInfo>{{ip("192.168.7.2"), ip("255.255.255.0")}}));
    EXPECT_EQ(model.interfaceAt(2)->gateways, (std::vector<IPAddress>{ip("192.168.7.1")}));
    std::sort(changedRows.begin(), changedRows.end());
    // Row 0: enabled; row 1: connected and alias; row 2: addresses and gateways.
    EXPECT_EQ(changedRows, (std::vector<int>{0, 1, 1, 2, 2}));

    // Changes of adapters that are not listed emit nothing.
    changedRows.clear();
    seen.take();
    script.objects[1] = fake::netAdapter(L"{VIRT}", 6, L"001122334402", L"Renamed switch", 3, 2, true);
    script.apply();
    ASSERT_TRUE(seen.waitFor("alias {VIRT} Renamed switch", std::chrono::seconds(5)));
    settle();
    EXPECT_TRUE(changedRows.empty());
    EXPECT_EQ(model.rowCount(), 3);

    // Removing the first of three moves the others up.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    script.objects.erase(script.objects.begin());
    script.apply();
    ASSERT_TRUE(waitUntil([&] { return model.rowCount() == 2; }));
    ASSERT_EQ(removed.size(), 1);
    EXPECT_EQ(removed[0][1].toInt(), 0);
    EXPECT_EQ(removed[0][2].toInt(), 0);
    EXPECT_EQ(texts(model), (Texts{"Wireless", "Spare port (disabled)"}));
    EXPECT_EQ(model.indexOfInterface("{ETH1}"), model.index(1, 0));
    EXPECT_EQ(model.interfaceAt(2), nullptr);
    EXPECT_FALSE(model.indexOfInterface("{ETH0}").isValid());

    // The watcher reported from its own thread; the model changed on the GUI thread only.
    bool otherThread = false;
    for (auto id : seen.threads()) {
        otherThread = otherThread || id != std::this_thread::get_id();
    }
    EXPECT_TRUE(otherThread);
    ASSERT_FALSE(signalThreads.empty());
    for (QThread* t : signalThreads) {
        EXPECT_EQ(t, gui);
    }
}

TEST_F(AdaptersListModelTest, AModelGoneBeforeTheFirstTurnNeverRegisters)
{
    Script script;
    script.objects = {fake::netAdapter(L"{ETH0}", 6, L"001122334401", L"Ethernet")};
    script.apply();
    {
        AdaptersListModel model;
        EXPECT_EQ(model.rowCount(), 0);
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(fake::counters().comBalance, 0) << "the back end never started";

    AdaptersListModel model;
    ASSERT_TRUE(waitUntil([&] { return model.rowCount() == 1; }));
    EXPECT_EQ(fake::counters().comBalance, 1) << "polling for the one observer";
}

TEST_F(AdaptersListModelTest, TheModelCanGoWhileTheWatcherIsReporting)
{
    Script script;
    script.objects = {fake::netAdapter(L"{ETH0}", 6, L"001122334401", L"Ethernet")};
    script.apply();
    RecordingObserver seen(AdapterWatch::getInstance());
    AdapterWatch::getInstance().registerObserver(&seen); // keeps the watcher running throughout

    for (int round = 0; round < 3; ++round) {
        auto* model = new AdaptersListModel;
        ASSERT_TRUE(waitUntil([&] { return model->rowCount() == 1; }));

        // The recording observer holds the report (and the watcher's lock) until the GUI
        // thread is about to destroy the model; the model's own call for the same report
        // comes before or after it, and the model's destruction waits for the lock.
        std::atomic<bool> inReport{false};
        std::atomic<bool> destroying{false};
        seen.onEvent = [&](std::string const&) {
            inReport = true;
            while (!destroying) {
                std::this_thread::yield();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the GUI thread reach the lock
        };
        bool const enabled = round % 2 == 0;
        script.objects[0] =
            fake::netAdapter(L"{ETH0}", 6, L"001122334401", L"Ethernet", enabled ? 3 : 2, enabled ? 2 : 1);
        script.apply();
        ASSERT_TRUE(waitUntil([&] { return inReport.load(); }));
        destroying = true;
        delete model;
        settle();
        seen.onEvent = nullptr;
        QCoreApplication::processEvents();
    }
    AdapterWatch::getInstance().unregisterObserver(&seen);
}

} // namespace
