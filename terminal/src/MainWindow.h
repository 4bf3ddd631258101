#pragma once
// Tollvik's window: the serial link to one unit, what it reported, and the user's actions.

#include <QByteArray>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSerialPort>
#include <QStackedWidget>
#include <QStringList>
#include <QTimer>

#include <functional>

#include "AddressFields.h"
#include "DeviceInfo.h"
#include "RefreshWidget.h"
#include "ReplyParser.h"

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    // Names of the serial ports the "Scan" button lists.
    using PortLister = std::function<QStringList()>;

    // The ports QSerialPortInfo reports, in its order.
    static QStringList availablePortNames();

    explicit MainWindow(PortLister m_portLister = &MainWindow::availablePortNames);
    ~MainWindow() override;

    // The bytes of the commands sent to the unit.
    static QByteArray infoCommand();
    static QByteArray normalSettingsCommand(const QString& address, const QString& mask, const QString& gateway);
    static QByteArray redundantSettingsCommand(const QString& primary, const QString& secondary, const QString& mask,
                                               const QString& gateway);
    static QByteArray networkModeCommand(bool redundant);
    static QByteArray factoryResetCommand();

private slots:
    void onReadyRead();
    void onErrorOccurred(QSerialPort::SerialPortError error);

private:
    class ReplyHandler;

    // The widgets in their layouts (the constructor's first half), then the signals that
    // drive the window (its second half).
    void buildLayout();
    void connectSignals();

    void onScanClicked();
    void onPortSelected(const QString& portName);
    // The user chose a port in the list, also the one already current.
    void onPortActivated(int index);
    // Opens the current port again when an error closed it; true when it is open.
    bool reopenLostPort();
    bool sendCommand(const QByteArray& command);
    void parseReplies();
    void updateDisplay();
    void showReported();
    void scheduleDisplay();
    void onRefreshRequired();
    void onApplyNormalClicked();
    void onApplyRedundantClicked();
    void onSetNetworkModeClicked();
    void onFactoryResetClicked();
    void onDoneLine();
    void onErrorLine();
    void showCritical(const QString& title, const QString& text);

    DeviceInfo m_deviceInfo;
    tollvik::ReplyParser m_replyParser; // what arrived since the last command
    QSerialPort m_serialPort;
    QWidget* m_centralWidget;
    QPushButton* m_scanButton;
    QComboBox* m_portComboBox;
    RefreshWidget* m_refreshWidget;
    QLineEdit* m_deviceTypeEdit;
    QLineEdit* m_deviceSerialEdit;
    QLineEdit* m_firmwareVersionEdit;
    QLineEdit* m_boardSerialEdit;
    QLineEdit* m_macAddressEdit;
    QLineEdit* m_boardIdEdit;
    QLineEdit* m_networkModeEdit;
    AddressFields m_normalFields;
    AddressFields m_port1Fields;
    AddressFields m_port2Fields;
    QStackedWidget* m_settingsStack;
    QLineEdit* m_normalMaskEdit;
    QLineEdit* m_normalGatewayEdit;
    QLineEdit* m_normalIpEdit;
    QLineEdit* m_redundantMaskEdit;
    QLineEdit* m_redundantGatewayEdit;
    QLineEdit* m_primaryIpEdit;
    QLineEdit* m_secondaryIpEdit;
    QPushButton* m_applyNormalButton;
    QPushButton* m_applyRedundantButton;
    QPushButton* m_setNetworkModeButton;
    QPushButton* m_factoryResetButton;

    PortLister m_portLister;
    // A chattering unit changes the record at every arrival; the window shows it at most
    // every kDisplayInterval (the first change after a quiet spell at once), at the first
    // arrival after the interval, or kQuietGrace later when none came.
    static constexpr int kDisplayInterval = 100; // ms
    static constexpr int kQuietGrace = 25;       // ms
    QTimer m_displayTimer;
    QElapsedTimer m_lastDisplay;
    bool m_handlingPortError = false; // a port error is being reported (its box may be open)
    bool m_portLost = false;          // closed after an error it cannot work after: reopen on use
};
