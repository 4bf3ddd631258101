/*
 * Checks the settings singleton against a real INI file in the user's config folder: where the
 * file lives, which key string each key is stored under, when a write is skipped and valueChanged
 * stays silent, how file dialogs pick their start folder, and what survives a damaged file. The
 * fixture empties the file before each test and records every valueChanged emission in order, so
 * each test compares the emissions with the writes it made. A second QSettings reader on the same
 * path shows what actually reached the disk. The expected path is built from XDG_CONFIG_HOME, so
 * the test environment must set that variable.
 */
#include "settings/Settings.h"
#include "settings/MetaTypes.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaType>
#include <QSettings>

#include <cstdlib>
#include <utility>
#include <vector>

namespace {

// Gives an empty string when the variable is unset, so the callers' paths are then built from an
// empty prefix.
QString envPath(char const* name)
{
    char const* value = std::getenv(name);
    return value ? QString::fromLocal8Bit(value) : QString();
}

// Derived from the environment rather than asked of the instance, so the file's location is itself
// under test.
QString expectedFile()
{
    return envPath("XDG_CONFIG_HOME") + QStringLiteral("/Tessaro/Kelvane-1.2.ini");
}

// Every test starts with an empty file and records what the signal reports.
class SettingsTest : public testing::Test {
protected:
    // The file is cleared and synced before the connection is made, so nothing that clearing might
    // emit lands in `emitted`.
    void SetUp() override
    {
        settings = Settings::getInstance();
        settings->clear();
        settings->sync();
        connection = QObject::connect(settings, &Settings::valueChanged,
                                      [this](Settings::Key key, QVariant value) { emitted.emplace_back(key, value); });
    }
    // The instance outlives the fixture and the lambda captures `this`; without the disconnect a
    // later test's writes would reach a destroyed fixture.
    void TearDown() override { QObject::disconnect(connection); }

    // What another reader finds in the file once the instance has written it out.
    QVariant onDisk(QString const& key)
    {
        // Writes still buffered in the instance would be invisible to the second reader without
        // this sync.
        settings->sync();
        QSettings reader(expectedFile(), QSettings::IniFormat);
        // The placeholder default tells a key missing from the file apart from one stored with an
        // invalid value.
        return reader.value(key, QStringLiteral("<absent>"));
    }

    Settings* settings = nullptr;
    QMetaObject::Connection connection;
    std::vector<std::pair<Settings::Key, QVariant>> emitted;
};

TEST_F(SettingsTest, OneInstanceInTheUsersConfigFolder)
{
    EXPECT_EQ(Settings::getInstance(), settings);
    EXPECT_EQ(settings->format(), QSettings::IniFormat);
    EXPECT_EQ(settings->scope(), QSettings::UserScope);
    EXPECT_EQ(settings->organizationName(), QStringLiteral("Tessaro"));
    EXPECT_EQ(settings->applicationName(), QStringLiteral("Kelvane-1.2"));
    EXPECT_EQ(settings->fileName(), expectedFile());
    EXPECT_EQ(settings->parent(), nullptr);

    settings->setValue(Settings::CsvLocation, QStringLiteral("/data/csv"));
    settings->sync();
    // The file appears on disk only once a value has been written and synced.
    EXPECT_TRUE(QFile::exists(expectedFile()));
}

TEST_F(SettingsTest, DefaultFolderIsTheDesktop)
{
    // cleanPath on both sides ignores trailing slashes and doubled separators.
    EXPECT_EQ(QDir::cleanPath(Settings::defaultFolder), QDir::cleanPath(envPath("HOME") + QStringLiteral("/Desktop")));
    // A fresh file: the firmware dialog starts on the desktop, the table with default widths.
    EXPECT_EQ(settings->getValue(Settings::FirmwareLocation, Settings::defaultFolder).toString(),
              Settings::defaultFolder);
    EXPECT_FALSE(settings->contains(Settings::DeviceListState));
}

TEST_F(SettingsTest, FileDialogsStartInTheStoredFolderElseTheDesktopElseTheHomeFolder)
{
    QString const home = envPath("HOME");
    QString const stored = home + QStringLiteral("/exports");
    struct Case {
        char const* name;
        QVariant value;   // stored for the key (invalid: absent)
        bool storedThere; // the stored folder exists
        bool desktop;     // the desktop folder exists
        QString start;
    };
    // Fallback order, traced for the last case: the stored path names an existing file, not a
    // folder, so it is passed over like a missing folder; with no desktop either, the start is
    // HOME.
    std::vector<Case> const cases{
        {"stored folder there", stored, true, true, stored},
        {"stored folder there, no desktop", stored, true, false, stored},
        {"stored folder gone", stored, false, true, Settings::defaultFolder},
        {"nothing stored", QVariant(), false, true, Settings::defaultFolder},
        {"empty text stored", QString(), false, true, Settings::defaultFolder},
        {"stored folder gone, no desktop", stored, false, false, home},
        {"nothing stored, no desktop", QVariant(), false, false, home},
        {"a file stored, no desktop", home + QStringLiteral("/exports.csv"), false, false, home},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case first removes both folders and the file, so no case sees what the one before
        // it made.
        for (QString const& folder : {stored, Settings::defaultFolder})
            QDir(folder).removeRecursively();
        QFile::remove(home + QStringLiteral("/exports.csv"));
        if (c.storedThere)
            ASSERT_TRUE(QDir().mkpath(stored));
        if (c.desktop)
            ASSERT_TRUE(QDir().mkpath(Settings::defaultFolder));
        // Only the case storing a .csv path needs a real file there.
        if (c.value.toString().endsWith(QStringLiteral(".csv"))) {
            QFile file(c.value.toString());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // All three location keys are expected to follow the same rule.
        for (Settings::Key key : {Settings::CsvLocation, Settings::FirmwareLocation, Settings::LogLocation}) {
            settings->setValue(key, c.value);
            EXPECT_EQ(settings->startFolder(key), c.start) << key;
        }
    }
    for (QString const& folder : {stored, Settings::defaultFolder})
        QDir(folder).removeRecursively();
    QFile::remove(home + QStringLiteral("/exports.csv"));
}

TEST_F(SettingsTest, EachKeyIsStoredUnderItsKeyString)
{
    struct Case {
        Settings::Key key;
        char const* keyString;
        QVariant value;
    };
    // Bytes with NUL and 0xff, a path with spaces and a text with '=' and ';' check that the INI
    // escaping round-trips.
    std::vector<Case> const cases = {
        {Settings::DeviceListState, "deviceListState", QByteArray("\x00\xff header", 9)},
        {Settings::MainWindowState, "mainWindowState", QByteArray("state")},
        {Settings::MainWindowGeometry, "mainWindowGeometry", QByteArray("\x01\x02\x03", 3)},
        {Settings::Adapters, "adapters", QStringLiteral("{4D36E972-E325-11CE}")},
        {Settings::IpAddress, "ipAddress", QStringLiteral("192.168.1.20")},
        {Settings::CsvLocation, "csvLocation", QStringLiteral("/home/u/csv")},
        {Settings::FirmwareLocation, "firmwareLocation", QStringLiteral("/home/u/fw and more")},
        {Settings::LogLocation, "logLocation", QStringLiteral("/home/u/logs")},
        {Settings::UnitLogin, "unitLogin", QStringLiteral("tech:s3cr=t;x")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.keyString);
        // Absent at the start because SetUp cleared the file.
        EXPECT_FALSE(settings->contains(c.key));
        settings->setValue(c.key, c.value);
        EXPECT_TRUE(settings->contains(c.key));
        EXPECT_EQ(settings->getValue(c.key), c.value);
        // Reading through a separate QSettings proves the key string, not just the instance's own
        // cache.
        EXPECT_EQ(onDisk(QString::fromLatin1(c.keyString)), c.value);
    }
    // Exactly one emission per write, in the order of the writes.
    ASSERT_EQ(emitted.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(emitted[i].first, cases[i].key);
        EXPECT_EQ(emitted[i].second, cases[i].value);
    }
}

TEST_F(SettingsTest, WritingTheStoredValueAgainWritesAndEmitsNothing)
{
    settings->setValue(Settings::IpAddress, QStringLiteral("10.0.0.1"));
    ASSERT_EQ(emitted.size(), 1u);
    settings->sync();
    // Changed behind the instance's back: a second identical write must not restore it.
    {
        // A second writer adds a key to the same file; the sync below takes that change into the
        // instance.
        QSettings other(expectedFile(), QSettings::IniFormat);
        other.setValue(QStringLiteral("marker"), 1);
    }
    settings->sync();
    // The value equals the stored one, so no write happens and the emission count stays at 1.
    settings->setValue(Settings::IpAddress, QStringLiteral("10.0.0.1"));
    EXPECT_EQ(emitted.size(), 1u);

    settings->setValue(Settings::IpAddress, QStringLiteral("10.0.0.2"));
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[1].first, Settings::IpAddress);
    EXPECT_EQ(emitted[1].second.toString(), QStringLiteral("10.0.0.2"));
}

TEST_F(SettingsTest, ClearingAKey)
{
    // A key with a value: the invalid value is written and reported.
    settings->setValue(Settings::Adapters, QStringLiteral("eth0"));
    // Clearing keeps the key present: contains stays true while its value reads as invalid.
    settings->setValue(Settings::Adapters, QVariant());
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_FALSE(emitted[1].second.isValid());
    EXPECT_FALSE(settings->getValue(Settings::Adapters).isValid());
    EXPECT_TRUE(settings->getValue(Settings::Adapters).toString().isEmpty());
    EXPECT_TRUE(settings->contains(Settings::Adapters));
    // The reader sees an invalid value rather than "<absent>", so the key is still in the file.
    EXPECT_FALSE(onDisk(QStringLiteral("adapters")).isValid());

    // An absent key already reads as invalid: nothing is written or reported.
    settings->setValue(Settings::IpAddress, QVariant());
    EXPECT_EQ(emitted.size(), 2u);
    // A skipped write leaves the key absent.
    EXPECT_FALSE(settings->contains(Settings::IpAddress));
}

TEST_F(SettingsTest, KeysWithoutKeyStringAreIgnored)
{
    // Values cast to Key that have no key string.
    for (int raw : {-1, 9, 1000}) {
        SCOPED_TRACE(raw);
        auto const key = static_cast<Settings::Key>(raw);
        settings->setValue(key, QStringLiteral("x"));
        EXPECT_FALSE(settings->contains(key));
        // Such keys ignore the caller's default and give an invalid value.
        EXPECT_FALSE(settings->getValue(key, QStringLiteral("default")).isValid());
    }
    EXPECT_TRUE(emitted.empty());
    settings->sync();
    QSettings reader(expectedFile(), QSettings::IniFormat);
    // Nothing from those writes reached the file.
    EXPECT_TRUE(reader.allKeys().isEmpty());
}

TEST_F(SettingsTest, TheUnitLoginIsAbsentUntilSetInTheFile)
{
    EXPECT_FALSE(settings->contains(Settings::UnitLogin));
    // With no entry in the file, getValue returns the caller's fallback.
    EXPECT_EQ(settings->getValue(Settings::UnitLogin, QStringLiteral("fallback")).toString(),
              QStringLiteral("fallback"));

    // An administrator's edit of the file (quoted: the password holds a comma).
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(expectedFile()).path()));
        QFile file(expectedFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The quotes keep the INI parser from splitting the value at its comma into a list.
        file.write("[General]\nunitLogin=\"service:a,b c\"\n");
    }
    // The edit was made outside the instance, so a sync is needed for it to be seen.
    settings->sync();
    EXPECT_TRUE(settings->contains(Settings::UnitLogin));
    EXPECT_EQ(settings->getValue(Settings::UnitLogin, QStringLiteral("fallback")).toString(),
              QStringLiteral("service:a,b c"));
    // Taking in an outside edit emits nothing.
    EXPECT_TRUE(emitted.empty());
}

TEST_F(SettingsTest, AFaultyFileGivesDefaultsAndKeepsWhatItCanRead)
{
    {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(expectedFile()).path()));
        QFile file(expectedFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Binary junk, an unclosed section header, a truncated @ByteArray value, a line with no
        // key and invalid bytes surround one well-formed csvLocation line.
        file.write("\x01\x02 not an ini line\n[General\ncsvLocation=/kept/csv\nmainWindowState=@ByteArray(\n"
                   "=no key\n\xff\xfe\n");
    }
    settings->sync(); // takes in the file changed on disk
    EXPECT_EQ(settings->getValue(Settings::CsvLocation).toString(), QStringLiteral("/kept/csv"));
    EXPECT_EQ(settings->getValue(Settings::LogLocation, Settings::defaultFolder).toString(), Settings::defaultFolder);
    // The header state stays absent, so the table would use its default widths.
    EXPECT_FALSE(settings->contains(Settings::DeviceListState));
    // Writing still works after a faulty read.
    settings->setValue(Settings::LogLocation, QStringLiteral("/logs"));
    // The write after the faulty read still reaches the disk.
    EXPECT_EQ(onDisk(QStringLiteral("logLocation")).toString(), QStringLiteral("/logs"));
}

TEST(ScannerMetaTypes, MacAddressTravelsInAVariant)
{
    // QMetaType::fromName finds only registered types, so registration must come first.
    scannermetatypes::registerAll();
    QMetaType const type = QMetaType::fromName("tq::adapters::MacAddress");
    ASSERT_TRUE(type.isValid());
    EXPECT_EQ(type, QMetaType::fromType<tq::adapters::MacAddress>());

    // Parsed from colon-separated text.
    tq::adapters::MacAddress const mac("00:1b:2c:3d:4e:5f", ':');
    QVariant const variant = QVariant::fromValue(mac);
    ASSERT_TRUE(variant.canConvert<tq::adapters::MacAddress>());
    // The value read back out of the variant must equal the original.
    EXPECT_EQ(variant.value<tq::adapters::MacAddress>(), mac);
}

} // namespace
