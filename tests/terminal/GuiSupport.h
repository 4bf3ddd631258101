/*
 * Provides one offscreen Qt application shared by the terminal's GUI tests and a watcher that
 * answers the message boxes the window opens, so a modal box never blocks a test. BoxWatcher polls
 * the top-level widgets every 2 ms, records each visible QMessageBox once as a SeenBox, and after
 * a delay clicks the button its chooser names. Both the polling and the clicks are Qt timers, so
 * boxes are only answered while an event loop runs, such as the one a modal box runs itself.
 */
#pragma once
// Qt helpers for the terminal's window tests: the application object and a watcher that
// answers the window's modal message boxes.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QVector>

#include <QPushButton>

#include <cstdlib>
#include <functional>
#include <ostream>

// Creates the QApplication on the first call and keeps it for the whole process; argc and argv are
// static because QApplication holds on to them. The 0 passed to setenv keeps a QT_QPA_PLATFORM
// that is already set, so a run can still use a real display.
inline QApplication& testApplication()
{
    static int argc = 1;
    static char name[] = "tollvik_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *app;
}

struct SeenBox {
    QString title;
    QString text;
    QString informativeText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons; // sorted
    QString defaultButton;
};

// Readable QString in test messages.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

// Answers every message box that opens: after `delayMs` it clicks the button whose text the
// chooser returns (empty: the box's escape or default button, else it is rejected).
class BoxWatcher {
public:
    using Chooser = std::function<QString(const SeenBox&)>;

    explicit BoxWatcher(Chooser chooser = {}, int delayMs = 0)
        : m_chooser(std::move(chooser))
        , m_delayMs(delayMs)
    {
        m_timer.setInterval(2);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { poll(); });
        m_timer.start();
    }

    void setChooser(Chooser chooser) { m_chooser = std::move(chooser); }
    void setDelay(int delayMs) { m_delayMs = delayMs; }

    const QVector<SeenBox>& seen() const { return m_seen; }
    // Matches the main text exactly, ignoring title and informative text.
    int count(const QString& text) const
    {
        int n = 0;
        for (const SeenBox& box : m_seen)
            n += box.text == text;
        return n;
    }
    // Both are refreshed only on a poll; clear() resets neither, so mostOpenAtOnce covers the
    // watcher's whole life.
    int openNow() const { return m_open; }
    int mostOpenAtOnce() const { return m_mostOpen; }
    void clear() { m_seen.clear(); }

private:
    // A dynamic property marks each handled box, so a box still open on later polls is counted in
    // open but not recorded or answered twice. The choice is made now from the snapshot and the
    // click later through a single-shot timer; the QPointer lets that timer do nothing if the box
    // has been deleted meanwhile.
    void poll()
    {
        int open = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible())
                continue;
            ++open;
            if (box->property("seenByWatcher").toBool())
                continue;
            box->setProperty("seenByWatcher", true);
            SeenBox seen;
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.informativeText = box->informativeText();
            seen.icon = box->icon();
            for (QAbstractButton* b : box->buttons())
                seen.buttons.append(b->text());
            seen.buttons.sort();
            if (QPushButton* d = box->defaultButton())
                seen.defaultButton = d->text();
            m_seen.append(seen);
            const QString choice = m_chooser ? m_chooser(seen) : QString();
            QPointer<QMessageBox> guarded(box);
            QTimer::singleShot(m_delayMs, [guarded, choice] {
                if (!guarded)
                    return;
                for (QAbstractButton* b : guarded->buttons()) {
                    if (!choice.isEmpty() && b->text() == choice) {
                        b->click();
                        return;
                    }
                }
                if (QAbstractButton* escape = guarded->escapeButton())
                    escape->click();
                else if (QAbstractButton* ok = guarded->defaultButton())
                    ok->click();
                else
                    guarded->reject();
            });
        }
        m_open = open;
        m_mostOpen = qMax(m_mostOpen, open);
    }

    Chooser m_chooser;
    int m_delayMs;
    QTimer m_timer;
    QVector<SeenBox> m_seen;
    int m_open = 0;
    int m_mostOpen = 0;
};
