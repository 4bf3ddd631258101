#pragma once
// Checks of the IPv4 settings typed by the user before they are sent to the unit.
//
// A unit may use private, link-local and shared addresses only, a netmask of prefix length
// 8 to 24 and a gateway in its own subnet; in redundant mode the two ports sit in different
// subnets with the same host number. Faults are reported by throwing std::invalid_argument
// with a message meant for the user.

#include <QString>

#include <array>
#include <cstdint>

struct IpOctets {
    std::array<std::uint8_t, 4> octet{}; // first octet first

    // The address as a 32-bit value, first octet in the most significant byte.
    std::uint32_t value() const;
    static IpOctets fromValue(std::uint32_t value);
    // Dotted decimal without leading zeros ("192.168.1.10").
    QString toString() const;

    bool operator==(const IpOctets&) const = default;
};

struct IpOctetTriple {
    IpOctets address;
    IpOctets mask;
    IpOctets gateway;

    bool operator==(const IpOctetTriple&) const = default;
};

struct RedundantOctets {
    IpOctets primary;
    IpOctets secondary;
    IpOctets mask;
    IpOctets gateway;
};

struct RedundantOctetTriples {
    IpOctetTriple port1;
    IpOctetTriple port2;
};

namespace IpCheckResult {
enum : int {
    Ok = 0,
    InvalidNetmask = 1,
    AddressOutOfRange = 2,
    AddressIsBroadcast = 3,
    AddressIsNetwork = 4,
    GatewayOutOfRange = 5,
    GatewayIsBroadcast = 6,
    GatewayIsNetwork = 7,
    GatewayInOtherNetwork = 8,
};
}

// Dotted decimal with exactly four octets 0..255 (leading zeros allowed), nothing around it;
// throws "IP address invalid." otherwise.
IpOctets parseIpAddress(const QString& text);

int checkIpSettings(const IpOctets& address, const IpOctets& mask, const IpOctets& gateway);
int checkRedundantSettings(const IpOctets& address1, const IpOctets& mask1, const IpOctets& gateway1,
                           const IpOctets& address2, const IpOctets& mask2, const IpOctets& gateway2);
int isPrivateAddress(std::uint32_t address);                     // 0 inside the allowed ranges, else 2
int classifyHostPart(std::uint32_t address, std::uint32_t mask); // 4 host zero, 3 host all ones, else 0
void throwIfInvalid(int code);

// Parse and check; throw on the first fault. They return the parsed octets, which are what
// gets sent (in canonical dotted form).
IpOctetTriple validateNormalSettings(const QString& address, const QString& mask, const QString& gateway);
RedundantOctets validateRedundantSettings(const QString& primary, const QString& secondary, const QString& mask,
                                          const QString& gateway);

// Further helpers on settings.
IpOctetTriple defaultNormalSettings();
RedundantOctetTriples defaultRedundantSettings();
IpOctets classfulNetmask(const IpOctets& address);
RedundantOctetTriples normalToRedundantSettings(const IpOctetTriple& normal);
