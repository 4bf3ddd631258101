// The writing dialogs end to end: each dialog sends through a real varnlib RawSender on the
// scanner side of a namespace pair that the test brings up (tests/support/fleet.h); the fleet's
// journal shows exactly the bytes the unit took, and the next discovery shows its new state.

#include "dialogs/AuthenticationDialog.h"
#include "dialogs/IpSettingsDialog.h"

#include "DialogTestUtil.h"
#include "MessageBoxAnswerer.h"
#include "RecordingSender.h"

#include "Fleet.h"
#include "varn_models/DiscoveredDevicesTableModel.h"
#include "varnlib/Constants.h"
#include "varnlib/RawSender.h"
#include "varnlib/Request.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

using namespace dialogtest;
using namespace std::chrono_literals;
using tq::adapters::IPAddressInfo;
using tq::varn::DiscoveredDevice;
using tq::varn::DiscoveredDevicesTableModel;

namespace {

// Unit 1 gets new IP settings; unit 2 (a VS-9, web password "old") new HTTP authentication.
constexpr char const* FleetJson = R"({
  "fileservers": false,
  "defaults": {"reboot_time": 0.2},
  "units": [
    {"mac": "02:54:51:00:00:01", "ip": "10.77.0.10", "netmask": "255.255.255.0", "gateway": "0.0.0.0",
     "objects": {"DEV_TYPE": 1, "DEV_NAME": "VR-1", "DEV_UNIT_NAME": "Alpha"}},
    {"mac": "02:54:51:00:00:02", "ip": "10.77.0.11",
     "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9", "DEV_UNIT_NAME": "Bravo", "HTTP_AUTH_ENABLE": 0,
                 "HTTP_AUTH_HASH": {"hex": "019ccc22877f23ba43bc66b82017cedb"}}}
  ]
})";

// Counts the scans the discovery model reports as finished, so waitScan can tell the scan it waits
// for from any earlier one.
class FinishedScans : public tq::varn::DiscoveredDevicesModel::Delegate {
public:
    void onScanFinished() override { ++finished; }
    std::atomic<int> finished{0};
};

// Each test gets a fresh fleet built from FleetJson, with the process on its scanner side, a real
// RawSender behind the recording sender, and a discovery table whose first scan has already
// finished.
class DialogsFleetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The object list has to be loaded before idOf can turn mnemonics such as SYS_RESET into
        // ids.
        loadObjectList();
        fleet = std::make_unique<tqtest::Fleet>(tqtest::FleetOptions::json(FleetJson));
        ASSERT_TRUE(fleet->ok()) << fleet->error();
        // The entered flag is set only after this succeeds, so TearDown leaves the scanner side
        // only when SetUp really got there.
        ASSERT_TRUE(fleet->enterScannerSide());
        entered = true;
        rawSender = tq::varn::RawSender::create(fleet->scannerInterface(), ip("10.77.0.1"));
        // Every batch the dialogs hand to the recording sender goes on to the real RawSender, and
        // its return code comes back, so the fleet sees real writes while sent and errors are
        // still filled for the assertions.
        sender.forward = [this](auto const& mac, auto const& address, tq::varn::Batch& batch) {
            return rawSender->send(mac, address, batch);
        };
        table = std::make_unique<DiscoveredDevicesTableModel>(
            DiscoveredDevicesTableModel::Columns::fromValue(DiscoveredDevicesTableModel::AllColumns),
            fleet->scannerInterface(), IPAddressInfo{ip("10.77.0.1"), ip("255.255.255.0")}, &scans);
        // The model starts scanning when it is built, so SetUp waits for that first scan; tests
        // then call refresh and wait for scan 2.
        ASSERT_TRUE(waitScan(1));
    }
    void TearDown() override
    {
        // Teardown runs in the reverse order of SetUp: table and sender are released while still
        // on the scanner side, and the fleet is destroyed only after leaving it.
        table.reset();
        rawSender.reset();
        // SetUp can stop at an ASSERT before enterScannerSide succeeds; leaving is skipped in that
        // case.
        if (entered)
            fleet->leaveScannerSide();
        fleet.reset();
    }
    bool waitScan(int n)
    {
        // Both conditions are needed: the count only says that scan n ended, and isScanning rules
        // out a later scan still running. The wait gives up after 30000 ms and returns false.
        return waitUntil([&] { return scans.finished >= n && !table->discoveryModel().isScanning(); }, 30000);
    }
    // The unit's record after the latest scan.
    DiscoveredDevice unit(int n)
    {
        // When the unit is missing, the failure is recorded and a default DiscoveredDevice is
        // returned, so later field checks fail instead of dereferencing an empty result.
        auto const record = table->discoveryModel().deviceByMacAddress(unitMac(n));
        EXPECT_TRUE(record.has_value()) << "unit " << n;
        return record ? **record : DiscoveredDevice{};
    }
    // The raw writes the fleet applied, in order.
    std::vector<tqtest::JournalEntry> rawWrites(std::size_t count)
    {
        // Waits up to 5 s for count journal entries with via=raw and op=set; the result can be
        // shorter, which is why callers check its size first.
        return fleet->waitForJournal({{"via", "raw"}, {"op", "set"}}, count, 5s);
    }

    std::unique_ptr<tqtest::Fleet> fleet;
    bool entered = false;
    std::shared_ptr<tq::varn::RawSender> rawSender;
    // Declared after rawSender because its forward lambda calls rawSender through this.
    RecordingSender sender;
    FinishedScans scans;
    std::unique_ptr<DiscoveredDevicesTableModel> table;
};

// The write goes in through the dialog, but the new address only shows in discovery after a
// reboot, which this test sends itself.
TEST_F(DialogsFleetTest, IpSettingsReachTheUnitAndShowAfterItsReboot)
{
    DiscoveredDevice const before = unit(1);
    ASSERT_EQ(before.ipSettings.addressInfo.address, ip("10.77.0.10"));
    {
        // The block scope ends the owner, and with it any dialog left over, before the journal is
        // read.
        QWidget owner;
        auto* dialog =
            new IpSettingsDialog(before.macAddress, before.ipAddress, before.ipSettings, before.redundantIpSettings,
                                 before.redundantMode.value_or(false), &sender, &owner);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
        EXPECT_EQ(dialog->findChild<QLineEdit*>("addressLineEdit")->text(), "10.77.0.10");
        dialog->findChild<QLineEdit*>("addressLineEdit")->setText("10.77.0.42");
        dialog->findChild<QLineEdit*>("gatewayLineEdit")->setText("10.77.0.254");
        dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
        // No message box means the settings passed validation and the write was attempted.
        EXPECT_TRUE(visibleBoxes().empty());
    }
    EXPECT_TRUE(sender.errors.empty());
    auto const writes = rawWrites(1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].at("unit"), "02:54:51:00:00:01");
    EXPECT_EQ(writes[0].at("mnemonic"), "NETHOST_IP");
    EXPECT_EQ(writes[0].at("status"), "ok");
    EXPECT_EQ(writes[0].at("data"), "0a4d002a"
                                    "ffffff00"
                                    "0a4d00fe");

    // The unit takes pending network settings on its next reboot.
    auto reboot = tq::varn::Batch::create();
    tq::varn::DataBuffer guard(tq::varn::DataType::Int32);
    guard.push_back(tq::varn::SysResetGuard);
    // Set, flags 0, reserved 0, with a single Int32 guard value. The batch goes straight to
    // rawSender and not through the recording sender, so it never appears in sender.sent.
    reboot->addRequest(tq::varn::Request{tq::varn::Request::Set, 0, idOf("SYS_RESET"), guard, 0});
    ASSERT_EQ(rawSender->send(before.macAddress, before.ipAddress, *reboot), 0);
    // The fleet's default reboot_time of 0.2 keeps this short; the 10 s is only an upper bound.
    ASSERT_EQ(fleet->waitForJournal({{"event", "reboot-done"}}, 1, 10s).size(), 1u);

    table->refresh();
    // The second scan must report the address the unit took on reboot. Both the discovered address
    // and the stored settings are checked, since they come from different fields.
    ASSERT_TRUE(waitScan(2));
    DiscoveredDevice const after = unit(1);
    EXPECT_EQ(after.ipAddress, ip("10.77.0.42"));
    EXPECT_EQ(after.ipSettings.addressInfo.address, ip("10.77.0.42"));
    EXPECT_EQ(after.ipSettings.addressInfo.netmask, ip("255.255.255.0"));
    EXPECT_EQ(after.ipSettings.gateway, ip("10.77.0.254"));
}

// The gateway is set to the unit's own address, which validation refuses, so nothing may reach the
// fleet.
TEST_F(DialogsFleetTest, InvalidIpSettingsSendNothing)
{
    DiscoveredDevice const before = unit(1);
    QWidget owner;
    auto* dialog = new IpSettingsDialog(before.macAddress, before.ipAddress, before.ipSettings,
                                        before.redundantIpSettings, false, &sender, &owner);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    dialog->findChild<QLineEdit*>("gatewayLineEdit")->setText("10.77.0.10"); // the unit itself
    dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    auto const boxes = visibleBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->text(), "Invalid IP settings.\nPlease see user manual.");
    boxes[0]->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(sender.sent.empty());
    // A mark after the dialog: no raw write came before it.
    fleet->control(R"({"cmd": "journal-mark", "text": "after"})");
    ASSERT_EQ(fleet->waitForJournal({{"event", "mark"}}, 1, 5s).size(), 1u);
    // count guards at, which would throw for entries that carry no "via" field; seq identifies the
    // entry that failed.
    for (auto const& e : fleet->journal())
        EXPECT_FALSE(e.count("via") && e.at("via") == "raw") << e.at("seq");
}

TEST_F(DialogsFleetTest, HttpAuthenticationReachesTheUnitAndShowsInTheNextDiscovery)
{
    DiscoveredDevice const before = unit(2);
    ASSERT_EQ(before.httpAuthEnabled, std::optional<bool>(false));
    // The stored hash has to be 16 bytes, the same length the write below must carry.
    ASSERT_EQ(before.httpAuthHash.size(), 16u);
    QByteArray const storedHash(reinterpret_cast<char const*>(before.httpAuthHash.data()),
                                qsizetype(before.httpAuthHash.size()));
    // A non-ASCII password checks that typed characters reach the edits intact, which is why
    // typeText is used and not QTest's key clicks.
    QString const newPassword = QString::fromUtf8("Pässwörd€");
    {
        QWidget owner;
        auto* dialog = new AuthenticationDialog(before.httpAuthEnabled.value_or(false), storedHash, before.macAddress,
                                                before.ipAddress, &sender, &owner);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
        // The steps follow the dialog's own order: confirm the current password, turn
        // authentication on, open the change page, type the new password twice, confirm it, then
        // Apply.
        typeText(dialog->findChild<QLineEdit*>("currentPasswordEdit"), "old");
        dialog->findChild<QDialogButtonBox*>("currentPasswordButtonBox")->button(QDialogButtonBox::Ok)->click();
        dialog->findChild<QCheckBox*>("enableDisableCheckBox")->click();
        dialog->findChild<QPushButton*>("changePasswordButton")->click();
        typeText(dialog->findChild<QLineEdit*>("newPasswordEdit"), newPassword);
        typeText(dialog->findChild<QLineEdit*>("newPasswordConfirmationEdit"), newPassword);
        dialog->findChild<QDialogButtonBox*>("newPasswordButtonBox")->button(QDialogButtonBox::Ok)->click();
        dialog->findChild<QDialogButtonBox*>("defaultButtonBox")->button(QDialogButtonBox::Apply)->click();
        // Apply closes the dialog after it has written.
        EXPECT_FALSE(dialog->isVisible());
    }
    EXPECT_TRUE(sender.errors.empty());
    auto const writes = rawWrites(2);
    ASSERT_EQ(writes.size(), 2u);
    // The enable flag and the hash must arrive in the same batch, so the unit never sees one
    // without the other.
    EXPECT_EQ(writes[0].at("batch"), writes[1].at("batch")) << "one batch";
    EXPECT_EQ(writes[0].at("mnemonic"), "HTTP_AUTH_ENABLE");
    // The journal reports data types as numbers, as strings: Int32 is "3" here and Byte is "1"
    // below.
    EXPECT_EQ(writes[0].at("type"), "3");        // Int32
    EXPECT_EQ(writes[0].at("data"), "00000001"); // on the wire, network order
    EXPECT_EQ(writes[1].at("type"), "1");        // Byte
    EXPECT_EQ(writes[1].at("id"), "0xF0015");
    EXPECT_EQ(writes[1].at("mnemonic"), "HTTP_AUTH_HASH");
    // The hash written must be exactly what the next discovery reads back below.
    EXPECT_EQ(writes[1].at("data"), "0cbafa90bcd5029e6dffcc9a0fa571ce");
    for (auto const& w : writes) {
        EXPECT_EQ(w.at("unit"), "02:54:51:00:00:02");
        EXPECT_EQ(w.at("status"), "ok");
    }

    table->refresh();
    // Scan 2 is the first one after the writes, so it must show authentication on and the new
    // hash.
    ASSERT_TRUE(waitScan(2));
    DiscoveredDevice const after = unit(2);
    EXPECT_EQ(after.httpAuthEnabled, std::optional<bool>(true));
    EXPECT_EQ(QByteArray(reinterpret_cast<char const*>(after.httpAuthHash.data()), qsizetype(after.httpAuthHash.size()))
                  .toHex(),
              "0cbafa90bcd5029e6dffcc9a0fa571ce");
}

} // namespace
