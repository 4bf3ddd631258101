/*
 * Wraps QSettings so that every access goes through the Settings::Key table. A key value with no
 * entry in the table gets no string: reads give an invalid value and writes are dropped. The
 * single instance is built on first use, and its INI file is named from the organisation, the
 * application name and the short version. Writes emit valueChanged only when the stored value
 * really changes.
 */
#include "settings/Settings.h"

#include "appinfo/AppInfo.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <array>

namespace {

// The key strings by Settings::Key value, built during static initialisation.
std::array<QString, 9> const keyStrings = {
    QStringLiteral("deviceListState"),  QStringLiteral("mainWindowState"), QStringLiteral("mainWindowGeometry"),
    QStringLiteral("adapters"),         QStringLiteral("ipAddress"),       QStringLiteral("csvLocation"),
    QStringLiteral("firmwareLocation"), QStringLiteral("logLocation"),     QStringLiteral("unitLogin"),
};

// The key string of key, or null for a value without one.
QString const* keyString(Settings::Key key)
{
    int const index = static_cast<int>(key);
    // Key has int as its underlying type, so a cast integer can fall outside 0..8. For example,
    // Key(9) fails this bound check and yields null.
    if (index < 0 || index >= static_cast<int>(keyStrings.size()))
        return nullptr;
    return &keyStrings[static_cast<std::size_t>(index)];
}

} // namespace

// Can be empty when the platform has no desktop location; startFolder checks for that.
QString const Settings::defaultFolder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);

Settings* Settings::getInstance()
{
    // A function-local static is built once, on the first call, and destroyed at program exit.
    static Settings instance;
    return &instance;
}

Settings::Settings()
    : QSettings(QSettings::IniFormat, QSettings::UserScope, QString::fromUtf8(appinfo::organizationName),
                QString::fromUtf8(appinfo::applicationName) + QLatin1Char('-') +
                    QString::fromUtf8(appinfo::shortVersion),
                nullptr)
{}

Settings::~Settings() = default;

bool Settings::contains(Key key) const
{
    QString const* name = keyString(key);
    return name && QSettings::contains(*name);
}

QVariant Settings::getValue(Key key, QVariant const& defaultValue) const
{
    QString const* name = keyString(key);
    if (!name)
        return QVariant();
    return QSettings::value(*name, defaultValue);
}

void Settings::setValue(Key key, QVariant const& value)
{
    QString const* name = keyString(key);
    if (!name)
        return;
    // An absent key reads as an invalid QVariant. Writing an invalid value to an absent key is
    // therefore a no-op and emits nothing.
    if (QSettings::value(*name) == value)
        return;
    QSettings::setValue(*name, value);
    emit valueChanged(key, value);
}

QString Settings::startFolder(Key key) const
{
    QString const stored = getValue(key).toString();
    // The stored text must name a folder that exists now. For example, a folder that has since
    // been deleted falls through to the desktop, and then to the home folder.
    if (!stored.isEmpty() && QFileInfo(stored).isDir())
        return stored;
    if (!defaultFolder.isEmpty() && QFileInfo(defaultFolder).isDir())
        return defaultFolder;
    return QDir::homePath();
}
