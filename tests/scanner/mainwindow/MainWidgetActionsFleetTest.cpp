// The unit actions of the main widget end to end against the simulated fleet: each action
// runs on a cell of the widget's own table (the sort proxy), goes through the real raw sender
// on the scanner side of a namespace pair, and the fleet's journal shows exactly what reached
// which unit; the next scan shows the unit's new state. A recorder around the raw sender
// counts the sends and scripts failures.
#include "MainWidgetFleetTesting.h"

#include "dialogs/AuthenticationDialog.h"
#include "dialogs/IpSettingsDialog.h"
#include "varnlib/Constants.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using mwtest::scanApplied;
using mwtest::waitFor;
using tq::testsupport::ModalBox;
using tq::testsupport::ModalBoxAnswerer;
using tq::varn::DiscoveredDevicesTableModel;

namespace {

// Alpha: rename, reboot; Bravo: HTTP authentication (web password "old"); Charlie: network
// mode (its redundant primary address is in the scanned subnet); Delta: IP settings;
// Echo: identify and web interface.
constexpr char const* kFleetJson = R"({
  "fileservers": false,
  "defaults": {"reboot_time": 0.2},
  "units": [
    {"mac": "02:54:51:00:00:01", "ip": "10.77.0.10",
     "objects": {"DEV_TYPE": 1, "DEV_NAME": "VR-1", "DEV_UNIT_NAME": "Alpha"}},
    {"mac": "02:54:51:00:00:02", "ip": "10.77.0.11",
     "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9", "DEV_UNIT_NAME": "Bravo", "HTTP_AUTH_ENABLE": 0,
                 "HTTP_AUTH_HASH": {"hex": "019ccc22877f23ba43bc66b82017cedb"}}},
    {"mac": "02:54:51:00:00:03", "ip": "10.77.0.12",
     "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9", "DEV_UNIT_NAME": "Charlie"},
     "redundant": {"primary": {"ip": "10.77.0.12"}, "secondary": {"ip": "10.78.0.12"}}},
    {"mac": "02:54:51:00:00:04", "ip": "10.77.0.13", "netmask": "255.255.255.0", "gateway": "0.0.0.0",
     "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9", "DEV_UNIT_NAME": "Delta"}},
    {"mac": "02:54:51:00:00:05", "ip": "10.77.0.14",
     "objects": {"DEV_TYPE": 512, "DEV_NAME": "VS-9", "DEV_UNIT_NAME": "Echo"}}
  ]
})";
// The number of units in kFleetJson, which is also the row count of a full scan.
constexpr int kUnits = 5;

// The MAC addresses of the five units, in the form the fleet journal uses in its "unit" field.
constexpr char const* kAlpha = "02:54:51:00:00:01";
constexpr char const* kBravo = "02:54:51:00:00:02";
constexpr char const* kCharlie = "02:54:51:00:00:03";
constexpr char const* kDelta = "02:54:51:00:00:04";
constexpr char const* kEcho = "02:54:51:00:00:05";

// Column positions in the widget's table model, as passed to cell() and view()->index().
constexpr int kNameColumn = 1;
constexpr int kIpColumn = 4;
constexpr int kIdentifyColumn = 7;
constexpr int kRebootColumn = 8;
constexpr int kRedundancyColumn = 9;
constexpr int kWebColumn = 10;
constexpr int kHttpColumn = 11;

// Box texts the tests compare against. boxTexts uses the two questions to drop them from what was
// answered.
QString const kNoDriverText = QStringLiteral("No packet capture driver running. It may be stopped or not installed.");
QString const kRebootQuestion = QStringLiteral("Rebooting the device will interrupt its operation. Are you sure?");
QString const kModeQuestion = QStringLiteral("Changing network mode will reboot the device.\nAre you sure?");

// Gives lowercase hex pairs, as in the journal's "data" field. For example, "Nobody" becomes
// "4e6f626f6479".
std::string hexOf(std::string const& bytes)
{
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

// Formats SysResetGuard as eight lowercase, zero-padded hex digits, matching the data of a reset
// write. The 16-byte buffer holds the eight digits and the terminating zero.
std::string guardHex()
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", unsigned(tq::varn::SysResetGuard));
    return text;
}

// Receives the URLs the widget opens (installed as the http handler of QDesktopServices).
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    // URLs in the order they were opened.
    QList<QUrl> urls;

public slots:
    // setUrlHandler is given the method by name, so open has to be a slot. That is why the class
    // has Q_OBJECT and the file includes its moc output at the end.
    void open(QUrl const& url) { urls.append(url); }
};

class MainWidgetActionsFleet : public mwtest::FleetSuite {
protected:
    // All tests share one fleet. Any test that changes a unit's name, blinking or authentication
    // sets it back for the tests that follow.
    static void SetUpTestSuite() { startFleet(kFleetJson); }
    static void TearDownTestSuite() { stopFleet(); }

    // The answered boxes other than the questions.
    static QStringList boxTexts(ModalBoxAnswerer const& answerer)
    {
        // Keeps the order in which the boxes were answered.
        QStringList texts;
        for (ModalBox const& box : answerer.seen()) {
            if (box.text != kRebootQuestion && box.text != kModeQuestion)
                texts << box.text;
        }
        return texts;
    }

    // Opens the Name editor of the unit, types the name and presses Enter.
    void renameThroughEditor(char const* mac, QString const& name)
    {
        QModelIndex const index = cell(mac, kNameColumn);
        // The Name cell must be editable. It stops being editable once HTTP authentication is on,
        // as the Bravo test shows.
        ASSERT_TRUE(index.flags() & Qt::ItemIsEditable);
        // Focus and the current index are set first so that the view opens its editor the way a
        // user's edit would. The editor then appears as a QLineEdit in the viewport.
        widget->activateWindow();
        impl->deviceListTableView->setFocus();
        impl->deviceListTableView->setCurrentIndex(index);
        impl->deviceListTableView->edit(index);
        QLineEdit* editor = nullptr;
        ASSERT_TRUE(waitFor([&] {
            editor = impl->deviceListTableView->viewport()->findChild<QLineEdit*>();
            return editor != nullptr && editor->isVisible();
        }));
        editor->setText(name); // (typed keys are ASCII only in QTest)
        // Return commits the editor, and the commit starts the rename and its send.
        QTest::keyClick(editor, Qt::Key_Return);
    }
};

// ---------------------------------------------------------------------------------------------
// Object look-ups (first, so that no id is cached yet by an earlier action of this process)

TEST_F(MainWidgetActionsFleet, FailedObjectLookUpSendsNothingAndIsNotKept)
{
    ModalBoxAnswerer answerer(QMessageBox::Ok);
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));

    // A list without HMI_BLINK_ENABLE and DEV_UNIT_NAME: the mnemonics do not resolve.
    std::string reduced;
    std::istringstream lines(objectListText);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("HMI_BLINK_ENABLE") == std::string::npos && line.find("DEV_UNIT_NAME") == std::string::npos)
            reduced += line + "\n";
    }
    auto [error, messages] = tq::varn::objectlist::loadObjectListFromText(reduced);
    ASSERT_EQ(error, tq::varn::Error::Ok);

    // The lookup fails for both actions: each one shows "Internal error (code: 5)" and sends
    // nothing.
    impl->toggleIdentify(view(), cell(kEcho, kIdentifyColumn));
    // renameDevice takes the unit from the editor's macAddress and ipAddress properties and the
    // new name from its text.
    QLineEdit editor;
    editor.setProperty("macAddress", QStringLiteral("02:54:51:00:00:01"));
    editor.setProperty("ipAddress", QStringLiteral("10.77.0.10"));
    editor.setText(QStringLiteral("Nobody"));
    impl->renameDevice(&editor);
    ASSERT_TRUE(answerer.waitForCount(2));
    EXPECT_EQ(boxTexts(answerer), (QStringList{"Internal error (code: 5)", "Internal error (code: 5)"}));
    EXPECT_TRUE(log->sent.empty());
    // A failed identify leaves the cell's blinking state off.
    EXPECT_FALSE(cell(kEcho, kIdentifyColumn).data(DiscoveredDevicesTableModel::IdentifyStateRole).toBool());

    // With the whole list again both actions go out, with the right ids.
    ASSERT_TRUE(restoreObjectList());
    answerer.clear();
    // mark() is a journal sequence number, and only entries after it are counted. The same number
    // appears as "seq" in the check near the end of EverySendResultHasItsBox.
    long const before = mark();
    // Once the full list is back, both mnemonics resolve, so the failed lookups were not kept.
    impl->toggleIdentify(view(), cell(kEcho, kIdentifyColumn));
    impl->renameDevice(&editor);
    // The writes come in the order the actions were made: identify first, rename second.
    auto const writes = rawWritesAfter(before, 2);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].at("mnemonic"), "HMI_BLINK_ENABLE");
    EXPECT_EQ(writes[0].at("status"), "ok");
    EXPECT_EQ(writes[1].at("mnemonic"), "DEV_UNIT_NAME");
    EXPECT_EQ(writes[1].at("data"), hexOf("Nobody"));
    EXPECT_EQ(writes[1].at("status"), "ok");
    mwtest::drainQueued();
    EXPECT_TRUE(answerer.seen().empty());
    // Back to the fleet's own state for the tests after this one.
    impl->toggleIdentify(view(), cell(kEcho, kIdentifyColumn));
    editor.setText(QStringLiteral("Alpha"));
    impl->renameDevice(&editor);
    EXPECT_EQ(rawWritesAfter(before, 4).size(), 4u);
}

// ---------------------------------------------------------------------------------------------
// Each action against the fleet

TEST_F(MainWidgetActionsFleet, RenameWritesTheNameToThatUnitOnly)
{
    ModalBoxAnswerer answerer(QMessageBox::Ok);
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    // The name has a non-ASCII letter and a semicolon. renameThroughEditor uses setText, because
    // typed keys are ASCII only.
    QString const name = QString::fromUtf8("Bühne; links");
    long const before = mark();
    renameThroughEditor(kAlpha, name);
    auto const writes = rawWritesAfter(before, 1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].at("unit"), kAlpha);
    EXPECT_EQ(writes[0].at("mnemonic"), "DEV_UNIT_NAME");
    EXPECT_EQ(writes[0].at("type"), "1");
    EXPECT_EQ(writes[0].at("data"), hexOf(name.toStdString())); // UTF-8, no terminating zero
    EXPECT_EQ(writes[0].at("status"), "ok");
    // The recorder saw exactly one batch, sent to Alpha's address.
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_EQ(log->sent[0].ip.toString(), "10.77.0.10");

    // The unit's own name in the next scan.
    ASSERT_TRUE(rescan(kAlpha));
    EXPECT_EQ(cell(kAlpha, kNameColumn).data().toString(), name);
    std::string const state = fleet->control(R"({"cmd": "state", "unit": "02:54:51:00:00:01"})");
    // Only the ASCII part of the name is looked for in the unit's state text.
    EXPECT_NE(state.find("links"), std::string::npos) << state;
    EXPECT_TRUE(answerer.seen().empty());

    // Back to the fleet's own name.
    renameThroughEditor(kAlpha, QStringLiteral("Alpha"));
    EXPECT_EQ(rawWritesAfter(before, 2).size(), 2u);
}

TEST_F(MainWidgetActionsFleet, IdentifyStartsAndStopsBlinking)
{
    ModalBoxAnswerer answerer(QMessageBox::Ok);
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));

    // Without packet capture nothing is sent and nothing is shown.
    impl->deviceModel->setPacketCaptureAvailable(0);
    impl->toggleIdentify(view(), cell(kEcho, kIdentifyColumn));
    mwtest::drainQueued();
    EXPECT_TRUE(log->sent.empty());
    EXPECT_TRUE(answerer.seen().empty());
    impl->deviceModel->setPacketCaptureAvailable(1);

    long const before = mark();
    impl->toggleIdentify(view(), cell(kEcho, kIdentifyColumn));
    auto writes = rawWritesAfter(before, 1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].at("unit"), kEcho);
    EXPECT_EQ(writes[0].at("mnemonic"), "HMI_BLINK_ENABLE");
    // Data 00000001 switches blinking on; later, 00000000 switches it off.
    EXPECT_EQ(writes[0].at("data"), "00000001");
    // A successful write sets the cell's blinking state at once, before any rescan.
    EXPECT_TRUE(cell(kEcho, kIdentifyColumn).data(DiscoveredDevicesTableModel::IdentifyStateRole).toBool());

    // The unit reports blinking in the next scan; the next click stops it.
    ASSERT_TRUE(rescan(kEcho));
    EXPECT_TRUE(cell(kEcho, kIdentifyColumn).data(DiscoveredDevicesTableModel::IdentifyStateRole).toBool());
    impl->toggleIdentify(view(), cell(kEcho, kIdentifyColumn));
    writes = rawWritesAfter(before, 2);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].at("unit"), kEcho);
    EXPECT_EQ(writes[1].at("data"), "00000000");
    EXPECT_FALSE(cell(kEcho, kIdentifyColumn).data(DiscoveredDevicesTableModel::IdentifyStateRole).toBool());
    ASSERT_TRUE(rescan(kEcho));
    EXPECT_FALSE(cell(kEcho, kIdentifyColumn).data(DiscoveredDevicesTableModel::IdentifyStateRole).toBool());
    for (auto const& w : writes)
        EXPECT_EQ(w.at("status"), "ok");
    EXPECT_TRUE(answerer.seen().empty());
}

TEST_F(MainWidgetActionsFleet, RebootAskedFirstThenSentAndRescanned)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    {
        SCOPED_TRACE("answered No");
        // The first answerer answers No and is destroyed at the end of this block.
        ModalBoxAnswerer answerer(QMessageBox::No);
        impl->rebootDevice(view(), cell(kAlpha, kRebootColumn));
        ASSERT_EQ(answerer.seen().size(), 1);
        EXPECT_EQ(answerer.seen()[0].text, kRebootQuestion);
        EXPECT_EQ(answerer.seen()[0].title, "");
        // The question offers No and Yes, in that order, as button texts with accelerators.
        EXPECT_EQ(answerer.seen()[0].buttons, (QStringList{"&No", "&Yes"}));
        EXPECT_EQ(answerer.seen()[0].parent, widget.get());
        EXPECT_TRUE(log->sent.empty());
        EXPECT_GE(row(kAlpha), 0);
    }
    ModalBoxAnswerer answerer(QMessageBox::Yes);
    long const before = mark();
    // Counting the fleet's probes of Alpha beforehand lets the wait below require a new scan after
    // the reboot.
    std::size_t const probes = probesOf(kAlpha);
    impl->rebootDevice(view(), cell(kAlpha, kRebootColumn));
    auto const writes = rawWritesAfter(before, 1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].at("unit"), kAlpha);
    EXPECT_EQ(writes[0].at("mnemonic"), "SYS_RESET");
    EXPECT_EQ(writes[0].at("type"), "3");
    EXPECT_EQ(writes[0].at("data"), guardHex());
    EXPECT_EQ(writes[0].at("status"), "ok");
    // The row goes at once; the table is scanned again later by itself and the unit is back.
    EXPECT_EQ(row(kAlpha), -1);
    EXPECT_EQ(impl->deviceCountLabel->text(), QString::number(kUnits - 1));
    EXPECT_EQ(eventsAfter(before, {{"event", "reboot-done"}, {"unit", kAlpha}}).size(), 1u);
    // The fleet's reboot_time is 0.2 in kFleetJson. The wait allows up to 30 seconds for the
    // widget's own rescan to bring the row back.
    ASSERT_TRUE(waitFor([&] { return probesOf(kAlpha) > probes && scanApplied(*impl) && row(kAlpha) >= 0; }, 30000));
    EXPECT_EQ(impl->deviceCountLabel->text(), QString::number(kUnits));
    EXPECT_TRUE(boxTexts(answerer).empty());
}

TEST_F(MainWidgetActionsFleet, NetworkModeWritesTheModeAndTheResetInOneBatch)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    // Charlie starts in the unchecked network mode.
    ASSERT_EQ(cell(kCharlie, kRedundancyColumn).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    {
        SCOPED_TRACE("answered No");
        ModalBoxAnswerer answerer(QMessageBox::No);
        impl->changeRedundancyMode(view(), cell(kCharlie, kRedundancyColumn));
        ASSERT_EQ(answerer.seen().size(), 1);
        EXPECT_EQ(answerer.seen()[0].text, kModeQuestion);
        EXPECT_TRUE(log->sent.empty());
    }
    ModalBoxAnswerer answerer(QMessageBox::Yes);
    long const before = mark();
    impl->changeRedundancyMode(view(), cell(kCharlie, kRedundancyColumn));
    auto const writes = rawWritesAfter(before, 2);
    ASSERT_EQ(writes.size(), 2u);
    // The mode write and the reset write share one journal batch id.
    EXPECT_EQ(writes[0].at("batch"), writes[1].at("batch")) << "one batch";
    EXPECT_EQ(writes[0].at("mnemonic"), "SYS_NETWORK_MODE_TARGET");
    // The mode target is written first, then the guarded reset.
    EXPECT_EQ(writes[0].at("data"), "00000001");
    EXPECT_EQ(writes[1].at("mnemonic"), "SYS_RESET");
    EXPECT_EQ(writes[1].at("data"), guardHex());
    for (auto const& w : writes) {
        EXPECT_EQ(w.at("unit"), kCharlie);
        EXPECT_EQ(w.at("status"), "ok");
    }
    EXPECT_EQ(row(kCharlie), -1);
    // After its reboot the unit runs in redundant mode (at its primary address, in this subnet).
    ASSERT_TRUE(waitFor(
        [&] {
            return scanApplied(*impl) && row(kCharlie) >= 0 &&
                   cell(kCharlie, kRedundancyColumn).data(Qt::CheckStateRole).toInt() == int(Qt::Checked);
        },
        30000));
    // The redundant primary address is the unit's old address, so the row comes back at
    // 10.77.0.12.
    EXPECT_EQ(cell(kCharlie, kIpColumn).data().toString(), "10.77.0.12");
    EXPECT_TRUE(boxTexts(answerer).empty());
}

TEST_F(MainWidgetActionsFleet, WebInterfaceOpensTheUnitsAddress)
{
    ModalBoxAnswerer answerer(QMessageBox::Ok);
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    UrlCatcher catcher;
    // The handler catches the URL, so nothing opens outside the test. It is unset right away, so
    // later tests get the default handling again.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    impl->openWebInterface(view(), cell(kEcho, kWebColumn));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    ASSERT_EQ(catcher.urls.size(), 1);
    EXPECT_EQ(catcher.urls[0], QUrl(QStringLiteral("http://10.77.0.14")));
    // Opening the web interface sends nothing to the unit.
    EXPECT_TRUE(log->sent.empty());
    EXPECT_TRUE(answerer.seen().empty());
}

TEST_F(MainWidgetActionsFleet, IpSettingsDialogWritesAndTheUnitMovesAfterItsReboot)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    // (No box answerer while the window-modal dialog is open: it would answer the dialog.)
    impl->editIpSettings(view(), cell(kDelta, kIpColumn));
    // The dialog is created as a child of the widget.
    auto* dialog = widget->findChild<IpSettingsDialog*>();
    ASSERT_NE(dialog, nullptr);
    // Tracks the dialog so the test can see when it has been deleted.
    QPointer<IpSettingsDialog> guard(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->findChild<QLineEdit*>("addressLineEdit")->text(), "10.77.0.13");
    dialog->findChild<QLineEdit*>("addressLineEdit")->setText("10.77.0.43");

    long const before = mark();
    std::size_t const probes = probesOf(kDelta);
    dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    auto const writes = rawWritesAfter(before, 1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].at("unit"), kDelta);
    EXPECT_EQ(writes[0].at("mnemonic"), "NETHOST_IP");
    EXPECT_EQ(writes[0].at("data"), "0a4d002b"
                                    "ffffff00"
                                    "00000000");
    EXPECT_EQ(writes[0].at("status"), "ok");
    // The dialog is gone and the table is scanned again by itself.
    ASSERT_TRUE(mwtest::waitDeleted(guard));
    ASSERT_TRUE(waitFor([&] { return probesOf(kDelta) > probes && scanApplied(*impl); }, 30000));

    // The unit takes the address at its next reboot.
    ModalBoxAnswerer answerer(QMessageBox::Yes);
    impl->rebootDevice(view(), cell(kDelta, kRebootColumn));
    ASSERT_EQ(eventsAfter(before, {{"event", "reboot-done"}, {"unit", kDelta}}).size(), 1u);
    ASSERT_TRUE(waitFor(
        [&] {
            // The new address shows only after the reboot. The earlier rescan still found Delta at
            // 10.77.0.13.
            return scanApplied(*impl) && row(kDelta) >= 0 && cell(kDelta, kIpColumn).data().toString() == "10.77.0.43";
        },
        30000));
    EXPECT_TRUE(boxTexts(answerer).empty());
}

TEST_F(MainWidgetActionsFleet, HttpAuthenticationDialogSwitchesItOn)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    impl->editHttpAuthentication(view(), cell(kBravo, kHttpColumn));
    auto* dialog = widget->findChild<AuthenticationDialog*>();
    ASSERT_NE(dialog, nullptr);
    QPointer<AuthenticationDialog> guard(dialog);
    // "old" is Bravo's web password, as the note above kFleetJson says.
    QTest::keyClicks(dialog->findChild<QLineEdit*>("currentPasswordEdit"), "old");
    dialog->findChild<QDialogButtonBox*>("currentPasswordButtonBox")->button(QDialogButtonBox::Ok)->click();
    dialog->findChild<QCheckBox*>("enableDisableCheckBox")->click();

    long const before = mark();
    std::size_t const probes = probesOf(kBravo);
    dialog->findChild<QDialogButtonBox*>("defaultButtonBox")->button(QDialogButtonBox::Apply)->click();
    auto const writes = rawWritesAfter(before, 2);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].at("batch"), writes[1].at("batch"));
    EXPECT_EQ(writes[0].at("mnemonic"), "HTTP_AUTH_ENABLE");
    EXPECT_EQ(writes[0].at("data"), "00000001");
    // The second write is journaled by id, not by mnemonic. Its data equals the hash Bravo already
    // holds in kFleetJson, so the same hash is written back.
    EXPECT_EQ(writes[1].at("id"), "0xF0015");
    EXPECT_EQ(writes[1].at("data"), "019ccc22877f23ba43bc66b82017cedb");
    for (auto const& w : writes) {
        EXPECT_EQ(w.at("unit"), kBravo);
        EXPECT_EQ(w.at("status"), "ok");
    }
    // Accepted: the table is scanned again at once and shows the unit protected.
    ASSERT_TRUE(waitFor([&] { return probesOf(kBravo) > probes && scanApplied(*impl); }, 30000));
    // The discovery model's record for Bravo, looked up by MAC, must show authentication on and
    // the same hash.
    auto const record =
        impl->deviceModel->discoveryModel().deviceByMacAddress(tq::adapters::MacAddress(std::string(kBravo), ':'));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ((*record)->httpAuthEnabled, std::optional<bool>(true));
    EXPECT_EQ(QByteArray(reinterpret_cast<char const*>((*record)->httpAuthHash.data()),
                         qsizetype((*record)->httpAuthHash.size()))
                  .toHex(),
              "019ccc22877f23ba43bc66b82017cedb");
    // With authentication on, Bravo's name cell is no longer editable.
    EXPECT_FALSE(cell(kBravo, kNameColumn).flags() & Qt::ItemIsEditable);
    EXPECT_TRUE(mwtest::waitDeleted(guard));
    // Back to the fleet's own state.
    control(R"({"cmd": "set", "unit": "02:54:51:00:00:02", "objects": {"HTTP_AUTH_ENABLE": 0}})");
}

// ---------------------------------------------------------------------------------------------
// Send results and their boxes

TEST_F(MainWidgetActionsFleet, EverySendResultHasItsBox)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    struct Case {
        int code;
        QString text;
    };
    // Code 4 shows the no-driver text, and code 5 shows the driver-error text. Every other code
    // shows the generic internal error with its number, negative codes included.
    Case const cases[] = {
        {4, kNoDriverText},
        {5, QStringLiteral("Request failed (packet capture driver error)")},
        {6, QStringLiteral("Internal error (code: 6)")},
        {7, QStringLiteral("Internal error (code: 7)")},
        {-3, QStringLiteral("Internal error (code: -3)")},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.code);
        // failWith makes the recorder around the raw sender answer with this code.
        log->failWith = c.code;
        log->sent.clear();
        // A fresh answerer for each case, so seen() holds only this case's box.
        ModalBoxAnswerer answerer(QMessageBox::Ok);
        impl->toggleIdentify(view(), cell(kEcho, kIdentifyColumn));
        ASSERT_TRUE(answerer.waitForCount(1));
        mwtest::drainQueued();
        ASSERT_EQ(answerer.seen().size(), 1);
        EXPECT_EQ(answerer.seen()[0].text, c.text);
        EXPECT_EQ(answerer.seen()[0].title, "");
        EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Critical);
        EXPECT_EQ(answerer.seen()[0].buttons, QStringList{"OK"});
        EXPECT_EQ(answerer.seen()[0].parent, widget.get());
        // The failing send was still attempted once.
        EXPECT_EQ(log->sent.size(), 1u);
        // The table is not changed.
        EXPECT_FALSE(cell(kEcho, kIdentifyColumn).data(DiscoveredDevicesTableModel::IdentifyStateRole).toBool());
    }

    // A failed reboot keeps its row.
    log->failWith = 5;
    {
        ModalBoxAnswerer answerer(QMessageBox::Yes);
        impl->rebootDevice(view(), cell(kAlpha, kRebootColumn));
        // The first box is the reboot question, answered Yes. The second is the error box.
        ASSERT_TRUE(answerer.waitForCount(2));
        EXPECT_EQ(answerer.seen()[1].text, "Request failed (packet capture driver error)");
        // After the failed send the row stays in the table.
        EXPECT_GE(row(kAlpha), 0);
    }

    // No raw sender: code 4 without contacting anything, also for a dialog's send.
    impl->rawSender.reset();
    long const before = mark();
    {
        ModalBoxAnswerer answerer(QMessageBox::Ok);
        impl->toggleIdentify(view(), cell(kEcho, kIdentifyColumn));
        ASSERT_TRUE(answerer.waitForCount(1));
        EXPECT_EQ(answerer.seen()[0].text, kNoDriverText);
        auto batch = tq::varn::Batch::create();
        // With no raw sender, send returns 4 directly, without contacting any unit.
        EXPECT_EQ(impl->send(tq::adapters::MacAddress(std::string(kEcho), ':'),
                             tq::adapters::IPAddress(std::string("10.77.0.14")), *batch),
                  4);
    }
    long const after = mark();
    for (auto const& e : fleet->journal()) {
        // Journal entries between the two marks must contain no write that arrived through the raw
        // path.
        long const seq = std::stol(e.at("seq"));
        if (seq > before && seq < after)
            EXPECT_FALSE(e.count("via") && e.at("via") == "raw") << "nothing reached the fleet";
    }
}

TEST_F(MainWidgetActionsFleet, FailedRenameIsSentOnceWithOneBox)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    log->failWith = 5;
    ModalBoxAnswerer answerer(QMessageBox::Ok);
    renameThroughEditor(kAlpha, QStringLiteral("Twice?"));
    ASSERT_TRUE(answerer.waitForCount(1));
    // Two drains give a second commit of the editor the chance to show up as a second send or a
    // second box.
    mwtest::drainQueued();
    mwtest::drainQueued();
    EXPECT_EQ(answerer.seen().size(), 1);
    EXPECT_EQ(answerer.seen()[0].text, "Request failed (packet capture driver error)");
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_EQ(log->sent[0].mac.toString(true, ':'), kAlpha);
}

TEST_F(MainWidgetActionsFleet, NameEditorWithUnreadableAddressesShowsInternalError)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    struct Case {
        char const* mac;
        char const* ip;
    };
    // An unparsable MAC, an IP address with only three parts, and two empty strings. Each case
    // must end in "Internal error (code: -1)" with nothing sent.
    Case const cases[] = {{"not a mac", "10.77.0.10"}, {"02:54:51:00:00:01", "10.77.0"}, {"", ""}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mac);
        ModalBoxAnswerer answerer(QMessageBox::Ok);
        QLineEdit editor;
        editor.setProperty("macAddress", QString::fromLatin1(c.mac));
        editor.setProperty("ipAddress", QString::fromLatin1(c.ip));
        editor.setText(QStringLiteral("Name"));
        impl->renameDevice(&editor);
        ASSERT_TRUE(answerer.waitForCount(1));
        EXPECT_EQ(answerer.seen()[0].text, "Internal error (code: -1)");
    }
    EXPECT_TRUE(log->sent.empty());
}

// ---------------------------------------------------------------------------------------------
// The table changing while a question or a dialog is open

TEST_F(MainWidgetActionsFleet, ReSortWhileAskedRebootsTheUnitAskedAbout)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    // Sorted by name, Alpha comes first at row 0.
    impl->deviceListTableView->sortByColumn(kNameColumn, Qt::AscendingOrder);
    ASSERT_EQ(row(kAlpha), 0);

    // While the question is open a scan report renames Alpha to Zulu: it moves to the end.
    long const before = mark();
    // Runs while the question is open. It renames Alpha to Zulu in the fleet and rescans, which
    // moves Alpha to the last row, kUnits - 1 = 4, and puts Bravo at row 0. Then it answers Yes.
    ModalBoxAnswerer answerer([&](ModalBox const&) {
        control(R"({"cmd": "set", "unit": "02:54:51:00:00:01", "objects": {"DEV_UNIT_NAME": "Zulu"}})");
        impl->refreshDevices();
        EXPECT_TRUE(waitFor([&] { return scanApplied(*impl) && row(kAlpha) == kUnits - 1; }, 30000));
        EXPECT_EQ(view()->index(0, kNameColumn).data().toString(), "Bravo");
        return QStringLiteral("Yes");
    });
    // The index was taken at the click, when row 0 was still Alpha.
    impl->rebootDevice(view(), view()->index(0, kRebootColumn));
    auto const writes = rawWritesAfter(before, 1);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].at("unit"), kAlpha);
    EXPECT_EQ(writes[0].at("mnemonic"), "SYS_RESET");
    ASSERT_EQ(log->sent.size(), 1u);
    EXPECT_EQ(log->sent[0].mac.toString(true, ':'), kAlpha);
    // Its own row went, not the one now at the clicked place.
    EXPECT_EQ(row(kAlpha), -1);
    EXPECT_EQ(view()->index(0, kNameColumn).data().toString(), "Bravo");
    EXPECT_EQ(eventsAfter(before, {{"event", "reboot-done"}, {"unit", kAlpha}}).size(), 1u);
    // Restores the fleet's name for later tests.
    control(R"({"cmd": "set", "unit": "02:54:51:00:00:01", "objects": {"DEV_UNIT_NAME": "Alpha"}})");
}

TEST_F(MainWidgetActionsFleet, UnitGoneWhileAskedGetsNothing)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    struct Case {
        char const* name;
        bool rebootAction;
    };
    for (Case const c : {Case{"reboot", true}, Case{"network mode", false}}) {
        SCOPED_TRACE(c.name);
        ModalBoxAnswerer answerer([&](ModalBox const&) {
            // A silent Echo drops out of the rescan while the question is open. By the time Yes is
            // answered, the unit is no longer in the table.
            control(R"({"cmd": "set", "unit": "02:54:51:00:00:05", "behaviour": {"silent": true}})");
            impl->refreshDevices();
            EXPECT_TRUE(waitFor([&] { return scanApplied(*impl) && row(kEcho) < 0; }, 30000));
            return QStringLiteral("Yes");
        });
        if (c.rebootAction)
            impl->rebootDevice(view(), cell(kEcho, kRebootColumn));
        else
            impl->changeRedundancyMode(view(), cell(kEcho, kRedundancyColumn));
        // After Yes, nothing is sent, and the count stays at 4.
        mwtest::drainQueued();
        EXPECT_EQ(answerer.seen().size(), 1);
        EXPECT_TRUE(log->sent.empty());
        EXPECT_EQ(impl->deviceCountLabel->text(), QString::number(kUnits - 1));

        // Echo answers again, and the wait needs its row back before the next case starts.
        control(R"({"cmd": "set", "unit": "02:54:51:00:00:05", "behaviour": {"silent": false}})");
        impl->refreshDevices();
        ASSERT_TRUE(waitFor([&] { return scanApplied(*impl) && row(kEcho) >= 0; }, 30000));
    }
}

TEST_F(MainWidgetActionsFleet, AddressChangeWhileAskedActsOnNothing)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    for (bool const rebootAction : {true, false}) {
        SCOPED_TRACE(rebootAction ? "reboot" : "network mode");
        // Watches the model that the click used, to confirm it is replaced while the question is
        // open.
        QPointer<QAbstractItemModel> oldView(view());
        ModalBoxAnswerer answerer([&](ModalBox const&) {
            // The same address chosen again: a new table model replaces the one of the click.
            impl->onAddressChanged(0);
            EXPECT_TRUE(oldView.isNull());
            // Wraps the widget's raw sender in the recorder again, so any send after the address
            // change would still be counted.
            mwtest::wrapRawSender(*impl, log);
            return QStringLiteral("Yes");
        });
        if (rebootAction)
            impl->rebootDevice(view(), cell(kDelta, kRebootColumn));
        else
            impl->changeRedundancyMode(view(), cell(kDelta, kRedundancyColumn));
        // The question was asked once, and after Yes nothing was sent to the unit of the replaced
        // model.
        ASSERT_EQ(answerer.seen().size(), 1);
        EXPECT_TRUE(log->sent.empty());
        // The rescan that follows the address change must show all five units again before the
        // next case.
        ASSERT_TRUE(waitFor([&] { return scanApplied(*impl) && impl->deviceCountLabel->text() == "5"; }, 30000));
    }
}

TEST_F(MainWidgetActionsFleet, AddressChangeClosesAnOpenDialogUnsent)
{
    ASSERT_NO_FATAL_FAILURE(makeWidget(kUnits));
    // (No box answerer while a window-modal dialog is open: it would answer the dialog.)
    for (bool const ipDialog : {true, false}) {
        SCOPED_TRACE(ipDialog ? "IP settings" : "HTTP authentication");
        QDialog* dialog = nullptr;
        if (ipDialog) {
            impl->editIpSettings(view(), cell(kDelta, kIpColumn));
            dialog = widget->findChild<IpSettingsDialog*>();
        } else {
            impl->editHttpAuthentication(view(), cell(kBravo, kHttpColumn));
            dialog = widget->findChild<AuthenticationDialog*>();
        }
        ASSERT_NE(dialog, nullptr);
        QPointer<QDialog> guard(dialog);
        bool accepted = false;
        QObject::connect(dialog, &QDialog::accepted, [&accepted] { accepted = true; });
        ASSERT_TRUE(dialog->isVisible());

        // The address change closes the open dialog without accepting it.
        impl->onAddressChanged(0);
        mwtest::wrapRawSender(*impl, log);
        // Right after the change, the dialog is already either deleted or hidden.
        EXPECT_TRUE(guard.isNull() || !guard->isVisible());
        ASSERT_TRUE(mwtest::waitDeleted(guard));
        EXPECT_FALSE(accepted);
        ASSERT_TRUE(waitFor([&] { return scanApplied(*impl) && impl->deviceCountLabel->text() == "5"; }, 30000));
    }
    EXPECT_TRUE(log->sent.empty());
    // Draining the queue after both dialogs are closed brings up no box.
    ModalBoxAnswerer answerer(QMessageBox::Ok);
    mwtest::drainQueued();
    EXPECT_TRUE(answerer.seen().empty());
}

} // namespace

#include "MainWidgetActionsFleetTest.moc"
