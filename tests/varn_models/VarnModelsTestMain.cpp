// Test entry of the discovery-layer suites: the whole process first moves into a network
// namespace of its own (loopback only), so that no discovery of these tests can ever reach
// the host's network; then the Qt application object is made (offscreen).

#include "NetnsMain.h"

#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv)
{
    // Before any thread exists, so that every later thread starts in the namespace too.
    if (!tqtest::enterTestNetworkNamespace(argc, argv, "the discovery tests"))
        return 1;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
