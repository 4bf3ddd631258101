#pragma once
// What the unit reported: the record the window shows.

#include <QString>

#include "ReplyParser.h"

struct AddressTriple {
    QString ip;
    QString mask;
    QString gateway;

    // Fills the triple from "<address> <mask> <gateway>" (single spaces, exactly three parts,
    // empty ones counted); any other text leaves it unchanged.
    void fromString(const QString& text);

    bool operator==(const AddressTriple&) const = default;
};

struct DeviceInfo {
    QString macAddress;
    QString boardId;
    QString boardSerial;
    QString deviceSerial;
    QString deviceType;
    int networkMode = 0; // 0 normal, 1 redundant
    AddressTriple normal;
    AddressTriple port1;
    AddressTriple port2;
    QString firmwareVersion;

    static DeviceInfo fromRaw(const tollvik::RawDeviceInfo& raw);

    bool operator==(const DeviceInfo&) const = default;
};

// Model name of a device-type code ("0x00000008" -> "VR-5"); an unknown code is returned as is.
QString deviceTypeName(const QString& code);
