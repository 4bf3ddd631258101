#pragma once
// Shows a running log retrieval: status line, bar, one row per unit and one button that
// cancels the run while it works and closes the dialog once it has ended. The owner drives it;
// the user's cancel comes back through canceled().

#include <QDialog>
#include <QString>

#include <memory>

class LogRetrievalDialog : public QDialog {
    Q_OBJECT

public:
    enum State {
        Idle = 0,
        Downloading = 1,
        Archiving = 2,
        Complete = 3,
        Canceling = 4,
        Canceled = 5,
        Failed = 6,
    };

    explicit LogRetrievalDialog(QWidget* parent = nullptr);
    ~LogRetrievalDialog() override;

    // Complete, Canceled and Failed show their text in a message box before returning.
    void setState(State state);
    State state() const;

    // Rows are keyed by the unit's IP text and stay in the order the units were added.
    void setUnitType(QString const& ip, QString const& text);
    void setUnitStatus(QString const& ip, QString const& text);
    void removeUnit(QString const& ip);
    void clearUnits();

    class Impl;

signals:
    void canceled();

private:
    std::unique_ptr<Impl> m_impl;
};
