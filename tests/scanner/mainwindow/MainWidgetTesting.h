#pragma once
// Shared pieces of the main window suites: access to the main widget's Impl, a settings file
// of the suite's own, and waiting on conditions while the event loop runs.

#include "MainWidgetImpl.h"
#include "settings/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdlib>
#include <functional>
#include <string>

struct MainWidgetTestAccess {
    static MainWidget::Impl& impl(MainWidget& widget) { return *widget.m_impl; }
};

namespace mwtest {

// Points the settings file at a fresh folder of this process (call before the first
// Settings::getInstance, e.g. from a static initialiser).
inline bool useFreshSettingsFolder()
{
    char pattern[] = "/tmp/tq-mainwindow-settings-XXXXXX";
    char const* dir = ::mkdtemp(pattern);
    if (dir == nullptr)
        return false;
    ::setenv("XDG_CONFIG_HOME", dir, 1);
    return true;
}

// Set once per test program, before main (and so before the first Settings use).
inline bool const kSettingsFolder = useFreshSettingsFolder();

inline void clearSettings()
{
    Settings::getInstance()->clear();
    Settings::getInstance()->sync();
}

// Runs the event loop until the condition holds (true) or the time is up (false).
inline bool waitFor(std::function<bool()> const& condition, int timeoutMs = 15000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Runs everything queued to the GUI thread so far (a marker posted now runs after it), for
// checks that something does NOT happen.
inline void drainQueued()
{
    bool done = false;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [&done] { done = true; }, Qt::QueuedConnection);
    waitFor([&done] { return done; });
}

} // namespace mwtest
