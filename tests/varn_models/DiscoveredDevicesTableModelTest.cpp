// The device table model over records fed straight to its discovery model: texts, icons,
// tool tips, check states, flags, editing, change reports and row bookkeeping.

#include "ModelTestUtil.h"
#include "varnlib/Version.h"

#include <QAbstractItemModelTester>
#include <QIcon>
#include <QSignalSpy>

#include <atomic>
#include <bit>
#include <memory>
#include <mutex>
#include <thread>

using namespace modeltest;

namespace {

// Collects what a model reports to its delegate, so tests can check how many errors arrived and
// whether scans started or finished.
class RecordingDelegate : public DiscoveredDevicesModel::Delegate {
public:
    // Takes the lock because the tests read errors under the same mutex. The text is copied into a
    // std::string, so it outlives the pointer it came from.
    void onDiscoveryError(char const* reason) override
    {
        std::lock_guard lock(mutex);
        errors.emplace_back(reason);
    }
    void onScanStarted() override { ++started; }
    void onScanFinished() override { ++finished; }

    // Guards errors only. The counters below are atomic, so they are bumped and read without it.
    std::mutex mutex;
    std::vector<std::string> errors;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
};

// Which icon a role gave: the resource path, "warning" for the style's warning icon, ""
// for no value; anything else fails.
QString iconName(QVariant const& v)
{
    // An invalid variant means the role gave no value, and it maps to the empty string so cases
    // can expect "".
    if (!v.isValid())
        return {};
    // A value of any other type returns a text that no case expects, so the comparison fails and
    // shows what came back.
    if (v.metaType() != QMetaType::fromType<QIcon>())
        return QStringLiteral("not an icon");
    QIcon const icon = v.value<QIcon>();
    // Matching by cacheKey relies on resourceIcon handing back the same cached QIcon for a path. A
    // QIcon built anew from the file would carry another key and match nothing.
    for (char const* path : {":/icon.edit.64.svg", ":/icon.search-toggle-off.64.svg", ":/icon.search-toggle-on.64.svg",
                             ":/icon.refresh.64.svg", ":/icon.external-link.64.svg", ":/icon.protected.64.svg",
                             ":/icon.lock.64.svg", ":/icon.unlock.64.svg"}) {
        if (icon.cacheKey() == DiscoveredDevicesTableModel::resourceIcon(QString::fromLatin1(path)).cacheKey())
            return QString::fromLatin1(path);
    }
    // Any icon that matches none of the listed paths lands here, so the style's warning icon and
    // an unexpected icon both read as "warning".
    return QStringLiteral("warning");
}

// One table over all thirteen columns, watched by Qt's model tester, with the recording delegate
// attached so the constructor's adapter error is captured.
class TableModelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called before the table is built, as every model test in this file does first.
        loadObjectList();
        // 0x1FFF sets the low thirteen bits, one per column. That is why columnCount is 13 and why
        // col() can use a column's bit position as its index.
        table =
            std::make_unique<DiscoveredDevicesTableModel>(DiscoveredDevicesTableModel::Columns::fromValue(0x1FFF),
                                                          NoAdapter, someAddress(), &delegate, scannerTableSettings());
        // Fatal mode makes any breach of the QAbstractItemModel contract during a test abort it
        // instead of only logging.
        tester = std::make_unique<QAbstractItemModelTester>(table.get(),
                                                            QAbstractItemModelTester::FailureReportingMode::Fatal);
    }
    void TearDown() override
    {
        // The tester is dropped before the table it watches, so it never sees a model that is
        // being torn down.
        tester.reset();
        table.reset();
    }
    DiscoveredDevicesModel& model() { return table->discoveryModel(); }
    // Column values are single bits, and a column's index is the bit's position. IpAddress, the
    // fifth header, has bit 0x10, so countr_zero gives 4. This holds only for the full 0x1FFF
    // mask, because a masked table renumbers its columns.
    int col(Column c) { return static_cast<int>(std::countr_zero(static_cast<std::uint32_t>(c))); }
    // Reads one cell of the fixture table by column kind instead of by position.
    QVariant cell(int row, Column c, int role) { return table->data(table->index(row, col(c)), role); }

    RecordingDelegate delegate;
    std::unique_ptr<DiscoveredDevicesTableModel> table;
    std::unique_ptr<QAbstractItemModelTester> tester;
};

// The fixture's table is built on NoAdapter, so by the time the test body runs its constructor has
// already reported exactly one error and started no scan.
TEST_F(TableModelTest, MissingAdapterIsReportedAndNoScanRuns)
{
    // Held while reading errors because the delegate appends to it under the same mutex.
    std::lock_guard lock(delegate.mutex);
    ASSERT_EQ(delegate.errors.size(), 1u);
    EXPECT_FALSE(delegate.errors[0].empty());
    EXPECT_FALSE(model().isScanning());
    EXPECT_EQ(table->rowCount(), 0);
    EXPECT_EQ(table->columnCount(), 13);
}

TEST_F(TableModelTest, HeaderTitles)
{
    // Titles are listed in column order. Title i belongs to the column whose bit is 1<<i, matching
    // col().
    QStringList const titles = {
        "Type",     "Name",   "Preset/Config", "MAC Address",   "IP Address",          "Firmware", "Serial Number",
        "Identify", "Reboot", "Redundancy",    "Web Interface", "HTTP Authentication", "Protected"};
    for (int i = 0; i < titles.size(); ++i)
        EXPECT_EQ(table->headerData(i, Qt::Horizontal, Qt::DisplayRole).toString(), titles[i]);
    // Section 13 is one past the last column. Vertical headers and the tool-tip role give no value
    // either.
    EXPECT_FALSE(table->headerData(13, Qt::Horizontal, Qt::DisplayRole).isValid());
    EXPECT_FALSE(table->headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    EXPECT_FALSE(table->headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
}

// One (record, column, role) -> value case.
struct CellCase {
    // Names the case in the failure trace.
    char const* what;
    // Edits the base unit's answer before it is fed to the model. The keep tweak leaves it
    // unchanged.
    std::function<void(Objects&)> tweak;
    // Passed to setPacketCaptureAvailable as 1 or 0 after the answer is in.
    bool packetCapture;
    Column column;
    int role;
    QVariant expected;          // for text, check-state and bool roles
    char const* icon = nullptr; // for icon roles: the path, "warning", or "" for none
};

// An invalid QVariant, meaning the case expects the role to give no value.
QVariant none()
{
    return {};
}
// Expected texts are built from UTF-8, so texts given as UTF-8 bytes compare as the QStrings the
// model returns.
QVariant str(char const* s)
{
    return QString::fromUtf8(s);
}

// Builds every cell case. Each one runs against a fresh table holding one unit made from
// baseUnit() plus the case's tweak.
std::vector<CellCase> cellCases()
{
    using R = DiscoveredDevicesAbstractTableModel;
    auto keep = [](Objects&) {};
    // Makes a tweak that changes only the unit type, for cases that differ in type alone.
    auto type = [](int t) { return [t](Objects& o) { o.set("DEV_TYPE", t); }; };
    auto vs9http = [](Objects& o) {
        o.set("DEV_TYPE", VS9).set("HTTP_AUTH_ENABLE", 1).set("DEV_PKG_VER", "2.13.0.22");
    };
    // Turns PIN protection on. The cases show this blocks the IP edit icon and adds the Protected
    // icon and tool tip for the base unit.
    auto pin = [](Objects& o) { o.set("SEC_PIN_ENABLE", 1); };
    // Short aliases keep most case rows on one line. A, ALT and ID are roles the model defines
    // beyond Qt's own.
    int const D = Qt::DisplayRole, E = Qt::EditRole, T = Qt::ToolTipRole, C = Qt::CheckStateRole,
              DEC = Qt::DecorationRole, A = R::ActionIconRole, ALT = R::AlternateActionIconRole,
              ID = R::IdentifyStateRole;
    // Compared verbatim, trailing space included.
    char const* pcapText = "A Packet Capture library is required for TQ Kelvane to edit device parameters ";
    // Worked examples from the rows. Layout 7 named "Main" shows as "007: Main" with three digits,
    // 1234 keeps all four digits, and -1024 in LYT_CURRENT falls back to the preset text "012:
    // Show". VP8 and VL6 show their config with two digits, "03: Live", but a -1024 config is
    // printed as it stands. A "%1" inside a name stays literal.
    return {
        // Plain texts.
        {"type text", keep, true, Column::Type, D, str("VR-1")},
        {"name text", keep, true, Column::Name, D, str("Stage left")},
        {"name edit role", keep, true, Column::Name, E, str("Stage left")},
        {"utf-8 name", [](Objects& o) { o.set("DEV_UNIT_NAME", "B\xc3\xbchne"); }, true, Column::Name, D,
         QVariant(QString::fromUtf8("B\xc3\xbchne"))},
        {"serial", keep, true, Column::SerialNumber, D, str("SN000001")},
        {"ip address", keep, true, Column::IpAddress, D, str("10.77.0.10")},
        {"mac upper case", keep, true, Column::MacAddress, D, str("02:54:51:00:00:AB")},
        // Preset/Config.
        {"layout 3 digits", keep, true, Column::PresetConfig, D, str("007: Main")},
        {"layout none -> preset", [](Objects& o) { o.set("LYT_CURRENT", -1024); }, true, Column::PresetConfig, D,
         str("012: Show")},
        {"layout wide number", [](Objects& o) { o.set("LYT_CURRENT", 1234); }, true, Column::PresetConfig, D,
         str("1234: Main")},
        {"layout missing -> 0", [](Objects& o) { o.drop("LYT_CURRENT").drop("LYT_NAME"); }, true, Column::PresetConfig,
         D, str("000: ")},
        {"unknown type uses layout", type(0), true, Column::PresetConfig, D, str("007: Main")},
        {"VP8 config 2 digits", type(VP8), true, Column::PresetConfig, D, str("03: Live")},
        {"VL6 config", type(VL6), true, Column::PresetConfig, D, str("03: Live")},
        {"VL6 config -1024", [](Objects& o) { o.set("DEV_TYPE", VL6).set("CFG_CURRENT", -1024); }, true,
         Column::PresetConfig, D, str("-1024: Live")},
        {"VS9 n/a", type(VS9), true, Column::PresetConfig, D, str("N/A")},
        {"VC2 n/a", type(VC2), true, Column::PresetConfig, D, str("N/A")},
        {"config name with %1", [](Objects& o) { o.set("DEV_TYPE", VP8).set("CFG_NAME", "A%1B"); }, true,
         Column::PresetConfig, D, str("03: A%1B")},
        // Firmware.
        {"firmware and tag", [](Objects& o) { o.set("DEV_PKG_TAG", "-beta"); }, true, Column::Firmware, D,
         str("2.15.0.8-beta")},
        {"firmware no tag", keep, true, Column::Firmware, D, str("2.15.0.8")},
        {"firmware missing", [](Objects& o) { o.drop("DEV_PKG_VER").set("DEV_PKG_TAG", "x"); }, true, Column::Firmware,
         D, str("x")},
        {"firmware of wrong type", [](Objects& o) { o.set("DEV_PKG_VER", 2); }, true, Column::Firmware, D, str("")},
        {"no text in identify", keep, true, Column::Identify, D, none()},
        // Tool tips.
        {"tip http auth", vs9http, true, Column::Name, T, str("HTTP authentication is enabled for this unit")},
        {"tip http auth ip", vs9http, false, Column::IpAddress, T, str("HTTP authentication is enabled for this unit")},
        {"tip settings protection", pin, true, Column::Redundancy, T, str("Fleetdesk settings protection is enabled")},
        {"tip password protection", [](Objects& o) { o.set("SEC_PASS_ENABLE", 1); }, false, Column::Protected, T,
         str("Fleetdesk settings protection is enabled")},
        {"tip no packet capture", keep, false, Column::Name, T, str(pcapText)},
        {"tip no packet capture protected col", keep, false, Column::Protected, T, str(pcapText)},
        {"tip nothing with capture", keep, true, Column::Name, T, none()},
        {"tip not on type column", pin, false, Column::Type, T, none()},
        {"tip not on firmware column", keep, false, Column::Firmware, T, none()},
        {"VS9 old firmware: http ignored",
         [](Objects& o) { o.set("DEV_TYPE", VS9).set("HTTP_AUTH_ENABLE", 1).set("DEV_PKG_VER", "2.13.0.21"); }, false,
         Column::Name, T, str(pcapText)},
        {"VS9 password only: not protected", [](Objects& o) { o.set("DEV_TYPE", VS9).set("SEC_PASS_ENABLE", 1); },
         false, Column::Name, T, str(pcapText)},
        {"VP8 all flags: not protected",
         [](Objects& o) {
             // With every flag set, a VP8 still shows no tool tip, while the base VR-1 with only a
             // PIN or only a password does. So protection depends on the unit type as well as the
             // flags.
             o.set("DEV_TYPE", VP8).set("HTTP_AUTH_ENABLE", 1).set("SEC_PASS_ENABLE", 1).set("SEC_PIN_ENABLE", 1);
         },
         true, Column::Name, T, none()},
        {"VR1 http on: not http protected", [](Objects& o) { o.set("HTTP_AUTH_ENABLE", 1); }, true, Column::Name, T,
         none()},
        {"pin -1024 is no value", [](Objects& o) { o.set("SEC_PIN_ENABLE", -1024); }, true, Column::Name, T, none()},
        // Check state.
        {"redundant on", [](Objects& o) { o.set("SYS_NETWORK_MODE_TARGET", 1); }, true, Column::Redundancy, C,
         QVariant(int(Qt::Checked))},
        {"redundant off", keep, true, Column::Redundancy, C, QVariant(int(Qt::Unchecked))},
        {"redundant -1024", [](Objects& o) { o.set("SYS_NETWORK_MODE_TARGET", -1024); }, true, Column::Redundancy, C,
         none()},
        {"redundant missing", [](Objects& o) { o.drop("SYS_NETWORK_MODE_TARGET"); }, true, Column::Redundancy, C,
         none()},
        {"check only in redundancy", [](Objects& o) { o.set("SYS_NETWORK_MODE_TARGET", 1); }, true, Column::Name, C,
         none()},
        {"redundancy has no text", [](Objects& o) { o.set("SYS_NETWORK_MODE_TARGET", 1); }, true, Column::Redundancy, D,
         none()},
        // Identify state.
        {"identify state on", [](Objects& o) { o.set("HMI_BLINK_ENABLE", 1); }, true, Column::MacAddress, ID,
         QVariant(true)},
        {"identify state off", keep, true, Column::Protected, ID, QVariant(false)},
        {"identify -1024 is off", [](Objects& o) { o.set("HMI_BLINK_ENABLE", -1024); }, true, Column::Identify, ID,
         QVariant(false)},
        // Icons.
        {"ip edit icon", keep, true, Column::IpAddress, A, {}, ":/icon.edit.64.svg"},
        {"ip edit icon needs capture", keep, false, Column::IpAddress, A, {}, ""},
        {"ip edit icon not when protected", pin, true, Column::IpAddress, A, {}, ""},
        {"identify off icon", keep, false, Column::Identify, A, {}, ":/icon.search-toggle-off.64.svg"},
        {"identify on: no action icon",
         [](Objects& o) { o.set("HMI_BLINK_ENABLE", 1); },
         true,
         Column::Identify,
         A,
         {},
         ""},
        {"identify on: alternate icon",
         [](Objects& o) { o.set("HMI_BLINK_ENABLE", 1); },
         true,
         Column::Identify,
         ALT,
         {},
         ":/icon.search-toggle-on.64.svg"},
        {"identify off: no alternate", keep, true, Column::Identify, ALT, {}, ""},
        {"reboot icon", keep, true, Column::Reboot, A, {}, ":/icon.refresh.64.svg"},
        {"reboot icon needs capture", keep, false, Column::Reboot, A, {}, ""},
        {"web icon", keep, true, Column::WebInterface, A, {}, ":/icon.external-link.64.svg"},
        {"no web icon", [](Objects& o) { o.set("DEV_ATTRIBUTES", 0); }, true, Column::WebInterface, A, {}, ""},
        {"http edit icon", vs9http, true, Column::HttpAuthentication, A, {}, ":/icon.edit.64.svg"},
        {"http edit icon needs capture", vs9http, false, Column::HttpAuthentication, A, {}, ""},
        {"http edit icon needs value",
         [](Objects& o) { o.drop("HTTP_AUTH_ENABLE"); },
         true,
         Column::HttpAuthentication,
         A,
         {},
         ""},
        {"lock icon", vs9http, true, Column::HttpAuthentication, DEC, {}, ":/icon.lock.64.svg"},
        {"unlock icon", keep, true, Column::HttpAuthentication, DEC, {}, ":/icon.unlock.64.svg"},
        {"no lock below 2.13.0.22",
         [](Objects& o) { o.set("DEV_TYPE", VS9).set("HTTP_AUTH_ENABLE", 1).set("DEV_PKG_VER", "2.13.0.21"); },
         true,
         Column::HttpAuthentication,
         DEC,
         {},
         ""},
        {"no lock at -1024",
         [](Objects& o) { o.set("HTTP_AUTH_ENABLE", -1024); },
         true,
         Column::HttpAuthentication,
         DEC,
         {},
         ""},
        {"protected icon", pin, false, Column::Protected, A, {}, ":/icon.protected.64.svg"},
        {"protected icon http", vs9http, false, Column::Protected, A, {}, ":/icon.protected.64.svg"},
        {"no protected icon", keep, true, Column::Protected, A, {}, ""},
        {"single ip: no warning", keep, true, Column::IpAddress, DEC, {}, ""},
        {"no icon in name", keep, true, Column::Name, A, {}, ""},
        {"unknown role", keep, true, Column::Name, Qt::UserRole, none()},
    };
}

// Each case gets its own table and tester, so one case's answer and packet-capture setting never
// leak into the next. No delegate is passed because errors are not checked here.
TEST_F(TableModelTest, CellValues)
{
    for (auto const& c : cellCases()) {
        SCOPED_TRACE(c.what);
        auto fresh =
            std::make_unique<DiscoveredDevicesTableModel>(DiscoveredDevicesTableModel::Columns::fromValue(0x1FFF),
                                                          NoAdapter, someAddress(), nullptr, scannerTableSettings());
        QAbstractItemModelTester check(fresh.get(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        Objects o = baseUnit();
        // The tweak runs on a copy of the base unit before the answer, so the record is built once
        // from the final values.
        c.tweak(o);
        answer(fresh->discoveryModel(), mac(0xAB), "10.77.0.10", o);
        // Set after the answer so the row exists, and before the cell is read.
        fresh->setPacketCaptureAvailable(c.packetCapture ? 1 : 0);
        // ASSERT stops the test if the answer did not add exactly one row, since index(0, …) would
        // otherwise be invalid.
        ASSERT_EQ(fresh->rowCount(), 1);
        QVariant const v = fresh->data(fresh->index(0, col(c.column)), c.role);
        // Icon cases compare by resource path through iconName. A case with "" expects no value at
        // all.
        if (c.icon != nullptr) {
            EXPECT_EQ(iconName(v), QString::fromLatin1(c.icon));
        } else if (!c.expected.isValid()) {
            // Printing the value shows what came back when a role that should be empty gave
            // something.
            EXPECT_FALSE(v.isValid()) << v.toString().toStdString();
        } else {
            EXPECT_EQ(v, c.expected) << v.toString().toStdString();
        }
    }
}

// The program name in the packet-capture tool tip and the icon paths come from the
// DeviceTableSettings passed to the constructor. Default settings give an empty name and no icons.
TEST_F(TableModelTest, TheProgramNameAndIconsAreTheOnesHandedIn)
{
    struct Case {
        char const* name;
        DeviceTableSettings settings;
        QString toolTip;
        bool icons;
    };
    DeviceTableSettings other;
    // Only programName and rebootIcon are set. The identify icon path stays empty, so that column
    // shows no action icon.
    other.programName = QStringLiteral("Other Tool");
    // The reboot action borrows the edit icon's path, so a match shows the icon follows the path
    // handed in, not the column.
    other.rebootIcon = QStringLiteral(":/icon.edit.64.svg");
    // With default settings the name is empty, which leaves a double space in the expected text.
    Case const cases[] = {
        {"another program", other, "A Packet Capture library is required for Other Tool to edit device parameters ",
         true},
        {"nothing handed in", DeviceTableSettings{},
         "A Packet Capture library is required for  to edit device parameters ", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        DiscoveredDevicesTableModel fresh(DiscoveredDevicesTableModel::Columns::fromValue(0x1FFF), NoAdapter,
                                          someAddress(), nullptr, c.settings);
        answer(fresh.discoveryModel(), mac(0xAB), "10.77.0.10", baseUnit());
        ASSERT_EQ(fresh.rowCount(), 1);
        // Read before packet capture is enabled, so the Name cell still carries the
        // missing-capture tool tip.
        EXPECT_EQ(fresh.index(0, col(Column::Name)).data(Qt::ToolTipRole).toString(), c.toolTip);
        // The reboot icon needs packet capture, as the cell cases show, so capture is enabled
        // before reading it.
        fresh.setPacketCaptureAvailable(1);
        QVariant const reboot = fresh.index(0, col(Column::Reboot)).data(DiscoveredDevicesTableModel::ActionIconRole);
        EXPECT_EQ(iconName(reboot), c.icons ? ":/icon.edit.64.svg" : "") << "the reboot icon is the path handed in";
        EXPECT_FALSE(fresh.index(0, col(Column::Identify)).data(DiscoveredDevicesTableModel::ActionIconRole).isValid())
            << "no path, no icon";
    }
}

// The table holds one row only, so row 1 is past the end. Every query there gives no value, false,
// or an invalid index.
TEST_F(TableModelTest, OutOfRangeCellsGiveNothing)
{
    answer(model(), mac(1), "10.77.0.10", baseUnit());
    // index() on a missing row gives an invalid index, and data() on an invalid index gives
    // nothing.
    EXPECT_FALSE(table->data(table->index(1, 0), Qt::DisplayRole).isValid());
    EXPECT_FALSE(table->data(QModelIndex(), Qt::DisplayRole).isValid());
    // Column 13 is one past the thirteen columns.
    EXPECT_FALSE(table->index(0, 13).isValid());
    EXPECT_FALSE(table->setData(table->index(1, 1), "x", Qt::EditRole));
    // Both a row past the end and a negative row give an empty optional.
    EXPECT_FALSE(table->deviceAt(1).has_value());
    EXPECT_FALSE(table->deviceAt(-1).has_value());
}

// A three-column mask renumbers the columns 0, 1 and 2 in bit order. Here IpAddress is column 1,
// not 4, so col() would give wrong positions.
TEST_F(TableModelTest, ColumnMaskPicksColumns)
{
    DiscoveredDevicesTableModel::Columns mask{Column::Name, Column::IpAddress, Column::Protected};
    // Settings are left out here, since only texts and flags are checked.
    DiscoveredDevicesTableModel t(mask, NoAdapter, someAddress(), nullptr);
    QAbstractItemModelTester check(&t, QAbstractItemModelTester::FailureReportingMode::Fatal);
    answer(t.discoveryModel(), mac(1), "10.77.0.10", baseUnit());
    // Packet capture must be on before any cell can be editable.
    t.setPacketCaptureAvailable(1);
    EXPECT_EQ(t.columnCount(), 3);
    EXPECT_EQ(t.headerData(1, Qt::Horizontal).toString(), "IP Address");
    EXPECT_EQ(t.data(t.index(0, 1)).toString(), "10.77.0.10");
    EXPECT_EQ(t.data(t.index(0, 0)).toString(), "Stage left");
    // Name and IP Address editable; the mask lacks Redundancy.
    EXPECT_TRUE(t.flags(t.index(0, 0)) & Qt::ItemIsEditable);
    EXPECT_TRUE(t.flags(t.index(0, 1)) & Qt::ItemIsEditable);
    // Protected, the third column here, is not editable.
    EXPECT_FALSE(t.flags(t.index(0, 2)) & Qt::ItemIsEditable);
    // A change of a column the mask lacks emits nothing.
    QSignalSpy spy(&t, &QAbstractItemModel::dataChanged);
    // DEV_PKG_TAG only feeds the Firmware text, which this mask lacks, so no shown cell has
    // anything to report.
    Objects o = baseUnit();
    o.set("DEV_PKG_TAG", "x");
    answer(t.discoveryModel(), mac(1), "10.77.0.10", o);
    EXPECT_EQ(spy.count(), 0);
}

// Two units: row 0 is plain, and row 1 has password protection, which the cell cases show counts
// as protected for the base type.
TEST_F(TableModelTest, FlagsAndEditing)
{
    answer(model(), mac(1), "10.77.0.10", baseUnit());
    Objects p = baseUnit();
    p.set("SEC_PASS_ENABLE", 1);
    answer(model(), mac(2), "10.77.0.11", p);
    // Name, IP Address and Redundancy are the only columns that become editable below.
    int const name = col(Column::Name), ip = col(Column::IpAddress), red = col(Column::Redundancy);

    // Without packet capture nothing is editable.
    for (int c = 0; c < 13; ++c)
        EXPECT_FALSE(table->flags(table->index(0, c)) & Qt::ItemIsEditable) << c;
    // From here on, editability depends on the unit. An unprotected row opens its three editable
    // columns, and a protected row opens none.
    table->setPacketCaptureAvailable(1);
    for (int c = 0; c < 13; ++c) {
        bool const editable = c == name || c == ip || c == red;
        EXPECT_EQ(bool(table->flags(table->index(0, c)) & Qt::ItemIsEditable), editable) << c;
        EXPECT_FALSE(table->flags(table->index(1, c)) & Qt::ItemIsEditable) << "protected row, column " << c;
        // Every cell stays enabled either way; only editability changes.
        EXPECT_TRUE(table->flags(table->index(0, c)) & Qt::ItemIsEnabled);
    }

    // Recording starts before the edits, to show that setData itself emits no dataChanged.
    QSignalSpy spy(table.get(), &QAbstractItemModel::dataChanged);
    // The new name goes into the device record, so data() reads it back at once.
    EXPECT_TRUE(table->setData(table->index(0, name), "Renamed", Qt::EditRole));
    EXPECT_EQ(table->data(table->index(0, name)).toString(), "Renamed");
    EXPECT_FALSE(table->setData(table->index(1, name), "Nope", Qt::EditRole)) << "protected unit";
    EXPECT_EQ(table->data(table->index(1, name)).toString(), "Stage left");
    // IP Address is flagged editable, yet setData with the edit role returns false for it.
    EXPECT_FALSE(table->setData(table->index(0, ip), "10.0.0.1", Qt::EditRole));
    // Identify is set through IdentifyStateRole and is accepted even on the protected row.
    EXPECT_TRUE(
        table->setData(table->index(1, col(Column::Type)), true, DiscoveredDevicesTableModel::IdentifyStateRole));
    EXPECT_TRUE(table->data(table->index(1, 0), DiscoveredDevicesTableModel::IdentifyStateRole).toBool());
    // A write through the tool-tip role is refused.
    EXPECT_FALSE(table->setData(table->index(0, name), "x", Qt::ToolTipRole));
    EXPECT_EQ(spy.count(), 0) << "editing changes the record only";

    // A later answer with the unit's own name reports the difference.
    answer(model(), mac(1), "10.77.0.10", baseUnit());
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toModelIndex(), table->index(0, name));
}

// Toggling packet capture refreshes every cell, since editability, icons and tool tips all depend
// on it.
TEST_F(TableModelTest, PacketCaptureRefreshesWholeTable)
{
    QSignalSpy spy(table.get(), &QAbstractItemModel::dataChanged);
    table->setPacketCaptureAvailable(1);
    // With no rows there is no valid range to report, so nothing is emitted.
    EXPECT_EQ(spy.count(), 0) << "an empty table has nothing to refresh";
    EXPECT_TRUE(table->isPacketCaptureAvailable());
    answer(model(), mac(1), "10.77.0.10", baseUnit());
    answer(model(), mac(2), "10.77.0.11", baseUnit());
    // Two rows by thirteen columns give one signal spanning (0,0) to (1,12).
    table->setPacketCaptureAvailable(0);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toModelIndex(), table->index(0, 0));
    EXPECT_EQ(spy[0][1].toModelIndex(), table->index(1, 12));
    // An empty role list means all roles, by Qt's dataChanged convention.
    EXPECT_TRUE(spy[0][2].value<QList<int>>().isEmpty());
    EXPECT_FALSE(table->isPacketCaptureAvailable());
}

// Rows are appended in the order units first answer. Removal shifts later rows up, and the MAC
// lookups follow.
TEST_F(TableModelTest, RowsKeepFirstSeenOrderAndRemove)
{
    // mac(i) answers from 10.77.0.(10+i), so mac(4) ends up at 10.77.0.14.
    for (std::uint8_t i = 1; i <= 5; ++i)
        answer(model(), mac(i), "10.77.0." + std::to_string(10 + i), baseUnit());
    ASSERT_EQ(table->rowCount(), 5);
    EXPECT_EQ(table->indexOfMacAddress(mac(3)), table->index(2, 0));
    EXPECT_FALSE(table->indexOfMacAddress(mac(9)).isValid());

    // Only single-row removal is accepted. A two-row request and a row past the end are both
    // refused and leave all five rows.
    EXPECT_FALSE(table->removeRows(0, 2));
    EXPECT_FALSE(table->removeRows(5, 1));
    EXPECT_EQ(table->rowCount(), 5);
    QSignalSpy removed(table.get(), &QAbstractItemModel::rowsRemoved);
    // Row 1 holds mac(2).
    EXPECT_TRUE(table->removeRows(1, 1));
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(table->rowCount(), 4);
    // Later rows moved up; lookups follow.
    EXPECT_EQ(*model().rowOfMacAddress(mac(3)), 1u);
    EXPECT_EQ(*model().rowOfMacAddress(mac(5)), 3u);
    EXPECT_FALSE(model().rowOfMacAddress(mac(2)).has_value());
    EXPECT_EQ((*model().deviceByMacAddress(mac(4)))->ipAddress.toString(), "10.77.0.14");
    // Four rows remain, so row 4 no longer exists.
    EXPECT_FALSE(model().removeDevice(4));

    // A removed unit that answers again comes back as a new last row.
    answer(model(), mac(2), "10.77.0.12", baseUnit());
    EXPECT_EQ(*model().rowOfMacAddress(mac(2)), 4u);
    EXPECT_EQ(model().countDevicesWithAddress(IPAddress(std::string("10.77.0.12"))), 1u);
}

// Address clashes are counted per IP. A clash marks every row that holds the address, and the mark
// clears when the count falls back to one.
TEST_F(TableModelTest, SharedAddressShowsWarningOnBothRowsUntilOneMoves)
{
    answer(model(), mac(1), "10.77.0.10", baseUnit());
    answer(model(), mac(2), "10.77.0.20", baseUnit());
    EXPECT_EQ(iconName(cell(0, Column::IpAddress, Qt::DecorationRole)), "");

    QSignalSpy spy(table.get(), &QAbstractItemModel::dataChanged);
    // mac(2) now answers from mac(1)'s address, which raises that address's count to two.
    answer(model(), mac(2), "10.77.0.10", baseUnit()); // moved onto the first unit's address
    EXPECT_EQ(model().countDevicesWithAddress(IPAddress(std::string("10.77.0.10"))), 2u);
    EXPECT_EQ(iconName(cell(0, Column::IpAddress, Qt::DecorationRole)), "warning");
    EXPECT_EQ(iconName(cell(1, Column::IpAddress, Qt::DecorationRole)), "warning");
    // The IpAddress change refreshes the IP column of every row.
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy[0][0].toModelIndex(), table->index(0, col(Column::IpAddress)));
    EXPECT_EQ(spy[0][1].toModelIndex(), table->index(1, col(Column::IpAddress)));
    EXPECT_EQ(spy[0][2].value<QList<int>>(), (QList<int>{Qt::DisplayRole, Qt::ToolTipRole, Qt::DecorationRole,
                                                         DiscoveredDevicesTableModel::ActionIconRole}));

    // mac(1) moves away, so each address is held once again and both warnings go.
    answer(model(), mac(1), "10.77.0.30", baseUnit());
    EXPECT_EQ(iconName(cell(0, Column::IpAddress, Qt::DecorationRole)), "");
    EXPECT_EQ(iconName(cell(1, Column::IpAddress, Qt::DecorationRole)), "");
    EXPECT_EQ(model().countDevicesWithAddress(IPAddress(std::string("10.77.0.10"))), 1u);

    // Removing a row gives its address back.
    answer(model(), mac(3), "10.77.0.30", baseUnit());
    EXPECT_EQ(iconName(cell(0, Column::IpAddress, Qt::DecorationRole)), "warning");
    // Removing mac(3)'s row releases its address, so row 0 stops warning.
    EXPECT_TRUE(table->removeRows(2, 1));
    EXPECT_EQ(iconName(cell(0, Column::IpAddress, Qt::DecorationRole)), "");
}

// What a change of one answer field emits: (column bit or 0 for all, roles); nothing for
// fields the table does not show.
struct ChangeCase {
    char const* what;
    // Applied to the second unit's answer before that answer is sent again.
    std::function<void(Objects&)> tweak;
    std::vector<std::pair<std::uint32_t, QList<int>>> expected; // in emission order
};

// Each case re-sends the second unit's answer with one change, then checks every dataChanged in
// order: the row, the column range and the roles.
TEST_F(TableModelTest, ChangeReportsRefreshTheirCells)
{
    using R = DiscoveredDevicesAbstractTableModel;
    QList<int> const disp{Qt::DisplayRole};
    // The roles refreshed when the whole row changes, as happens for HTTP enabled.
    QList<int> const wide{Qt::DisplayRole, Qt::ToolTipRole, Qt::DecorationRole, R::ActionIconRole};
    // An empty expectation means the change touches no shown cell, or, for serial and type, that
    // the record keeps the first value. One change can also emit more than one report, as layout
    // plus name does for the same column.
    std::vector<ChangeCase> const cases = {
        {"model name", [](Objects& o) { o.set("DEV_NAME", "PX-3"); }, {{0x1, disp}}},
        {"unit name", [](Objects& o) { o.set("DEV_UNIT_NAME", "x"); }, {{0x2, disp}}},
        {"layout and name",
         [](Objects& o) { o.set("LYT_CURRENT", 8).set("LYT_NAME", "B"); },
         {{0x4, disp}, {0x4, disp}}},
        {"preset", [](Objects& o) { o.set("PRS_CURRENT", 1); }, {{0x4, disp}}},
        {"config name", [](Objects& o) { o.set("CFG_NAME", "y"); }, {{0x4, disp}}},
        {"firmware tag", [](Objects& o) { o.set("DEV_PKG_TAG", "t"); }, {{0x20, disp}}},
        {"identify",
         [](Objects& o) { o.set("HMI_BLINK_ENABLE", 1); },
         {{0x80, {R::ActionIconRole, R::AlternateActionIconRole, R::IdentifyStateRole}}}},
        {"redundant mode", [](Objects& o) { o.set("SYS_NETWORK_MODE_TARGET", 1); }, {{0x200, disp}}},
        {"http enabled (+protection)",
         [](Objects& o) { o.set("HTTP_AUTH_ENABLE", 1); },
         {{0, wide}, {0x1000, {Qt::ToolTipRole, R::ActionIconRole}}}},
        {"http hash", [](Objects& o) { o.bytes("HTTP_AUTH_HASH", std::vector<std::uint8_t>(16, 1)); }, {{0x800, disp}}},
        {"web interface", [](Objects& o) { o.set("DEV_ATTRIBUTES", 0); }, {{0x400, {R::ActionIconRole}}}},
        {"pin (+protection)",
         [](Objects& o) { o.set("SEC_PIN_ENABLE", 1); },
         {{0x1000, {Qt::ToolTipRole, R::ActionIconRole}}}},
        {"ip settings only",
         [](Objects& o) {
             o.bytes("NETHOST_IP", {10, 77, 0, 99, 255, 255, 255, 0, 0, 0, 0, 0});
         },
         {}},
        {"redundant settings only", [](Objects& o) { o.bytes("NETHOST_IP_R", std::vector<std::uint8_t>(24, 1)); }, {}},
        {"serial is never updated", [](Objects& o) { o.set("DEV_SERIAL", "other"); }, {}},
        {"type is never updated", [](Objects& o) { o.set("DEV_TYPE", VP8); }, {}},
        {"same answer again", [](Objects&) {}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        DiscoveredDevicesTableModel t(DiscoveredDevicesTableModel::Columns::fromValue(0x1FFF), NoAdapter, someAddress(),
                                      nullptr);
        QAbstractItemModelTester check(&t, QAbstractItemModelTester::FailureReportingMode::Fatal);
        Objects o = baseUnit();
        // The second unit is a VS9, the type whose HTTP value changes what the cell cases show.
        // Its model name differs from the first unit's.
        o.set("DEV_TYPE", VS9).set("DEV_NAME", "VS-9");
        // The first unit stays at row 0, so the changes land on row 1 and a report for the wrong
        // row would show.
        answer(t.discoveryModel(), mac(1), "10.77.0.10", baseUnit());
        answer(t.discoveryModel(), mac(2), "10.77.0.11", o);
        // The spy starts after both first answers, so their row insertions are not counted.
        QSignalSpy spy(&t, &QAbstractItemModel::dataChanged);
        c.tweak(o);
        answer(t.discoveryModel(), mac(2), "10.77.0.11", o);
        // The count is checked first, and ASSERT stops the test so the indexing into spy below
        // stays in range.
        ASSERT_EQ(static_cast<std::size_t>(spy.count()), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            auto const& [bit, roles] = c.expected[i];
            // bit 0 stands for the whole row, columns 0 through 12. Otherwise it is a single
            // column: for example, 0x800 gives column 11, HTTP Authentication.
            int const first = bit == 0 ? 0 : col(static_cast<Column>(bit));
            int const last = bit == 0 ? 12 : first;
            EXPECT_EQ(spy[int(i)][0].toModelIndex(), t.index(1, first)) << i;
            EXPECT_EQ(spy[int(i)][1].toModelIndex(), t.index(1, last)) << i;
            EXPECT_EQ(spy[int(i)][2].value<QList<int>>(), roles) << i;
        }
        // The record itself took the new values, but not the serial number or type.
        auto const* d = *t.deviceAt(1);
        EXPECT_EQ(d->serialNumber, "SN000001");
        EXPECT_EQ(d->type, VS9);
    }
}

// The change bits a model reports, recorded by a table model of the test's own.
class RecordingTable : public DiscoveredDevicesAbstractTableModel {
public:
    // The class exists only to capture change reports, so the table it presents has a single
    // column and no data.
    int rowCount(QModelIndex const& = QModelIndex()) const override { return rows; }
    int columnCount(QModelIndex const& = QModelIndex()) const override { return 1; }
    QVariant data(QModelIndex const&, int) const override { return {}; }
    // Records the row and the raw change bits of each report, so tests can compare whole masks
    // exactly.
    void notifyChanged(std::size_t row, DiscoveredDevice const&, DeviceChanges changes) override
    {
        reports.emplace_back(row, changes.value());
    }
    int rows = 0;
    std::vector<std::pair<std::size_t, std::uint32_t>> reports;
};

// Feeds one unit twice, then sends a tweaked third answer, and checks that the single change
// report carries exactly the case's mask.
TEST(DiscoveredDevicesModelTest, DuplicateAnswerChangesOnlyDifferingBits)
{
    loadObjectList();
    struct Case {
        char const* what;
        std::function<void(Objects&)> tweak;
        std::uint32_t bits;
        // The sender address of the third answer; only the "address" case moves it.
        std::string ip = "10.77.0.10";
    };
    // Some cases set several bits: lowering the firmware, enabling HTTP, setting a password or
    // dropping the PIN each touch more than one field. A value that leaves a field's meaning the
    // same, such as blink going from 0 to -5, reports nothing.
    std::vector<Case> const cases = {
        {"identical", [](Objects&) {}, 0},
        {"unit name", [](Objects& o) { o.set("DEV_UNIT_NAME", "x"); }, 0x2},
        {"layout -1024", [](Objects& o) { o.set("LYT_CURRENT", -1024); }, 0x4},
        {"address", [](Objects&) {}, 0x100, "10.77.0.77"},
        {"ip settings",
         [](Objects& o) {
             o.bytes("NETHOST_IP", {1, 2, 3, 4, 255, 0, 0, 0, 0, 0, 0, 0});
         },
         0x200},
        {"ip settings cut to 11 bytes",
         [](Objects& o) {
             // Eleven bytes is too short to read, so the record loses its settings, and that still
             // counts as a change.
             o.bytes("NETHOST_IP", {10, 77, 0, 10, 255, 255, 255, 0, 10, 77, 0});
         },
         0x200},
        {"redundant secondary",
         [](Objects& o) {
             o.bytes("NETHOST_IP_R",
                     {10, 77, 0, 10, 255, 255, 255, 0, 0, 0, 0, 0, 10, 78, 0, 11, 255, 255, 255, 0, 0, 0, 0, 0});
         },
         0x400},
        {"firmware below http cut-off", [](Objects& o) { o.set("DEV_PKG_VER", "2.13.0.21"); },
         0x800 | 0x8000 | 0x100000 | 0x80000},
        {"blink", [](Objects& o) { o.set("HMI_BLINK_ENABLE", 3); }, 0x2000},
        {"mode no value", [](Objects& o) { o.set("SYS_NETWORK_MODE_TARGET", -1024); }, 0x4000},
        {"mode 0 -> 5", [](Objects& o) { o.set("SYS_NETWORK_MODE_TARGET", 5); }, 0x4000},
        {"http value 0 -> 2 (false -> true)", [](Objects& o) { o.set("HTTP_AUTH_ENABLE", 2); }, 0x8000 | 0x100000},
        {"hash", [](Objects& o) { o.bytes("HTTP_AUTH_HASH", std::vector<std::uint8_t>(15, 0xAB)); }, 0x10000},
        {"password", [](Objects& o) { o.set("SEC_PASS_ENABLE", 1); }, 0x20000 | 0x100000},
        {"pin missing", [](Objects& o) { o.drop("SEC_PIN_ENABLE"); }, 0x40000 | 0x100000},
        {"web attribute", [](Objects& o) { o.set("DEV_ATTRIBUTES", 0x0FFF); }, 0x80000},
        {"blink 0 -> -5 is no change", [](Objects& o) { o.set("HMI_BLINK_ENABLE", -5); }, 0},
        {"serial, type: never", [](Objects& o) { o.set("DEV_SERIAL", "zz").set("DEV_TYPE", VC2); }, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own model, so the reports of one case cannot mix into another.
        RecordingTable table;
        DiscoveredDevicesModel model(&table, NoAdapter, someAddress(), nullptr);
        Objects o = baseUnit();
        o.set("DEV_TYPE", VS9);
        answer(model, mac(1), "10.77.0.10", o);
        // Neither the first answer nor an identical repeat reports a change; only the tweaked
        // answer below should.
        answer(model, mac(1), "10.77.0.10", o);
        EXPECT_TRUE(table.reports.empty()) << "an identical answer changes nothing";
        c.tweak(o);
        answer(model, mac(1), c.ip, o);
        // The MAC is unchanged, so the third answer updates the existing record instead of adding
        // one.
        EXPECT_EQ(model.deviceCount(), 1u);
        if (c.bits == 0) {
            EXPECT_TRUE(table.reports.empty());
        } else {
            ASSERT_EQ(table.reports.size(), 1u);
            // The only unit is on row 0.
            EXPECT_EQ(table.reports[0].first, 0u);
            // std::hex prints the reported mask in hex, the same base as the case literals.
            EXPECT_EQ(table.reports[0].second, c.bits) << std::hex << table.reports[0].second;
        }
    }
}

// What the record holds after one answer.
TEST(DiscoveredDevicesModelTest, RecordFieldsFromAnswer)
{
    // One model serves every case. Each case answers under its own MAC, so it creates a fresh
    // record instead of changing a previous one.
    loadObjectList();
    RecordingTable table;
    DiscoveredDevicesModel model(&table, NoAdapter, someAddress(), nullptr);
    auto ip = [](char const* s) { return IPAddress(std::string(s)); };

    struct Case {
        char const* what;
        std::function<void(Objects&)> tweak;
        std::function<void(DiscoveredDevice const&)> check;
    };
    std::vector<Case> const cases = {
        {"all fields", [](Objects&) {},
         [&](DiscoveredDevice const& d) {
             EXPECT_EQ(d.type, VR1);
             EXPECT_EQ(d.modelName, "VR-1");
             EXPECT_EQ(d.serialNumber, "SN000001");
             EXPECT_EQ(d.currentLayout, 7);
             EXPECT_EQ(d.ipSettings.addressInfo.address, ip("10.77.0.10"));
             EXPECT_EQ(d.ipSettings.addressInfo.netmask, ip("255.255.255.0"));
             EXPECT_EQ(d.ipSettings.gateway, ip("10.77.0.1"));
             EXPECT_EQ(d.redundantIpSettings.secondary.addressInfo.address, ip("10.78.0.10"));
             EXPECT_EQ(d.redundantMode, std::optional<bool>(false));
             EXPECT_EQ(d.httpAuthEnabled, std::optional<bool>(false));
             EXPECT_EQ(d.httpAuthHash.size(), 16u);
             EXPECT_TRUE(d.hasWebInterface);
             EXPECT_FALSE(d.identifyActive);
         }},
        {"NETHOST_IP of 11 bytes",
         [](Objects& o) {
             // Eleven bytes is one short of a full block, and every field is left invalid instead
             // of being partly read.
             o.bytes("NETHOST_IP", {10, 77, 0, 10, 255, 255, 255, 0, 10, 77, 0});
         },
         [](DiscoveredDevice const& d) {
             EXPECT_FALSE(d.ipSettings.addressInfo.address.isValid());
             EXPECT_FALSE(d.ipSettings.addressInfo.netmask.isValid());
             EXPECT_FALSE(d.ipSettings.gateway.isValid());
         }},
        {"NETHOST_IP of 24 bytes reads the first 12",
         [](Objects& o) {
             // The first twelve bytes are address, netmask and gateway, four bytes each. The
             // twelve 9s after them are not read into these fields.
             std::vector<std::uint8_t> b{10, 1, 2, 3, 255, 255, 0, 0, 10, 1, 0, 1};
             b.insert(b.end(), 12, 9);
             o.bytes("NETHOST_IP", b);
         },
         [&](DiscoveredDevice const& d) {
             EXPECT_EQ(d.ipSettings.addressInfo.address, ip("10.1.2.3"));
             EXPECT_EQ(d.ipSettings.addressInfo.netmask, ip("255.255.0.0"));
             EXPECT_EQ(d.ipSettings.gateway, ip("10.1.0.1"));
         }},
        {"NETHOST_IP_R of 12 bytes",
         [](Objects& o) {
             o.bytes("NETHOST_IP_R", {10, 9, 9, 9, 255, 0, 0, 0, 0, 0, 0, 0});
         },
         [&](DiscoveredDevice const& d) {
             EXPECT_EQ(d.redundantIpSettings.primary.addressInfo.address, ip("10.9.9.9"));
             EXPECT_EQ(d.redundantIpSettings.primary.gateway, ip("0.0.0.0"));
             EXPECT_FALSE(d.redundantIpSettings.secondary.addressInfo.address.isValid());
         }},
        {"NETHOST_IP as Int32 is ignored", [](Objects& o) { o.set("NETHOST_IP", 5); },
         [](DiscoveredDevice const& d) { EXPECT_FALSE(d.ipSettings.addressInfo.address.isValid()); }},
        {"hash with zero bytes kept whole",
         [](Objects& o) {
             // Zero bytes inside the hash are kept, and its size stays 16.
             o.bytes("HTTP_AUTH_HASH", {0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
         },
         [](DiscoveredDevice const& d) {
             ASSERT_EQ(d.httpAuthHash.size(), 16u);
             EXPECT_EQ(d.httpAuthHash[1], 1);
             EXPECT_EQ(d.httpAuthHash[15], 9);
         }},
        {"text cut at a zero byte",
         [](Objects& o) {
             // Text ends at the first zero byte, so the trailing c is dropped.
             o.bytes("DEV_UNIT_NAME", {'A', 'b', 0, 'c'});
         },
         [](DiscoveredDevice const& d) { EXPECT_EQ(d.unitName, "Ab"); }},
        {"-1024 values",
         [](Objects& o) {
             // -1024 in each flag reads as no value. For the identify flag that means false, and
             // for the layout it means the NoValue constant.
             o.set("SYS_NETWORK_MODE_TARGET", -1024)
                 .set("HTTP_AUTH_ENABLE", -1024)
                 .set("SEC_PASS_ENABLE", -1024)
                 .set("SEC_PIN_ENABLE", -1024)
                 .set("HMI_BLINK_ENABLE", -1024)
                 .set("LYT_CURRENT", -1024);
         },
         [](DiscoveredDevice const& d) {
             EXPECT_FALSE(d.redundantMode.has_value());
             EXPECT_FALSE(d.httpAuthEnabled.has_value());
             EXPECT_FALSE(d.passwordProtectionEnabled.has_value());
             EXPECT_FALSE(d.pinProtectionEnabled.has_value());
             EXPECT_FALSE(d.identifyActive);
             EXPECT_EQ(d.currentLayout, NoValue);
         }},
        {"flags of another data type", [](Objects& o) { o.set("SEC_PIN_ENABLE", "1").set("DEV_TYPE", "VR-1"); },
         [](DiscoveredDevice const& d) {
             // A string where a number is expected gives no value, and a text type leaves the type
             // at 0.
             EXPECT_FALSE(d.pinProtectionEnabled.has_value());
             EXPECT_EQ(d.type, 0);
         }},
        {"empty Int32 value", [](Objects& o) { o.raw("SEC_PASS_ENABLE", DataBuffer(DataType::Int32)); },
         [](DiscoveredDevice const& d) { EXPECT_FALSE(d.passwordProtectionEnabled.has_value()); }},
        {"nothing at all", [](Objects& o) { o = Objects(); },
         [](DiscoveredDevice const& d) {
             // With an empty answer, every field keeps its default.
             EXPECT_EQ(d.type, 0);
             EXPECT_EQ(d.modelName, "");
             EXPECT_FALSE(d.redundantMode.has_value());
             EXPECT_FALSE(d.httpAuthEnabled.has_value());
             EXPECT_FALSE(d.hasWebInterface);
             EXPECT_FALSE(d.ipSettings.addressInfo.address.isValid());
         }},
    };
    // The MAC counter starts at 1 and rises per case, so each case's unit is new to the model.
    std::uint8_t n = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        Objects o = baseUnit();
        c.tweak(o);
        answer(model, mac(n), "10.77.0.10", o);
        auto d = model.deviceByMacAddress(mac(n));
        ASSERT_TRUE(d.has_value());
        // d is an optional holding a pointer, so the double dereference reaches the record.
        c.check(**d);
        ++n;
    }
}

// The HTTP-authentication cut-off and the web-interface rule, through the record.
TEST(DiscoveredDevicesModelTest, FirmwareRules)
{
    // Every unit answers with HTTP enabled. httpKept therefore shows whether firmware and type let
    // the record keep that value, and web shows the web-interface result for type, firmware and
    // attributes together.
    loadObjectList();
    RecordingTable table;
    DiscoveredDevicesModel model(&table, NoAdapter, someAddress(), nullptr);
    struct Case {
        char const* firmware;
        int type;
        int attributes;
        bool httpKept;
        bool web;
    };
    std::vector<Case> const cases = {
        {"2.13.0.22", VS9, 0, true, false},     {"2.13.0.21", VS9, 0, false, false},
        {"2.13", VS9, 0x1000, false, false},    {"2.x.0.30", VL6, 0x1000, false, true},
        {"2.13.0.22.7", VS9, 0, true, false},   {"0x2.0xd.0.0x16", VS9, 0, true, false},
        {"2.13.2.1", VS9, 0x1000, true, false}, {"2.13.2.2", VS9, 0, true, true},
        {"2.15.0.7", VS9, 0, true, true},       {"2.15.0.7", VL6, 0, true, true},
        {"2.15.0.7", VR1, 0x1000, true, false}, {"2.15.0.8", VR1, 0x1000, true, true},
        {"2.15.0.8", VL6, 0, true, false},      {"3.0.0.0", VP8, 0x1FFF, true, true},
        {"3.0.0.0", VS9, 0x0FFF, true, false},  {"", VL6, 0, false, true},
    };
    // A new MAC per case, so each record is built fresh from its own answer.
    std::uint8_t n = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.firmware) + " type " + std::to_string(c.type));
        Objects o = baseUnit();
        o.set("DEV_PKG_VER", c.firmware)
            .set("DEV_TYPE", c.type)
            .set("DEV_ATTRIBUTES", c.attributes)
            .set("HTTP_AUTH_ENABLE", 1);
        answer(model, mac(n), "10.77.0.10", o);
        auto const* d = *model.deviceByMacAddress(mac(n));
        EXPECT_EQ(d->httpAuthEnabled.has_value(), c.httpKept);
        EXPECT_EQ(d->hasWebInterface, c.web);
        ++n;
    }
}

// A scan: units seen are kept, the others go when it ends; no answer at all empties the table.
TEST(DiscoveredDevicesModelTest, ScanEndRemovesUnseenUnits)
{
    // Scan end goes by generation: units that have not answered since markDevicesUnseen are
    // removed by finishScan.
    loadObjectList();
    DiscoveredDevicesTableModel table(DiscoveredDevicesTableModel::Columns::fromValue(0x1FFF), NoAdapter, someAddress(),
                                      nullptr);
    QAbstractItemModelTester check(&table, QAbstractItemModelTester::FailureReportingMode::Fatal);
    // The test access exposes the model's internals, so the steps of a scan can be driven by hand.
    auto& impl = DiscoveredDevicesModelTestAccess::impl(table.discoveryModel());
    for (std::uint8_t i = 1; i <= 4; ++i)
        answer(table.discoveryModel(), mac(i), "10.77.0." + std::to_string(i), baseUnit());

    std::uint64_t const gen = impl.currentGeneration();
    // All four units become unseen, and the answers from mac(2) and mac(4) then mark those two as
    // seen again.
    impl.markDevicesUnseen(gen);
    answer(table.discoveryModel(), mac(2), "10.77.0.2", baseUnit());
    answer(table.discoveryModel(), mac(4), "10.77.0.4", baseUnit());
    QSignalSpy removed(&table, &QAbstractItemModel::rowsRemoved);
    // Removes mac(1) and mac(3), with each removal sent as its own rowsRemoved.
    impl.finishScan(gen);
    EXPECT_EQ(removed.count(), 2);
    ASSERT_EQ(table.rowCount(), 2);
    // Column 4 is IP Address in the full mask.
    EXPECT_EQ(table.data(table.index(0, 4)).toString(), "10.77.0.2");
    EXPECT_EQ(table.data(table.index(1, 4)).toString(), "10.77.0.4");

    // No unit answers this round, so both remaining rows go, still with one signal each.
    impl.markDevicesUnseen(gen);
    removed.clear();
    impl.finishScan(gen);
    EXPECT_EQ(removed.count(), 2) << "one removal per row";
    EXPECT_EQ(table.rowCount(), 0);
}

// Reports of the library's threads reach the records only through the GUI thread's queue.
TEST(DiscoveredDevicesModelTest, ReportsFromLibraryThreadsArePosted)
{
    // Library callbacks run on another thread here. Their results are queued as posted events and
    // applied only when this thread processes them.
    loadObjectList();
    RecordingTable table;
    DiscoveredDevicesModel model(&table, NoAdapter, someAddress(), nullptr);
    auto& impl = DiscoveredDevicesModelTestAccess::impl(model);
    // Twenty answers are sent, each in its own DiscoveredUnits, from 10.77.0.i.
    std::thread library([&] {
        impl.onScanStarted();
        for (std::uint8_t i = 1; i <= 20; ++i) {
            DiscoveredUnits units;
            units[{mac(i), 0}] = baseUnit().values();
            impl.onUnitsDiscovered(IPAddress(std::string("10.77.0.") + std::to_string(i)), units);
        }
    });
    // After join, every report has been posted but none has run.
    library.join();
    EXPECT_EQ(model.deviceCount(), 0u) << "nothing applied before the GUI thread runs";
    // Delivers the queued events on this thread, in posting order.
    QCoreApplication::sendPostedEvents();
    ASSERT_EQ(model.deviceCount(), 20u);
    // Unit i was posted i-th, so it sits at row i-1.
    for (std::uint8_t i = 1; i <= 20; ++i)
        EXPECT_EQ(*model.rowOfMacAddress(mac(i)), std::size_t(i - 1)) << "posting order kept";
}

// Failures of starting a scan reach the delegate on the calling thread; the constructor does
// not throw, even when the delegate does. Runs on this process's private loopback only.
TEST(DiscoveredDevicesModelTest, StartFailuresReachTheDelegate)
{
    // Unlike the other tests, this one also calls initialize() before any model starts a scan.
    loadObjectList();
    initialize();
    struct Case {
        char const* what;
        char const* adapter;
        char const* address;
        char const* netmask;
        char const* error; // exact text, "*" for any library text, nullptr for none
    };
    std::vector<Case> const cases = {
        {"no such adapter", NoAdapter, "10.77.0.1", "255.255.255.0", "*"},
        {"empty netmask", "lo", "127.0.0.1", "0.0.0.0", "Internal error (code: -3)"},
        {"netmask with a gap", "lo", "127.0.0.1", "255.0.255.0", "Internal error (code: -3)"},
        {"range beyond what the library scans", "lo", "127.0.0.1", "255.0.0.0", "*"},
        {"a small range scans", "lo", "127.0.0.1", "255.255.255.252", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh delegate and table are made per case and declared outside the block below, so
        // they outlive the model that points at them.
        RecordingDelegate delegate;
        RecordingTable table;
        IPAddressInfo const address{IPAddress(std::string(c.address)), IPAddress(std::string(c.netmask))};
        {
            // The model lives only in this block and is destroyed before the delegate and table.
            DiscoveredDevicesModel model(&table, c.adapter, address, &delegate);
            // Errors are read as soon as the constructor returns, since start failures reach the
            // delegate on the calling thread. The lock matches the one the delegate takes.
            std::lock_guard lock(delegate.mutex);
            if (c.error == nullptr) {
                EXPECT_TRUE(delegate.errors.empty()) << delegate.errors.front();
                EXPECT_TRUE(model.isScanning());
            } else {
                ASSERT_EQ(delegate.errors.size(), 1u);
                if (std::string(c.error) == "*") {
                    EXPECT_FALSE(delegate.errors[0].empty());
                    // "*" accepts any non-empty text except the fixed internal error, so these
                    // cases cannot pass by hitting that error.
                    EXPECT_EQ(delegate.errors[0].find("Internal error"), std::string::npos) << delegate.errors[0];
                } else {
                    EXPECT_EQ(delegate.errors[0], c.error);
                }
            }
        }
    }

    // A delegate that throws does not take the model down.
    struct Throwing : DiscoveredDevicesModel::Delegate {
        void onDiscoveryError(char const*) override { throw 42; }
    } throwing;
    RecordingTable table;
    // NoAdapter makes the constructor report an error, and the delegate throws 42 from that
    // report. The construction must still not throw, and the temporary model is destroyed at once.
    EXPECT_NO_THROW(DiscoveredDevicesModel(&table, NoAdapter, someAddress(), &throwing));
}

} // namespace
