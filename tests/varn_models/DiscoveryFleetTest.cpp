// The discovered devices model and the table model with the real varnlib against the
// simulated fleet. Every discovery here runs on the scanner side of a namespace pair that the
// test itself brings up (tests/support/fleet.h), inside the process's own private namespace.

#include "ModelTestUtil.h"

#include "Fleet.h"
#include "varnlib/Constants.h"
#include "varnlib/Request.h"
#include "varnlib/Unit.h"
#include "varnlib/Version.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace modeltest;
using namespace std::chrono_literals;

namespace {

constexpr char const* FleetJson = R"({
  "fileservers": false,
  "defaults": {"reboot_time": 0.2},
  "units": [
    {"mac": "02:54:51:00:00:01", "ip": "10.77.0.10",
     "objects": {"DEV_TYPE": 1, "DEV_NAME": "VR-1", "DEV_UNIT_NAME": "Alpha", "LYT_CURRENT": 7, "LYT_NAME": "Main"}},
    {"mac": "02:54:51:00:00:02", "ip": "10.77.0.11", "answer_twice": true,
     "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9", "DEV_UNIT_NAME": "Bravo", "HTTP_AUTH_ENABLE": 1}},
    {"mac": "02:54:51:00:00:03", "ip": "10.77.0.20",
     "objects": {"DEV_TYPE": 32, "DEV_NAME": "VP-8", "DEV_UNIT_NAME": "Charlie"}},
    {"mac": "02:54:51:00:00:04", "ip": "10.77.0.21",
     "objects": {"DEV_TYPE": 32, "DEV_NAME": "VP-8", "DEV_UNIT_NAME": "Delta"}}
  ]
})";

MacAddress unitMac(int n)
{
    return MacAddress(std::array<std::uint8_t, 6>{0x02, 0x54, 0x51, 0x00, 0x00, static_cast<std::uint8_t>(n)});
}

// Counts the scans on the library's threads; can hold the library thread at the start of a
// chosen scan until the test lets it go.
class ScanDelegate : public DiscoveredDevicesModel::Delegate {
public:
    void onDiscoveryError(char const* reason) override
    {
        std::lock_guard lock(mutex);
        errors.emplace_back(reason);
    }
    void onScanStarted() override
    {
        std::unique_lock lock(mutex);
        ++started;
        if (started == holdScan) {
            holding = true;
            cv.notify_all();
            cv.wait_for(lock, 20s, [&] { return released; });
            holding = false;
        }
    }
    void onScanFinished() override
    {
        std::lock_guard lock(mutex);
        ++finished;
        cv.notify_all();
    }
    // Waits without running the GUI thread's event loop.
    bool waitFinished(int count, std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return finished >= count; });
    }
    bool waitHolding(std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return holding; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    int finishedCount()
    {
        std::lock_guard lock(mutex);
        return finished;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> errors;
    int started = 0;
    int finished = 0;
    int holdScan = -1;
    bool holding = false;
    bool released = false;
};

class DiscoveryFleetTest : public ::testing::Test {
protected:
    virtual char const* fleetJson() const { return FleetJson; }
    void SetUp() override
    {
        loadObjectList();
        initialize();
        tqtest::FleetOptions options;
        options.fleetJson = fleetJson();
        fleet = std::make_unique<tqtest::Fleet>(options);
        ASSERT_TRUE(fleet->ok()) << fleet->error();
        ASSERT_TRUE(fleet->enterScannerSide());
        entered = true;
    }
    void TearDown() override
    {
        tester.reset();
        table.reset(); // the discovery and its thread end here, still on the scanner side
        if (entered)
            fleet->leaveScannerSide();
        fleet.reset();
    }
    void makeTable()
    {
        IPAddressInfo const local{IPAddress(std::string("10.77.0.1")), IPAddress(std::string("255.255.255.0"))};
        table = std::make_unique<DiscoveredDevicesTableModel>(DiscoveredDevicesTableModel::Columns::fromValue(0x1FFF),
                                                              fleet->scannerInterface(), local, &delegate,
                                                              scannerTableSettings());
        tester = std::make_unique<QAbstractItemModelTester>(table.get(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    // Runs the event loop until scan number n has ended and its end has been applied.
    bool waitScanApplied(int n)
    {
        return waitFor([&] { return delegate.finishedCount() >= n && !table->discoveryModel().isScanning(); }, 30000);
    }
    QString text(int row, Column c, int role = Qt::DisplayRole)
    {
        int const column = static_cast<int>(std::countr_zero(static_cast<std::uint32_t>(c)));
        return table->data(table->index(row, column), role).toString();
    }
    std::optional<std::size_t> rowOf(int n) { return table->discoveryModel().rowOfMacAddress(unitMac(n)); }

    std::unique_ptr<tqtest::Fleet> fleet;
    bool entered = false;
    ScanDelegate delegate;
    std::unique_ptr<DiscoveredDevicesTableModel> table;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

TEST_F(DiscoveryFleetTest, ScanListsUnitsAndDropsOneThatLeaves)
{
    makeTable();
    ASSERT_TRUE(waitScanApplied(1));
    {
        std::lock_guard lock(delegate.mutex);
        EXPECT_TRUE(delegate.errors.empty()) << delegate.errors.front();
    }
    ASSERT_EQ(table->rowCount(), 4) << "a unit answering twice still has one row";
    int const a = int(*rowOf(1)), b = int(*rowOf(2)), c = int(*rowOf(3));
    EXPECT_EQ(text(a, Column::Name), "Alpha");
    EXPECT_EQ(text(a, Column::PresetConfig), "007: Main");
    EXPECT_EQ(text(a, Column::MacAddress), "02:54:51:00:00:01");
    EXPECT_EQ(text(a, Column::IpAddress), "10.77.0.10");
    EXPECT_EQ(text(b, Column::Type), "VS-9");
    EXPECT_EQ(text(b, Column::PresetConfig), "N/A");
    EXPECT_EQ(text(b, Column::Name, Qt::ToolTipRole), "HTTP authentication is enabled for this unit");
    EXPECT_EQ(text(c, Column::PresetConfig), "01: Default");
    auto const ipSettings = (*table->deviceAt(a))->ipSettings;
    EXPECT_EQ(ipSettings.addressInfo.address.toString(), "10.77.0.10");
    EXPECT_EQ(ipSettings.addressInfo.netmask.toString(), "255.255.255.0");

    // Every unit at an address of its own: no warning anywhere.
    for (int row = 0; row < 4; ++row)
        EXPECT_FALSE(table->data(table->index(row, 4), Qt::DecorationRole).isValid()) << row;

    // Bravo leaves the fleet: its row goes when the next scan ends, the others stay.
    ASSERT_TRUE(fleet->command(R"({"cmd": "set", "unit": "02:54:51:00:00:02", "behaviour": {"silent": true}})"));
    QSignalSpy removed(table.get(), &QAbstractItemModel::rowsRemoved);
    table->refresh();
    ASSERT_TRUE(waitScanApplied(2));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(table->rowCount(), 3);
    EXPECT_FALSE(rowOf(2).has_value());
    EXPECT_EQ(text(int(*rowOf(1)), Column::Name), "Alpha");
}

// Alpha takes over the address of Charlie, which has gone silent: Alpha keeps its row and
// reports IpAddress; until the scan ends both records hold that address and both rows show the
// warning; the end removes Charlie, and the warning goes with it.
TEST_F(DiscoveryFleetTest, UnitThatChangesAddressKeepsItsRow)
{
    makeTable();
    ASSERT_TRUE(waitScanApplied(1));
    ASSERT_EQ(table->rowCount(), 4);
    std::size_t const row = *rowOf(1);

    ASSERT_TRUE(fleet->command(R"({"cmd": "set", "unit": "02:54:51:00:00:03", "behaviour": {"silent": true}})"));
    {
        Unit* unit = Unit::createRawUnit("10.77.0.10");
        ASSERT_NE(unit, nullptr);
        Batch* batch = createRawBatch();
        DataBuffer settings(std::vector<std::uint8_t>{10, 77, 0, 20, 255, 255, 255, 0, 0, 0, 0, 0}, DataType::Byte);
        DataBuffer reset(DataType::Int32);
        reset.push_back(int(SysResetGuard));
        batch->addRequest(Request{Request::Set, 0, idOf("NETHOST_IP"), settings, 0});
        batch->addRequest(Request{Request::Set, 0, idOf("SYS_RESET"), reset, 0});
        auto [result, statuses] = unit->sendBatch(*batch, 0);
        batch->destroy();
        unit->destroy();
        ASSERT_EQ(result, 0);
    }
    ASSERT_EQ(fleet->waitForJournal({{"event", "reboot-done"}, {"unit_ip", "10.77.0.20"}}, 1, 20s).size(), 1u);

    // Whenever the IP column is refreshed, note whether Alpha's and Charlie's rows warn.
    int const ipColumn = 4;
    auto decorated = [&](std::size_t r) {
        return table->data(table->index(int(r), ipColumn), Qt::DecorationRole).isValid();
    };
    std::vector<std::pair<bool, bool>> warnings;
    bool sawAllRows = false;
    QObject::connect(table.get(), &QAbstractItemModel::dataChanged,
                     [&](QModelIndex const& tl, QModelIndex const& br, QList<int> const& roles) {
                         if (tl.column() > ipColumn || br.column() < ipColumn || !roles.contains(Qt::DecorationRole))
                             return;
                         sawAllRows = sawAllRows || (tl.row() == 0 && br.row() == table->rowCount() - 1);
                         auto a = rowOf(1), c = rowOf(3);
                         if (a && c)
                             warnings.emplace_back(decorated(*a), decorated(*c));
                     });
    table->refresh();
    ASSERT_TRUE(waitScanApplied(2));

    EXPECT_EQ(table->rowCount(), 3) << "Charlie did not answer";
    ASSERT_TRUE(rowOf(1).has_value());
    EXPECT_EQ(*rowOf(1), row) << "Alpha keeps its row";
    EXPECT_EQ(text(int(row), Column::IpAddress), "10.77.0.20");
    EXPECT_EQ((*table->deviceAt(int(row)))->ipSettings.addressInfo.address.toString(), "10.77.0.20");
    EXPECT_TRUE(sawAllRows) << "the IpAddress report refreshes every row";
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(warnings.back(), std::make_pair(true, true)) << "both units at one address warn";
    EXPECT_FALSE(decorated(*rowOf(1))) << "alone again at its address";
}

// A restart must not let work that the replaced discovery had already posted act on the new
// one. The GUI thread is held until the old scan has ended (its start, answers and end are
// then all queued), the scan is restarted, and the new scan's library thread is held at its
// start, so that the queued work runs with the new discovery alive and its scan unfinished.
TEST_F(DiscoveryFleetTest, WorkPostedByAReplacedDiscoveryIsDropped)
{
    makeTable();
    ASSERT_TRUE(waitScanApplied(1));
    ASSERT_EQ(table->rowCount(), 4);

    ASSERT_TRUE(fleet->command(R"({"cmd": "set", "unit": "02:54:51:00:00:02", "behaviour": {"silent": true}})"));
    table->refresh();                      // scan 2: Bravo does not answer
    ASSERT_TRUE(delegate.waitFinished(2)); // the GUI thread has run nothing of it yet
    {
        std::lock_guard lock(delegate.mutex);
        delegate.holdScan = 3;
    }
    table->refresh(); // scan 3 replaces scan 2's discovery
    ASSERT_TRUE(delegate.waitHolding());
    QCoreApplication::sendPostedEvents(); // scan 2's queued start, answers and end

    EXPECT_EQ(table->rowCount(), 4) << "scan 2's end must not remove rows scan 3 has not reached";
    EXPECT_TRUE(rowOf(2).has_value());
    EXPECT_TRUE(table->discoveryModel().isScanning()) << "scan 2's end must not destroy scan 3's discovery";

    delegate.release();
    ASSERT_TRUE(waitScanApplied(3));
    EXPECT_EQ(table->rowCount(), 3) << "scan 3's own end removes the silent unit";
    EXPECT_FALSE(rowOf(2).has_value());
    EXPECT_TRUE(rowOf(1).has_value());
}

// Two units configured with one address both answer from it: both rows show the warning.
class SharedAddressFleetTest : public DiscoveryFleetTest {
protected:
    char const* fleetJson() const override
    {
        return R"({
  "fileservers": false,
  "units": [
    {"mac": "02:54:51:00:00:01", "ip": "10.77.0.10"},
    {"mac": "02:54:51:00:00:02", "ip": "10.77.0.30"},
    {"mac": "02:54:51:00:00:03", "ip": "10.77.0.30", "shared_ip": true}
  ]
})";
    }
};

TEST_F(SharedAddressFleetTest, BothUnitsAtOneAddressShowTheWarning)
{
    makeTable();
    ASSERT_TRUE(waitScanApplied(1));
    ASSERT_EQ(table->rowCount(), 3);
    auto warns = [&](int unit) {
        QVariant const v = table->data(table->index(int(*rowOf(unit)), 4), Qt::DecorationRole);
        return v.isValid() && v.metaType() == QMetaType::fromType<QIcon>() && !v.value<QIcon>().isNull();
    };
    EXPECT_FALSE(warns(1));
    EXPECT_TRUE(warns(2));
    EXPECT_TRUE(warns(3));
    EXPECT_EQ(table->discoveryModel().countDevicesWithAddress(IPAddress(std::string("10.77.0.30"))), 2u);
}

} // namespace
