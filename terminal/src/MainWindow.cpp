#include "MainWindow.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QSerialPortInfo>
#include <QVBoxLayout>

#ifndef Q_OS_WIN
#include <poll.h>
#endif

#include <stdexcept>
#include <string_view>
#include <utility>

#include "AppInfo.h"
#include "IpValidation.h"

class MainWindow::ReplyHandler final : public tollvik::ReplyParser::Handler {
public:
    explicit ReplyHandler(MainWindow& window)
        : m_window(window)
    {}
    void onDoneLine() override { m_window.onDoneLine(); }
    void onErrorLine() override { m_window.onErrorLine(); }

private:
    MainWindow& m_window;
};

namespace {

QLineEdit* lineEdit(const char* objectName, bool enabled)
{
    auto* edit = new QLineEdit;
    edit->setObjectName(QLatin1String(objectName));
    edit->setEnabled(enabled);
    return edit;
}

QPushButton* button(const QString& text, const char* objectName)
{
    auto* b = new QPushButton(text);
    b->setObjectName(QLatin1String(objectName));
    return b;
}

// Setting the same text again would only reset the cursor and repaint.
void showText(QLineEdit* edit, const QString& text)
{
    if (edit->text() != text)
        edit->setText(text);
}

void nameFields(AddressFields& fields, const QString& prefix)
{
    fields.ip->setObjectName(prefix + QStringLiteral("IpLineEdit"));
    fields.mask->setObjectName(prefix + QStringLiteral("MaskLineEdit"));
    fields.gateway->setObjectName(prefix + QStringLiteral("GatewayLineEdit"));
}

QGroupBox* addressGroup(const QString& title, AddressFields& fields, QWidget* parent)
{
    auto* group = new QGroupBox(title, parent);
    auto* grid = new QGridLayout(group);
    int row = 0;
    for (const auto& [label, field] : {std::pair{"IP Address", fields.ip}, std::pair{"Subnet Mask", fields.mask},
                                       std::pair{"Gateway", fields.gateway}}) {
        grid->addWidget(new QLabel(QLatin1String(label), group), row, 0);
        grid->addWidget(field, row, 1);
        field->setEnabled(false);
        ++row;
    }
    return group;
}

// Whether the far end of an open port has gone (hang-up or error condition on the line):
// reads then fail again at every turn, whatever error they are reported as.
bool portHungUp(QSerialPort& port)
{
#ifdef Q_OS_WIN
    Q_UNUSED(port);
    return false;
#else
    pollfd p{static_cast<int>(port.handle()), POLLIN, 0};
    if (p.fd < 0 || ::poll(&p, 1, 0) < 0)
        return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
#endif
}

} // namespace

QStringList MainWindow::availablePortNames()
{
    QStringList names;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts())
        names.append(info.portName());
    return names;
}

MainWindow::MainWindow(PortLister lister)
    : centralWidget(new QWidget(this))
    , scanButton(button(QStringLiteral("Scan"), "scanButton"))
    , portComboBox(new QComboBox)
    , refreshWidget(new RefreshWidget)
    , deviceTypeEdit(lineEdit("deviceTypeLineEdit", false))
    , deviceSerialEdit(lineEdit("deviceSerialLineEdit", false))
    , firmwareVersionEdit(lineEdit("firmwareVersionLineEdit", false))
    , boardSerialEdit(lineEdit("boardSerialLineEdit", false))
    , macAddressEdit(lineEdit("macAddressLineEdit", false))
    , boardIdEdit(lineEdit("boardIdLineEdit", false))
    , networkModeEdit(lineEdit("networkModeLineEdit", false))
    , settingsStack(new QStackedWidget)
    , normalMaskEdit(lineEdit("normalSubnetMaskLineEdit", true))
    , normalGatewayEdit(lineEdit("normalGatewayLineEdit", true))
    , normalIpEdit(lineEdit("normalIpAddressLineEdit", true))
    , redundantMaskEdit(lineEdit("redundantSubnetMaskLineEdit", true))
    , redundantGatewayEdit(lineEdit("redundantGatewayLineEdit", true))
    , primaryIpEdit(lineEdit("primaryIpAddressLineEdit", true))
    , secondaryIpEdit(lineEdit("secondaryIpAddressLineEdit", true))
    , applyNormalButton(button(QStringLiteral("Apply"), "applyNormalButton"))
    , applyRedundantButton(button(QStringLiteral("Apply"), "applyRedundantButton"))
    , setNetworkModeButton(button(QStringLiteral("Set Network Mode"), "setNetworkModeButton"))
    , factoryResetButton(button(QStringLiteral("Reset to Factory Default Settings"), "factoryResetButton"))
    , portLister(lister ? std::move(lister) : PortLister(&MainWindow::availablePortNames))
{
    // 57600 baud both ways; 8 data bits, no parity, one stop bit and no flow control are
    // QSerialPort's defaults and stay so.
    serialPort.setBaudRate(QSerialPort::Baud57600, QSerialPort::AllDirections);
    setCentralWidget(centralWidget);
    portComboBox->setObjectName(QStringLiteral("portComboBox"));
    settingsStack->setObjectName(QStringLiteral("settingsStackedWidget"));
    nameFields(normalFields, QStringLiteral("normalMode"));
    nameFields(port1Fields, QStringLiteral("port1"));
    nameFields(port2Fields, QStringLiteral("port2"));

    // Device Info
    auto* infoGroup = new QGroupBox(QStringLiteral("Device Info"), this);
    auto* infoGrid = new QGridLayout(infoGroup);
    int row = 0;
    for (const auto& [label, field] :
         {std::pair{"Device Type", deviceTypeEdit}, std::pair{"Device S/N", deviceSerialEdit},
          std::pair{"Firmware Version", firmwareVersionEdit}, std::pair{"Board S/N", boardSerialEdit},
          std::pair{"MAC Address", macAddressEdit}, std::pair{"Board ID", boardIdEdit},
          std::pair{"Network Mode", networkModeEdit}}) {
        infoGrid->addWidget(new QLabel(QLatin1String(label), infoGroup), row, 0);
        infoGrid->addWidget(field, row, 1);
        field->setEnabled(false);
        ++row;
    }

    // What the unit reported, per mode.
    QGroupBox* normalGroup = addressGroup(QStringLiteral("IP (Normal Mode)"), normalFields, this);
    QGroupBox* port1Group = addressGroup(QStringLiteral("Primary IP (Redundant Mode)"), port1Fields, this);
    QGroupBox* port2Group = addressGroup(QStringLiteral("Secondary IP (Redundant Mode)"), port2Fields, this);

    // Options
    auto* optionsGroup = new QGroupBox(QStringLiteral("Options"), this);
    auto* optionsLayout = new QVBoxLayout(optionsGroup);
    optionsLayout->addWidget(setNetworkModeButton);
    optionsLayout->addWidget(factoryResetButton);

    // The window's grid.
    auto* grid = new QGridLayout(centralWidget);
    grid->addWidget(scanButton, 0, 0);
    grid->addWidget(portComboBox, 0, 1);
    grid->addWidget(refreshWidget, 1, 0, 1, 2);
    auto* leftColumn = new QVBoxLayout;
    leftColumn->addWidget(infoGroup);
    leftColumn->addWidget(normalGroup);
    leftColumn->addWidget(port1Group);
    leftColumn->addWidget(port2Group);
    leftColumn->addStretch();
    grid->addLayout(leftColumn, 2, 0, 1, 2);
    auto* rightColumn = new QVBoxLayout;
    rightColumn->addWidget(settingsStack);
    rightColumn->addWidget(optionsGroup);
    rightColumn->addStretch();
    grid->addLayout(rightColumn, 2, 2);

    // Settings page 0: normal mode.
    auto* normalPage = new QGroupBox(QStringLiteral("IP (Normal Mode)"));
    auto* normalGrid = new QGridLayout(normalPage);
    row = 0;
    for (const auto& [label, field] : {std::pair{"IP Address", normalIpEdit}, std::pair{"Subnet Mask", normalMaskEdit},
                                       std::pair{"Gateway", normalGatewayEdit}}) {
        normalGrid->addWidget(new QLabel(QLatin1String(label), normalPage), row, 0);
        normalGrid->addWidget(field, row, 1);
        ++row;
    }
    normalGrid->addWidget(applyNormalButton, 3, 0, 1, 2);

    // Settings page 1: redundant mode.
    auto* redundantPage = new QGroupBox(QStringLiteral("IP (Redundant Mode)"));
    auto* redundantGrid = new QGridLayout(redundantPage);
    row = 0;
    for (const auto& [label, field] :
         {std::pair{"Primary IP Address", primaryIpEdit}, std::pair{"Secondary IP Address", secondaryIpEdit},
          std::pair{"Subnet Mask", redundantMaskEdit}, std::pair{"Gateway", redundantGatewayEdit}}) {
        redundantGrid->addWidget(new QLabel(QLatin1String(label), redundantPage), row, 0);
        redundantGrid->addWidget(field, row, 1);
        ++row;
    }
    redundantGrid->addWidget(applyRedundantButton, 4, 0, 1, 2);

    settingsStack->addWidget(normalPage);
    settingsStack->addWidget(redundantPage);
    settingsStack->setCurrentIndex(0);

    refreshWidget->setEnabled(false);

    displayTimer.setSingleShot(true);
    connect(&displayTimer, &QTimer::timeout, this, &MainWindow::showReported);

    connect(scanButton, &QPushButton::clicked, this, &MainWindow::onScanClicked);
    connect(refreshWidget, &RefreshWidget::refreshRequired, this, &MainWindow::onRefreshRequired);
    connect(applyNormalButton, &QPushButton::clicked, this, &MainWindow::onApplyNormalClicked);
    connect(applyRedundantButton, &QPushButton::clicked, this, &MainWindow::onApplyRedundantClicked);
    connect(portComboBox, &QComboBox::currentTextChanged, this, &MainWindow::onPortSelected);
    connect(portComboBox, QOverload<int>::of(&QComboBox::activated), this, &MainWindow::onPortActivated);
    connect(&serialPort, &QSerialPort::readyRead, this, &MainWindow::onReadyRead);
    connect(&serialPort, &QSerialPort::errorOccurred, this, &MainWindow::onErrorOccurred);
    connect(setNetworkModeButton, &QPushButton::clicked, this, &MainWindow::onSetNetworkModeClicked);
    connect(factoryResetButton, &QPushButton::clicked, this, &MainWindow::onFactoryResetClicked);
}

MainWindow::~MainWindow()
{
    // Nothing may report into a half-destroyed window.
    serialPort.disconnect(this);
    if (serialPort.isOpen())
        serialPort.close();
}

// ---- commands -------------------------------------------------------------------------------

namespace {
const QByteArray kFrame("\n\r");
}

QByteArray MainWindow::infoCommand()
{
    return kFrame + "info" + kFrame;
}

QByteArray MainWindow::normalSettingsCommand(const QString& address, const QString& mask, const QString& gateway)
{
    return kFrame + "setip " + address.toUtf8() + ' ' + mask.toUtf8() + ' ' + gateway.toUtf8() + kFrame;
}

QByteArray MainWindow::redundantSettingsCommand(const QString& primary, const QString& secondary, const QString& mask,
                                                const QString& gateway)
{
    // One mask for each port.
    return kFrame + "setip_r " + primary.toUtf8() + ' ' + secondary.toUtf8() + ' ' + mask.toUtf8() + ' ' +
           mask.toUtf8() + ' ' + gateway.toUtf8() + kFrame;
}

QByteArray MainWindow::networkModeCommand(bool redundant)
{
    return kFrame + (redundant ? "net mode r" : "net mode n") + kFrame;
}

QByteArray MainWindow::factoryResetCommand()
{
    return kFrame + "reset all" + kFrame;
}

// ---- port -----------------------------------------------------------------------------------

void MainWindow::onScanClicked()
{
    // Clearing a non-empty list selects the empty name (the open port is closed); the first
    // name appended becomes current and is opened at once.
    portComboBox->clear();
    for (const QString& name : portLister())
        portComboBox->addItem(name);
}

void MainWindow::onPortSelected(const QString& portName)
{
    portLost = false;
    if (serialPort.isOpen())
        serialPort.close();
    if (portName.isEmpty())
        return;
    serialPort.setPortName(portName);
    serialPort.open(QIODevice::ReadWrite); // a failure reports through onErrorOccurred
    refreshWidget->setEnabled(true);
}

void MainWindow::onPortActivated(int index)
{
    // Choosing another port already went through onPortSelected; choosing the current one
    // again opens it again when an error closed it.
    if (portLost && index >= 0 && portComboBox->itemText(index) == portComboBox->currentText())
        onPortSelected(portComboBox->currentText());
}

bool MainWindow::reopenLostPort()
{
    if (portLost && !serialPort.isOpen() && !portComboBox->currentText().isEmpty())
        onPortSelected(portComboBox->currentText()); // a failure reports through onErrorOccurred
    return serialPort.isOpen();
}

bool MainWindow::sendCommand(const QByteArray& command)
{
    // A port an error closed is opened again as on first use; when that fails its error
    // was reported already.
    if (portLost) {
        if (!reopenLostPort())
            return false;
    }
    // A command that cannot go out must not look as if it had been sent.
    if (!serialPort.isOpen()) {
        showCritical(tr("Critical Error"), tr("The command was not sent: no serial port is open."));
        return false;
    }
    if (serialPort.write(command) != command.size()) {
        showCritical(tr("Critical Error"), tr("The command was not sent: %1").arg(serialPort.errorString()));
        return false;
    }
    deviceInfo = DeviceInfo{};
    updateDisplay();
    replyParser.reset();
    return true;
}

void MainWindow::onReadyRead()
{
    const QByteArray bytes = serialPort.readAll();
    replyParser.append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    parseReplies();
}

void MainWindow::parseReplies()
{
    // Called again from inside a message box of the parse (its event loop delivers further
    // arrivals), the parser only keeps the bytes: the outer call reads them afterwards.
    ReplyHandler handler(*this);
    if (replyParser.parse(handler))
        scheduleDisplay();
}

void MainWindow::scheduleDisplay()
{
    // While the unit chatters, the first arrival after the interval shows the record: the
    // thread is awake for it anyway. The timer only catches a unit that fell silent before
    // then, a little later, so that it does not wake the thread between two arrivals.
    const qint64 since = lastDisplay.isValid() ? lastDisplay.elapsed() : kDisplayInterval;
    if (since >= kDisplayInterval)
        showReported();
    else if (!displayTimer.isActive())
        displayTimer.start(static_cast<int>(kDisplayInterval + kQuietGrace - since));
}

void MainWindow::showReported()
{
    deviceInfo = DeviceInfo::fromRaw(replyParser.record());
    updateDisplay();
}

void MainWindow::onDoneLine()
{
    sendCommand(infoCommand());
}

void MainWindow::onErrorLine()
{
    showCritical(appinfo::applicationName, QStringLiteral("Invalid configuration"));
    sendCommand(infoCommand());
}

void MainWindow::onErrorOccurred(QSerialPort::SerialPortError error)
{
    // One error is reported at a time: errors raised while the port is being closed or
    // while the box is open are dropped.
    if (error == QSerialPort::NoError || handlingPortError)
        return;
    handlingPortError = true;
    const QString text = serialPort.errorString();
    // After some errors the port cannot work: the device is gone (QSerialPort would keep
    // failing, and reporting, for as long as it stays open), or the port is not open (any
    // more). Such a port is closed first and opened again on its next use. The port stays
    // open after every other error (a read or write that failed once).
    const bool unusable = error == QSerialPort::ResourceError || error == QSerialPort::NotOpenError ||
                          error == QSerialPort::DeviceNotFoundError || !serialPort.isOpen() || portHungUp(serialPort);
    if (unusable) {
        if (serialPort.isOpen())
            serialPort.close();
        portLost = !portComboBox->currentText().isEmpty();
    } else {
        serialPort.clearError();
    }
    showCritical(tr("Critical Error"), text);
    handlingPortError = false;
}

void MainWindow::showCritical(const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
    box.exec();
}

// ---- display --------------------------------------------------------------------------------

void MainWindow::updateDisplay()
{
    displayTimer.stop();
    lastDisplay.start();
    showText(deviceTypeEdit, deviceTypeName(deviceInfo.deviceType));
    showText(deviceSerialEdit, deviceInfo.deviceSerial);
    showText(boardSerialEdit, deviceInfo.boardSerial);
    showText(macAddressEdit, deviceInfo.macAddress);
    showText(boardIdEdit, deviceInfo.boardId);
    showText(firmwareVersionEdit, deviceInfo.firmwareVersion);
    showText(networkModeEdit, deviceInfo.networkMode != 0 ? QStringLiteral("Redundant") : QStringLiteral("Normal"));

    const std::pair<AddressFields*, const AddressTriple*> groups[] = {
        {&normalFields, &deviceInfo.normal}, {&port1Fields, &deviceInfo.port1}, {&port2Fields, &deviceInfo.port2}};
    for (const auto& [fields, triple] : groups) {
        showText(fields->ip, triple->ip);
        showText(fields->mask, triple->mask);
        showText(fields->gateway, triple->gateway);
    }

    if (deviceInfo.networkMode != 0) {
        showText(primaryIpEdit, deviceInfo.port1.ip);
        showText(secondaryIpEdit, deviceInfo.port2.ip);
        showText(redundantMaskEdit, deviceInfo.port1.mask);
        showText(redundantGatewayEdit, deviceInfo.port1.gateway);
        settingsStack->setCurrentIndex(1);
    } else {
        showText(normalIpEdit, deviceInfo.normal.ip);
        showText(normalMaskEdit, deviceInfo.normal.mask);
        showText(normalGatewayEdit, deviceInfo.normal.gateway);
        settingsStack->setCurrentIndex(0);
    }
}

// ---- user actions ---------------------------------------------------------------------------

void MainWindow::onRefreshRequired()
{
    // The display update of the command leaves the Device Info and address fields empty.
    sendCommand(infoCommand());
}

void MainWindow::onApplyNormalClicked()
{
    const QString gatewayText = normalGatewayEdit->text();
    IpOctetTriple settings;
    try {
        settings = validateNormalSettings(normalIpEdit->text(), normalMaskEdit->text(),
                                          gatewayText.isEmpty() ? QStringLiteral("0.0.0.0") : gatewayText);
    } catch (const std::invalid_argument& e) {
        showCritical(appinfo::applicationName, QString::fromUtf8(e.what()));
        showReported();
        return;
    }
    // What was checked is what is sent, in canonical form ("192.168.001.010" goes out as
    // 192.168.1.10, which the unit cannot read as octal).
    sendCommand(
        normalSettingsCommand(settings.address.toString(), settings.mask.toString(), settings.gateway.toString()));
}

void MainWindow::onApplyRedundantClicked()
{
    const QString gatewayText = redundantGatewayEdit->text();
    RedundantOctets settings;
    try {
        settings = validateRedundantSettings(primaryIpEdit->text(), secondaryIpEdit->text(), redundantMaskEdit->text(),
                                             gatewayText.isEmpty() ? QStringLiteral("0.0.0.0") : gatewayText);
    } catch (const std::invalid_argument& e) {
        showCritical(appinfo::applicationName, QString::fromUtf8(e.what()));
        showReported();
        return;
    }
    sendCommand(redundantSettingsCommand(settings.primary.toString(), settings.secondary.toString(),
                                         settings.mask.toString(), settings.gateway.toString()));
}

void MainWindow::onSetNetworkModeClicked()
{
    QMessageBox box(this);
    box.setIcon(QMessageBox::Question);
    box.setText(QStringLiteral("Select Normal Mode or Redundant Mode\nby clicking on the corresponding button."));
    box.setInformativeText(QStringLiteral("The device will reboot if different from the current network mode."));
    QPushButton* normal = box.addButton(tr("Normal Mode"), QMessageBox::ActionRole);
    QPushButton* redundant = box.addButton(tr("Redundant Mode"), QMessageBox::ActionRole);
    QPushButton* cancel = box.addButton(tr("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.exec();
    const QAbstractButton* clicked = box.clickedButton();
    if (clicked != normal && clicked != redundant)
        return;
    // The unit reboots; ask it again once the wait is over, but only if the command went out.
    if (sendCommand(networkModeCommand(clicked == redundant)))
        refreshWidget->startWaiting();
}

void MainWindow::onFactoryResetClicked()
{
    QMessageBox box(this);
    box.setIcon(QMessageBox::Question);
    box.setText(QStringLiteral("Reset to factory default settings?"));
    box.setInformativeText(QStringLiteral("All user parameters will be erased\nand the device will reboot."));
    QPushButton* ok = box.addButton(tr("OK"), QMessageBox::ActionRole);
    QPushButton* cancel = box.addButton(tr("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.exec();
    if (box.clickedButton() != ok)
        return;
    if (sendCommand(factoryResetCommand()))
        refreshWidget->startWaiting();
}
