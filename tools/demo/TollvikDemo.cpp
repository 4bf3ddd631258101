// Tollvik's demo: the terminal window talking to a simulated unit on a pseudo-terminal.
//
// The window is the program's own MainWindow; only its port list differs: the unit's
// pseudo-terminal comes first (QSerialPortInfo does not list pseudo-terminals), then the
// ports QSerialPortInfo reports. The tests hand the window their unit the same way
// (tests/terminal/). At start the demo presses Scan (which opens the first port, the unit's)
// and Refresh, so the window shows the unit at once; from there on it is the user's.
//
// The unit (tests/terminal/SimulatedUnit) answers like a real one and keeps what it is told:
// "info" gives its identity and settings, "setip" and "setip_r" change its addresses and say
// "Done.", "net mode n|r" changes its mode (it reboots: no answer), "reset all" brings back
// its factory settings (no answer either).
//
// Environment: TQ_DEMO_SECONDS=<n> ends the demo after n seconds (for unattended runs).
// SIGINT and SIGTERM end it as closing the window does, so the unit's pseudo-terminal and
// its link folder go with it.
// Started by tools/demo/run-terminal-demo.sh.

#include <QApplication>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "AppInfo.h"
#include "MainWindow.h"
#include "SimulatedUnit.h"
#include "Startup.h"

namespace {

QTextStream& out()
{
    static QTextStream stream(stdout);
    return stream;
}

void say(const QString& text)
{
    out() << "TollvikDemo: " << text << Qt::endl;
}

// A unit's settings as it keeps them between commands.
struct UnitState {
    QString deviceType = QStringLiteral("0x00000008");
    QString deviceSerial = QStringLiteral("D-1234");
    QString firmwareVersion = QStringLiteral("3.1.4");
    QString boardSerial = QStringLiteral("B-77");
    QString macAddress = QStringLiteral("00:1A:2B:3C:4D:5E");
    QString boardId = QStringLiteral("42");
    bool redundant = false;
    QString normal = QStringLiteral("192.168.1.20 255.255.255.0 192.168.1.1");
    QString port1 = QStringLiteral("192.168.1.20 255.255.255.0 192.168.1.1");
    QString port2 = QStringLiteral("192.168.2.20 255.255.255.0 0.0.0.0");

    QByteArray infoReply() const
    {
        const QString text = QStringLiteral("device type = %1\r\n"
                                            "s/n device = %2\r\n"
                                            "version fw = %3\r\n"
                                            "s/n board = %4\r\n"
                                            "mac address = %5\r\n"
                                            "board id = %6\r\n"
                                            "network mode = %7\r\n"
                                            "ip(n) port(x) = %8\r\n"
                                            "ip(r) port(1) = %9\r\n"
                                            "ip(r) port(2) = %10\r\n")
                                 .arg(deviceType, deviceSerial, firmwareVersion, boardSerial, macAddress, boardId,
                                      redundant ? QStringLiteral("r") : QStringLiteral("n"), normal, port1)
                                 .arg(port2);
        return text.toUtf8();
    }
};

// The simulated unit's side of the protocol: what each command does to its state.
void obey(UnitState& state, SimulatedUnit& unit, const QString& command)
{
    say(QStringLiteral("unit received \"%1\"").arg(command));
    const QStringList words = command.split(QLatin1Char(' '));
    if (words.value(0) == QLatin1String("setip") && words.size() == 4) {
        state.normal = words.mid(1).join(QLatin1Char(' '));
    } else if (words.value(0) == QLatin1String("setip_r") && words.size() == 6) {
        // primary, secondary, mask (port 1), mask (port 2), gateway
        state.port1 = QStringList{words[1], words[3], words[5]}.join(QLatin1Char(' '));
        state.port2 = QStringList{words[2], words[4], words[5]}.join(QLatin1Char(' '));
    } else if (command == QLatin1String("net mode r") || command == QLatin1String("net mode n")) {
        state.redundant = command.endsWith(QLatin1Char('r'));
    } else if (command == QLatin1String("reset all")) {
        state = UnitState{};
    }
    unit.script(QStringLiteral("info"), state.infoReply());
}

// SIGINT and SIGTERM reach the event loop through a pipe: the handler only writes a byte.
int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

bool quitOnSignals()
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        say(QStringLiteral("ended by a signal"));
        QApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

} // namespace

int main(int argc, char* argv[])
{
    tollvik::prepareApplication();
    QApplication app(argc, argv);
    tollvik::styleApplication(app);
    if (!quitOnSignals())
        say(QStringLiteral("SIGINT and SIGTERM cannot be caught: they leave the unit's link folder behind"));

    UnitState state;
    SimulatedUnit unit;
    unit.script(QStringLiteral("info"), state.infoReply());
    unit.script(QStringLiteral("setip"), "Done.\r\n");
    unit.script(QStringLiteral("setip_r"), "Done.\r\n");
    unit.setCommandHook([&](const QString& command) { obey(state, unit, command); });
    say(QStringLiteral("simulated unit on %1").arg(unit.portPath()));

    // The list names the pseudo-terminal itself ("/dev/pts/<n>"), as short as a real port's name.
    const QString unitPort = QFileInfo(unit.portPath()).symLinkTarget();
    say(QStringLiteral("the window lists it as %1").arg(unitPort));
    MainWindow window([unitPort] { return QStringList{unitPort} + MainWindow::availablePortNames(); });
    window.setWindowTitle(appinfo::windowTitle());
    QObject::connect(window.findChild<QLineEdit*>(QStringLiteral("macAddressLineEdit")), &QLineEdit::textChanged,
                     [](const QString& mac) {
                         if (!mac.isEmpty())
                             say(QStringLiteral("the window shows the unit with MAC address %1").arg(mac));
                     });
    window.show();

    // Scan opens the first port listed, the unit's; Refresh asks it for its information.
    QTimer::singleShot(0, &window, [&window] {
        window.findChild<QPushButton*>(QStringLiteral("scanButton"))->click();
        window.findChild<QPushButton*>(QStringLiteral("refreshButton"))->click();
    });

    const char* seconds = std::getenv("TQ_DEMO_SECONDS");
    if (seconds && *seconds) {
        const int n = std::atoi(seconds);
        QTimer::singleShot(n * 1000, &app, [n] {
            say(QStringLiteral("ran for %1 s and ended").arg(n));
            QApplication::quit();
        });
    }
    return app.exec();
}
