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
        : chooser_(std::move(chooser))
        , delayMs_(delayMs)
    {
        timer_.setInterval(2);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }

    void setChooser(Chooser chooser) { chooser_ = std::move(chooser); }
    void setDelay(int delayMs) { delayMs_ = delayMs; }

    const QVector<SeenBox>& seen() const { return seen_; }
    int count(const QString& text) const
    {
        int n = 0;
        for (const SeenBox& box : seen_)
            n += box.text == text;
        return n;
    }
    int openNow() const { return open_; }
    int mostOpenAtOnce() const { return mostOpen_; }
    void clear() { seen_.clear(); }

private:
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
            seen_.append(seen);
            const QString choice = chooser_ ? chooser_(seen) : QString();
            QPointer<QMessageBox> guarded(box);
            QTimer::singleShot(delayMs_, [guarded, choice] {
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
        open_ = open;
        mostOpen_ = qMax(mostOpen_, open);
    }

    Chooser chooser_;
    int delayMs_;
    QTimer timer_;
    QVector<SeenBox> seen_;
    int open_ = 0;
    int mostOpen_ = 0;
};
