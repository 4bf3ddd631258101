/*
 * Finds the visible modal dialog, describes it as a ModalBox record, and either presses one of its
 * buttons or rejects it. answerModalBox() does this once, with a direct click. ModalBoxAnswerer
 * instead polls on a 5 ms timer and answers each newly shown box once with a queued click, chosen
 * by standard button, by button text or by a chooser. It appends each record to m_seen, which
 * waitForCount() watches.
 */
#include "ModalBox.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialogButtonBox>
#include <QPushButton>

#include <algorithm>

namespace tq::testsupport {

namespace {

// Mnemonic ampersands are dropped before texts are compared; with "&&" held as a placeholder
// meanwhile, "&Save && Quit" becomes "Save & Quit".
QString withoutMnemonic(QString text)
{
    // "&&" stands for a literal '&'.
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text;
}

// A QMessageBox lists its own buttons; other dialogs only offer the buttons inside their
// QDialogButtonBox children, so loose buttons are never found.
QList<QAbstractButton*> buttonsOf(QDialog* dialog)
{
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        return box->buttons();
    }
    QList<QAbstractButton*> buttons;
    for (QDialogButtonBox* group : dialog->findChildren<QDialogButtonBox*>()) {
        buttons += group->buttons();
    }
    return buttons;
}

ModalBox recordOf(QDialog* dialog)
{
    // A null dialog gives a record with found false. The message box's own default button wins;
    // otherwise the first default push button in buttonsOf order is used.
    ModalBox record;
    if (dialog == nullptr) {
        return record;
    }
    record.found = true;
    record.className = QString::fromLatin1(dialog->metaObject()->className());
    record.title = dialog->windowTitle();
    record.parent = dialog->parentWidget();
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        record.isMessageBox = true;
        record.text = box->text();
        record.informativeText = box->informativeText();
        record.icon = box->icon();
        if (box->defaultButton() != nullptr) {
            record.defaultButton = box->defaultButton()->text();
        }
    }
    for (QAbstractButton* button : buttonsOf(dialog)) {
        record.buttons << button->text();
        if (auto* push = qobject_cast<QPushButton*>(button);
            push && push->isDefault() && record.defaultButton.isEmpty()) {
            record.defaultButton = push->text();
        }
    }
    // Sorting makes the button list independent of the order the layout puts the buttons in.
    std::sort(record.buttons.begin(), record.buttons.end());
    return record;
}

QAbstractButton* standardButtonOf(QDialog* dialog, QMessageBox::StandardButton which)
{
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        return box->button(which);
    }
    for (QDialogButtonBox* group : dialog->findChildren<QDialogButtonBox*>()) {
        // The cast relies on QMessageBox and QDialogButtonBox standard buttons sharing values;
        // null when the dialog has no such button.
        if (QAbstractButton* b = group->button(static_cast<QDialogButtonBox::StandardButton>(which))) {
            return b;
        }
    }
    return nullptr;
}

QAbstractButton* buttonWithText(QDialog* dialog, QString const& text)
{
    QString const wanted = withoutMnemonic(text);
    for (QAbstractButton* button : buttonsOf(dialog)) {
        if (withoutMnemonic(button->text()) == wanted) {
            return button;
        }
    }
    return nullptr;
}

// Queued: the answerer's timer slot returns first, so that a box opened by the answer
// (a nested event loop) is found by the next turn of the same timer.
ModalBox press(QDialog* dialog, QAbstractButton* button, Qt::ConnectionType how = Qt::DirectConnection)
{
    // The record is taken before the press, while the dialog is still intact; with no button the
    // dialog is rejected and answered stays false.
    ModalBox record = recordOf(dialog);
    if (dialog == nullptr) {
        return record;
    }
    if (button != nullptr) {
        record.answered = true;
        QMetaObject::invokeMethod(button, &QAbstractButton::click, how);
    } else {
        QMetaObject::invokeMethod(dialog, &QDialog::reject, how);
    }
    return record;
}

} // namespace

QDialog* activeModalDialog()
{
    // When no active modal widget is a visible dialog, the code falls back to the last visible
    // modal dialog in topLevelWidgets() order.
    if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget()); dialog && dialog->isVisible()) {
        return dialog;
    }
    // Without a window system the modal stack may not be kept; look at the top-level widgets.
    QDialog* found = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(widget);
        if (dialog != nullptr && dialog->isVisible() && dialog->isModal()) {
            found = dialog;
        }
    }
    return found;
}

ModalBox findModalBox()
{
    return recordOf(activeModalDialog());
}

ModalBox answerModalBox(QMessageBox::StandardButton button)
{
    QDialog* dialog = activeModalDialog();
    // The press is direct here, so the click has already run when the record is returned.
    return press(dialog, dialog != nullptr ? standardButtonOf(dialog, button) : nullptr);
}

ModalBox answerModalBox(QString const& buttonText)
{
    QDialog* dialog = activeModalDialog();
    return press(dialog, dialog != nullptr ? buttonWithText(dialog, buttonText) : nullptr);
}

ModalBoxAnswerer::ModalBoxAnswerer(QMessageBox::StandardButton button, QObject* parent)
    : QObject(parent)
    , m_button(button)
{
    // Each 5 ms turn calls poll(), so the answerer only acts while an event loop runs, such as a
    // modal box's own.
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, [this] { poll(); });
    m_timer.start();
}

ModalBoxAnswerer::ModalBoxAnswerer(QString buttonText, QObject* parent)
    : ModalBoxAnswerer(QMessageBox::NoButton, parent)
{
    // Delegating with NoButton and then setting the text makes poll() use the text.
    m_buttonText = std::move(buttonText);
}

ModalBoxAnswerer::ModalBoxAnswerer(std::function<QString(ModalBox const&)> chooser, QObject* parent)
    : ModalBoxAnswerer(QMessageBox::NoButton, parent)
{
    m_chooser = std::move(chooser);
}

// Each setAnswer clears the other two answers, because poll() prefers a chooser, then a text, then
// a standard button.
void ModalBoxAnswerer::setAnswer(QMessageBox::StandardButton button)
{
    m_button = button;
    m_buttonText.clear();
    m_chooser = nullptr;
}

void ModalBoxAnswerer::setAnswer(QString const& buttonText)
{
    m_button = QMessageBox::NoButton;
    m_buttonText = buttonText;
    m_chooser = nullptr;
}

bool ModalBoxAnswerer::waitForCount(int n, int timeoutMs)
{
    // Events are processed here so the timer can fire during the wait; every box answered or
    // rejected adds one record, so rejected boxes count too.
    QDeadlineTimer deadline(timeoutMs);
    while (m_seen.size() < n && !deadline.hasExpired()) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return m_seen.size() >= n;
}

void ModalBoxAnswerer::poll()
{
    // A box stays in m_answered while it is visible: it is not answered twice, even when
    // it shows again for a moment after a box that its answer opened has closed. Once
    // hidden, the same object shown again counts as a new box.
    m_answered.removeIf([](QPointer<QDialog> const& d) { return d.isNull() || !d->isVisible(); });
    QDialog* dialog = activeModalDialog();
    if (dialog == nullptr || m_answered.contains(dialog)) {
        return;
    }
    m_answered.append(dialog);
    QAbstractButton* button = nullptr;
    if (m_chooser) {
        // The chooser sees the record and names a button by its text; a text that matches no
        // button leaves button null, and the box is rejected.
        button = buttonWithText(dialog, m_chooser(recordOf(dialog)));
    } else if (!m_buttonText.isEmpty()) {
        button = buttonWithText(dialog, m_buttonText);
    } else {
        button = standardButtonOf(dialog, m_button);
    }
    m_seen.append(press(dialog, button, Qt::QueuedConnection));
}

} // namespace tq::testsupport
