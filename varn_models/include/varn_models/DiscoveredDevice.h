#pragma once
// The record that the discovered devices model keeps for every unit it has seen, the network
// settings inside it (with their byte layout in NETHOST_IP / NETHOST_IP_R) and the change bits
// with which the model reports which fields an update changed. Plain C++ (texts are UTF-8
// std::string) so that code without Qt can use it.

#include "adapters/IPAddress.h"
#include "adapters/IPAddressInfo.h"
#include "adapters/MacAddress.h"
#include "basekit/EnumBitfield.h"
#include "varn_models/DeviceType.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tq::varn {

// Configured address, netmask and gateway of a unit.
struct IpSettings {
    adapters::IPAddressInfo addressInfo;
    adapters::IPAddress gateway;

    // Size of one settings block in the unit objects: address, netmask, gateway, 4 octets each,
    // first octet first.
    static constexpr std::size_t EncodedSize = 12;

    // Reads one block at `offset`. Fewer than offset + 12 bytes leave all three addresses invalid.
    static IpSettings fromBytes(std::uint8_t const* data, std::size_t size, std::size_t offset = 0);
    // The 12-byte form; an address that is not IPv4 is written as 0.0.0.0.
    std::vector<std::uint8_t> toBytes() const;

    bool operator==(IpSettings const& other) const;
    bool operator!=(IpSettings const& other) const { return !(*this == other); }
};

// Settings for the redundant network mode: NETHOST_IP_R holds primary then secondary.
struct RedundantIpSettings {
    IpSettings primary;
    IpSettings secondary;

    static RedundantIpSettings fromBytes(std::uint8_t const* data, std::size_t size);
    std::vector<std::uint8_t> toBytes() const;

    bool operator==(RedundantIpSettings const& other) const
    {
        return primary == other.primary && secondary == other.secondary;
    }
    bool operator!=(RedundantIpSettings const& other) const { return !(*this == other); }
};

// One bit per record field that an update changed (carried in basekit::EnumBitfield<DeviceChange>).
enum class DeviceChange : std::uint32_t {
    ModelName = 0x1,
    UnitName = 0x2,
    CurrentLayout = 0x4,
    LayoutName = 0x8,
    CurrentPreset = 0x10,
    PresetName = 0x20,
    CurrentConfig = 0x40,
    ConfigName = 0x80,
    IpAddress = 0x100,
    IpSettings = 0x200,
    RedundantIpSettings = 0x400,
    FirmwareVersion = 0x800,
    FirmwareTag = 0x1000,
    Identify = 0x2000,
    RedundantMode = 0x4000,
    HttpAuthEnabled = 0x8000,
    HttpAuthHash = 0x10000,
    PasswordProtection = 0x20000,
    PinProtection = 0x40000,
    WebInterface = 0x80000,
    Protection = 0x100000, // any of httpAuthEnabled, passwordProtectionEnabled, pinProtectionEnabled
};

using DeviceChanges = basekit::EnumBitfield<DeviceChange>;

// An integer unit object with this value carries no value.
inline constexpr int NoValue = -1024;

// A unit's firmware package version (DEV_PKG_VER): four numbers compared in order.
struct FirmwareVersion {
    int major = 0;
    int minor = 0;
    int patch = 0;
    int build = 0;

    // Splits at '.' keeping empty parts. Fewer than four parts give 0.0.0.0; parts after the
    // fourth are ignored; a part that does not convert (decimal, "0x" hex, "0b" binary) stays 0
    // together with every part after it. Never throws.
    static FirmwareVersion parse(std::string const& text) noexcept;

    friend constexpr auto operator<=>(FirmwareVersion const&, FirmwareVersion const&) = default;
};

// Firmware from this version on reports HTTP authentication; below it the value is dropped.
inline constexpr FirmwareVersion HttpAuthFirstVersion{2, 13, 0, 22};
// Firmware from this version on tells through DEV_ATTRIBUTES whether it serves a web interface.
inline constexpr FirmwareVersion WebAttributeFirstVersion{2, 15, 0, 8};
// A VS9 unit serves a web interface from this version on (when the attribute is not there yet).
inline constexpr FirmwareVersion Vs9WebFirstVersion{2, 13, 2, 2};
// Bit of DEV_ATTRIBUTES that tells about the web interface.
inline constexpr int WebInterfaceAttribute = 0x1000;

// Whether a unit of this type, firmware and DEV_ATTRIBUTES value serves a web interface.
bool hasWebInterfaceFor(int type, FirmwareVersion const& version, int attributes) noexcept;

// Record of one discovered unit; a copyable value.
struct DiscoveredDevice {
    adapters::MacAddress macAddress;               // identity; never changes
    int type = Unknown;                            // DEV_TYPE; set at creation, never updated
    std::string serialNumber;                      // DEV_SERIAL; read at creation only
    std::string modelName;                         // DEV_NAME
    std::string unitName;                          // DEV_UNIT_NAME
    int currentLayout = 0;                         // LYT_CURRENT; NoValue means none
    std::string layoutName;                        // LYT_NAME
    int currentPreset = 0;                         // PRS_CURRENT
    std::string presetName;                        // PRS_NAME
    int currentConfig = 0;                         // CFG_CURRENT
    std::string configName;                        // CFG_NAME
    adapters::IPAddress ipAddress;                 // where the unit answered
    IpSettings ipSettings;                         // NETHOST_IP
    RedundantIpSettings redundantIpSettings;       // NETHOST_IP_R
    std::string firmwareVersion;                   // DEV_PKG_VER, four dotted numbers
    std::string firmwareTag;                       // DEV_PKG_TAG
    bool identifyActive = false;                   // HMI_BLINK_ENABLE > 0
    std::optional<bool> redundantMode;             // SYS_NETWORK_MODE_TARGET > 0
    std::optional<bool> httpAuthEnabled;           // HTTP_AUTH_ENABLE > 0; empty below firmware 2.13.0.22
    std::vector<std::uint8_t> httpAuthHash;        // HTTP_AUTH_HASH, 16-byte digest
    std::optional<bool> passwordProtectionEnabled; // SEC_PASS_ENABLE > 0
    std::optional<bool> pinProtectionEnabled;      // SEC_PIN_ENABLE > 0
    bool hasWebInterface = false;                  // derived from firmware, type and DEV_ATTRIBUTES

    // VS9 or VL6 with HTTP authentication on.
    bool isHttpAuthenticationEnabled() const noexcept;
    // Not VP8/VS9/VL6, and password or PIN protection on.
    bool isSettingsProtected() const noexcept;
    bool isProtected() const noexcept { return isHttpAuthenticationEnabled() || isSettingsProtected(); }
};

} // namespace tq::varn
