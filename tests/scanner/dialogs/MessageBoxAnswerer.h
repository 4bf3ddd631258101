// Answers the message boxes a dialog opens, whether it runs them in a nested event loop (exec)
// or opens them and returns (open): while an answerer lives, every visible QMessageBox is
// recorded and its Ok (or only) button clicked, checked every few milliseconds on a timer,
// which also fires inside a nested loop.
//
// Unlike tq::testsupport::ModalBoxAnswerer (tests/support/ModalBox.h), it leaves every other
// dialog alone: the dialogs under test are modal themselves and must stay open.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <functional>
#include <vector>

namespace dialogtest {

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
    QMessageBox::StandardButtons buttons;
    Qt::WindowModality modality = Qt::NonModal;
};

class MessageBoxAnswerer {
public:
    MessageBoxAnswerer()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { answerVisibleBoxes(); });
        m_timer.start();
    }

    std::vector<SeenBox> const& boxes() const { return m_boxes; }
    QStringList texts() const
    {
        QStringList out;
        for (auto const& box : m_boxes)
            out << box.text;
        return out;
    }

    // Runs the event loop until `count` boxes have been answered (false after timeoutMs).
    bool waitForBoxes(std::size_t count, int timeoutMs = 5000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (m_boxes.size() < count && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return m_boxes.size() >= count;
    }

private:
    void answerVisibleBoxes()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(widget);
            if (!box || !box->isVisible() || m_answered.contains(box))
                continue;
            m_answered.append(box);
            m_boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->parentWidget(),
                               box->standardButtons(), box->windowModality()});
            QAbstractButton* button = box->button(QMessageBox::Ok);
            if (!button && !box->buttons().isEmpty())
                button = box->buttons().front();
            if (button)
                button->click();
        }
    }

    QTimer m_timer;
    std::vector<SeenBox> m_boxes;
    QList<QPointer<QMessageBox>> m_answered;
};

// Runs the event loop until the condition holds (false after timeoutMs).
inline bool waitUntil(std::function<bool()> const& condition, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace dialogtest
