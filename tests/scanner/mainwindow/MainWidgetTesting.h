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
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

struct MainWidgetTestAccess {
    static MainWidget::Impl& impl(MainWidget& widget) { return *widget.m_impl; }
};

namespace mwtest {

// The settings folder of this process (empty until made).
inline std::string& settingsFolder()
{
    static std::string folder;
    return folder;
}

// Points the settings file at a fresh folder of this process (call before the first
// Settings::getInstance, e.g. from a static initialiser); the folder is removed with
// everything in it when the process exits.
inline bool useFreshSettingsFolder()
{
    char pattern[] = "/tmp/tq-mainwindow-settings-XXXXXX";
    char const* dir = ::mkdtemp(pattern);
    if (dir == nullptr)
        return false;
    settingsFolder() = dir;
    ::setenv("XDG_CONFIG_HOME", dir, 1);
    // Registered before any Settings object exists, so it runs after they are gone (and
    // have written their file).
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(settingsFolder(), ec);
    });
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
