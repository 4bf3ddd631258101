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

#include <initializer_list>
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

// One row per label and field on `group`, labels left; returns the grid for more rows.
QGridLayout* labelledRows(QGroupBox* group, std::initializer_list<std::pair<const char*, QLineEdit*>> rows)
{
    auto* grid = new QGridLayout(group);
    int row = 0;
    for (const auto& [label, field] : rows) {
        grid->addWidget(new QLabel(QLatin1String(label), group), row, 0);
        grid->addWidget(field, row, 1);
        ++row;
    }
    return grid;
}

QGroupBox* addressGroup(const QString& title, AddressFields& fields, QWidget* parent)
{
    auto* group = new QGroupBox(title, parent);
    labelledRows(group, {{"IP Address", fields.ip}, {"Subnet Mask", fields.mask}, {"Gateway", fields.gateway}});
    for (QLineEdit* field : {fields.ip, fields.mask, fields.gateway})
        field->setEnabled(false);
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
    : m_centralWidget(new QWidget(this))
    , m_scanButton(button(QStringLiteral("Scan"), "scanButton"))
    , m_portComboBox(new QComboBox)
    , m_refreshWidget(new RefreshWidget)
    , m_deviceTypeEdit(lineEdit("deviceTypeLineEdit", false))
    , m_deviceSerialEdit(lineEdit("deviceSerialLineEdit", false))
    , m_firmwareVersionEdit(lineEdit("firmwareVersionLineEdit", false))
    , m_boardSerialEdit(lineEdit("boardSerialLineEdit", false))
    , m_macAddressEdit(lineEdit("macAddressLineEdit", false))
    , m_boardIdEdit(lineEdit("boardIdLineEdit", false))
    , m_networkModeEdit(lineEdit("networkModeLineEdit", false))
    , m_settingsStack(new QStackedWidget)
    , m_normalMaskEdit(lineEdit("normalSubnetMaskLineEdit", true))
    , m_normalGatewayEdit(lineEdit("normalGatewayLineEdit", true))
    , m_normalIpEdit(lineEdit("normalIpAddressLineEdit", true))
    , m_redundantMaskEdit(lineEdit("redundantSubnetMaskLineEdit", true))
    , m_redundantGatewayEdit(lineEdit("redundantGatewayLineEdit", true))
    , m_primaryIpEdit(lineEdit("primaryIpAddressLineEdit", true))
    , m_secondaryIpEdit(lineEdit("secondaryIpAddressLineEdit", true))
    , m_applyNormalButton(button(QStringLiteral("Apply"), "applyNormalButton"))
    , m_applyRedundantButton(button(QStringLiteral("Apply"), "applyRedundantButton"))
    , m_setNetworkModeButton(button(QStringLiteral("Set Network Mode"), "setNetworkModeButton"))
    , m_factoryResetButton(button(QStringLiteral("Reset to Factory Default Settings"), "factoryResetButton"))
    , m_portLister(lister ? std::move(lister) : PortLister(&MainWindow::availablePortNames))
{
    // 57600 baud both ways; 8 data bits, no parity, one stop bit and no flow control are
    // QSerialPort's defaults and stay so.
    m_serialPort.setBaudRate(QSerialPort::Baud57600, QSerialPort::AllDirections);
    buildLayout();
    connectSignals();
}

void MainWindow::buildLayout()
{
    setCentralWidget(m_centralWidget);
    m_portComboBox->setObjectName(QStringLiteral("portComboBox"));
    m_settingsStack->setObjectName(QStringLiteral("settingsStackedWidget"));
    nameFields(m_normalFields, QStringLiteral("normalMode"));
    nameFields(m_port1Fields, QStringLiteral("port1"));
    nameFields(m_port2Fields, QStringLiteral("port2"));

    // What the unit reported: its identity, and its addresses per mode.
    auto* infoGroup = new QGroupBox(QStringLiteral("Device Info"), this);
    labelledRows(infoGroup, {{"Device Type", m_deviceTypeEdit},
                             {"Device S/N", m_deviceSerialEdit},
                             {"Firmware Version", m_firmwareVersionEdit},
                             {"Board S/N", m_boardSerialEdit},
                             {"MAC Address", m_macAddressEdit},
                             {"Board ID", m_boardIdEdit},
                             {"Network Mode", m_networkModeEdit}});
    auto* leftColumn = new QVBoxLayout;
    leftColumn->addWidget(infoGroup);
    leftColumn->addWidget(addressGroup(QStringLiteral("IP (Normal Mode)"), m_normalFields, this));
    leftColumn->addWidget(addressGroup(QStringLiteral("Primary IP (Redundant Mode)"), m_port1Fields, this));
    leftColumn->addWidget(addressGroup(QStringLiteral("Secondary IP (Redundant Mode)"), m_port2Fields, this));
    leftColumn->addStretch();

    // What the user sends: the settings page of the unit's mode (page 0 normal, page 1
    // redundant), and the options.
    auto* normalPage = new QGroupBox(QStringLiteral("IP (Normal Mode)"));
    labelledRows(normalPage,
                 {{"IP Address", m_normalIpEdit}, {"Subnet Mask", m_normalMaskEdit}, {"Gateway", m_normalGatewayEdit}})
        ->addWidget(m_applyNormalButton, 3, 0, 1, 2);
    auto* redundantPage = new QGroupBox(QStringLiteral("IP (Redundant Mode)"));
    labelledRows(redundantPage, {{"Primary IP Address", m_primaryIpEdit},
                                 {"Secondary IP Address", m_secondaryIpEdit},
                                 {"Subnet Mask", m_redundantMaskEdit},
                                 {"Gateway", m_redundantGatewayEdit}})
        ->addWidget(m_applyRedundantButton, 4, 0, 1, 2);
    m_settingsStack->addWidget(normalPage);
    m_settingsStack->addWidget(redundantPage);
    m_settingsStack->setCurrentIndex(0);
    auto* optionsGroup = new QGroupBox(QStringLiteral("Options"), this);
    auto* optionsLayout = new QVBoxLayout(optionsGroup);
    optionsLayout->addWidget(m_setNetworkModeButton);
    optionsLayout->addWidget(m_factoryResetButton);
    auto* rightColumn = new QVBoxLayout;
    rightColumn->addWidget(m_settingsStack);
    rightColumn->addWidget(optionsGroup);
    rightColumn->addStretch();

    // The window's grid: port choice and refresh on top, the two columns below.
    auto* grid = new QGridLayout(m_centralWidget);
    grid->addWidget(m_scanButton, 0, 0);
    grid->addWidget(m_portComboBox, 0, 1);
    grid->addWidget(m_refreshWidget, 1, 0, 1, 2);
    grid->addLayout(leftColumn, 2, 0, 1, 2);
    grid->addLayout(rightColumn, 2, 2);

    // Nothing to refresh before a port is chosen.
    m_refreshWidget->setEnabled(false);
}

void MainWindow::connectSignals()
{
    m_displayTimer.setSingleShot(true);
    connect(&m_displayTimer, &QTimer::timeout, this, &MainWindow::showReported);

    connect(m_scanButton, &QPushButton::clicked, this, &MainWindow::onScanClicked);
    connect(m_refreshWidget, &RefreshWidget::refreshRequired, this, &MainWindow::onRefreshRequired);
    connect(m_applyNormalButton, &QPushButton::clicked, this, &MainWindow::onApplyNormalClicked);
    connect(m_applyRedundantButton, &QPushButton::clicked, this, &MainWindow::onApplyRedundantClicked);
    connect(m_portComboBox, &QComboBox::currentTextChanged, this, &MainWindow::onPortSelected);
    connect(m_portComboBox, QOverload<int>::of(&QComboBox::activated), this, &MainWindow::onPortActivated);
    connect(&m_serialPort, &QSerialPort::readyRead, this, &MainWindow::onReadyRead);
    connect(&m_serialPort, &QSerialPort::errorOccurred, this, &MainWindow::onErrorOccurred);
    connect(m_setNetworkModeButton, &QPushButton::clicked, this, &MainWindow::onSetNetworkModeClicked);
    connect(m_factoryResetButton, &QPushButton::clicked, this, &MainWindow::onFactoryResetClicked);
}

MainWindow::~MainWindow()
{
    // Nothing may report into a half-destroyed window.
    m_serialPort.disconnect(this);
    if (m_serialPort.isOpen())
        m_serialPort.close();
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
    m_portComboBox->clear();
    for (const QString& name : m_portLister())
        m_portComboBox->addItem(name);
}

void MainWindow::onPortSelected(const QString& portName)
{
    m_portLost = false;
    if (m_serialPort.isOpen())
        m_serialPort.close();
    if (portName.isEmpty())
        return;
    m_serialPort.setPortName(portName);
    m_serialPort.open(QIODevice::ReadWrite); // a failure reports through onErrorOccurred
    m_refreshWidget->setEnabled(true);
}

void MainWindow::onPortActivated(int index)
{
    // Choosing another port already went through onPortSelected; choosing the current one
    // again opens it again when an error closed it.
    if (m_portLost && index >= 0 && m_portComboBox->itemText(index) == m_portComboBox->currentText())
        onPortSelected(m_portComboBox->currentText());
}

bool MainWindow::reopenLostPort()
{
    if (m_portLost && !m_serialPort.isOpen() && !m_portComboBox->currentText().isEmpty())
        onPortSelected(m_portComboBox->currentText()); // a failure reports through onErrorOccurred
    return m_serialPort.isOpen();
}

bool MainWindow::sendCommand(const QByteArray& command)
{
    // A port an error closed is opened again as on first use; when that fails its error
    // was reported already.
    if (m_portLost) {
        if (!reopenLostPort())
            return false;
    }
    // A command that cannot go out must not look as if it had been sent.
    if (!m_serialPort.isOpen()) {
        showCritical(tr("Critical Error"), tr("The command was not sent: no serial port is open."));
        return false;
    }
    if (m_serialPort.write(command) != command.size()) {
        showCritical(tr("Critical Error"), tr("The command was not sent: %1").arg(m_serialPort.errorString()));
        return false;
    }
    m_deviceInfo = DeviceInfo{};
    updateDisplay();
    m_replyParser.reset();
    return true;
}

void MainWindow::onReadyRead()
{
    const QByteArray bytes = m_serialPort.readAll();
    m_replyParser.append(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    parseReplies();
}

void MainWindow::parseReplies()
{
    // Called again from inside a message box of the parse (its event loop delivers further
    // arrivals), the parser only keeps the bytes: the outer call reads them afterwards.
    ReplyHandler handler(*this);
    if (m_replyParser.parse(handler))
        scheduleDisplay();
}

void MainWindow::scheduleDisplay()
{
    // While the unit chatters, the first arrival after the interval shows the record: the
    // thread is awake for it anyway. The timer only catches a unit that fell silent before
    // then, a little later, so that it does not wake the thread between two arrivals.
    const qint64 since = m_lastDisplay.isValid() ? m_lastDisplay.elapsed() : kDisplayInterval;
    if (since >= kDisplayInterval)
        showReported();
    else if (!m_displayTimer.isActive())
        m_displayTimer.start(static_cast<int>(kDisplayInterval + kQuietGrace - since));
}

void MainWindow::showReported()
{
    m_deviceInfo = DeviceInfo::fromRaw(m_replyParser.record());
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
    if (error == QSerialPort::NoError || m_handlingPortError)
        return;
    m_handlingPortError = true;
    const QString text = m_serialPort.errorString();
    // After some errors the port cannot work: the device is gone (QSerialPort would keep
    // failing, and reporting, for as long as it stays open), or the port is not open (any
    // more). Such a port is closed first and opened again on its next use. The port stays
    // open after every other error (a read or write that failed once).
    const bool unusable = error == QSerialPort::ResourceError || error == QSerialPort::NotOpenError ||
                          error == QSerialPort::DeviceNotFoundError || !m_serialPort.isOpen() ||
                          portHungUp(m_serialPort);
    if (unusable) {
        if (m_serialPort.isOpen())
            m_serialPort.close();
        m_portLost = !m_portComboBox->currentText().isEmpty();
    } else {
        m_serialPort.clearError();
    }
    showCritical(tr("Critical Error"), text);
    m_handlingPortError = false;
}

void MainWindow::showCritical(const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
    box.exec();
}

// ---- display --------------------------------------------------------------------------------

void MainWindow::updateDisplay()
{
    m_displayTimer.stop();
    m_lastDisplay.start();
    showText(m_deviceTypeEdit, deviceTypeName(m_deviceInfo.deviceType));
    showText(m_deviceSerialEdit, m_deviceInfo.deviceSerial);
    showText(m_boardSerialEdit, m_deviceInfo.boardSerial);
    showText(m_macAddressEdit, m_deviceInfo.macAddress);
    showText(m_boardIdEdit, m_deviceInfo.boardId);
    showText(m_firmwareVersionEdit, m_deviceInfo.firmwareVersion);
    showText(m_networkModeEdit, m_deviceInfo.networkMode != 0 ? QStringLiteral("Redundant") : QStringLiteral("Normal"));

    const std::pair<AddressFields*, const AddressTriple*> groups[] = {{&m_normalFields, &m_deviceInfo.normal},
                                                                      {&m_port1Fields, &m_deviceInfo.port1},
                                                                      {&m_port2Fields, &m_deviceInfo.port2}};
    for (const auto& [fields, triple] : groups) {
        showText(fields->ip, triple->ip);
        showText(fields->mask, triple->mask);
        showText(fields->gateway, triple->gateway);
    }

    if (m_deviceInfo.networkMode != 0) {
        showText(m_primaryIpEdit, m_deviceInfo.port1.ip);
        showText(m_secondaryIpEdit, m_deviceInfo.port2.ip);
        showText(m_redundantMaskEdit, m_deviceInfo.port1.mask);
        showText(m_redundantGatewayEdit, m_deviceInfo.port1.gateway);
        m_settingsStack->setCurrentIndex(1);
    } else {
        showText(m_normalIpEdit, m_deviceInfo.normal.ip);
        showText(m_normalMaskEdit, m_deviceInfo.normal.mask);
        showText(m_normalGatewayEdit, m_deviceInfo.normal.gateway);
        m_settingsStack->setCurrentIndex(0);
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
    const QString gatewayText = m_normalGatewayEdit->text();
    IpOctetTriple settings;
    try {
        settings = validateNormalSettings(m_normalIpEdit->text(), m_normalMaskEdit->text(),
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
    const QString gatewayText = m_redundantGatewayEdit->text();
    RedundantOctets settings;
    try {
        settings =
            validateRedundantSettings(m_primaryIpEdit->text(), m_secondaryIpEdit->text(), m_redundantMaskEdit->text(),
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
        m_refreshWidget->startWaiting();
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
        m_refreshWidget->startWaiting();
}
