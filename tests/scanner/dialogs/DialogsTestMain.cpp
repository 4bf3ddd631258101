// Test entry of the dialog suites: the whole process first moves into a network namespace of
// its own (loopback only), so that nothing these tests send can reach the host's network; then
// the Qt application object is made (offscreen).

#include "NetnsMain.h"

#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv)
{
    if (!tqtest::enterTestNetworkNamespace(argc, argv, "the dialog tests"))
        return 1;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
