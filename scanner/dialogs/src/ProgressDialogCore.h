#pragma once
// What the firmware update and log retrieval progress dialogs share: the state machine of the
// status line, bar and button, and the unit rows of the table. The two dialogs differ only in
// their texts and in whether Close after a finished run reports a cancel.

#include <QString>

#include <functional>
#include <map>

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;

namespace dialogs {

// The states of both dialogs (FirmwareUpdateDialog::State, LogRetrievalDialog::State).
enum ProgressState : int {
    Idle = 0,
    Working = 1,     // uploading / downloading
    SecondPhase = 2, // rebooting / archiving
    Complete = 3,
    Canceling = 4,
    Canceled = 5,
    Failed = 6,
};

struct ProgressTexts {
    QString working;
    QString secondPhase;
    QString complete;
    QString canceled;
    QString failed;
};

struct ProgressWidgets {
    QDialog* dialog = nullptr;
    QLabel* statusLabel = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* button = nullptr;
    QTableWidget* table = nullptr;
};

class ProgressDialogCore {
public:
    ProgressDialogCore(ProgressWidgets widgets, ProgressTexts texts, bool closeReportsCancel,
                       std::function<void()> emitCanceled);

    int state() const { return m_state; }
    void setState(int state);
    void buttonClicked();
    void finished();

    void setUnitType(QString const& ip, QString const& text);
    void setUnitStatus(QString const& ip, QString const& text);
    void removeUnit(QString const& ip);
    void clearUnits();

private:
    int appendRow(QString const& type, QString const& ip, QString const& status);
    void cancel();

    ProgressWidgets m_widgets;
    ProgressTexts m_texts;
    bool m_closeReportsCancel;
    std::function<void()> m_emitCanceled;
    int m_state = Idle;
    std::map<QString, int> m_rows;
};

} // namespace dialogs
