#pragma once
// Shows a running log retrieval (ProgressDialog): downloading, then archiving; Close after the
// run hides it and reports canceled().

#include "dialogs/ProgressDialog.h"

class LogRetrievalDialog : public ProgressDialog {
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

    // Complete, Canceled and Failed show their text in a message box before returning. With
    // a `warning`, an end state's status line and box say that text instead, in a warning box.
    void setState(State state, QString const& warning = QString()) { setStep(state, warning); }
    State state() const { return static_cast<State>(step()); }
};
