#include "RefreshWidget.h"

RefreshWidget::RefreshWidget()
    : refreshButton(new QPushButton(QStringLiteral("Refresh")))
    , progressBar(new QProgressBar)
    , timer(new QTimer(this))
{
    setObjectName(QStringLiteral("refreshWidget"));
    refreshButton->setObjectName(QStringLiteral("refreshButton"));
    progressBar->setObjectName(QStringLiteral("refreshProgressBar"));

    progressBar->setRange(0, kWaitTicks);
    progressBar->setTextVisible(true);
    progressBar->setFormat(QStringLiteral("Please Wait..."));
    progressBar->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    timer->setInterval(1000);

    addWidget(refreshButton); // page 0
    addWidget(progressBar);   // page 1

    connect(refreshButton, &QPushButton::clicked, this, &RefreshWidget::refreshRequired);
    connect(timer, &QTimer::timeout, this, &RefreshWidget::onTimerTick);
}

void RefreshWidget::startWaiting()
{
    tickCount = 0;
    progressBar->setValue(0);
    setCurrentIndex(1);
    timer->start();
}

void RefreshWidget::setTickInterval(std::chrono::milliseconds interval)
{
    timer->setInterval(static_cast<int>(interval.count()));
}

void RefreshWidget::onTimerTick()
{
    ++tickCount;
    progressBar->setValue(tickCount);
    if (tickCount >= kWaitTicks) {
        timer->stop();
        setCurrentIndex(0);
        emit refreshRequired();
    }
}
