// What the main window and the main widget keep in the settings file across runs: the
// device table's header state, the default column widths of a fresh file, and the window's
// geometry. A "run" is one window (or widget) made and destroyed again.
#include "MainWidgetTesting.h"

#include "ModalBox.h"
#include "QtTestApp.h"
#include "mainwindow/MainWindow.h"
#include "winadapters/Fake.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QStandardItemModel>
#include <QStyle>
#include <QTableView>

#include <algorithm>

namespace fake = tq::winadapters::fake;
namespace w = tq::winadapters;

namespace {

class MainWindowSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mwtest::kSettingsFolder);
        tq::testsupport::testApplication();
        mwtest::clearSettings();
        fake::setWmiObjects({fake::netAdapter(L"{S}", 6, L"001122334402", L"settings")});
        fake::setAddressList(
            {fake::addressEntry("{S}", w::IF_TYPE_ETHERNET_CSMACD, {{(10u << 24) | (7u << 16) | 1u, 24}})});
    }
    void TearDown() override { fake::reset(); }

    // A widget whose table model exists (the header has its 13 sections then).
    std::unique_ptr<MainWidget> makeWidget()
    {
        auto widget = std::make_unique<MainWidget>();
        EXPECT_TRUE(mwtest::waitFor([&] { return MainWidgetTestAccess::impl(*widget).deviceModel != nullptr; }));
        mwtest::drainQueued();
        return widget;
    }

    static QHeaderView* header(MainWidget& widget)
    {
        return MainWidgetTestAccess::impl(widget).deviceListTableView->horizontalHeader();
    }

    // The default widths: each column's own, or what its title with the sort arrow needs in
    // the header's font where that is more ("HTTP Authentication" needs more than 120).
    static void expectDefaultWidths(QHeaderView* h)
    {
        ASSERT_EQ(h->count(), 13);
        int const widths[] = {60, 180, 130, 130, 170, 170, 150, 60, 60, 80, 120, 120, 70};
        QFontMetrics const metrics(h->font());
        for (int column = 0; column < 13; ++column) {
            QString const title = h->model()->headerData(column, Qt::Horizontal).toString();
            int const needed = h->sectionSizeHint(column);
            EXPECT_GT(needed, metrics.horizontalAdvance(title)) << "the hint holds the title, column " << column;
            EXPECT_EQ(h->sectionSize(column), std::max(widths[column], needed)) << "column " << column;
        }
        EXPECT_EQ(h->sortIndicatorSection(), 0) << "sorted by Type";
        EXPECT_EQ(h->sortIndicatorOrder(), Qt::AscendingOrder);
    }

    QApplication& app = tq::testsupport::testApplication(); // before any timer
    tq::testsupport::ModalBoxAnswerer answerer{QMessageBox::Ok};
};

TEST_F(MainWindowSettings, FreshFileGivesTheDefaultColumnWidths)
{
    ASSERT_FALSE(Settings::getInstance()->contains(Settings::Key::DeviceListState));
    auto widget = makeWidget();
    QHeaderView* h = header(*widget);
    expectDefaultWidths(h);
    // The header's sort arrow beside the longest title: the column is wider than its 120.
    QFontMetrics const metrics(h->font());
    EXPECT_GT(h->sectionSize(11), metrics.horizontalAdvance(QStringLiteral("HTTP Authentication")) +
                                      h->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, h));
    QStringList titles;
    for (int column = 0; column < 13; ++column)
        titles << h->model()->headerData(column, Qt::Horizontal).toString();
    EXPECT_EQ(titles,
              (QStringList{"Type", "Name", "Preset/Config", "MAC Address", "IP Address", "Firmware", "Serial Number",
                           "Identify", "Reboot", "Redundancy", "Web Interface", "HTTP Authentication", "Protected"}));
    EXPECT_TRUE(MainWidgetTestAccess::impl(*widget).deviceListTableView->isSortingEnabled());
}

TEST_F(MainWindowSettings, AStateThatCannotBeRestoredGivesTheDefaults)
{
    QByteArray valid;
    {
        auto widget = makeWidget();
        header(*widget)->resizeSection(2, 222);
        valid = header(*widget)->saveState();
    }
    struct Case {
        char const* name;
        QVariant stored;
    };
    // Well-formed states of tables with other numbers of columns, which Qt would apply as they
    // are (narrow columns, the rest at 100 pixels).
    auto stateOfATableWith = [](int columns) {
        QStandardItemModel model(1, columns);
        QTableView view;
        view.setModel(&model);
        for (int column = 0; column < columns; ++column)
            view.horizontalHeader()->resizeSection(column, 33 + column % 5);
        return view.horizontalHeader()->saveState();
    };
    Case const cases[] = {
        {"not a header state", QByteArray("damaged")},
        {"empty", QByteArray()},
        {"a text", QString("0x1234")},
        {"a state cut short", valid.left(valid.size() / 2)},
        {"a state of 5 columns", stateOfATableWith(5)},
        {"a state of 12 columns", stateOfATableWith(12)},
        {"a state of 14 columns", stateOfATableWith(14)},
        {"a state of 20 columns", stateOfATableWith(20)},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Settings::getInstance()->setValue(Settings::Key::DeviceListState, c.stored);
        auto widget = makeWidget();
        expectDefaultWidths(header(*widget));
    }

    // A state of 13 columns is applied (the one saved above).
    Settings::getInstance()->setValue(Settings::Key::DeviceListState, valid);
    auto widget = makeWidget();
    EXPECT_EQ(header(*widget)->sectionSize(2), 222);
}

TEST_F(MainWindowSettings, HeaderStateRoundTripAcrossTwoRuns)
{
    {
        auto widget = makeWidget();
        header(*widget)->resizeSection(2, 222);
        header(*widget)->setSortIndicator(4, Qt::DescendingOrder);
        EXPECT_TRUE(Settings::getInstance()->contains(Settings::Key::DeviceListState)) << "stored on every change";
        header(*widget)->resizeSection(6, 99);
        header(*widget)->moveSection(0, 5); // not stored by itself: at shut-down
    }
    auto widget = makeWidget();
    QHeaderView* h = header(*widget);
    EXPECT_EQ(h->sectionSize(2), 222);
    EXPECT_EQ(h->sectionSize(6), 99);
    EXPECT_EQ(h->sectionSize(1), 180);
    EXPECT_EQ(h->sortIndicatorSection(), 4);
    EXPECT_EQ(h->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(h->visualIndex(0), 5);

    // A new table model of the same run (another address choice) keeps the state too.
    MainWidgetTestAccess::impl(*widget).refreshDevices();
    MainWidgetTestAccess::impl(*widget).adaptersComboBox->currentIndexChanged(0);
    ASSERT_NE(MainWidgetTestAccess::impl(*widget).deviceModel, nullptr);
    EXPECT_EQ(header(*widget)->sectionSize(2), 222);
}

TEST_F(MainWindowSettings, WindowGeometryKeptAcrossRuns)
{
    {
        MainWindow window;
        EXPECT_EQ(window.size(), QSize(1530, 600)) << "the form's size on a fresh file";
        window.show();
        window.resize(1100, 700);
        ASSERT_TRUE(mwtest::waitFor([&] { return window.size() == QSize(1100, 700); }));
    }
    EXPECT_TRUE(Settings::getInstance()->contains(Settings::Key::MainWindowGeometry));
    EXPECT_TRUE(Settings::getInstance()->contains(Settings::Key::MainWindowState));

    MainWindow window;
    EXPECT_EQ(window.size(), QSize(1100, 700));
}

TEST_F(MainWindowSettings, MenusAndAboutBox)
{
    MainWindow window;
    auto* about = window.findChild<QAction*>("actionAbout");
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), "&About TQ Kelvane");
    QStringList menus;
    for (QAction* a : window.menuBar()->actions())
        menus << a->text();
    EXPECT_EQ(menus, (QStringList{"&File", "&Help"}));

    about->trigger();
    ASSERT_TRUE(answerer.waitForCount(1));
    EXPECT_EQ(answerer.seen()[0].title, "&About TQ Kelvane");
    EXPECT_TRUE(answerer.seen()[0].text.contains("TQ Kelvane"));
    EXPECT_TRUE(answerer.seen()[0].text.contains("1.2.2"));
    EXPECT_TRUE(answerer.seen()[0].text.contains("Tessaro"));
}

} // namespace
