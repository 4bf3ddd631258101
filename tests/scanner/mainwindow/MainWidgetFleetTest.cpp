// The main widget end to end against the simulated fleet: the real adapter layer (netlink)
// finds the scanner side's veth, the widget scans its address with the real varnlib, and the
// table follows the fleet. Everything runs on the scanner side of a namespace pair the test
// brings up (tests/support/fleet.h), inside the suite's private namespace.
#include "MainWidgetTesting.h"

#include "Fleet.h"
#include "ModalBox.h"
#include "QtTestApp.h"
#include "varnlib/Constants.h"
#include "varnlib/ObjectList.h"
#include "varnlib/Request.h"
#include "varnlib/Unit.h"

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QIcon>

#include <chrono>

using namespace std::chrono_literals;
using tq::varn::DiscoveredDevicesTableModel;

namespace {

constexpr char const* kFleetJson = R"({
  "fileservers": false,
  "defaults": {"reboot_time": 0.2},
  "units": [
    {"mac": "02:54:51:00:00:01", "ip": "10.77.0.10",
     "objects": {"DEV_TYPE": 1, "DEV_NAME": "VR-1", "DEV_UNIT_NAME": "Alpha"}},
    {"mac": "02:54:51:00:00:02", "ip": "10.77.0.11",
     "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9", "DEV_UNIT_NAME": "Bravo"}},
    {"mac": "02:54:51:00:00:03", "ip": "10.77.0.20",
     "objects": {"DEV_TYPE": 32, "DEV_NAME": "VP-8", "DEV_UNIT_NAME": "Charlie"}},
    {"mac": "02:54:51:00:00:04", "ip": "10.77.0.21",
     "objects": {"DEV_TYPE": 32, "DEV_NAME": "VP-8", "DEV_UNIT_NAME": "Delta"}}
  ]
})";

// Looks the mnemonic up in the loaded object list. On failure it records a non-fatal failure that
// names the mnemonic and still returns the id it got, so the caller goes on; the object list must
// already be loaded, which SetUp asserts.
std::uint32_t idOf(char const* mnemonic)
{
    auto [error, id] = tq::varn::objectlist::mnemonicToId(mnemonic);
    EXPECT_EQ(error, tq::varn::Error::Ok) << mnemonic;
    return id;
}

class MainWidgetFleet : public ::testing::Test {
protected:
    // Failures here are not reported directly. They are kept in the fleet's state and the two
    // flags, and SetUp asserts them, so each test fails with the reason instead of the suite
    // stopping.
    static void SetUpTestSuite()
    {
        // The fleet and the scanner side first: every thread made later (Qt's, the adapter
        // watcher's, varnlib's) starts on the scanner side.
        fleet = new tqtest::Fleet(tqtest::FleetOptions::json(kFleetJson));
        // Only a working fleet is entered. Otherwise entered stays false, and TearDownTestSuite
        // leaves only what was entered.
        if (fleet->ok())
            entered = fleet->enterScannerSide();
        tq::testsupport::testApplication();
        // The list comes from the build tree; its messages are ignored and only the error code
        // decides.
        auto [error, messages] =
            tq::varn::objectlist::loadObjectListFromFile(std::string(TQ_BINARY_DIR) + "/resources/obj_tq.eol");
        objectListLoaded = error == tq::varn::Error::Ok;
    }
    static void TearDownTestSuite()
    {
        // The scanner side is left before the fleet is deleted; the pointer is reset afterwards.
        if (entered)
            fleet->leaveScannerSide();
        delete fleet;
        fleet = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(mwtest::kSettingsFolder);
        ASSERT_TRUE(fleet->ok()) << fleet->error();
        ASSERT_TRUE(entered);
        ASSERT_TRUE(objectListLoaded);
        // Each test starts from cleared settings.
        mwtest::clearSettings();
    }

    static tqtest::Fleet* fleet;
    static bool entered;
    static bool objectListLoaded;
};

tqtest::Fleet* MainWidgetFleet::fleet = nullptr;
bool MainWidgetFleet::entered = false;
bool MainWidgetFleet::objectListLoaded = false;

// The view's row of a unit (by the MAC column's text), -1 when absent.
int rowOf(QAbstractItemModel const* model, QString const& mac)
{
    // Walks the view's rows in the order the view shows them, so the result is a view row, not a
    // source row. Unlike the shared helper, there is no null check: the caller must pass a model.
    for (int row = 0; row < model->rowCount(); ++row) {
        // Column 3 holds the MAC text.
        if (model->index(row, 3).data().toString() == mac)
            return row;
    }
    return -1;
}

bool hasPixmap(QVariant const& value)
{
    // A QVariant that holds no QIcon gives a null icon, and so does an icon with nothing to draw
    // at 16x16; both count as no pixmap.
    return !value.value<QIcon>().pixmap(16, 16).isNull();
}

TEST_F(MainWidgetFleet, TableFollowsTheFleet)
{
    // Any message box is answered with Ok so it cannot block the test. The boxes are recorded, and
    // the end of the test fails on each one.
    tq::testsupport::ModalBoxAnswerer answerer(QMessageBox::Ok);
    MainWidget widget;
    widget.resize(1530, 564);
    widget.show();
    MainWidget::Impl& impl = MainWidgetTestAccess::impl(widget);
    // A scan counts as applied when the model exists, the Refresh button is enabled again and
    // discovery is no longer scanning.
    auto scanApplied = [&] {
        return impl.deviceModel && impl.scanButton->isEnabled() && !impl.deviceModel->discoveryModel().isScanning();
    };

    // The veth is the only adapter listed; its address is scanned at once.
    ASSERT_TRUE(mwtest::waitFor([&] { return impl.deviceCountLabel->text() == "4" && scanApplied(); }, 30000))
        << "count " << impl.deviceCountLabel->text().toStdString();
    EXPECT_EQ(impl.adaptersComboBox->count(), 1);
    EXPECT_EQ(impl.modelAdapterId, fleet->scannerInterface());
    EXPECT_EQ(impl.ipAddressComboBox->currentText(), "10.77.0.1");

    // Cells as shown (through the sort proxy).
    QAbstractItemModel const* view = impl.deviceListTableView->model();
    ASSERT_NE(view, nullptr);
    // Expected cells per unit, by column: 0 type, 1 name, 3 MAC, 4 IP, 7 identify icon. Column 8
    // (reboot) is checked only once the raw sender exists.
    struct Unit {
        char const* mac;
        char const* ip;
        char const* name;
        char const* type;
    };
    Unit const units[] = {{"02:54:51:00:00:01", "10.77.0.10", "Alpha", "VR-1"},
                          {"02:54:51:00:00:02", "10.77.0.11", "Bravo", "VS-9"},
                          {"02:54:51:00:00:03", "10.77.0.20", "Charlie", "VP-8"},
                          {"02:54:51:00:00:04", "10.77.0.21", "Delta", "VP-8"}};
    for (auto const& u : units) {
        SCOPED_TRACE(u.mac);
        int const row = rowOf(view, u.mac);
        ASSERT_GE(row, 0);
        EXPECT_EQ(view->index(row, 0).data().toString(), u.type);
        EXPECT_EQ(view->index(row, 1).data().toString(), u.name);
        EXPECT_EQ(view->index(row, 4).data().toString(), u.ip);
        EXPECT_TRUE(hasPixmap(view->index(row, 7).data(DiscoveredDevicesTableModel::ActionIconRole)))
            << "identify icon";
    }

    // The packet-capture service runs here: once the sender exists the write actions show.
    ASSERT_TRUE(
        mwtest::waitFor([&] { return impl.rawSender != nullptr && impl.deviceModel->isPacketCaptureAvailable(); }));
    int const alpha = rowOf(view, "02:54:51:00:00:01");
    EXPECT_TRUE(hasPixmap(view->index(alpha, 8).data(DiscoveredDevicesTableModel::ActionIconRole))) << "reboot icon";

    // Refresh scans again.
    {
        SCOPED_TRACE("refresh");
        // scanApplied is already true before the click. Waiting for Alpha's probe count to grow is
        // what proves that a new scan ran.
        std::size_t const before = fleet->probeCount("02:54:51:00:00:01");
        impl.scanButton->click();
        ASSERT_TRUE(
            mwtest::waitFor([&] { return fleet->probeCount("02:54:51:00:00:01") > before && scanApplied(); }, 30000));
        EXPECT_EQ(impl.deviceCountLabel->text(), "4");
    }

    // A unit that changes its address keeps its row.
    {
        SCOPED_TRACE("address change");
        auto const rowBefore = impl.deviceModel->discoveryModel().rowOfMacAddress(
            tq::adapters::MacAddress(std::string("02:54:51:00:00:03"), ':'));
        ASSERT_TRUE(rowBefore.has_value());
        tq::varn::Unit* unit = tq::varn::Unit::createRawUnit("10.77.0.20");
        ASSERT_NE(unit, nullptr);
        tq::varn::Batch* batch = tq::varn::createRawBatch();
        tq::varn::DataBuffer settings(std::vector<std::uint8_t>{10, 77, 0, 30, 255, 255, 255, 0, 0, 0, 0, 0},
                                      tq::varn::DataType::Byte);
        tq::varn::DataBuffer reset(tq::varn::DataType::Int32);
        reset.push_back(int(tq::varn::SysResetGuard));
        batch->addRequest(tq::varn::Request{tq::varn::Request::Set, 0, idOf("NETHOST_IP"), settings, 0});
        batch->addRequest(tq::varn::Request{tq::varn::Request::Set, 0, idOf("SYS_RESET"), reset, 0});
        auto [result, statuses] = unit->sendBatch(*batch, 0);
        // The batch and the unit are destroyed before the result is asserted, so a failed send
        // does not leak them.
        batch->destroy();
        unit->destroy();
        ASSERT_EQ(result, 0);
        // Waits up to 20 s for exactly one reboot-done event at the new address, so that the next
        // scan finds the unit there.
        ASSERT_EQ(fleet->waitForJournal({{"event", "reboot-done"}, {"unit_ip", "10.77.0.30"}}, 1, 20s).size(), 1u);

        impl.scanButton->click();
        // The condition asks for the view's model on each poll, needs the unit's row, an applied
        // scan and the new address in column 4.
        ASSERT_TRUE(mwtest::waitFor(
            [&] {
                QAbstractItemModel const* shown = impl.deviceListTableView->model();
                int const row = rowOf(shown, "02:54:51:00:00:03");
                return row >= 0 && scanApplied() && shown->index(row, 4).data().toString() == "10.77.0.30";
            },
            30000));
        auto const rowAfter = impl.deviceModel->discoveryModel().rowOfMacAddress(
            tq::adapters::MacAddress(std::string("02:54:51:00:00:03"), ':'));
        // The discovery model's row for the MAC is compared, not the view's. An equal row means
        // the unit was updated in place rather than removed and added again.
        EXPECT_EQ(rowAfter, rowBefore);
        EXPECT_EQ(impl.deviceCountLabel->text(), "4");
    }

    // A unit that leaves the fleet disappears at the end of the next scan.
    {
        SCOPED_TRACE("unit leaving");
        // The silent behaviour makes Bravo stop answering. Alpha's probes still tell when the next
        // scan has run.
        ASSERT_TRUE(fleet->command(R"({"cmd": "set", "unit": "02:54:51:00:00:02", "behaviour": {"silent": true}})"));
        std::size_t const before = fleet->probeCount("02:54:51:00:00:01");
        impl.scanButton->click();
        ASSERT_TRUE(
            mwtest::waitFor([&] { return fleet->probeCount("02:54:51:00:00:01") > before && scanApplied(); }, 30000));
        // After that scan, only Bravo is gone and the count drops from 4 to 3.
        EXPECT_EQ(impl.deviceCountLabel->text(), "3");
        EXPECT_EQ(rowOf(impl.deviceListTableView->model(), "02:54:51:00:00:02"), -1);
        EXPECT_GE(rowOf(impl.deviceListTableView->model(), "02:54:51:00:00:01"), 0);
    }

    // No box is expected during the test, so each box the answerer saw is reported as a failure.
    for (auto const& box : answerer.seen())
        ADD_FAILURE() << "unexpected box: " << box.text.toStdString();
}

} // namespace
