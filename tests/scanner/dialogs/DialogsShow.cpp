// Shows one of the scanner's dialogs with sample values, for a look under Xvfb:
//   scanner_dialogs_show ip | ip-redundant | ip-invalid | auth | auth-default | firmware | logs
// Nothing is sent anywhere: the sender only prints what it would send.

#include "dialogs/AuthenticationDialog.h"
#include "dialogs/FirmwareUpdateDialog.h"
#include "dialogs/IpSettingsDialog.h"
#include "dialogs/LogRetrievalDialog.h"
#include "dialogs/RawSenderDelegate.h"

#include "varnlib/Request.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QStackedWidget>
#include <QTimer>

#include <cstdio>
#include <string>

namespace {

// Returns 0 for every batch, so the dialogs take each send as a success; it only prints the number
// of requests.
class PrintingSender : public RawSenderDelegate {
public:
    void onError(int code) override { std::printf("error %d\n", code); }
    int send(tq::adapters::MacAddress const&, tq::adapters::IPAddress const&, tq::varn::Batch& batch) override
    {
        std::printf("%zu request(s)\n", batch.size());
        return 0;
    }
};

tq::adapters::IPAddress ip(char const* text)
{
    return tq::adapters::IPAddress(std::string(text));
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    // With no argument, the plain IP settings dialog is shown.
    QString const which = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("ip");
    PrintingSender sender;
    tq::adapters::MacAddress const mac;
    tq::varn::IpSettings const settings{{ip("10.77.0.10"), ip("255.255.255.0")}, ip("10.77.0.1")};
    tq::varn::RedundantIpSettings const redundant{settings, {{ip("10.78.0.10"), ip("255.255.255.0")}, ip("0.0.0.0")}};
    QDialog* dialog = nullptr;
    if (which == "ip" || which == "ip-redundant") {
        // The same constructor serves both modes; the bool chooses which page the dialog shows.
        dialog = new IpSettingsDialog(mac, ip("10.77.0.10"), settings, redundant, which == "ip-redundant", &sender);
    } else if (which == "ip-invalid") {
        // Ok with the unit's own address as gateway: the dialog closes and its message stays.
        auto* window = new QWidget;
        window->resize(480, 320);
        // The window is shown first, so the refusal message has a visible window to appear over
        // once the dialog itself closes.
        window->show();
        dialog =
            new IpSettingsDialog(mac, ip("10.77.0.10"), {{ip("10.77.0.10"), ip("255.255.255.0")}, ip("10.77.0.10")},
                                 redundant, false, &sender, window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->open();
        // Accepting after 500 ms runs validation, and it refuses the settings because the gateway
        // equals the address.
        QTimer::singleShot(500, dialog, &QDialog::accept);
        // Returns here so the shared show() at the end does not run for a dialog that was already
        // opened.
        return app.exec();
    } else if (which == "auth" || which == "auth-default") {
        dialog = new AuthenticationDialog(true, QCryptographicHash::hash("admin:tessaro:old", QCryptographicHash::Md5),
                                          mac, ip("10.77.0.10"), &sender);
        // auth-default opens the dialog on the stacked widget's page at index 1 instead of its
        // first page.
        if (which == "auth-default")
            dialog->findChild<QStackedWidget*>("stackedWidget")->setCurrentIndex(1);
    } else if (which == "firmware") {
        auto* d = new FirmwareUpdateDialog;
        d->setState(FirmwareUpdateDialog::Uploading);
        d->setUnitType("10.77.0.10", "VS-9");
        d->setUnitStatus("10.77.0.10", "Uploading");
        d->setUnitType("10.77.0.11", "VR-1");
        d->setUnitStatus("10.77.0.11", "Waiting");
        dialog = d;
    } else if (which == "logs") {
        auto* d = new LogRetrievalDialog;
        d->setState(LogRetrievalDialog::Downloading);
        d->setUnitType("10.77.0.10", "VS-9");
        d->setUnitStatus("10.77.0.10", "Downloading");
        dialog = d;
    } else {
        // An unknown name ends the program with exit code 2 before dialog, still null, is ever
        // used.
        std::fprintf(stderr, "usage: %s ip|ip-redundant|ip-invalid|auth|auth-default|firmware|logs\n", argv[0]);
        return 2;
    }
    // Each dialog deletes itself when closed; app.exec runs until the last window closes.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    return app.exec();
}
