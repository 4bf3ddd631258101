/*
 * Converts the reply parser's raw byte-string record into the QString record the window shows, and
 * maps device-type codes to model names. fromRaw converts each text field as UTF-8, copies the
 * network mode as it is and converts each of the three address triples field by field.
 */
#include "DeviceInfo.h"

#include <QHash>
#include <QStringList>

void AddressTriple::fromString(const QString& text)
{
    // Splitting on single spaces keeps empty parts, so "a  b c" has four parts and leaves the
    // triple as it was.
    const QStringList parts = text.split(QLatin1Char(' '));
    if (parts.size() != 3)
        return;
    ip = parts[0];
    mask = parts[1];
    gateway = parts[2];
}

namespace {

QString text(const std::string& bytes)
{
    // Passing the length converts the whole buffer, including any bytes after a null byte.
    return QString::fromUtf8(bytes.data(), static_cast<int>(bytes.size()));
}

AddressTriple triple(const tollvik::RawAddressTriple& raw)
{
    return AddressTriple{text(raw.ip), text(raw.mask), text(raw.gateway)};
}

} // namespace

DeviceInfo DeviceInfo::fromRaw(const tollvik::RawDeviceInfo& raw)
{
    DeviceInfo info;
    info.macAddress = text(raw.macAddress);
    info.boardId = text(raw.boardId);
    info.boardSerial = text(raw.boardSerial);
    info.deviceSerial = text(raw.deviceSerial);
    info.deviceType = text(raw.deviceType);
    info.networkMode = raw.networkMode;
    info.normal = triple(raw.normal);
    info.port1 = triple(raw.port1);
    info.port2 = triple(raw.port2);
    info.firmwareVersion = text(raw.firmwareVersion);
    return info;
}

QString deviceTypeName(const QString& code)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("0x00000001"), QStringLiteral("VR-1")}, {QStringLiteral("0x00000002"), QStringLiteral("VR-6")},
        {QStringLiteral("0x00000004"), QStringLiteral("VR-3")}, {QStringLiteral("0x00000008"), QStringLiteral("VR-5")},
        {QStringLiteral("0x00000020"), QStringLiteral("VP-8")}, {QStringLiteral("0x00000100"), QStringLiteral("VR-2N")},
        {QStringLiteral("0x00000200"), QStringLiteral("VS-9")},
    };
    // A code missing from the table is its own default, so an unknown type shows its raw code.
    return names.value(code, code);
}
