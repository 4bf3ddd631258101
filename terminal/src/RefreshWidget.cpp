/*
 * Shows the "Refresh" button on page 0 and a progress bar on page 1. startWaiting switches to the
 * bar and starts a timer whose ticks advance it up to kWaitTicks. The last tick then returns to
 * the button and emits refreshRequired, the same signal a click emits, so receivers handle both
 * alike.
 */
#include "RefreshWidget.h"

RefreshWidget::RefreshWidget()
    : m_refreshButton(new QPushButton(QStringLiteral("Refresh")))
    , m_progressBar(new QProgressBar)
    , m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("refreshWidget"));
    m_refreshButton->setObjectName(QStringLiteral("refreshButton"));
    m_progressBar->setObjectName(QStringLiteral("refreshProgressBar"));

    m_progressBar->setRange(0, kWaitTicks);
    m_progressBar->setTextVisible(true);
    m_progressBar->setFormat(QStringLiteral("Please Wait..."));
    m_progressBar->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    m_timer->setInterval(1000);

    addWidget(m_refreshButton); // page 0
    addWidget(m_progressBar);   // page 1

    connect(m_refreshButton, &QPushButton::clicked, this, &RefreshWidget::refreshRequired);
    connect(m_timer, &QTimer::timeout, this, &RefreshWidget::onTimerTick);
}

void RefreshWidget::startWaiting()
{
    m_tickCount = 0;
    m_progressBar->setValue(0);
    setCurrentIndex(1);
    m_timer->start();
}

void RefreshWidget::setTickInterval(std::chrono::milliseconds interval)
{
    m_timer->setInterval(static_cast<int>(interval.count()));
}

void RefreshWidget::onTimerTick()
{
    ++m_tickCount;
    m_progressBar->setValue(m_tickCount);
    // With the default 1000 ms interval, the thirteenth tick, about 13 s after startWaiting, ends
    // the wait. The timer is stopped first, so isWaiting is already false when refreshRequired
    // reaches its receivers.
    if (m_tickCount >= kWaitTicks) {
        m_timer->stop();
        setCurrentIndex(0);
        emit refreshRequired();
    }
}
