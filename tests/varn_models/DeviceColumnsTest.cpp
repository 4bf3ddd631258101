// The column table and the position rules over column masks.
#include "varn_models/DeviceColumns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tq::varn::columnAt;
using tq::varn::columnPosition;
using tq::varn::DeviceColumn;

// For each index, columnPosition, columnAt and columnInfo must all agree with the table entry at
// that index.
TEST(DeviceColumns, TheFullTableInPositionOrder)
{
    std::vector<std::string> titles;
    std::vector<int> widths;
    for (std::size_t i = 0; i < tq::varn::kDeviceColumnCount; ++i) {
        tq::varn::ColumnInfo const& info = tq::varn::kDeviceColumns[i];
        EXPECT_EQ(columnPosition(info.column), static_cast<int>(i));
        EXPECT_EQ(columnAt(static_cast<int>(i)), info.column);
        // Compared by address: columnInfo must return a reference into kDeviceColumns itself, not
        // a copy.
        EXPECT_EQ(&tq::varn::columnInfo(info.column), &info);
        titles.emplace_back(info.title);
        widths.push_back(info.defaultWidth);
    }
    EXPECT_EQ(titles, (std::vector<std::string>{"Type", "Name", "Preset/Config", "MAC Address", "IP Address",
                                                "Firmware", "Serial Number", "Identify", "Reboot", "Redundancy",
                                                "Web Interface", "HTTP Authentication", "Protected"}));
    EXPECT_EQ(widths, (std::vector<int>{60, 180, 130, 130, 170, 170, 150, 60, 60, 80, 120, 120, 70}));
    // Thirteen columns with one bit each make the low 13 bits, 0x1FFF.
    EXPECT_EQ(tq::varn::kAllDeviceColumns, 0x1FFFu);
}

TEST(DeviceColumns, PositionsFollowTheMask)
{
    struct Case {
        char const* name;
        std::uint32_t mask;
        DeviceColumn column;
        int position;
    };
    // A column's position counts the mask bits set below its own bit. IpAddress sits at index 4;
    // 0x1C sets bits 2, 3 and 4, so two of them lie below it and its position is 2. Firmware is
    // bit 5, the only bit in 0x20, so its position is 0.
    Case const cases[] = {
        {"full mask", 0x1FFF, DeviceColumn::Protected, 12},        {"first bit", 0x1FFF, DeviceColumn::Type, 0},
        {"bits below left out", 0x1C, DeviceColumn::IpAddress, 2}, {"only that bit", 0x20, DeviceColumn::Firmware, 0},
        {"not in the mask", 0x0F, DeviceColumn::IpAddress, -1},    {"empty mask", 0, DeviceColumn::Type, -1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(columnPosition(c.column, c.mask), c.position);
        if (c.position >= 0) {
            EXPECT_EQ(columnAt(c.position, c.mask), c.column);
        }
    }
    EXPECT_EQ(columnAt(-1), std::nullopt);
    EXPECT_EQ(columnAt(13), std::nullopt);
    // 0x1C holds three columns, so position 3 is past the end.
    EXPECT_EQ(columnAt(3, 0x1C), std::nullopt);
    EXPECT_EQ(columnAt(0, 0x4000), std::nullopt) << "bits beyond the table are no columns";
}

} // namespace
