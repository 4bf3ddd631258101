#pragma once

// Finding and answering the modal boxes a GUI test makes the program open.
//
// A modal QMessageBox (or any modal QDialog) runs its own event loop inside the call that
// opens it, so a test cannot answer it after the call returns. Create a ModalBoxAnswerer
// before the call instead: while it lives it looks at the application every few
// milliseconds (from the nested event loop too), records every modal box it finds and
// answers it by pressing the button the test chose.
//
//     tq::testsupport::ModalBoxAnswerer answerer(QMessageBox::Yes);
//     widget.rebootSelectedUnits();                  // opens "Reboot?" and returns once answered
//     ASSERT_EQ(answerer.seen().size(), 1);
//     EXPECT_EQ(answerer.seen()[0].text, "Do you really want to reboot?");
//     EXPECT_EQ(answerer.seen()[0].icon, QMessageBox::Question);
//     EXPECT_EQ(answerer.seen()[0].buttons, (QStringList{"&No", "&Yes"}));
//
// For a box opened from another thread or by a queued call, wait for it:
//     ASSERT_TRUE(answerer.waitForCount(1, 5000));   // processes events meanwhile
//
// Answers by button text are matched without the '&' of the mnemonic ("Cancel" matches
// "&Cancel"). A box without the chosen button is recorded with answered == false and
// rejected, so a test never hangs on it. findModalBox() and answerModalBox() do the same
// once, for a test that is itself running inside the box's event loop (a timer slot).
//
// Needs a QApplication; link tq_testsupport_qt (Qt 6 Widgets).

#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace tq::testsupport {

// What a modal box showed when it was found.
struct ModalBox {
    bool found = false;        // false: there was no modal box
    bool isMessageBox = false; // a QMessageBox (else another QDialog)
    QString className;         // the dialog's meta-object class name
    QString title;             // window title
    QString text;              // QMessageBox::text (empty for other dialogs)
    QString informativeText;   // QMessageBox::informativeText
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;       // button texts, sorted (a dialog: those of its QDialogButtonBoxes)
    QString defaultButton;     // text of the default button, if any
    QWidget* parent = nullptr; // the box's parent widget when it was found (not owned; may be gone later)
    bool answered = false;     // the chosen button was found and pressed
};

// The active modal QDialog (QMessageBox included), or null.
QDialog* activeModalDialog();

// A record of the active modal box (found == false when there is none).
ModalBox findModalBox();

// Presses the given standard button (or the button with that text) of the active modal
// box. Returns the record of the box; answered tells whether the button was there.
// A box without that button is rejected.
ModalBox answerModalBox(QMessageBox::StandardButton button);
ModalBox answerModalBox(QString const& buttonText);

// Answers every modal box that opens while it lives (see the top of this file).
class ModalBoxAnswerer : public QObject {
public:
    explicit ModalBoxAnswerer(QMessageBox::StandardButton button = QMessageBox::Ok, QObject* parent = nullptr);
    explicit ModalBoxAnswerer(QString buttonText, QObject* parent = nullptr);
    // The chooser sees the box's record and returns the text of the button to press.
    explicit ModalBoxAnswerer(std::function<QString(ModalBox const&)> chooser, QObject* parent = nullptr);

    void setAnswer(QMessageBox::StandardButton button);
    void setAnswer(QString const& buttonText);

    QList<ModalBox> const& seen() const { return m_seen; }
    void clear() { m_seen.clear(); }
    // Processes events until at least n boxes have been answered or timeoutMs passed.
    bool waitForCount(int n, int timeoutMs = 5000);

private:
    void poll();

    QTimer m_timer;
    QMessageBox::StandardButton m_button = QMessageBox::NoButton;
    QString m_buttonText;
    std::function<QString(ModalBox const&)> m_chooser;
    QList<ModalBox> m_seen;
    QList<QPointer<QDialog>> m_answered;
};

} // namespace tq::testsupport
