// The sort proxy's order of the IP Address and Firmware columns, as tables of cases that
// include texts without the column's form, checked for a strict weak ordering over all
// triples and through a real sort.
#include "views/DeviceListProxyModel.h"

#include "QtTestApp.h"

#include <QPointer>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

// Groups in ascending order; the values inside one group are equivalent.
using Groups = std::vector<std::vector<QVariant>>;

struct OrderCase {
    char const* name;
    int column;
    Groups groups;
};

// An invalid QVariant; fill leaves such a cell with no display data at all, which is the "no
// value" of the order.
QVariant none()
{
    return QVariant();
}

std::vector<OrderCase> const& orderCases()
{
    static std::vector<OrderCase> const cases = {
        {"ip",
         DeviceListProxyModel::kIpAddressColumn,
         {
             // Without the form: the base order (case-sensitive text, no value last).
             {QString("")},
             {QString("N/A")},
             {QString("abc")},
             {QString("unknown")},
             {none(), none()},
             // With the form: by the four numbers, wherever the match is.
             {QString("0.0.0.0")},
             {QString("1.2.3.4"), QString("1.2.3.4.5"), QString("x1.2.3.4")},
             {QString("10.0.0.1"), QString(" 10.0.0.1 "), QString("host 10.0.0.1 (dup)")},
             {QString("192.168.1.9")},
             {QString("192.168.1.10"), QString("192.168.001.010")},
             {QString("192.168.2.1")},
             {QString("999.0.0.0")},
         }},
        {"firmware",
         DeviceListProxyModel::kFirmwareColumn,
         {
             {QString("")},
             {QString("2.13")},
             {QString("2.13.0")},
             {QString("v")},
             {none()},
             {QString("0.0.0.0")},
             {QString("2.9.0.1")},
             {QString("2.13.0.1")},
             // Equal numbers: by tag, case-sensitively; an upper-case tag is no tag.
             {QString("2.13.0.22"), QString("2.13.0.22RC"), QString("fw 2.13.0.22")},
             {QString("2.13.0.22-rc1")},
             {QString("2.13.0.22beta")},
             {QString("2.13.0.22rc")},
             {QString("2.13.0.22rc2")},
             {QString("2.13.1.0")},
             {QString("10.0.0.0")},
         }},
        {"another column: base order only",
         0,
         {
             {QString("")},
             {QString("10.0.0.1")},
             {QString("192.168.1.10")},
             {QString("192.168.1.9")},
             {QString("N/A")},
             {none()},
         }},
    };
    return cases;
}

// One source of 13 columns with the proxy under test, plus the expected group of each source row,
// kept parallel to the rows.
struct Fixture {
    QStandardItemModel* source = new QStandardItemModel(0, 13);
    // The proxy takes the source as its parent, which the destructor below relies on.
    DeviceListProxyModel* proxy = new DeviceListProxyModel(source);
    std::vector<int> groupOfRow;

    ~Fixture() { delete source; } // takes the proxy with it

    // Adds one source row per value, group by group, and records each row's group index in
    // groupOfRow.
    void fill(OrderCase const& c)
    {
        for (std::size_t g = 0; g < c.groups.size(); ++g) {
            for (QVariant const& value : c.groups[g]) {
                QList<QStandardItem*> row;
                for (int column = 0; column < 13; ++column) {
                    auto* item = new QStandardItem;
                    // Only the tested column gets data, and only for a valid value; every other
                    // cell stays empty.
                    if (column == c.column && value.isValid()) {
                        item->setData(value, Qt::DisplayRole);
                    }
                    row << item;
                }
                source->appendRow(row);
                groupOfRow.push_back(static_cast<int>(g));
            }
        }
    }
    bool less(int a, int b, int column) const
    {
        // Calls lessThan on two source indexes directly, so the ordering is checked without any
        // proxy mapping.
        return proxy->lessThan(source->index(a, column), source->index(b, column));
    }
};

class ProxyOrder : public ::testing::TestWithParam<OrderCase> {
protected:
    // The shared test application has to exist before a fixture builds its models.
    void SetUp() override { tq::testsupport::testApplication(); }
};

// Checks every ordered pair against the groups, then the strict weak ordering axioms:
// irreflexivity, asymmetry, transitivity, and transitivity of incomparability over all triples of
// rows.
TEST_P(ProxyOrder, IsTheExpectedStrictWeakOrdering)
{
    OrderCase const& c = GetParam();
    Fixture f;
    f.fill(c);
    int const n = f.source->rowCount();
    auto text = [&](int row) { return f.source->index(row, c.column).data().toString().toStdString(); };

    for (int a = 0; a < n; ++a) {
        EXPECT_FALSE(f.less(a, a, c.column)) << "irreflexive: '" << text(a) << "'";
        for (int b = 0; b < n; ++b) {
            bool const lt = f.less(a, b, c.column);
            // Rows in the same group must be incomparable, and rows in different groups must
            // compare as their groups do.
            EXPECT_EQ(lt, f.groupOfRow[a] < f.groupOfRow[b]) << "'" << text(a) << "' < '" << text(b) << "'";
            EXPECT_FALSE(lt && f.less(b, a, c.column)) << "asymmetric: '" << text(a) << "', '" << text(b) << "'";
            for (int d = 0; d < n; ++d) {
                if (lt && f.less(b, d, c.column)) {
                    EXPECT_TRUE(f.less(a, d, c.column))
                        << "transitive: " << text(a) << ", " << text(b) << ", " << text(d);
                }
                // Two rows are equivalent when neither is less than the other; a strict weak
                // ordering needs this relation to be transitive.
                auto equivalent = [&](int x, int y) { return !f.less(x, y, c.column) && !f.less(y, x, c.column); };
                if (equivalent(a, b) && equivalent(b, d)) {
                    EXPECT_TRUE(equivalent(a, d))
                        << "transitive incomparability: " << text(a) << ", " << text(b) << ", " << text(d);
                }
            }
        }
    }
}

TEST_P(ProxyOrder, SortingShuffledRowsGivesTheGroupsInOrderBothWays)
{
    OrderCase const& c = GetParam();
    Fixture f;
    // Shuffle the rows before they go into the model.
    OrderCase shuffled = c;
    std::vector<std::pair<int, QVariant>> rows;
    for (std::size_t g = 0; g < c.groups.size(); ++g) {
        for (QVariant const& v : c.groups[g]) {
            rows.emplace_back(static_cast<int>(g), v);
        }
    }
    // A fixed seed gives the same five shuffles on every run, so a failing round can be repeated.
    std::mt19937 random(20261213);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(rows.begin(), rows.end(), random);
        // Drops the previous round's rows before refilling, so row i is always the i-th shuffled
        // pair.
        f.source->setRowCount(0);
        f.groupOfRow.clear();
        shuffled.groups.clear();
        for (auto const& [g, v] : rows) {
            // Each value becomes a group of its own, so fill adds exactly one row per pair in
            // shuffled order.
            shuffled.groups.push_back({v});
            (void)g;
        }
        f.fill(shuffled);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // fill numbered those singleton groups by position, so the true group of each row is
            // written back here.
            f.groupOfRow[i] = rows[i].first;
        }
        for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            f.proxy->sort(c.column, order);
            std::vector<int> seen;
            for (int row = 0; row < f.proxy->rowCount(); ++row) {
                // Maps each proxy row back to its source row to read which group it came from.
                seen.push_back(f.groupOfRow[f.proxy->mapToSource(f.proxy->index(row, c.column)).row()]);
            }
            // seen equals its own sorted copy only when the groups appear in order. For example,
            // {0,2,1} sorts to {0,1,2} and fails. The order of rows inside one group is left free.
            std::vector<int> expected = seen;
            std::sort(expected.begin(), expected.end());
            if (order == Qt::DescendingOrder) {
                std::reverse(expected.begin(), expected.end());
            }
            EXPECT_EQ(seen, expected) << "round " << round
                                      << (order == Qt::AscendingOrder ? " ascending" : " descending");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Columns, ProxyOrder, ::testing::ValuesIn(orderCases()), [](::testing::TestParamInfo<OrderCase> const& info) {
        // Test names come from the column number. 4 and 5 are the positions that the full column
        // table below gives the IP and Version sort rules.
        return std::string(info.param.column == 4 ? "IpAddress" : info.param.column == 5 ? "Firmware" : "OtherColumn");
    });

TEST(DeviceListProxyModel, GoesWithItsSourceModel)
{
    tq::testsupport::testApplication();
    auto* source = new QStandardItemModel(2, 13);
    QPointer<DeviceListProxyModel> proxy = new DeviceListProxyModel(source);
    EXPECT_EQ(proxy->sourceModel(), source);
    // The proxy is a child of its source model, so deleting the source also deletes the proxy.
    EXPECT_EQ(proxy->parent(), source);
    EXPECT_EQ(proxy->sortRole(), Qt::DisplayRole);
    delete source;
    // The QPointer reads null once the proxy has been destroyed along with its parent.
    EXPECT_TRUE(proxy.isNull());
}

} // namespace

namespace {

// The sort rule of each position comes from the column table, over the source's mask.
TEST(DeviceListProxyModel, TakesEachColumnsSortRuleFromTheColumnTable)
{
    using tq::varn::ColumnSort;
    struct Case {
        char const* name;
        std::uint32_t mask;
        std::vector<ColumnSort> sorts; // by position, and one beyond the last
    };
    // Thirteen columns plus one position past the end. Only positions 4 and 5 differ from plain
    // text.
    std::vector<ColumnSort> full(14, ColumnSort::Text);
    full[4] = ColumnSort::IpAddress;
    full[5] = ColumnSort::Version;
    // The expected rules fit positions counted over the mask's set bits. 0x30 sets bits 4 and 5,
    // so position 0 gets column 4's IpAddress, position 1 gets column 5's Version, and the
    // position past them gets Text. 0x62 sets bits 1, 5 and 6.
    Case const cases[] = {
        {"every column", tq::varn::kAllDeviceColumns, full},
        {"IP Address and Firmware only", 0x30, {ColumnSort::IpAddress, ColumnSort::Version, ColumnSort::Text}},
        {"Name, Firmware, Serial Number",
         0x62,
         {ColumnSort::Text, ColumnSort::Version, ColumnSort::Text, ColumnSort::Text}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto* source = new QStandardItemModel(0, static_cast<int>(c.sorts.size()));
        // This constructor takes a column mask, unlike the single-argument form used above.
        auto* proxy = new DeviceListProxyModel(source, c.mask);
        for (int position = 0; position < static_cast<int>(c.sorts.size()); ++position)
            EXPECT_EQ(proxy->sortOf(position), c.sorts[position]) << "position " << position;
        // A negative position also falls back to Text.
        EXPECT_EQ(proxy->sortOf(-1), ColumnSort::Text);
        delete source;
    }
}

} // namespace
