#pragma once
// What the firmware update and log retrieval progress dialogs are (FirmwareUpdateDialog,
// LogRetrievalDialog): a status line, a bar, one row per unit and one button that cancels the
// run while it works and closes the dialog once it has ended. The owner drives it; the user's
// cancel comes back through canceled(). The two differ only in their texts and in whether
// Close after an ended run reports a cancel.

#include <QDialog>
#include <QString>

#include <memory>

class ProgressDialog : public QDialog {
    Q_OBJECT

public:
    ~ProgressDialog() override;

    // Rows are keyed by the unit's IP text and stay in the order the units were added.
    void setUnitType(QString const& ip, QString const& text);
    void setUnitStatus(QString const& ip, QString const& text);
    void removeUnit(QString const& ip);
    void clearUnits();

    class Impl;

signals:
    void canceled();

protected:
    // The steps of a run, as the two dialogs' State values number them.
    enum Step : int {
        IdleStep = 0,
        WorkingStep = 1,     // uploading / downloading
        SecondPhaseStep = 2, // rebooting / archiving
        CompleteStep = 3,
        CancelingStep = 4,
        CanceledStep = 5,
        FailedStep = 6,
    };

    struct Texts {
        QString title;
        QString initialStatus; // the status line before the first run
        QString working;
        QString secondPhase;
        QString complete;
        QString canceled;
        QString failed;
    };

    // `objectName` names the dialog (the form names it only when it has no name).
    ProgressDialog(QWidget* parent, QString const& objectName, Texts texts, bool closeReportsCancel);

    // Complete, Canceled and Failed show their text in a message box before returning. A
    // non-empty `warning` replaces an end step's own text in the status line and the box, and
    // the box is a warning box (the owner's word on an end that was not all it should be).
    void setStep(int step, QString const& warning = QString());
    int step() const;

private:
    std::unique_ptr<Impl> m_impl;
};
