#pragma once

// The scanner's per-user settings: a QSettings in INI format (user scope, organisation
// "Tessaro", application "Kelvane-1.2") with a fixed table of keys. All reads and writes
// of the program go through this class by Settings::Key; no other code names a key string.

#include <QSettings>
#include <QString>
#include <QVariant>

class Settings : public QSettings {
    Q_OBJECT

public:
    enum Key : int {
        DeviceListState = 0,    // "deviceListState": the device table's header state
        MainWindowState = 1,    // "mainWindowState"
        MainWindowGeometry = 2, // "mainWindowGeometry"
        Adapters = 3,           // "adapters": id of the chosen network adapter
        IpAddress = 4,          // "ipAddress": text of the chosen adapter address
        CsvLocation = 5,        // "csvLocation": folder of the last CSV export
        FirmwareLocation = 6,   // "firmwareLocation": folder of the last firmware package
        LogLocation = 7,        // "logLocation": last log destination folder
        UnitLogin = 8,          // "unitLogin": the units' file-server login, "user:password";
                                // read at start-up, set by the user or administrator in the
                                // file, never written by the program
    };
    Q_ENUM(Key)

    // The user's desktop folder, taken once during static initialisation: where the file
    // dialogs start when their key holds no existing folder.
    static QString const defaultFolder;

    // Where the file dialog of a folder key (CsvLocation, FirmwareLocation, LogLocation)
    // starts: the stored folder while it exists, else defaultFolder while it exists, else the
    // user's home folder (given a folder that is not there, a file dialog would start in its
    // parent with the folder's name filled in as the file name).
    QString startFolder(Key key) const;

    // The one instance, created on the first call (after the application object exists).
    static Settings* getInstance();

    // False for a key without key string; otherwise whether the file holds the key.
    bool contains(Key key) const;

    // The stored value, or defaultValue when the key is absent. A key without key string
    // gives an invalid value (the default is not used).
    QVariant getValue(Key key, QVariant const& defaultValue = QVariant()) const;

    // Writes value and emits valueChanged only when it differs from the stored value
    // (QVariant equality; an absent key reads as an invalid value). An invalid value
    // clears the key. A key without key string is ignored.
    void setValue(Key key, QVariant const& value);

signals:
    void valueChanged(Settings::Key key, QVariant value);

private:
    Settings();
    ~Settings() override;
};
