// The IP settings dialog with a recording sender: what it shows, what it writes (the exact
// NETHOST_IP / NETHOST_IP_R request) and what it refuses with its one message, in both network
// modes, including edits left blank or half filled.

#include "dialogs/IpSettingsDialog.h"

#include "DialogTestUtil.h"
#include "RecordingSender.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

using namespace dialogtest;
using tq::adapters::IPAddressInfo;
using tq::varn::IpSettings;
using tq::varn::RedundantIpSettings;

namespace {

// The one text every refusal must show, in both modes.
QString const InvalidText = QStringLiteral("Invalid IP settings.\nPlease see user manual.");

// Collects what a single Ok press produced: the bytes written, if any, and the texts of the boxes
// shown.
struct Outcome {
    std::optional<std::vector<std::uint8_t>> written; // the value of the one request sent
    QStringList messages;
};

class IpSettingsDialogTest : public ::testing::Test {
protected:
    // Loaded once for the whole suite; run needs it because idOf looks up NETHOST_IP and
    // NETHOST_IP_R.
    static void SetUpTestSuite() { loadObjectList(); }

    // Opens the dialog in the given mode as the main widget does, fills the shown page's edits
    // in tab order, presses Ok and collects what was sent and which message appeared.
    Outcome run(bool redundant, QStringList const& texts)
    {
        QWidget owner;
        // Empty stored settings start every edit blank, so only the texts given end up in the
        // request.
        auto* dialog = new IpSettingsDialog(unitMac(7), ip("10.77.0.10"), IpSettings{}, RedundantIpSettings{},
                                            redundant, &sender, &owner);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
        // The edit names of the page for the chosen mode, in tab order; Case texts use the same
        // order.
        QStringList const names = redundant
                                      ? QStringList{"primaryAddressLineEdit", "secondaryAddressLineEdit",
                                                    "redundantModeNetmaskLineEdit", "redundantModeGatewayLineEdit"}
                                      : QStringList{"addressLineEdit", "netmaskLineEdit", "gatewayLineEdit"};
        // A size mismatch is reported as a failure, and the loop still fills only as many edits as
        // both lists have.
        EXPECT_EQ(names.size(), texts.size());
        for (int i = 0; i < names.size() && i < texts.size(); ++i)
            dialog->findChild<QLineEdit*>(names[i])->setText(texts[i]);
        // The same sender serves every case in a test, so only the batches added after this count
        // belong to this press.
        std::size_t const before = sender.sent.size();
        dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();

        Outcome outcome;
        // The dialog must be closed both when it writes and when it refuses.
        EXPECT_FALSE(dialog->isVisible());
        // Each box must have no title, a critical icon, only Ok, and the owner as parent. It is
        // then closed, so the next case starts with no box open.
        for (QMessageBox* box : visibleBoxes()) {
            outcome.messages << box->text();
            EXPECT_EQ(box->windowTitle(), QString());
            EXPECT_EQ(box->icon(), QMessageBox::Critical);
            EXPECT_EQ(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
            EXPECT_EQ(box->parentWidget(), &owner) << "shown over the window the dialog belonged to";
            box->button(QMessageBox::Ok)->click();
        }
        if (sender.sent.size() > before) {
            // One Ok press may send at most one batch, holding exactly one Set request.
            EXPECT_EQ(sender.sent.size(), before + 1);
            auto const& batch = sender.sent.back();
            EXPECT_EQ(batch.mac, unitMac(7));
            EXPECT_EQ(batch.ip, ip("10.77.0.10"));
            EXPECT_EQ(batch.requests.size(), 1u);
            if (!batch.requests.empty()) {
                auto const& request = batch.requests.front();
                EXPECT_EQ(request.operation, tq::varn::Request::Set);
                EXPECT_EQ(request.flags, 0);
                // The object depends on the mode: NETHOST_IP for plain settings, NETHOST_IP_R for
                // redundant ones.
                EXPECT_EQ(request.objectId, idOf(redundant ? "NETHOST_IP_R" : "NETHOST_IP"));
                EXPECT_EQ(request.value.type(), tq::varn::DataType::Byte);
                EXPECT_EQ(request.reserved, 0u);
                outcome.written = request.value.bytes();
            }
        }
        // The owner's delete-on-close removes the dialog once control is back in the loop.
        QPointer<IpSettingsDialog> guard(dialog);
        // Handles the pending deferred deletes. If the dialog had not been closed and scheduled
        // for deletion, the guard would stay set and the check below would fail.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(guard.isNull());
        return outcome;
    }

    // Shared by every run of a test; its result, error hook and records carry over from case to
    // case.
    RecordingSender sender;
};

struct Case {
    QStringList texts; // normal: address, netmask, gateway; redundant: primary, secondary, netmask, gateway
    std::optional<std::vector<std::uint8_t>> written; // empty: refused with the message
    // Shown through SCOPED_TRACE, so a failure names the case it came from.
    char const* why;
};

// run is passed in as a function, so this free helper can drive the fixture's member.
void check(bool redundant, std::vector<Case> const& cases, std::function<Outcome(bool, QStringList const&)> const& run)
{
    for (auto const& c : cases) {
        SCOPED_TRACE(c.why);
        Outcome const outcome = run(redundant, c.texts);
        if (c.written) {
            EXPECT_TRUE(outcome.messages.isEmpty()) << outcome.messages.join("|").toStdString();
            // An ASSERT here returns from check itself, which also skips the remaining cases.
            ASSERT_TRUE(outcome.written.has_value());
            EXPECT_EQ(*outcome.written, *c.written);
        } else {
            EXPECT_FALSE(outcome.written.has_value()) << "nothing is sent";
            EXPECT_EQ(outcome.messages, QStringList{InvalidText});
        }
    }
}

TEST_F(IpSettingsDialogTest, NormalSettingsAreWrittenOrRefused)
{
    std::vector<Case> const cases = {
        {{"192.168.1.20", "255.255.255.0", "0.0.0.0"},
         bytes({192, 168, 1, 20, 255, 255, 255, 0, 0, 0, 0, 0}),
         "no gateway"},
        {{"192.168.1.20", "255.255.255.0", "192.168.1.1"},
         bytes({192, 168, 1, 20, 255, 255, 255, 0, 192, 168, 1, 1}),
         "gateway in the subnet"},
        {{"10.1.2.3", "255.0.0.0", "0.0.0.0"}, bytes({10, 1, 2, 3, 255, 0, 0, 0, 0, 0, 0, 0}), "prefix 8"},
        {{"172.31.255.1", "255.255.0.0", "172.31.0.1"},
         bytes({172, 31, 255, 1, 255, 255, 0, 0, 172, 31, 0, 1}),
         "172.16/12"},
        {{"100.64.0.1", "255.192.0.0", "0.0.0.0"}, bytes({100, 64, 0, 1, 255, 192, 0, 0, 0, 0, 0, 0}), "100.64/10"},
        {{"169.254.3.4", "255.255.0.0", "0.0.0.0"}, bytes({169, 254, 3, 4, 255, 255, 0, 0, 0, 0, 0, 0}), "link-local"},
        {{"192.168.1.20", "255.255.255.0", ""},
         bytes({192, 168, 1, 20, 255, 255, 255, 0, 0, 0, 0, 0}),
         "a gateway left blank means none"},
        {{"192.168.1.20", "255.255.255.0", "192.168.2.1"}, std::nullopt, "gateway outside the subnet"},
        {{"192.168.1.20", "255.255.255.0", "192.168.1.20"}, std::nullopt, "gateway is the unit itself"},
        {{"192.168.1.20", "255.255.255.0", "192.168.1.0"}, std::nullopt, "gateway host part 0"},
        {{"192.168.1.20", "255.255.255.0", "192.168.1.255"}, std::nullopt, "gateway host part all ones"},
        {{"8.8.8.8", "255.0.0.0", "0.0.0.0"}, std::nullopt, "public address"},
        {{"127.0.0.5", "255.0.0.0", "0.0.0.0"}, std::nullopt, "loopback"},
        {{"10.0.0.0", "255.0.0.0", "0.0.0.0"}, std::nullopt, "host part 0"},
        {{"10.255.255.255", "255.0.0.0", "0.0.0.0"}, std::nullopt, "host part all ones"},
        {{"192.168.1.20", "255.255.255.128", "0.0.0.0"}, std::nullopt, "prefix 25"},
        {{"10.1.2.3", "254.0.0.0", "0.0.0.0"}, std::nullopt, "prefix 7"},
        {{"10.1.2.3", "255.0.255.0", "0.0.0.0"}, std::nullopt, "mask with a hole"},
        {{"", "255.255.255.0", "0.0.0.0"}, std::nullopt, "address left blank"},
        {{"192.168.1.20", "", "0.0.0.0"}, std::nullopt, "netmask left blank"},
        {{"192.168.1.", "255.255.255.0", "0.0.0.0"}, std::nullopt, "address with a blank octet"},
        {{"192.168.1.20", "255.255..0", "0.0.0.0"}, std::nullopt, "netmask with a blank octet"},
        {{"192.168.1.20", "255.255.255.0", "192.168.."}, std::nullopt, "gateway partly filled"},
    };
    check(false, cases, [this](bool r, QStringList const& t) { return run(r, t); });
    // No case may have produced a send error.
    EXPECT_TRUE(sender.errors.empty());
}

TEST_F(IpSettingsDialogTest, RedundantSettingsAreWrittenOrRefused)
{
    std::vector<Case> const cases = {
        {{"192.168.1.20", "192.168.2.20", "255.255.255.0", "0.0.0.0"},
         bytes({192, 168, 1, 20, 255, 255, 255, 0, 0, 0, 0, 0, 192, 168, 2, 20, 255, 255, 255, 0, 0, 0, 0, 0}),
         "no gateway"},
        {{"10.1.0.5", "10.2.0.5", "255.255.0.0", "10.1.0.1"},
         bytes({10, 1, 0, 5, 255, 255, 0, 0, 10, 1, 0, 1, 10, 2, 0, 5, 255, 255, 0, 0, 0, 0, 0, 0}),
         "the gateway is the primary's; the secondary has none"},
        {{"192.168.1.20", "192.168.2.20", "255.255.255.0", ""},
         bytes({192, 168, 1, 20, 255, 255, 255, 0, 0, 0, 0, 0, 192, 168, 2, 20, 255, 255, 255, 0, 0, 0, 0, 0}),
         "a gateway left blank means none"},
        {{"192.168.1.20", "192.168.1.21", "255.255.255.0", "0.0.0.0"}, std::nullopt, "same subnet"},
        {{"192.168.1.20", "192.168.2.21", "255.255.255.0", "0.0.0.0"}, std::nullopt, "host parts differ"},
        {{"192.168.1.20", "192.168.2.20", "255.255.255.0", "192.168.1.20"}, std::nullopt, "gateway is the primary"},
        {{"192.168.1.20", "192.168.2.20", "255.255.255.0", "192.168.2.20"}, std::nullopt, "gateway is the secondary"},
        {{"192.168.1.20", "8.8.2.20", "255.255.255.0", "0.0.0.0"}, std::nullopt, "secondary not allowed"},
        {{"192.168.1.20", "192.168.2.20", "255.255.255.128", "0.0.0.0"}, std::nullopt, "prefix 25"},
        {{"192.168.1.20", "", "255.255.255.0", "0.0.0.0"}, std::nullopt, "secondary left blank"},
        {{"192.168.1.20", "192.168.2.", "255.255.255.0", "0.0.0.0"}, std::nullopt, "secondary partly filled"},
        {{"192.168.1.20", "192.168.2.20", "255.255.255.0", "192..1.1"}, std::nullopt, "gateway partly filled"},
    };
    check(true, cases, [this](bool r, QStringList const& t) { return run(r, t); });
}

TEST_F(IpSettingsDialogTest, EverySendFailureIsReportedOnceAndTheDialogStillCloses)
{
    // Code 0 must be reported as no error; every other code exactly once. In each case the write
    // still happens and the dialog still closes.
    for (int code : {0, 4, 5, 6, 7}) {
        SCOPED_TRACE(code);
        sender.errors.clear();
        sender.result = code;
        Outcome const outcome = run(false, {"192.168.1.20", "255.255.255.0", "0.0.0.0"});
        EXPECT_TRUE(outcome.written.has_value());
        EXPECT_TRUE(outcome.messages.isEmpty()) << "the owner shows the failure, not the dialog";
        EXPECT_EQ(sender.errors, code == 0 ? std::vector<int>{} : std::vector<int>{code});
    }
}

// The write happens while the dialog is being accepted; the owner's failure report may run an
// event loop in which the dialog is deleted.
TEST_F(IpSettingsDialogTest, ADialogDeletedDuringTheFailureReportIsLeftAlone)
{
    QWidget owner;
    // The QPointer becomes null when the dialog is deleted, so the checks below can tell that the
    // click returned after the dialog was gone.
    QPointer<IpSettingsDialog> dialog = new IpSettingsDialog(
        unitMac(1), ip("10.77.0.10"), IpSettings{IPAddressInfo{ip("10.77.0.10"), ip("255.255.255.0")}, ip("0.0.0.0")},
        RedundantIpSettings{}, false, &sender, &owner);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    sender.result = 4;
    // The error hook deletes the dialog while its Ok click is still being handled.
    sender.reportError = [&](int) { delete dialog.data(); };
    dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    EXPECT_TRUE(dialog.isNull());
    EXPECT_EQ(sender.errors, std::vector<int>{4});
    EXPECT_EQ(sender.sent.size(), 1u);
}

TEST_F(IpSettingsDialogTest, ShowsTheStoredValuesOfItsModeOnly)
{
    // The plain and redundant settings differ in netmask and gateway, so each field shows which
    // stored set the dialog read.
    IpSettings const normal{IPAddressInfo{ip("10.77.0.10"), ip("255.255.255.0")}, ip("10.77.0.1")};
    RedundantIpSettings const redundant{
        IpSettings{IPAddressInfo{ip("10.77.0.10"), ip("255.255.0.0")}, ip("10.77.0.1")},
        IpSettings{IPAddressInfo{ip("10.78.0.10"), ip("255.255.255.0")}, ip("10.78.0.1")}};

    IpSettingsDialog normalDialog(unitMac(1), ip("10.77.0.10"), normal, redundant, false, &sender);
    EXPECT_EQ(normalDialog.windowTitle(), "IP Settings");
    EXPECT_FALSE(normalDialog.windowFlags() & Qt::WindowContextHelpButtonHint);
    auto* stack = normalDialog.findChild<QStackedWidget*>("stackedWidget");
    EXPECT_EQ(stack->currentWidget()->objectName(), "normalModePage");
    EXPECT_EQ(normalDialog.findChild<QLineEdit*>("addressLineEdit")->text(), "10.77.0.10");
    EXPECT_EQ(normalDialog.findChild<QLineEdit*>("netmaskLineEdit")->text(), "255.255.255.0");
    EXPECT_EQ(normalDialog.findChild<QLineEdit*>("gatewayLineEdit")->text(), "10.77.0.1");
    // Only the edits on the shown page get a validator: the gateway edit has one in normal mode,
    // the primary edit has none.
    EXPECT_NE(normalDialog.findChild<QLineEdit*>("gatewayLineEdit")->validator(), nullptr);
    EXPECT_EQ(normalDialog.findChild<QLineEdit*>("primaryAddressLineEdit")->validator(), nullptr);

    IpSettingsDialog redundantDialog(unitMac(1), ip("10.77.0.10"), normal, redundant, true, &sender);
    stack = redundantDialog.findChild<QStackedWidget*>("stackedWidget");
    EXPECT_EQ(stack->currentWidget()->objectName(), "redundantModePage");
    EXPECT_EQ(redundantDialog.findChild<QLineEdit*>("primaryAddressLineEdit")->text(), "10.77.0.10");
    EXPECT_EQ(redundantDialog.findChild<QLineEdit*>("secondaryAddressLineEdit")->text(), "10.78.0.10");
    EXPECT_EQ(redundantDialog.findChild<QLineEdit*>("redundantModeNetmaskLineEdit")->text(), "255.255.0.0")
        << "the shared netmask is the primary's";
    EXPECT_EQ(redundantDialog.findChild<QLineEdit*>("redundantModeGatewayLineEdit")->text(), "10.77.0.1");
    EXPECT_EQ(redundantDialog.findChild<QLineEdit*>("addressLineEdit")->validator(), nullptr);

    // An address the unit did not report leaves its edit blank.
    IpSettingsDialog blank(unitMac(1), ip("10.77.0.10"), IpSettings{}, redundant, false, &sender);
    // The empty address edit reads back as its three dots alone.
    EXPECT_EQ(blank.findChild<QLineEdit*>("addressLineEdit")->text(), "...");
}

TEST_F(IpSettingsDialogTest, TypedOctetsAreLimitedTo255AndShortOctetsReadAsTheirValue)
{
    IpSettingsDialog dialog(unitMac(3), ip("10.77.0.10"), IpSettings{}, RedundantIpSettings{}, false, &sender);
    dialog.show();
    auto* address = dialog.findChild<QLineEdit*>("addressLineEdit");
    auto* netmask = dialog.findChild<QLineEdit*>("netmaskLineEdit");
    address->setFocus();
    address->setCursorPosition(0);
    // The text is typed key by key, so the validator sees each key press; setText would go around
    // it.
    QTest::keyClicks(address, "256");
    EXPECT_NE(address->text().section('.', 0, 0), "256") << "the validator refuses 256";

    address->clear();
    address->setCursorPosition(0);
    QTest::keyClicks(address, "10.1.22.3");
    EXPECT_EQ(address->text(), "10.1.22.3");
    netmask->clear();
    netmask->setCursorPosition(0);
    QTest::keyClicks(netmask, "255.0.0.0");
    // Calls accept() directly instead of pressing Ok, which still validates and sends.
    dialog.accept();
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].requests.at(0).value.bytes(), bytes({10, 1, 22, 3, 255, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(IpSettingsDialogTest, CancelSendsNothing)
{
    QWidget owner;
    // No delete-on-close here; the owner deletes the dialog when it goes out of scope.
    auto* dialog = new IpSettingsDialog(unitMac(1), ip("10.77.0.10"),
                                        IpSettings{IPAddressInfo{ip("10.77.0.10"), ip("255.255.255.0")}, ip("0.0.0.0")},
                                        RedundantIpSettings{}, false, &sender, &owner);
    dialog->open();
    dialog->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Cancel)->click();
    // Cancel must reject the dialog without sending anything and without showing a message.
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_TRUE(sender.sent.empty());
    EXPECT_TRUE(visibleBoxes().empty());
}

} // namespace
