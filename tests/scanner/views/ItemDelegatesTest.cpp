// The device table's delegates and event filter in a real table view, offscreen: hit
// areas of the text and the icons, the alternate action icon, the check-box cells,
// size hints, the name editor and the selection cleared by a click below the rows.
#include "views/CheckBoxItemDelegate.h"
#include "views/CustomItemDelegate.h"
#include "views/DeviceListEventFilter.h"
#include "views/DeviceListProxyModel.h"
#include "views/DeviceNameItemDelegate.h"
#include "views/ItemDelegate.h"

#include "QtTestApp.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QStandardItemModel>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>

namespace {

using views::kActionIconRole;
using views::kAlternateActionIconRole;

// Icon size set on the view and passed as the decoration size; the layout expectations below are
// written in these units.
constexpr int kIcon = 16;

// A single-colour pixmap, so the pixel at the centre of the drawn icon shows that colour even
// after the icon is scaled down to 16 pixels.
QIcon solidIcon(QColor color, int size = 64)
{
    QPixmap pixmap(size, size);
    pixmap.fill(color);
    return QIcon(pixmap);
}

// Processes events until the condition holds (at most five seconds).
void waitUntil(std::function<bool()> const& condition)
{
    // Each pass processes events for at most 10 ms. On timeout it returns without failing, and the
    // caller's next assertion reports the problem.
    QDeadlineTimer deadline(5000);
    while (!condition() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

std::string str(QString const& s)
{
    return s.toStdString();
}

// Makes the application before the fixture's widgets.
struct WithApplication {
    // Bases are built before members, so the application exists before the fixture's QTableView
    // member is constructed.
    WithApplication() { tq::testsupport::testApplication(); }
};

// A table whose cells are set up by the tests; every action records the kind and row.
class DelegateTable : public ::testing::Test, private WithApplication {
protected:
    void SetUp() override
    {
        tq::testsupport::testApplication();
        // The model is parented to the view, so it is deleted along with the fixture's view.
        model = new QStandardItemModel(3, 6, &view);
        view.setModel(model);
        view.setIconSize(QSize(kIcon, kIcon));
        // Six 220-pixel columns fit in the 1500-pixel view, so the custom column is on screen for
        // grabs and clicks. Rows are 32 high, twice the icon size.
        view.horizontalHeader()->setDefaultSectionSize(220);
        view.verticalHeader()->setDefaultSectionSize(32);
        view.resize(1500, 300);
        std::unordered_map<int, ItemAction> actions;
        for (int kind : {int(CustomItemDelegate::DecorationArea), int(CustomItemDelegate::ActionArea)}) {
            // Both icon areas get an action that checks it receives the view's model and records
            // its kind and row in ran.
            actions[kind] = [this, kind](QAbstractItemModel* m, QModelIndex const& index) {
                EXPECT_EQ(m, view.model());
                ran.push_back({kind, index.row()});
            };
        }
        // A release on the text area therefore counts as handled but adds nothing to ran, as the
        // "text" case below expects.
        actions[CustomItemDelegate::TextArea] = ItemAction(); // bound but empty: runs nothing
        custom = new CustomItemDelegate(actions, &view);
        view.setItemDelegate(new ItemDelegate(&view));
        // Only column 1 gets the custom delegate; every other column uses ItemDelegate.
        view.setItemDelegateForColumn(kCustomColumn, custom);
    }

    static constexpr int kCustomColumn = 1;

    // A null text or icon leaves its role unset, while an empty "" string is stored as empty
    // display text. The layout treats these cases differently.
    void setCell(int row, QString text, QIcon decoration, QIcon action, QIcon alternate = {})
    {
        QStandardItem* item = new QStandardItem;
        if (!text.isNull()) {
            item->setData(text, Qt::DisplayRole);
        }
        if (!decoration.isNull()) {
            item->setData(decoration, Qt::DecorationRole);
        }
        if (!action.isNull()) {
            item->setData(action, kActionIconRole);
        }
        if (!alternate.isNull()) {
            item->setData(alternate, kAlternateActionIconRole);
        }
        model->setItem(row, kCustomColumn, item);
    }

    // Builds just the option fields the delegate reads for layout: the cell rectangle, the icon
    // size and the font. State flags and palette are left to the callers.
    QStyleOptionViewItem optionFor(QModelIndex const& index) const
    {
        QStyleOptionViewItem option;
        option.rect = view.visualRect(index);
        option.decorationSize = QSize(kIcon, kIcon);
        option.fontMetrics = view.fontMetrics();
        option.font = view.font();
        return option;
    }

    // Sends a release straight to the delegate, as the view does.
    bool release(QModelIndex const& index, QPoint pos, Qt::MouseButton button = Qt::LeftButton)
    {
        // A release carries no buttons still held, hence Qt::NoButton. The global position is
        // mapped from the viewport.
        QMouseEvent event(QEvent::MouseButtonRelease, pos, view.viewport()->mapToGlobal(pos), button, Qt::NoButton,
                          Qt::NoModifier);
        // The return value tells whether the delegate consumed the event.
        return custom->editorEvent(&event, view.model(), optionFor(index), index);
    }

    QTableView view;
    QStandardItemModel* model = nullptr;
    CustomItemDelegate* custom = nullptr;
    // Filled by the bound actions, in the order they run.
    std::vector<std::pair<int, int>> ran; // (area kind, row)
};

TEST_F(DelegateTable, TextAndBothIconsAreLaidOutWithFourPixelMargins)
{
    setCell(0, "192.168.1.20", solidIcon(Qt::blue), solidIcon(Qt::red));
    QModelIndex const index = model->index(0, kCustomColumn);
    QRect const cell = view.visualRect(index);
    auto const layout = CustomItemDelegate::layoutAreas(cell, QSize(kIcon, kIcon), index);
    // The icons are centred vertically. With 32-pixel rows and 16-pixel icons, top is cell.top() +
    // 8.
    int const top = cell.top() + (cell.height() - kIcon) / 2;
    ASSERT_EQ(layout.size(), 3u);
    // Decoration sits 4 pixels in from the left, the action icon 4 pixels in from the right, and
    // the text fills the space between them with 4-pixel gaps, at the full cell height.
    EXPECT_EQ(layout.at(CustomItemDelegate::DecorationArea).rect, QRect(cell.left() + 4, top, kIcon, kIcon));
    QRect const action = layout.at(CustomItemDelegate::ActionArea).rect;
    EXPECT_EQ(action.size(), QSize(kIcon, kIcon));
    EXPECT_EQ(action.top(), top);
    EXPECT_EQ(action.left(), cell.right() - 4 - kIcon);
    QRect const text = layout.at(CustomItemDelegate::TextArea).rect;
    EXPECT_EQ(text.left(), layout.at(CustomItemDelegate::DecorationArea).rect.right() + 4);
    EXPECT_EQ(text.right(), action.left() - 4);
    EXPECT_EQ(text.height(), cell.height());
    // The text area carries the display text as its content.
    EXPECT_EQ(str(layout.at(CustomItemDelegate::TextArea).content.toString()), "192.168.1.20");

    // What the user sees: the two icons where the layout puts them.
    view.show();
    // The view must be shown before grab renders what the delegates actually paint.
    QImage const image = view.viewport()->grab().toImage();
    EXPECT_EQ(image.pixelColor(layout.at(CustomItemDelegate::DecorationArea).rect.center()), QColor(Qt::blue));
    EXPECT_EQ(image.pixelColor(action.center()), QColor(Qt::red));
}

TEST_F(DelegateTable, IconsOfASelectedRowKeepAnOutlineOnTheHighlight)
{
    QColor const highlight = view.palette().color(QPalette::Highlight);
    QColor const outline = view.palette().color(QPalette::HighlightedText);
    ASSERT_NE(highlight, outline);
    // The worst case: an icon (a disc) in the very colour of the selection highlight.
    QPixmap disc(64, 64);
    // A transparent background with a disc in the highlight colour, so an unchanged icon
    // disappears on a selected row.
    disc.fill(Qt::transparent);
    {
        QPainter painter(&disc);
        painter.setPen(Qt::NoPen);
        painter.setBrush(highlight);
        painter.drawEllipse(8, 8, 48, 48);
    }
    setCell(0, QString(), QIcon(), QIcon(disc));
    QModelIndex const index = model->index(0, kCustomColumn);
    auto render = [&](bool selected) {
        QStyleOptionViewItem option = optionFor(index);
        // Moved to the origin so the cell paints into a small image of its own size.
        option.rect.moveTopLeft(QPoint(0, 0));
        option.palette = view.palette();
        if (selected)
            option.state |= QStyle::State_Selected;
        QImage image(option.rect.size(), QImage::Format_ARGB32);
        image.fill(highlight); // the row's highlight, drawn before the delegate
        QPainter painter(&image);
        custom->paint(&painter, option, index);
        painter.end();
        return image;
    };
    // Distance of two colours, the largest channel difference.
    auto distance = [](QColor a, QColor b) {
        return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
    };
    // Counts the pixels for which keep returns true.
    auto pixelsOf = [](QImage const& image, auto&& keep) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                n += keep(image.pixelColor(x, y)) ? 1 : 0;
        return n;
    };
    QImage const plain = render(false);
    // Without selection the icon is drawn as it is, and no pixel stands out from the highlight.
    EXPECT_EQ(pixelsOf(plain, [&](QColor c) { return distance(c, highlight) > 8; }), 0)
        << "drawn as it is, the icon vanishes";
    QImage const selected = render(true);
    // A ring nearer the outline colour than the highlight around the disc (about its
    // circumference), and the disc itself still in the middle.
    EXPECT_GT(pixelsOf(selected, [&](QColor c) { return distance(c, outline) < distance(c, highlight); }), 30);
    QRect const area = CustomItemDelegate::layoutAreas(selected.rect(), QSize(kIcon, kIcon), index)
                           .at(CustomItemDelegate::ActionArea)
                           .rect;
    // The layout is taken on the image's own rectangle, as in the render, so its centre falls on
    // the disc, which is still drawn in the highlight colour.
    EXPECT_EQ(selected.pixelColor(area.center()), highlight);
}

TEST_F(DelegateTable, TextOfASelectedRowTakesTheColourOfTheOtherCells)
{
    setCell(0, "192.168.1.20", QIcon(), QIcon());
    model->setData(model->index(0, 0), "192.168.1.20"); // a cell of the default delegate
    // Column 0 gets an ItemDelegate of its own and serves as the reference for the other cells'
    // text colour.
    view.setItemDelegateForColumn(0, new ItemDelegate(&view));
    // The colour of a cell's text: the pixel farthest from the background.
    auto distance = [](QColor a, QColor b) {
        return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
    };
    // Paints one cell on its row background and takes the pixel farthest from that background as
    // the text colour. The background is Highlight when selected and Base otherwise.
    auto textColour = [&](int column, bool selected) {
        QModelIndex const index = model->index(0, column);
        QStyleOptionViewItem option = optionFor(index);
        option.rect.moveTopLeft(QPoint(0, 0));
        option.palette = view.palette();
        // Enabled and Active, so the palette's Active group applies, which is the group the
        // expected colours are read from.
        option.state |= QStyle::State_Enabled | QStyle::State_Active;
        if (selected)
            option.state |= QStyle::State_Selected;
        QColor const background = view.palette().color(selected ? QPalette::Highlight : QPalette::Base);
        QImage image(option.rect.size(), QImage::Format_ARGB32);
        image.fill(background); // the row's background, drawn before the delegate
        QPainter painter(&image);
        view.itemDelegateForIndex(index)->paint(&painter, option, index);
        painter.end();
        QColor farthest = background;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (distance(image.pixelColor(x, y), background) > distance(farthest, background))
                    farthest = image.pixelColor(x, y);
        return farthest;
    };
    struct Case {
        char const* name;
        bool selected;
        QPalette::ColorRole role; // of the text colour
    };
    for (Case const& c :
         {Case{"selected", true, QPalette::HighlightedText}, Case{"not selected", false, QPalette::Text}}) {
        SCOPED_TRACE(c.name);
        QColor const expected = view.palette().color(QPalette::Active, c.role);
        QColor const custom = textColour(kCustomColumn, c.selected);
        QColor const other = textColour(0, c.selected);
        // The reference cell must match the palette first, so a mismatch in the custom cell is not
        // caused by the style. A tolerance of 8 per channel is allowed.
        EXPECT_LE(distance(other, expected), 8) << str(other.name());
        EXPECT_LE(distance(custom, expected), 8) << str(custom.name()) << " instead of " << str(expected.name());
    }
}

TEST_F(DelegateTable, ReleasesRunTheBoundActionOfTheAreaHit)
{
    setCell(0, "text", solidIcon(Qt::blue), solidIcon(Qt::red));
    QModelIndex const index = model->index(0, kCustomColumn);
    QRect const cell = view.visualRect(index);
    auto const layout = CustomItemDelegate::layoutAreas(cell, QSize(kIcon, kIcon), index);
    QRect const dec = layout.at(CustomItemDelegate::DecorationArea).rect;
    QRect const act = layout.at(CustomItemDelegate::ActionArea).rect;
    QRect const text = layout.at(CustomItemDelegate::TextArea).rect;

    struct Case {
        char const* what;
        QPoint pos;
        Qt::MouseButton button;
        bool consumed;
        int kindRun; // -1: none
    };
    // Any mouse button works on the action icon, and its bottom-right corner still counts as
    // inside. The margins, and the gap left of the icon, fall in no area and are not consumed. The
    // text is consumed but runs nothing, because its action is empty.
    std::vector<Case> const cases = {
        {"action icon, left button", act.center(), Qt::LeftButton, true, CustomItemDelegate::ActionArea},
        {"action icon, right button", act.center(), Qt::RightButton, true, CustomItemDelegate::ActionArea},
        {"action icon, middle button", act.center(), Qt::MiddleButton, true, CustomItemDelegate::ActionArea},
        {"action icon, its corner", act.bottomRight(), Qt::LeftButton, true, CustomItemDelegate::ActionArea},
        {"decoration icon", dec.topLeft(), Qt::LeftButton, true, CustomItemDelegate::DecorationArea},
        {"text", text.center(), Qt::LeftButton, true, -1},
        {"left margin", QPoint(cell.left() + 1, cell.center().y()), Qt::LeftButton, false, -1},
        {"right margin", QPoint(cell.right() - 1, cell.center().y()), Qt::LeftButton, false, -1},
        {"gap left of the action icon", QPoint(act.left() - 2, act.center().y()), Qt::LeftButton, false, -1},
    };
    for (Case const& c : cases) {
        ran.clear();
        EXPECT_EQ(release(index, c.pos, c.button), c.consumed) << c.what;
        std::vector<std::pair<int, int>> const expected =
            c.kindRun < 0 ? std::vector<std::pair<int, int>>{} : std::vector<std::pair<int, int>>{{c.kindRun, 0}};
        EXPECT_EQ(ran, expected) << c.what;
    }

    // Any other event is left alone.
    QMouseEvent press(QEvent::MouseButtonPress, act.center(), view.viewport()->mapToGlobal(act.center()),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    EXPECT_FALSE(custom->editorEvent(&press, view.model(), optionFor(index), index));
    EXPECT_TRUE(ran.empty());
}

TEST_F(DelegateTable, AClickInTheViewRunsTheActionOnceAndNeverOpensAnEditor)
{
    setCell(2, "reboot", QIcon(), solidIcon(Qt::red));
    // With every edit trigger on, a double click would open an editor unless the delegate refuses
    // to create one.
    view.setEditTriggers(QAbstractItemView::AllEditTriggers);
    view.show();
    QModelIndex const index = model->index(2, kCustomColumn);
    auto const layout = CustomItemDelegate::layoutAreas(view.visualRect(index), QSize(kIcon, kIcon), index);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, layout.at(CustomItemDelegate::ActionArea).rect.center());
    // The view's own click reaches the delegate and runs the action exactly once, for row 2.
    EXPECT_EQ(ran, (std::vector<std::pair<int, int>>{{CustomItemDelegate::ActionArea, 2}}));
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, {}, layout.at(CustomItemDelegate::TextArea).rect.center());
    EXPECT_EQ(view.findChild<QLineEdit*>(), nullptr);
    EXPECT_EQ(custom->createEditor(view.viewport(), optionFor(index), index), nullptr);
}

TEST_F(DelegateTable, TheAlternateIconTakesTheActionAreaWhenTheActionRoleGivesNone)
{
    // Identify of a blinking unit: only the alternate icon.
    setCell(0, "", QIcon(), QIcon(), solidIcon(Qt::green));
    setCell(1, "on", QIcon(), QIcon(), solidIcon(Qt::green));
    setCell(2, "", QIcon(), solidIcon(Qt::red), solidIcon(Qt::green)); // the action icon wins
    view.show();
    QImage const image = view.viewport()->grab().toImage();
    for (int row : {0, 1, 2}) {
        QModelIndex const index = model->index(row, kCustomColumn);
        QRect const cell = view.visualRect(index);
        auto const layout = CustomItemDelegate::layoutAreas(cell, QSize(kIcon, kIcon), index);
        ASSERT_TRUE(layout.count(CustomItemDelegate::ActionArea)) << row;
        QRect const act = layout.at(CustomItemDelegate::ActionArea).rect;
        // The action area shows the alternate icon's green unless the action role gives an icon.
        EXPECT_EQ(image.pixelColor(act.center()), row == 2 ? QColor(Qt::red) : QColor(Qt::green)) << row;
        if (row != 1) { // empty text: centred on the cell narrowed by the margins
            QRect const r = cell.adjusted(4, 0, -4, 0);
            EXPECT_EQ(act.topLeft(), r.center() - QPoint(kIcon / 2, kIcon / 2)) << row;
        }
        ran.clear();
        EXPECT_TRUE(release(index, act.center())) << row;
        // Releasing on an alternate icon runs the ActionArea action like a regular action icon.
        EXPECT_EQ(ran, (std::vector<std::pair<int, int>>{{CustomItemDelegate::ActionArea, row}})) << row;
    }
}

TEST_F(DelegateTable, EmptyCellsAndIconOnlyCells)
{
    setCell(0, "", QIcon(), QIcon());                                // nothing at all
    setCell(1, "", solidIcon(Qt::blue), QIcon());                    // decoration only, centred
    setCell(2, "", solidIcon(Qt::blue, 16), solidIcon(Qt::red, 24)); // both icons, one group
    QModelIndex const empty = model->index(0, kCustomColumn);
    QRect const cell0 = view.visualRect(empty);
    // With no text and no icons the layout is empty, so releases anywhere in the cell are not
    // consumed.
    EXPECT_TRUE(CustomItemDelegate::layoutAreas(cell0, QSize(kIcon, kIcon), empty).empty());
    for (QPoint p : {cell0.center(), cell0.topLeft() + QPoint(5, 5), cell0.bottomRight() - QPoint(5, 5)}) {
        EXPECT_FALSE(release(empty, p));
    }
    EXPECT_TRUE(ran.empty());

    QModelIndex const decorated = model->index(1, kCustomColumn);
    QRect const r1 = view.visualRect(decorated).adjusted(4, 0, -4, 0);
    auto const one = CustomItemDelegate::layoutAreas(view.visualRect(decorated), QSize(kIcon, kIcon), decorated);
    ASSERT_EQ(one.size(), 1u);
    // A lone decoration is centred in the cell, narrowed by 4 pixels on each side.
    EXPECT_EQ(one.at(CustomItemDelegate::DecorationArea).rect,
              QRect(r1.center() - QPoint(kIcon / 2, kIcon / 2), QSize(kIcon, kIcon)));

    // A 24-pixel action icon shows at most at the 16-pixel decoration size.
    QModelIndex const both = model->index(2, kCustomColumn);
    QRect const r2 = view.visualRect(both).adjusted(4, 0, -4, 0);
    auto const two = CustomItemDelegate::layoutAreas(view.visualRect(both), QSize(kIcon, kIcon), both);
    ASSERT_EQ(two.size(), 2u);
    // Two icons and their 4-pixel gap form one group, 36 pixels wide, centred like a single icon.
    // The decoration sits at the group's left edge and the action icon at its right.
    int const w = kIcon + kIcon + 4;
    QRect const group(r2.center() - QPoint(w / 2, kIcon / 2), QSize(w, kIcon));
    EXPECT_EQ(two.at(CustomItemDelegate::DecorationArea).rect, QRect(group.topLeft(), QSize(kIcon, kIcon)));
    EXPECT_EQ(two.at(CustomItemDelegate::ActionArea).rect,
              QRect(QPoint(group.right() - kIcon, group.top()), QSize(kIcon, kIcon)));
}

TEST_F(DelegateTable, SizeHintsAddFourPixelsAroundAndBetweenTheParts)
{
    QString const text = "2.13.0.22beta";
    setCell(0, text, QIcon(), QIcon());
    setCell(1, text, QIcon(), solidIcon(Qt::red));
    setCell(2, text, solidIcon(Qt::blue), QIcon(), solidIcon(Qt::green));
    QStyleOptionViewItem const option = optionFor(model->index(0, kCustomColumn));
    QFontMetrics const fm = option.fontMetrics;
    int const textWidth = fm.boundingRect(text).width();
    int const height = std::max(fm.height(), kIcon);
    // Text alone: 4 pixels on each side, height of the font. For example, a 90-pixel text gives
    // width 98.
    EXPECT_EQ(custom->sizeHint(option, model->index(0, kCustomColumn)), QSize(textWidth + 8, fm.height()));
    // An icon adds its 16 pixels plus a 4-pixel gap, and the height becomes the larger of the font
    // and the icon.
    EXPECT_EQ(custom->sizeHint(option, model->index(1, kCustomColumn)), QSize(textWidth + kIcon + 12, height));
    // The alternate icon is sized like an action icon, so decoration, text and alternate give text
    // + 32 + 16.
    EXPECT_EQ(custom->sizeHint(option, model->index(2, kCustomColumn)), QSize(textWidth + 2 * kIcon + 16, height));

    model->setItem(0, kCustomColumn, new QStandardItem);
    // An item with no data still reserves the 8 margin pixels, at height 0.
    EXPECT_EQ(custom->sizeHint(option, model->index(0, kCustomColumn)), QSize(8, 0));
    setCell(0, "", QIcon(), solidIcon(Qt::red));
    // An icon with empty text gives the icon plus margins, and the icon's height.
    EXPECT_EQ(custom->sizeHint(option, model->index(0, kCustomColumn)), QSize(kIcon + 8, kIcon));
}

TEST_F(DelegateTable, TheDefaultDelegateDrawsNoFocusFrame)
{
    model->setItem(0, 0, new QStandardItem("cell"));
    QModelIndex const index = model->index(0, 0);
    QRect const cell = view.visualRect(index);
    // Paints one cell on white as enabled and active, optionally with focus.
    auto render = [&](QStyledItemDelegate& delegate, bool focus) {
        QImage image(cell.size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        QStyleOptionViewItem option = optionFor(index);
        option.rect = QRect(QPoint(0, 0), cell.size());
        option.state = QStyle::State_Enabled | QStyle::State_Active;
        if (focus) {
            option.state |= QStyle::State_HasFocus;
        }
        delegate.paint(&painter, option, index);
        painter.end();
        return image;
    };
    ItemDelegate ours;
    QStyledItemDelegate base;
    // A precondition: if the base style drew nothing for focus, the next check would prove
    // nothing.
    ASSERT_NE(render(base, true), render(base, false)) << "the base delegate draws a focus frame here";
    // With focus, ItemDelegate must paint exactly what the base delegate paints without focus.
    EXPECT_EQ(render(ours, true), render(base, false));
}

// ---- the check-box cells ----

class CheckBoxCells : public ::testing::Test, private WithApplication {
protected:
    void SetUp() override
    {
        tq::testsupport::testApplication();
        model = new QStandardItemModel(4, 1, &view);
        view.setModel(model);
        view.horizontalHeader()->setDefaultSectionSize(120);
        view.verticalHeader()->setDefaultSectionSize(32);
        view.resize(300, 300);
        // The action only records the row; the state itself is never changed by the delegate.
        delegate = new CheckBoxItemDelegate(
            [this](QAbstractItemModel* m, QModelIndex const& index) {
                EXPECT_EQ(m, view.model());
                calls.push_back(index.row());
            },
            &view);
        view.setItemDelegate(delegate);
        add(0, Qt::Checked, true);   // editable, on
        add(1, Qt::Unchecked, true); // editable, off
        add(2, Qt::Checked, false);  // protected unit: drawn disabled, ignores clicks
        add(3, QVariant(), true);    // the unit does not report the mode
    }
    // An invalid state leaves CheckStateRole unset, which the delegate treats as a cell without a
    // box.
    void add(int row, QVariant state, bool editable)
    {
        auto* item = new QStandardItem;
        if (state.isValid()) {
            item->setData(state, Qt::CheckStateRole);
        }
        item->setEditable(editable);
        model->setItem(row, 0, item);
    }
    bool release(int row, QPoint pos, Qt::MouseButton button = Qt::LeftButton)
    {
        QModelIndex const index = model->index(row, 0);
        QStyleOptionViewItem option;
        option.rect = view.visualRect(index);
        // Only the cell rectangle is set in the option; that is all the box hit test needs.
        QMouseEvent event(QEvent::MouseButtonRelease, pos, view.viewport()->mapToGlobal(pos), button, Qt::NoButton,
                          Qt::NoModifier);
        return delegate->editorEvent(&event, view.model(), option, index);
    }
    // The box rectangle comes from the delegate's static helper applied to the cell rectangle, the
    // same geometry the delegate hit-tests.
    QRect boxOf(int row) const { return CheckBoxItemDelegate::checkBoxRect(view.visualRect(model->index(row, 0))); }

    QTableView view;
    QStandardItemModel* model = nullptr;
    CheckBoxItemDelegate* delegate = nullptr;
    std::vector<int> calls;
};

TEST_F(CheckBoxCells, OnlyEditableCellsWithAStateTakeClicksOnTheBox)
{
    struct Case {
        int row;
        QPoint offset; // from the box's centre
        Qt::MouseButton button;
        bool consumed;
    };
    // Left and right buttons both work on an editable box. A non-editable cell, a stateless cell,
    // and a point 40 pixels right of the centre (outside the box in a 120-pixel cell) are not
    // consumed.
    std::vector<Case> const cases = {
        {0, {0, 0}, Qt::LeftButton, true},  {1, {0, 0}, Qt::RightButton, true},  {2, {0, 0}, Qt::LeftButton, false},
        {3, {0, 0}, Qt::LeftButton, false}, {0, {40, 0}, Qt::LeftButton, false}, // beside the box
    };
    for (Case const& c : cases) {
        calls.clear();
        EXPECT_EQ(release(c.row, boxOf(c.row).center() + c.offset, c.button), c.consumed) << "row " << c.row;
        EXPECT_EQ(calls, c.consumed ? std::vector<int>{c.row} : std::vector<int>{}) << "row " << c.row;
    }
    // The delegate never changes the state itself, and never edits in place.
    EXPECT_EQ(model->index(0, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    EXPECT_EQ(delegate->createEditor(view.viewport(), QStyleOptionViewItem(), model->index(0, 0)), nullptr);

    // Through the view: a click on the box of row 1.
    view.show();
    calls.clear();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, boxOf(1).center());
    EXPECT_EQ(calls, std::vector<int>{1});
}

TEST_F(CheckBoxCells, BoxesAreCentredAndDrawnOnlyWhenTheModelGivesAState)
{
    QStyleOptionButton probe;
    probe.state = QStyle::State_Enabled | QStyle::State_Raised | QStyle::State_Off;
    // The style's own check-box size, used for both placement and size hint.
    QSize const boxSize = QApplication::style()->sizeFromContents(QStyle::CT_CheckBox, &probe, QSize(), nullptr);
    QRect const cell = view.visualRect(model->index(0, 0));
    QRect const narrowed = cell.adjusted(4, 0, -4, 0);
    // The box is centred in the cell, narrowed by 4 pixels on each side.
    EXPECT_EQ(boxOf(0), QRect(narrowed.center() - QPoint(boxSize.width() / 2, boxSize.height() / 2), boxSize));

    QStyleOptionViewItem option;
    EXPECT_EQ(delegate->sizeHint(option, model->index(0, 0)), boxSize + QSize(8, 0));
    // A stateless cell has no size hint: the default QSize is invalid.
    EXPECT_FALSE(delegate->sizeHint(option, model->index(3, 0)).isValid());

    // Paint each cell alone on white: the stateless one stays blank, and the
    // disabled box looks different from the enabled one with the same state.
    auto render = [&](int row) {
        QImage image(cell.size(), QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        QStyleOptionViewItem o;
        o.rect = QRect(QPoint(0, 0), cell.size());
        delegate->paint(&painter, o, model->index(row, 0));
        painter.end();
        return image;
    };
    QImage blank(cell.size(), QImage::Format_ARGB32);
    blank.fill(Qt::white);
    // The stateless cell paints nothing. The disabled Checked box of row 2 must differ from the
    // enabled one in row 0.
    EXPECT_EQ(render(3), blank);
    EXPECT_NE(render(0), blank);
    EXPECT_NE(render(0), render(1));
    EXPECT_NE(render(0), render(2));
}

// ---- the name editor ----

TEST(DeviceNameEditor, CarriesItsOwnRowsAddressesAndRefusesThe65thCharacter)
{
    tq::testsupport::testApplication();
    std::vector<std::array<QString, 3>> committed; // before the view: closing it commits too
    QTableView view;
    auto* source = new QStandardItemModel(0, 5, &view);
    std::vector<std::array<QString, 3>> const units = {
        {"alpha", "00:11:22:33:44:01", "192.168.1.9"},
        {"bravo", "00:11:22:33:44:02", "192.168.1.10"},
        {"charlie", "00:11:22:33:44:03", "192.168.1.2"},
    };
    for (auto const& u : units) {
        // Columns 0 to 4 hold type, name, preset, MAC and IP; the delegate is told the MAC and IP
        // columns below.
        source->appendRow({new QStandardItem("type"), new QStandardItem(u[0]), new QStandardItem("preset"),
                           new QStandardItem(u[1]), new QStandardItem(u[2])});
    }
    auto* proxy = new DeviceListProxyModel(source);
    view.setModel(proxy);
    view.setSortingEnabled(true);
    view.sortByColumn(4, Qt::DescendingOrder); // bravo (.10), alpha (.9), charlie (.2)
    auto* delegate = new DeviceNameItemDelegate(3, 4, &view);
    view.setItemDelegateForColumn(1, delegate);
    // Records the editor's text along with the MAC and IP it carries as properties.
    QObject::connect(delegate, &QAbstractItemDelegate::commitData, [&](QWidget* editor) {
        committed.push_back({qobject_cast<QLineEdit*>(editor)->text(), editor->property("macAddress").toString(),
                             editor->property("ipAddress").toString()});
    });
    view.resize(800, 300);
    view.show();

    // Sorting by IP value puts .10 before .9, so proxy row 1 is alpha, source row 0. Plain text
    // order would put .9 first.
    QModelIndex const nameCell = proxy->index(1, 1);
    ASSERT_EQ(str(nameCell.data().toString()), "alpha");
    view.setCurrentIndex(nameCell);
    view.edit(nameCell);
    auto* editor = qobject_cast<QLineEdit*>(view.indexWidget(nameCell));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(str(editor->property("macAddress").toString()), "00:11:22:33:44:01");
    EXPECT_EQ(str(editor->property("ipAddress").toString()), "192.168.1.9");
    // The editor holds 64 characters at most, so 6 of the 70 typed are dropped.
    EXPECT_EQ(editor->maxLength(), 64);
    EXPECT_EQ(str(editor->text()), "alpha");

    editor->selectAll();
    QString const longName(70, QLatin1Char('n'));
    QTest::keyClicks(editor, longName);
    EXPECT_EQ(editor->text(), longName.left(64));
    QTest::keyClick(editor, Qt::Key_Return);
    waitUntil([&] { return !committed.empty(); }); // the delegate commits by a queued call
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(committed[0][0], longName.left(64));
    EXPECT_EQ(str(committed[0][1]), "00:11:22:33:44:01");
    EXPECT_EQ(str(committed[0][2]), "192.168.1.9");
    // The commit goes through the proxy to alpha's source row 0.
    EXPECT_EQ(source->index(0, 1).data().toString(), longName.left(64)) << "written back through the proxy";

    // The empty name can be committed too.
    QModelIndex const other = proxy->index(0, 1);
    view.setCurrentIndex(other);
    view.edit(other);
    editor = qobject_cast<QLineEdit*>(view.indexWidget(other));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(str(editor->property("ipAddress").toString()), "192.168.1.10");
    editor->clear();
    QTest::keyClick(editor, Qt::Key_Return);
    waitUntil([&] { return committed.size() == 2; });
    EXPECT_EQ(source->index(1, 1).data().toString(), QString());
}

// ---- the event filter ----

TEST(DeviceListEventFilter, APressBelowTheRowsClearsTheSelection)
{
    tq::testsupport::testApplication();
    QTableView view;
    auto* model = new QStandardItemModel(2, 3, &view);
    view.setModel(model);
    view.setSelectionBehavior(QAbstractItemView::SelectRows);
    view.verticalHeader()->setDefaultSectionSize(30);
    view.resize(400, 400);
    auto* filter = new DeviceListEventFilter(&view);
    // The filter takes the view as its parent.
    EXPECT_EQ(filter->parent(), &view);
    view.show();

    QPoint const onRow1 = view.visualRect(model->index(1, 1)).center();
    // Two 30-pixel rows leave the rest of the 400-pixel view empty, and 40 pixels below row 1 hits
    // no cell.
    QPoint const below = QPoint(onRow1.x(), view.visualRect(model->index(1, 1)).bottom() + 40);
    ASSERT_FALSE(view.indexAt(below).isValid());

    view.selectRow(0);
    ASSERT_TRUE(view.selectionModel()->hasSelection());
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton}) {
        // The row is reselected each round, so each button's press is checked against a real
        // selection.
        view.selectRow(0);
        QTest::mousePress(view.viewport(), button, {}, below);
        // The selection is cleared already at the press, and stays clear after the release.
        EXPECT_FALSE(view.selectionModel()->hasSelection()) << "at the press, button " << int(button);
        QTest::mouseRelease(view.viewport(), button, {}, below);
        EXPECT_FALSE(view.selectionModel()->hasSelection()) << int(button);
    }

    // A press on a row is the view's own business: it selects that row.
    view.selectRow(0);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, onRow1);
    QModelIndexList const rows = view.selectionModel()->selectedRows();
    // A click on row 1 replaces the selection of row 0 rather than clearing it.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].row(), 1);
}

} // namespace
