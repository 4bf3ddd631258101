#pragma once
// The device table's columns, in one table: for each column its title, its position, its
// default width, the kind of item delegate that draws it, how the sort proxy orders it and
// whether the CSV export writes it. The table model, the main widget, the sort proxy, the
// name editor and the CSV export all read it; nothing else names a column number.
//
// A new column: an enumerator of DeviceColumn (the next free bit), its row at the end of
// kDeviceColumns, its values in DiscoveredDevicesTableModel's data (and, when it shows a new
// record field, the answer reader). An action column also gets its action bound in the
// main widget (MainWidget.cpp, actionOf), which the compiler asks for.
//
// Plain C++ (no Qt), so that every layer can include it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

namespace tq::varn {

// Bits of a table model's column mask. A column's position in a table is the number of set
// mask bits below its bit; with every bit set, it is the column's row in kDeviceColumns.
enum class DeviceColumn : std::uint32_t {
    Type = 0x1,
    Name = 0x2,
    PresetConfig = 0x4,
    MacAddress = 0x8,
    IpAddress = 0x10,
    Firmware = 0x20,
    SerialNumber = 0x40,
    Identify = 0x80,
    Reboot = 0x100,
    Redundancy = 0x200,
    WebInterface = 0x400,
    HttpAuthentication = 0x800,
    Protected = 0x1000,
};

// The item delegate the main widget installs for a column.
enum class ColumnDelegate {
    Plain,    // the view's default delegate (text, no focus frame)
    UnitName, // the rename editor (carries its row's MAC and IP address)
    Action,   // icons and text; a click on the action icon runs the column's action
    CheckBox, // a centred check box; a click runs the column's action
};

// How the sort proxy orders a column's display texts.
enum class ColumnSort {
    Text,      // the base order of QSortFilterProxyModel
    IpAddress, // by the four numbers of a dotted IPv4 address
    Version,   // by the four numbers of a firmware version, then by its tag
};

// What the CSV export writes for a column.
enum class CsvField {
    None,     // not exported
    Text,     // the display text
    CheckBox, // "Yes" when the check state is set, else "No"
};

struct ColumnInfo {
    DeviceColumn column;
    char const* title; // header title
    int defaultWidth;  // pixels, while no header state is stored
    ColumnDelegate delegate;
    ColumnSort sort;
    CsvField csv;
};

// Every column, in position order (bit order).
inline constexpr ColumnInfo kDeviceColumns[] = {
    {DeviceColumn::Type, "Type", 60, ColumnDelegate::Plain, ColumnSort::Text, CsvField::Text},
    {DeviceColumn::Name, "Name", 180, ColumnDelegate::UnitName, ColumnSort::Text, CsvField::Text},
    {DeviceColumn::PresetConfig, "Preset/Config", 130, ColumnDelegate::Plain, ColumnSort::Text, CsvField::Text},
    {DeviceColumn::MacAddress, "MAC Address", 130, ColumnDelegate::Plain, ColumnSort::Text, CsvField::Text},
    {DeviceColumn::IpAddress, "IP Address", 170, ColumnDelegate::Action, ColumnSort::IpAddress, CsvField::Text},
    {DeviceColumn::Firmware, "Firmware", 170, ColumnDelegate::Plain, ColumnSort::Version, CsvField::Text},
    {DeviceColumn::SerialNumber, "Serial Number", 150, ColumnDelegate::Plain, ColumnSort::Text, CsvField::Text},
    {DeviceColumn::Identify, "Identify", 60, ColumnDelegate::Action, ColumnSort::Text, CsvField::None},
    {DeviceColumn::Reboot, "Reboot", 60, ColumnDelegate::Action, ColumnSort::Text, CsvField::None},
    {DeviceColumn::Redundancy, "Redundancy", 80, ColumnDelegate::CheckBox, ColumnSort::Text, CsvField::CheckBox},
    {DeviceColumn::WebInterface, "Web Interface", 120, ColumnDelegate::Action, ColumnSort::Text, CsvField::None},
    {DeviceColumn::HttpAuthentication, "HTTP Authentication", 120, ColumnDelegate::Action, ColumnSort::Text,
     CsvField::None},
    {DeviceColumn::Protected, "Protected", 70, ColumnDelegate::Action, ColumnSort::Text, CsvField::None},
};

inline constexpr std::size_t kDeviceColumnCount = std::size(kDeviceColumns);

// The mask of every column.
inline constexpr std::uint32_t kAllDeviceColumns = [] {
    std::uint32_t mask = 0;
    for (ColumnInfo const& info : kDeviceColumns)
        mask |= static_cast<std::uint32_t>(info.column);
    return mask;
}();

// The table holds each bit once, in bit order, without gaps: row i is bit 1 << i.
static_assert(
    [] {
        for (std::size_t i = 0; i < kDeviceColumnCount; ++i) {
            if (static_cast<std::uint32_t>(kDeviceColumns[i].column) != (std::uint32_t{1} << i))
                return false;
        }
        return true;
    }(),
    "kDeviceColumns: one row per DeviceColumn bit, in bit order");

// The row of a column.
constexpr ColumnInfo const& columnInfo(DeviceColumn column)
{
    return kDeviceColumns[std::countr_zero(static_cast<std::uint32_t>(column))];
}

// Position of a column in a table with that column mask; -1 when the mask lacks it.
constexpr int columnPosition(DeviceColumn column, std::uint32_t mask = kAllDeviceColumns)
{
    auto const bit = static_cast<std::uint32_t>(column);
    if ((mask & bit) == 0)
        return -1;
    return std::popcount(mask & (bit - 1));
}

// The column at a position of a table with that column mask; none out of range.
constexpr std::optional<DeviceColumn> columnAt(int position, std::uint32_t mask = kAllDeviceColumns)
{
    if (position < 0)
        return std::nullopt;
    mask &= kAllDeviceColumns;
    for (std::uint32_t bits = mask; bits != 0; bits &= bits - 1) {
        if (position-- == 0)
            return static_cast<DeviceColumn>(bits & (~bits + 1));
    }
    return std::nullopt;
}

} // namespace tq::varn
