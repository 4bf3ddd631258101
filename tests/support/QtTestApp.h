#pragma once

// The QApplication of a Qt 6 test program, created on first use on the calling thread
// (call it from the test's main thread before any widget is made). Runs offscreen unless
// QT_QPA_PLATFORM says otherwise. It is never destroyed: GoogleTest's main ends after it.

#include <QApplication>

#include <cstdlib>

namespace tq::testsupport {

inline QApplication& testApplication()
{
    static int argc = 1;
    static char name[] = "tq_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* const app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *app;
}

} // namespace tq::testsupport
