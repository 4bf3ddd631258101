#pragma once
// Shows a running firmware update (ProgressDialog): uploading, then rebooting; Close after
// the run only hides it.

#include "dialogs/ProgressDialog.h"

class FirmwareUpdateDialog : public ProgressDialog {
    Q_OBJECT

public:
    enum State {
        Idle = 0,
        Uploading = 1,
        Rebooting = 2,
        Complete = 3,
        Canceling = 4,
        Canceled = 5,
        Failed = 6,
    };

    explicit FirmwareUpdateDialog(QWidget* parent = nullptr);

    // Complete, Canceled and Failed show their text in a message box before returning. With
    // a `warning`, an end state's status line and box say that text instead, in a warning box.
    void setState(State state, QString const& warning = QString()) { setStep(state, warning); }
    State state() const { return static_cast<State>(step()); }
};
