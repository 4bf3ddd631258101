// Tollvik's window against a simulated unit on a pseudo-terminal pair (Qt offscreen).

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSerialPort>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <chrono>
#include <memory>
#include <termios.h>

#include "AddressFields.h"
#include "AppInfo.h"
#include "DeviceInfo.h"
#include "GuiSupport.h"
#include "MainWindow.h"
#include "RefreshWidget.h"
#include "SimulatedUnit.h"

using namespace std::chrono_literals;

namespace {

// Exact text of the box shown when a command finds no open port; tests count boxes by it to tell
// this case from open failures.
const QString kNoPort = QStringLiteral("The command was not sent: no serial port is open.");
// How long a wait for the window or the unit may take before the test gives up: a guard
// against a hang, far above what a loaded machine needs, and well under the ctest limit.
constexpr int kHangGuardMs = 60000;
// One info query as it appears on the wire: the command framed by "\n\r" on both sides, the
// framing every command compared below uses.
const QByteArray kInfo("\n\rinfo\n\r");

// The application object must exist before the unit's notifier and timers.
struct WithApplication {
    WithApplication() { testApplication(); }
};

// WithApplication is a base, and bases are built before members, so the QApplication exists before
// the unit, the BoxWatcher's timer and the window are created. Members are destroyed in reverse,
// the window first.
class TerminalWindow : public ::testing::Test, private WithApplication {
protected:
    // The window gets a lambda that reads ports on each call, so a test can change ports before
    // clicking scan. The 2 ms tick makes each wait of the refresh widget short.
    TerminalWindow()
    {
        ports = QStringList{unit.portPath()};
        window = std::make_unique<MainWindow>([this] { return ports; });
        refresh()->setTickInterval(2ms);
    }

    // Looks the widget up by object name; a missing one is recorded as a non-fatal failure naming
    // it, and nullptr is returned.
    template <typename T>
    T* child(const char* name)
    {
        T* widget = window->findChild<T*>(QLatin1String(name));
        if (!widget)
            ADD_FAILURE() << "no widget " << name;
        return widget;
    }
    QString text(const char* name) { return child<QLineEdit>(name)->text(); }
    void setText(const char* name, const QString& value) { child<QLineEdit>(name)->setText(value); }
    void click(const char* name) { child<QPushButton>(name)->click(); }
    RefreshWidget* refresh() { return child<RefreshWidget>("refreshWidget"); }
    int page() { return child<QStackedWidget>("settingsStackedWidget")->currentIndex(); }

    // QTest::qWaitFor keeps processing events while it polls, so the serial port, the simulated
    // unit and the BoxWatcher keep running; false means the guard ran out.
    static bool waitFor(const std::function<bool()>& condition, int ms = kHangGuardMs)
    {
        return QTest::qWaitFor(condition, ms);
    }

    // Scan, which opens the first port listed.
    void openPort()
    {
        // An ASSERT in a void helper ends only the helper, so the calling test carries on after a
        // failure here unless it checks for a fatal failure itself.
        click("scanButton");
        ASSERT_TRUE(refresh()->isEnabled());
    }

    // Refresh and wait until the unit's answer is shown.
    void refreshAndWait(bool redundant = false)
    {
        unit.script(QStringLiteral("info"), SimulatedUnit::infoReply(redundant));
        refresh()->findChild<QPushButton*>(QStringLiteral("refreshButton"))->click();
        ASSERT_TRUE(waitFor([&] { return unit.idle() && text("port2GatewayLineEdit") == QStringLiteral("0.0.0.0"); }));
        ASSERT_TRUE(waitFor([&] { return unit.commands().contains(QStringLiteral("info")); }));
    }

    // Lets the line and the event loop settle.
    static void settle(int ms = 50) { QTest::qWait(ms); }

    SimulatedUnit unit;
    BoxWatcher boxes;
    QStringList ports;
    std::unique_ptr<MainWindow> window;
};

} // namespace

TEST_F(TerminalWindow, StartsWithNothingToRefreshAndEverythingElseUsable)
{
    EXPECT_EQ(appinfo::windowTitle(), QStringLiteral("Tollvik - Version 2.0.1"));
    // Refresh needs an open port, so it starts disabled, while the command buttons stay enabled
    // and each reports a missing port itself.
    EXPECT_FALSE(refresh()->isEnabled());
    for (const char* name : {"applyNormalButton", "applyRedundantButton", "setNetworkModeButton", "factoryResetButton"})
        EXPECT_TRUE(child<QPushButton>(name)->isEnabled()) << name;
    EXPECT_EQ(page(), 0);
    for (QLineEdit* edit : window->findChildren<QLineEdit*>())
        EXPECT_TRUE(edit->text().isEmpty()) << edit->objectName().toStdString();
    // The fields that show the unit's report are disabled; the settings inputs are editable.
    EXPECT_FALSE(child<QLineEdit>("macAddressLineEdit")->isEnabled());
    EXPECT_FALSE(child<QLineEdit>("port1IpLineEdit")->isEnabled());
    EXPECT_TRUE(child<QLineEdit>("normalIpAddressLineEdit")->isEnabled());
}

TEST_F(TerminalWindow, ScanOpensTheFirstPortAt57600Baud8N1WithoutFlowControl)
{
    // Only the first path is opened, so the missing second one raises no box even though the combo
    // lists both.
    ports.append(QStringLiteral("/dev/tollvik-not-there")); // only the first is opened
    openPort();
    EXPECT_EQ(child<QComboBox>("portComboBox")->count(), 2);
    EXPECT_TRUE(boxes.seen().isEmpty());

    termios tio{};
    // The line settings are read through tcgetattr on the unit's descriptor of the pseudo-terminal
    // pair, not from the window.
    ASSERT_EQ(::tcgetattr(unit.portFd(), &tio), 0);
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B57600));
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B57600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & PARENB, 0u);
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
    EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(tio.c_lflag & (ECHO | ICANON), 0u); // raw: replies and commands pass unchanged

    // No ports any more: the list empties, the port is closed, the refresh control stays usable.
    ports.clear();
    click("scanButton");
    EXPECT_EQ(child<QComboBox>("portComboBox")->count(), 0);
    EXPECT_TRUE(refresh()->isEnabled());
    // The count is checked right after click() returns, so the window has shown the box and the
    // watcher has closed it within that call; nothing reaches the unit.
    refresh()->findChild<QPushButton*>(QStringLiteral("refreshButton"))->click();
    EXPECT_EQ(boxes.count(kNoPort), 1);
    EXPECT_TRUE(unit.wire().isEmpty());
}

TEST_F(TerminalWindow, OpenFailureIsReportedOnce)
{
    ports = QStringList{QStringLiteral("/dev/tollvik-not-there")};
    // Scanning a path that does not exist still enables refresh, and the open failure gives
    // exactly one critical box carrying the port's error text.
    click("scanButton");
    EXPECT_TRUE(refresh()->isEnabled());
    ASSERT_EQ(boxes.seen().size(), 1);
    EXPECT_EQ(boxes.seen()[0].title, QStringLiteral("Critical Error"));
    EXPECT_EQ(boxes.seen()[0].icon, QMessageBox::Critical);
    EXPECT_FALSE(boxes.seen()[0].text.isEmpty());
}

TEST_F(TerminalWindow, RefreshShowsTheUnitHoweverItsReplyIsCut)
{
    openPort();
    // pieceSize 0 sends the reply at once; otherwise it goes in pieces of that many bytes with
    // pauseMs between them, so lines may be split mid-field.
    struct Delivery {
        const char* name;
        int pieceSize;
        int pauseMs;
    };
    for (const Delivery& d : {Delivery{"whole", 0, 0}, Delivery{"pieces of 7", 7, 1}, Delivery{"byte by byte", 1, 0}}) {
        SCOPED_TRACE(d.name);
        unit.setDelivery(d.pieceSize, d.pauseMs);
        // The wire is cleared each round so it holds only this refresh's bytes: exactly one info
        // command per delivery.
        unit.clearWire();
        refreshAndWait();
        EXPECT_EQ(unit.wire(), kInfo);
        EXPECT_EQ(text("deviceTypeLineEdit"), QStringLiteral("VR-5"));
        EXPECT_EQ(text("deviceSerialLineEdit"), QStringLiteral("D-1234"));
        EXPECT_EQ(text("firmwareVersionLineEdit"), QStringLiteral("3.1.4"));
        EXPECT_EQ(text("boardSerialLineEdit"), QStringLiteral("B-77"));
        EXPECT_EQ(text("macAddressLineEdit"), QStringLiteral("00:1A:2B:3C:4D:5E"));
        EXPECT_EQ(text("boardIdLineEdit"), QStringLiteral("42"));
        EXPECT_EQ(text("networkModeLineEdit"), QStringLiteral("Normal"));
        EXPECT_EQ(text("normalModeIpLineEdit"), QStringLiteral("192.168.1.20"));
        EXPECT_EQ(text("normalModeMaskLineEdit"), QStringLiteral("255.255.255.0"));
        EXPECT_EQ(text("normalModeGatewayLineEdit"), QStringLiteral("192.168.1.1"));
        EXPECT_EQ(text("port2IpLineEdit"), QStringLiteral("192.168.2.20"));
        EXPECT_EQ(page(), 0);
        // In normal mode the normal settings page is also filled with the reported values, ready
        // for editing.
        EXPECT_EQ(text("normalIpAddressLineEdit"), QStringLiteral("192.168.1.20"));
        EXPECT_EQ(text("normalSubnetMaskLineEdit"), QStringLiteral("255.255.255.0"));
        EXPECT_EQ(text("normalGatewayLineEdit"), QStringLiteral("192.168.1.1"));
    }
    EXPECT_TRUE(boxes.seen().isEmpty());
}

TEST_F(TerminalWindow, RedundantUnitShowsTheRedundantPageUntilTheNextCommand)
{
    openPort();
    refreshAndWait(/*redundant=*/true);
    EXPECT_EQ(text("networkModeLineEdit"), QStringLiteral("Redundant"));
    EXPECT_EQ(page(), 1);
    EXPECT_EQ(text("primaryIpAddressLineEdit"), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(text("secondaryIpAddressLineEdit"), QStringLiteral("192.168.2.20"));
    EXPECT_EQ(text("redundantSubnetMaskLineEdit"), QStringLiteral("255.255.255.0"));
    EXPECT_EQ(text("redundantGatewayLineEdit"), QStringLiteral("192.168.1.1"));
    // Only the page matching the reported mode is filled; the normal page stays empty.
    EXPECT_TRUE(text("normalIpAddressLineEdit").isEmpty());

    // A command empties the record: normal page with empty fields until the unit answers; the
    // redundant page keeps what it held.
    unit.script(QStringLiteral("info"), QByteArray());
    refresh()->findChild<QPushButton*>(QStringLiteral("refreshButton"))->click();
    EXPECT_EQ(page(), 0);
    EXPECT_TRUE(text("macAddressLineEdit").isEmpty());
    EXPECT_TRUE(text("port1IpLineEdit").isEmpty());
    // The emptied record reads as normal mode, matching the switch back to page 0.
    EXPECT_EQ(text("networkModeLineEdit"), QStringLiteral("Normal"));
    EXPECT_EQ(text("primaryIpAddressLineEdit"), QStringLiteral("192.168.1.20"));
}

TEST_F(TerminalWindow, ApplySendsTheCheckedSettingsInCanonicalFormThenQueriesOnDone)
{
    openPort();
    unit.script(QStringLiteral("setip"), "Done.\r\n");
    unit.script(QStringLiteral("setip_r"), "Done.\r\n");
    struct Case {
        const char* name;
        bool redundant;
        QStringList fields; // normal: ip, mask, gateway; redundant: primary, secondary, mask, gateway
        QByteArray wire;
    };
    const QVector<Case> cases{
        {"normal, empty gateway",
         false,
         {"192.168.1.20", "255.255.255.0", ""},
         "\n\rsetip 192.168.1.20 255.255.255.0 0.0.0.0\n\r"},
        {"normal, leading zeros",
         false,
         {"192.168.001.010", "255.255.255.000", "192.168.001.001"},
         "\n\rsetip 192.168.1.10 255.255.255.0 192.168.1.1\n\r"},
        {"redundant, mask twice",
         true,
         {"192.168.1.100", "192.168.002.100", "255.255.255.0", ""},
         "\n\rsetip_r 192.168.1.100 192.168.2.100 255.255.255.0 255.255.255.0 0.0.0.0\n\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "Done." byte by byte for one of them
        unit.script(QStringLiteral("setip_r"), "Done.\r\n", c.redundant ? 1 : 0);
        unit.script(QStringLiteral("info"), SimulatedUnit::infoReply(false), 0);
        unit.clearWire();
        if (c.redundant) {
            setText("primaryIpAddressLineEdit", c.fields[0]);
            setText("secondaryIpAddressLineEdit", c.fields[1]);
            setText("redundantSubnetMaskLineEdit", c.fields[2]);
            setText("redundantGatewayLineEdit", c.fields[3]);
            click("applyRedundantButton");
        } else {
            setText("normalIpAddressLineEdit", c.fields[0]);
            setText("normalSubnetMaskLineEdit", c.fields[1]);
            setText("normalGatewayLineEdit", c.fields[2]);
            click("applyNormalButton");
        }
        // "Done." leads to exactly one information query, whose answer is shown.
        ASSERT_TRUE(waitFor([&] { return unit.idle() && text("port2GatewayLineEdit") == QStringLiteral("0.0.0.0"); }));
        // The settle gives any further query time to reach the wire before the comparison, so the
        // comparison shows that exactly one info followed the command.
        settle();
        EXPECT_EQ(unit.wire(), c.wire + kInfo);
        EXPECT_EQ(text("macAddressLineEdit"), QStringLiteral("00:1A:2B:3C:4D:5E"));
    }
    EXPECT_TRUE(boxes.seen().isEmpty());
}

TEST_F(TerminalWindow, InvalidSettingsAreReportedAndNothingIsSent)
{
    openPort();
    // A refresh first fills the fields with the unit's values, which the window puts back after
    // each rejection.
    refreshAndWait();
    unit.clearWire();
    struct Case {
        bool redundant;
        QStringList fields;
        QString message;
    };
    const QVector<Case> cases{
        {false, {"8.8.8.8", "255.0.0.0", ""}, "Invalid IP Address."},
        {false, {"192.168.1.10", "255.255.255.128", ""}, "Invalid Netmask."},
        {false, {"192.168.1.10", "255.255.255.0", "192.168.2.1"}, "Invalid Gateway."},
        {false, {" 192.168.1.10", "255.255.255.0", ""}, "IP address invalid."},
        {false, {"192.168.1.10", "255.255.255.0", " "}, "IP address invalid."},
        {true, {"192.168.1.100", "192.168.1.101", "255.255.255.0", ""}, "Invalid IP Address."},
        {true, {"192.168.1.100", "192.168.2.100", "255.255.255.0", "192.168.2.1"}, "Invalid Gateway."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        boxes.clear();
        if (c.redundant) {
            setText("primaryIpAddressLineEdit", c.fields[0]);
            setText("secondaryIpAddressLineEdit", c.fields[1]);
            setText("redundantSubnetMaskLineEdit", c.fields[2]);
            setText("redundantGatewayLineEdit", c.fields[3]);
            click("applyRedundantButton");
        } else {
            setText("normalIpAddressLineEdit", c.fields[0]);
            setText("normalSubnetMaskLineEdit", c.fields[1]);
            setText("normalGatewayLineEdit", c.fields[2]);
            click("applyNormalButton");
        }
        ASSERT_EQ(boxes.seen().size(), 1);
        // Validation messages use the application's title, unlike the "Critical Error" title of
        // port failures.
        EXPECT_EQ(boxes.seen()[0].title, QStringLiteral("Tollvik"));
        EXPECT_EQ(boxes.seen()[0].text, c.message);
        // The unit's last reported values are back (normal mode: the normal page).
        EXPECT_EQ(text("normalIpAddressLineEdit"), QStringLiteral("192.168.1.20"));
        EXPECT_EQ(text("normalGatewayLineEdit"), QStringLiteral("192.168.1.1"));
    }
    // After all rows, a short settle lets any stray write arrive before checking that nothing at
    // all was sent.
    settle();
    EXPECT_TRUE(unit.wire().isEmpty());
}

TEST_F(TerminalWindow, ModeAndResetQuestionsSendTheirCommandAndRefreshAfter13Ticks)
{
    openPort();
    struct Case {
        const char* button; // which question
        QString answer;
        QByteArray wire; // empty: nothing sent, no wait
    };
    const QVector<Case> cases{
        {"setNetworkModeButton", "Normal Mode", "\n\rnet mode n\n\r"},
        {"setNetworkModeButton", "Redundant Mode", "\n\rnet mode r\n\r"},
        {"setNetworkModeButton", "Cancel", ""},
        {"factoryResetButton", "OK", "\n\rreset all\n\r"},
        {"factoryResetButton", "Cancel", ""},
    };
    auto* bar = refresh()->findChild<QProgressBar*>(QStringLiteral("refreshProgressBar"));
    ASSERT_NE(bar, nullptr);
    // The bar's range is RefreshWidget::kWaitTicks, checked against the 13 ticks expected below.
    EXPECT_EQ(bar->maximum(), RefreshWidget::kWaitTicks);
    EXPECT_EQ(bar->format(), QStringLiteral("Please Wait..."));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.button) + " " + c.answer.toStdString());
        boxes.clear();
        unit.clearWire();
        unit.script(QStringLiteral("info"), SimulatedUnit::infoReply(false));
        // The chooser answers the question with this row's button text; c stays alive for the
        // whole iteration, so capturing it by reference is enough.
        boxes.setChooser([&](const SeenBox&) { return c.answer; });
        QVector<int> ticks;
        // ticks is local to the iteration, so the connection is removed at its end; otherwise a
        // later value change would append to a destroyed vector.
        const auto tickConnection =
            QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) { ticks.append(value); });
        QSignalSpy refreshes(refresh(), &RefreshWidget::refreshRequired);
        click(c.button);
        ASSERT_EQ(boxes.seen().size(), 1);
        const SeenBox& box = boxes.seen()[0];
        EXPECT_EQ(box.icon, QMessageBox::Question);
        EXPECT_EQ(box.defaultButton, QStringLiteral("Cancel"));
        if (QByteArray(c.button) == "setNetworkModeButton") {
            EXPECT_EQ(box.text,
                      QStringLiteral("Select Normal Mode or Redundant Mode\nby clicking on the corresponding button."));
            EXPECT_EQ(box.informativeText,
                      QStringLiteral("The device will reboot if different from the current network mode."));
            EXPECT_EQ(box.buttons, (QStringList{"Cancel", "Normal Mode", "Redundant Mode"}));
        } else {
            EXPECT_EQ(box.text, QStringLiteral("Reset to factory default settings?"));
            EXPECT_EQ(box.informativeText,
                      QStringLiteral("All user parameters will be erased\nand the device will reboot."));
            EXPECT_EQ(box.buttons, (QStringList{"Cancel", "OK"}));
        }
        // Cancel sends nothing and starts no wait.
        if (c.wire.isEmpty()) {
            EXPECT_FALSE(refresh()->isWaiting());
            settle();
            EXPECT_TRUE(unit.wire().isEmpty());
        } else {
            EXPECT_TRUE(refresh()->isWaiting());
            // Index 1 of the refresh widget is the waiting view; it returns to 0 once
            // refreshRequired has been emitted.
            EXPECT_EQ(refresh()->currentIndex(), 1);
            ASSERT_TRUE(waitFor([&] { return refreshes.count() > 0; }));
            EXPECT_EQ(refresh()->currentIndex(), 0);
            // 13 ticks, then one information query.
            EXPECT_EQ(ticks.mid(ticks.indexOf(1)), (QVector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
            ASSERT_TRUE(
                waitFor([&] { return unit.idle() && text("port2GatewayLineEdit") == QStringLiteral("0.0.0.0"); }));
            settle();
            // Exactly one refresh per command, and the wire holds the command followed by one
            // info.
            EXPECT_EQ(refreshes.count(), 1);
            EXPECT_EQ(unit.wire(), c.wire + kInfo);
        }
        QObject::disconnect(tickConnection);
    }
}

TEST(TerminalRefreshWidget, RefreshAtOnceAndAWaitRestartsFromZero)
{
    testApplication();
    RefreshWidget widget;
    QSignalSpy refreshes(&widget, &RefreshWidget::refreshRequired);
    // The refresh button asks for a refresh at once, without a wait.
    widget.findChild<QPushButton*>(QStringLiteral("refreshButton"))->click();
    EXPECT_EQ(refreshes.count(), 1);

    widget.setTickInterval(3ms);
    auto* bar = widget.findChild<QProgressBar*>(QStringLiteral("refreshProgressBar"));
    widget.startWaiting();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->value() >= 5; }, kHangGuardMs));
    QVector<int> ticks;
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int value) { ticks.append(value); });
    // A second startWaiting while the first wait is at 5 or more restarts it: the recorded values
    // run 0 to 13 once, and only one more refreshRequired follows, still only two in all after a
    // further 30 ms.
    widget.startWaiting();
    ASSERT_TRUE(QTest::qWaitFor([&] { return refreshes.count() == 2; }, kHangGuardMs));
    QTest::qWait(30);
    EXPECT_EQ(refreshes.count(), 2);
    EXPECT_EQ(ticks, (QVector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    EXPECT_EQ(widget.currentIndex(), 0);
    EXPECT_FALSE(widget.isWaiting());
}

TEST_F(TerminalWindow, CommandsWithoutAnOpenPortReportAndChangeNothing)
{
    openPort();
    refreshAndWait();
    ports.clear();
    click("scanButton"); // closes the port
    unit.clearWire();
    // The chooser accepts both questions (Normal Mode, OK), so only the missing port stops the
    // commands.
    boxes.setChooser([](const SeenBox& box) {
        return box.buttons.contains(QStringLiteral("Normal Mode")) ? QStringLiteral("Normal Mode")
                                                                   : QStringLiteral("OK");
    });

    refresh()->findChild<QPushButton*>(QStringLiteral("refreshButton"))->click();
    click("setNetworkModeButton");
    EXPECT_FALSE(refresh()->isWaiting());
    click("factoryResetButton");
    EXPECT_FALSE(refresh()->isWaiting());
    // Only the address is changed; mask and gateway still hold the refreshed values, so validation
    // passes and the apply gets as far as sending.
    setText("normalIpAddressLineEdit", QStringLiteral("192.168.1.30"));
    click("applyNormalButton");

    // Four: refresh, mode question, reset question and apply each report the missing port once.
    EXPECT_EQ(boxes.count(kNoPort), 4);
    for (const SeenBox& box : boxes.seen()) {
        if (box.text == kNoPort) {
            EXPECT_EQ(box.title, QStringLiteral("Critical Error"));
        }
    }
    // What the unit reported is still shown.
    EXPECT_EQ(text("macAddressLineEdit"), QStringLiteral("00:1A:2B:3C:4D:5E"));
    EXPECT_EQ(text("port1IpLineEdit"), QStringLiteral("192.168.1.20"));
    EXPECT_EQ(refresh()->currentIndex(), 0);
    settle();
    EXPECT_TRUE(unit.wire().isEmpty());
}

TEST_F(TerminalWindow, HangUpClosesThePortAndChoosingItAgainReopensIt)
{
    openPort();
    refreshAndWait();
    // A 300 ms answer delay keeps the box open, so any further error during that time would show
    // as a second box and raise mostOpenAtOnce.
    boxes.setDelay(300); // the box stays open a while: no further box may appear meanwhile
    unit.hangUp();
    ASSERT_TRUE(waitFor([&] { return !boxes.seen().isEmpty(); }));
    ASSERT_TRUE(waitFor([&] { return boxes.openNow() == 0; }));
    settle(100);
    ASSERT_EQ(boxes.seen().size(), 1);
    EXPECT_EQ(boxes.seen()[0].title, QStringLiteral("Critical Error"));
    EXPECT_EQ(boxes.mostOpenAtOnce(), 1);

    // While the unit is gone a refresh tries to open the port again: the port's own error
    // is reported, nothing is sent and what the unit reported stays.
    boxes.setDelay(0);
    boxes.clear();
    // With the unit gone, refresh tries to open the port again, so the box carries the open error
    // rather than kNoPort.
    refresh()->findChild<QPushButton*>(QStringLiteral("refreshButton"))->click();
    ASSERT_EQ(boxes.seen().size(), 1);
    EXPECT_EQ(boxes.seen()[0].title, QStringLiteral("Critical Error"));
    EXPECT_NE(boxes.seen()[0].text, kNoPort);
    EXPECT_EQ(text("macAddressLineEdit"), QStringLiteral("00:1A:2B:3C:4D:5E"));

    // The unit is back: choosing the port in the list opens it as on first use, without
    // sending anything; what the unit then says is shown.
    unit.comeBack();
    unit.clearWire();
    boxes.clear();
    auto* combo = child<QComboBox>("portComboBox");
    ASSERT_EQ(combo->currentText(), unit.portPath());
    // Emitting activated directly stands in for the user choosing the first entry, without needing
    // input events.
    emit combo->activated(0);
    settle();
    EXPECT_TRUE(boxes.seen().isEmpty());
    EXPECT_TRUE(unit.wire().isEmpty());
    // An unrequested redundant report switching the page shows that the reopened port is being
    // read.
    unit.send(SimulatedUnit::infoReply(true));
    ASSERT_TRUE(waitFor([&] { return page() == 1; }));

    // Hung up again: the next command itself opens the port again.
    unit.hangUp();
    // boxes was cleared before the reopen, so the one box seen is the second hang-up's.
    ASSERT_TRUE(waitFor([&] { return boxes.seen().size() == 1 && boxes.openNow() == 0; })) << boxes.seen().size();
    unit.comeBack();
    refreshAndWait();
    EXPECT_EQ(boxes.count(kNoPort), 0);
    // The refresh reopened the port itself and got a normal reply, so page 0 is back.
    EXPECT_EQ(page(), 0);
}

// The port's own error signal, as QSerialPort raises it (thousands of times when a device
// vanishes on some systems).
static void raisePortError(MainWindow& window, QSerialPort::SerialPortError error)
{
    // Calls the slot by name through the meta-object system with a direct connection, so it runs
    // at once on this thread; the slot must keep that name and stay invokable.
    QMetaObject::invokeMethod(&window, "onErrorOccurred", Qt::DirectConnection,
                              Q_ARG(QSerialPort::SerialPortError, error));
}

// A storm of one error gives one box at a time. A passing error (a read or write that
// failed once) keeps the port and the line working; an error after which the port cannot
// work closes it before the box opens, and the next command opens it again.
TEST_F(TerminalWindow, ErrorStormGivesOneBoxAndOnlyAnUnusablePortIsClosed)
{
    struct Case {
        const char* name;
        QSerialPort::SerialPortError error;
    };
    for (const Case& c : {Case{"read error", QSerialPort::ReadError}, Case{"write error", QSerialPort::WriteError},
                          Case{"device gone", QSerialPort::ResourceError}}) {
        SCOPED_TRACE(c.name);
        openPort();
        refreshAndWait();
        boxes.clear();
        unit.clearWire();
        // NoError is ignored: no box.
        raisePortError(*window, QSerialPort::NoError);
        EXPECT_TRUE(boxes.seen().isEmpty());

        int raised = 0;
        QTimer storm;
        storm.setInterval(0);
        // A zero-interval timer fires whenever the event loop runs, here inside the modal box
        // opened below, raising 50 errors per firing.
        QObject::connect(&storm, &QTimer::timeout, [&] {
            for (int i = 0; i < 50; ++i, ++raised)
                raisePortError(*window, c.error);
        });
        storm.start();
        boxes.setDelay(200); // the box stays open while the storm goes on
        // This call opens the box and returns only after the watcher answers it 200 ms later, so
        // the storm runs meanwhile; stopping it right after keeps further errors out of the next
        // steps.
        raisePortError(*window, c.error);
        storm.stop();
        EXPECT_GE(raised, 50); // at least one burst while the box was open
        settle(20);
        ASSERT_EQ(boxes.seen().size(), 1);
        EXPECT_EQ(boxes.seen()[0].title, QStringLiteral("Critical Error"));
        EXPECT_EQ(boxes.mostOpenAtOnce(), 1);

        // Either way the line works afterwards: the refresh reaches the unit.
        boxes.setDelay(0);
        // For read and write errors the port stayed open; after ResourceError the refresh reopens
        // it. Either way only info reaches the unit and kNoPort never appears.
        refreshAndWait(true);
        EXPECT_EQ(page(), 1);
        EXPECT_EQ(boxes.count(kNoPort), 0);
        EXPECT_EQ(unit.commands(), QStringList{QStringLiteral("info")});
    }
}

TEST_F(TerminalWindow, DoneAndErrorLinesCauseOneReactionHoweverTheyArrive)
{
    openPort();
    struct Case {
        const char* name;
        QByteArray reply;
        int pieceSize;
        int boxDelayMs; // how long the "Invalid configuration" box stays open
        int errorBoxes;
    };
    // "Done." counts even without a line end. An "Error!" line gives exactly one box whether it
    // arrives whole or byte by byte, while the box is open or with its line end arriving later,
    // and text following it adds none.
    const QVector<Case> cases{
        {"Done. byte by byte", "Done.\r\n", 1, 0, 0},
        {"Done. without line end", "Done.", 0, 0, 0},
        {"Error! whole", "Error! gateway unreachable\r\n", 0, 0, 1},
        {"Error! byte by byte, box open meanwhile", "Error! gateway unreachable\r\nmore = text\r\n", 1, 150, 1},
        {"Error! then its line end", "Error!", 0, 100, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        boxes.setDelay(c.boxDelayMs);
        unit.clearWire();
        unit.script(QStringLiteral("setip"), c.reply, c.pieceSize);
        unit.script(QStringLiteral("info"), SimulatedUnit::infoReply(false), 0);
        setText("normalIpAddressLineEdit", QStringLiteral("192.168.1.20"));
        setText("normalSubnetMaskLineEdit", QStringLiteral("255.255.255.0"));
        setText("normalGatewayLineEdit", QString());
        click("applyNormalButton");
        if (QByteArray(c.name) == "Error! then its line end")
            QTimer::singleShot(40, [&] { unit.send("\r\n"); }); // arrives while the box is open
        ASSERT_TRUE(waitFor([&] { return unit.commands().contains(QStringLiteral("info")); }));
        ASSERT_TRUE(waitFor([&] { return unit.idle() && text("port2GatewayLineEdit") == QStringLiteral("0.0.0.0"); }));
        settle(100);
        EXPECT_EQ(boxes.count(QStringLiteral("Invalid configuration")), c.errorBoxes);
        EXPECT_EQ(boxes.seen().size(), c.errorBoxes);
        for (const SeenBox& box : boxes.seen())
            EXPECT_EQ(box.title, QStringLiteral("Tollvik"));
        // Error or not, the command is followed by one info query.
        EXPECT_EQ(unit.commands(), (QStringList{"setip 192.168.1.20 255.255.255.0 0.0.0.0", "info"}));
        EXPECT_EQ(text("macAddressLineEdit"), QStringLiteral("00:1A:2B:3C:4D:5E"));
    }
}

TEST_F(TerminalWindow, ChattyUnitIsFollowed)
{
    openPort();
    refreshAndWait();
    // The unit keeps sending these lines unasked; each one must update its field.
    unit.startChatter("version fw = 9.9.9\r\nlink = up\r\nboard id = 43\r\n", 1);
    // The window follows the chatter while it goes on.
    ASSERT_TRUE(waitFor([&] {
        return text("firmwareVersionLineEdit") == QStringLiteral("9.9.9") &&
               text("boardIdLineEdit") == QStringLiteral("43");
    }));
    // A query in the middle of the chatter: its answer is shown, the chatter goes on.
    unit.clearWire();
    unit.script(QStringLiteral("info"), SimulatedUnit::infoReply(true));
    refresh()->findChild<QPushButton*>(QStringLiteral("refreshButton"))->click();
    // The reply is interleaved with chatter lines, yet all its fields must arrive.
    ASSERT_TRUE(waitFor([&] { return text("networkModeLineEdit") == QStringLiteral("Redundant"); }));
    ASSERT_TRUE(waitFor([&] { return unit.idle() && text("port2IpLineEdit") == QStringLiteral("192.168.2.20"); }));
    // The chatter after the answer (board id 43 again) is shown beside the answer's fields,
    // and so is a last line after the unit has fallen silent.
    ASSERT_TRUE(waitFor([&] { return text("boardIdLineEdit") == QStringLiteral("43"); }));
    unit.stopChatter();
    unit.send("board id = 44\r\n");
    ASSERT_TRUE(waitFor([&] { return text("boardIdLineEdit") == QStringLiteral("44"); }));
    EXPECT_EQ(text("macAddressLineEdit"), QStringLiteral("00:1A:2B:3C:4D:5E"));
    EXPECT_EQ(text("networkModeLineEdit"), QStringLiteral("Redundant"));
    // The window sent only the one query; chatter is never answered.
    EXPECT_EQ(unit.wire(), kInfo);
    EXPECT_TRUE(boxes.seen().isEmpty());
}

TEST(TerminalDisplayHelpers, DeviceTypeNamesAndAddressTexts)
{
    testApplication();
    // Only the full eight-digit codes are named: an unlisted code, a shortened form of a listed
    // one and an empty text come back unchanged.
    const QVector<QPair<QString, QString>> types{
        {"0x00000001", "VR-1"}, {"0x00000002", "VR-6"},
        {"0x00000004", "VR-3"}, {"0x00000008", "VR-5"},
        {"0x00000020", "VP-8"}, {"0x00000100", "VR-2N"},
        {"0x00000200", "VS-9"}, {"0x00000010", "0x00000010"},
        {"0x8", "0x8"},         {"", ""},
    };
    for (const auto& [code, name] : types)
        EXPECT_EQ(deviceTypeName(code), name) << code.toStdString();

    struct Case {
        QString text;
        bool fills;
    };
    // The text must be exactly three parts separated by single spaces; a doubled space, two parts
    // or four parts leave the fields empty.
    for (const Case& c : {Case{"10.0.0.2 255.0.0.0 10.0.0.1", true}, Case{"10.0.0.2  255.0.0.0 10.0.0.1", false},
                          Case{"10.0.0.2 255.0.0.0", false}, Case{"10.0.0.2 255.0.0.0 10.0.0.1 x", false}}) {
        SCOPED_TRACE(c.text.toStdString());
        AddressFields fields;
        // Declared after fields, so it is destroyed first and takes the reparented line edits with
        // it while fields still exists.
        QWidget owner; // takes the fields over
        for (QLineEdit* e : {fields.ip, fields.mask, fields.gateway})
            e->setParent(&owner);
        // The line edits start disabled, as display-only fields.
        EXPECT_FALSE(fields.ip->isEnabled());
        fields.setFromString(c.text);
        EXPECT_EQ(fields.ip->text(), c.fills ? QStringLiteral("10.0.0.2") : QString());
        EXPECT_EQ(fields.gateway->text(), c.fills ? QStringLiteral("10.0.0.1") : QString());

        // On a text that does not fit, AddressTriple keeps its previous values, so "a" stays.
        AddressTriple triple{"a", "b", "c"};
        triple.fromString(c.text);
        EXPECT_EQ(triple.ip, c.fills ? QStringLiteral("10.0.0.2") : QStringLiteral("a"));
    }
}
