#pragma once
// What the firmware update and log retrieval progress dialogs share: the state machine of the
// status line, bar and button, and the unit rows of the table. The two dialogs differ only in
// their texts, their forms and in whether Close after a finished run reports a cancel.

#include "views/ItemDelegate.h"

#include <QDialog>
#include <QObject>
#include <QPushButton>
#include <QString>

#include <functional>
#include <map>
#include <memory>

class QLabel;
class QProgressBar;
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

// The private part of either dialog: its form (a uic class with statusLabel, progressBar, button
// and deviceListTableWidget) set up on the dialog, the table's item delegate, and the core wired
// to the button and to the dialog's end. Each dialog's Impl derives from it.
template <typename Dialog, typename Form>
class ProgressDialogImpl : public QObject {
public:
    ProgressDialogImpl(Dialog* dialog, ProgressTexts texts, bool closeReportsCancel)
        : dialog(dialog)
        , itemDelegate(std::make_unique<ItemDelegate>())
        , core((form.setupUi(dialog),
                ProgressWidgets{dialog, form.statusLabel, form.progressBar, form.button, form.deviceListTableWidget}),
               std::move(texts), closeReportsCancel, [dialog] { emit dialog->canceled(); })
    {
        form.deviceListTableWidget->setItemDelegate(itemDelegate.get());
        dialog->setWindowFlag(Qt::WindowContextHelpButtonHint, false);
        connect(form.button, &QPushButton::clicked, this, [this] { core.buttonClicked(); });
        connect(dialog, &QDialog::finished, this, [this] { core.finished(); });
    }

    Form form;
    Dialog* dialog;
    std::unique_ptr<ItemDelegate> itemDelegate;
    ProgressDialogCore core;
};

} // namespace dialogs
