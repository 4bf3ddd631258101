#pragma once
// The "Refresh" button, which turns into a progress bar while the unit reboots.

#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <chrono>

class RefreshWidget : public QStackedWidget {
    Q_OBJECT

public:
    // Number of ticks a wait lasts.
    static constexpr int kWaitTicks = 13;

    RefreshWidget();

    // Starts the wait of kWaitTicks ticks (13 s); a running wait starts again from 0.
    void startWaiting();

    // Length of one tick, 1000 ms unless changed (tests shorten it).
    void setTickInterval(std::chrono::milliseconds interval);

    bool isWaiting() const { return m_timer->isActive(); }

signals:
    // The user clicked "Refresh", or a wait ended.
    void refreshRequired();

private:
    void onTimerTick();

    QPushButton* m_refreshButton;
    QProgressBar* m_progressBar;
    QTimer* m_timer;
    int m_tickCount = 0;
};
