/*
 * Parses dotted-decimal IPv4 text into four octets and checks address, mask and gateway against
 * the unit's rules, returning an IpCheckResult code. checkIpSettings works on the 32-bit values
 * from IpOctets::value(). checkRedundantSettings runs it on both ports and then compares them. The
 * validate functions chain parsing, checking and throwIfInvalid, so any fault becomes
 * std::invalid_argument with a message for the user. The remaining helpers build default or
 * converted settings and call no check.
 */
#include "IpValidation.h"

#include <QRegularExpression>
#include <QStringList>

#include <bit>
#include <stdexcept>

std::uint32_t IpOctets::value() const
{
    return (std::uint32_t{octet[0]} << 24) | (std::uint32_t{octet[1]} << 16) | (std::uint32_t{octet[2]} << 8) |
           std::uint32_t{octet[3]};
}

IpOctets IpOctets::fromValue(std::uint32_t value)
{
    return IpOctets{{static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                     static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}};
}

QString IpOctets::toString() const
{
    return QStringLiteral("%1.%2.%3.%4").arg(octet[0]).arg(octet[1]).arg(octet[2]).arg(octet[3]);
}

IpOctets parseIpAddress(const QString& text)
{
    // Static, so the pattern is compiled once. Each alternative takes 0 to 255 in up to three
    // digits, so "001" passes while "256" and "1.2.3" fail.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)")));
    if (!pattern.match(text).hasMatch())
        throw std::invalid_argument("IP address invalid.");
    const QStringList parts = text.split(QLatin1Char('.'));
    IpOctets result;
    for (int i = 0; i < 4; ++i)
        result.octet[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(parts[i].toUInt());
    return result;
}

int isPrivateAddress(std::uint32_t address)
{
    const std::uint32_t a = address >> 24;
    const std::uint32_t b = (address >> 16) & 0xFF;
    // Allowed are 10/8, 172.16/12, 192.168/16, 169.254/16 and 100.64/10, judged from the first two
    // octets only.
    const bool inside = a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
                        (a == 169 && b == 254) || (a == 100 && b >= 64 && b <= 127);
    return inside ? 0 : IpCheckResult::AddressOutOfRange;
}

int classifyHostPart(std::uint32_t address, std::uint32_t mask)
{
    const std::uint32_t host = address & ~mask;
    if (host == 0)
        return IpCheckResult::AddressIsNetwork;
    if (host == ~mask)
        return IpCheckResult::AddressIsBroadcast;
    return IpCheckResult::Ok;
}

int checkIpSettings(const IpOctets& addressOctets, const IpOctets& maskOctets, const IpOctets& gatewayOctets)
{
    const std::uint32_t address = addressOctets.value();
    const std::uint32_t mask = maskOctets.value();
    const std::uint32_t gateway = gatewayOctets.value();

    const int zeros = std::countr_zero(mask); // 32 for a zero mask
    // A zero mask is handled apart because shifting a 32-bit value by 32 is undefined; with no
    // ones it fails the check.
    const int ones = zeros == 32 ? 0 : std::countr_one(mask >> zeros);
    if (zeros + ones != 32 || ones < 8 || zeros < 8)
        return IpCheckResult::InvalidNetmask;

    if (isPrivateAddress(address) != 0)
        return IpCheckResult::AddressOutOfRange;
    const std::uint32_t host = address & ~mask;
    if (host == 0)
        return IpCheckResult::AddressIsNetwork;
    // A broadcast address is not returned at once. It is the result only if the gateway checks
    // find nothing worse; a broadcast gateway replaces it, and an out-of-network gateway overrides
    // both.
    int result = host == ~mask ? IpCheckResult::AddressIsBroadcast : IpCheckResult::Ok;

    // A zero gateway means none and is not checked.
    if (gateway == 0)
        return result;
    if (isPrivateAddress(gateway) != 0)
        return IpCheckResult::GatewayOutOfRange;
    const int gatewayHost = classifyHostPart(gateway, mask);
    if (gatewayHost == IpCheckResult::AddressIsNetwork)
        return IpCheckResult::GatewayIsNetwork;
    if (gatewayHost == IpCheckResult::AddressIsBroadcast)
        result = IpCheckResult::GatewayIsBroadcast;
    if ((gateway & mask) != (address & mask))
        return IpCheckResult::GatewayInOtherNetwork;
    return result;
}

int checkRedundantSettings(const IpOctets& address1, const IpOctets& mask1, const IpOctets& gateway1,
                           const IpOctets& address2, const IpOctets& mask2, const IpOctets& gateway2)
{
    if (const int code = checkIpSettings(address1, mask1, gateway1); code != IpCheckResult::Ok)
        return code;
    if (const int code = checkIpSettings(address2, mask2, gateway2); code != IpCheckResult::Ok)
        return code;
    if (mask1 != mask2)
        return IpCheckResult::InvalidNetmask;
    const std::uint32_t a1 = address1.value(), a2 = address2.value(), m = mask1.value();
    if ((a1 & ~m) == (a2 & ~m) && (a1 & m) != (a2 & m))
        return IpCheckResult::Ok;
    return IpCheckResult::AddressOutOfRange;
}

void throwIfInvalid(int code)
{
    switch (code) {
    case IpCheckResult::Ok: return;
    case IpCheckResult::InvalidNetmask: throw std::invalid_argument("Invalid Netmask.");
    case IpCheckResult::AddressOutOfRange:
    case IpCheckResult::AddressIsBroadcast:
    case IpCheckResult::AddressIsNetwork: throw std::invalid_argument("Invalid IP Address.");
    case IpCheckResult::GatewayOutOfRange:
    case IpCheckResult::GatewayIsBroadcast:
    case IpCheckResult::GatewayIsNetwork:
    case IpCheckResult::GatewayInOtherNetwork: throw std::invalid_argument("Invalid Gateway.");
    default: throw std::invalid_argument("Internal error.");
    }
}

IpOctetTriple validateNormalSettings(const QString& address, const QString& mask, const QString& gateway)
{
    IpOctetTriple result;
    result.address = parseIpAddress(address);
    result.mask = parseIpAddress(mask);
    result.gateway = parseIpAddress(gateway);
    throwIfInvalid(checkIpSettings(result.address, result.mask, result.gateway));
    return result;
}

RedundantOctets validateRedundantSettings(const QString& primary, const QString& secondary, const QString& mask,
                                          const QString& gateway)
{
    RedundantOctets result;
    result.primary = parseIpAddress(primary);
    result.secondary = parseIpAddress(secondary);
    result.mask = parseIpAddress(mask);
    result.gateway = parseIpAddress(gateway);
    // The secondary port is checked with no gateway, so the single gateway is tested against the
    // primary port's subnet only.
    const IpOctets noGateway = parseIpAddress(QStringLiteral("0.0.0.0"));
    throwIfInvalid(
        checkRedundantSettings(result.primary, result.mask, result.gateway, result.secondary, result.mask, noGateway));
    return result;
}

IpOctetTriple defaultNormalSettings()
{
    return IpOctetTriple{IpOctets{{192, 168, 1, 100}}, IpOctets{{255, 255, 255, 0}}, IpOctets{{0, 0, 0, 0}}};
}

RedundantOctetTriples defaultRedundantSettings()
{
    return RedundantOctetTriples{
        IpOctetTriple{IpOctets{{192, 168, 1, 100}}, IpOctets{{255, 255, 255, 0}}, IpOctets{{0, 0, 0, 0}}},
        IpOctetTriple{IpOctets{{192, 168, 2, 100}}, IpOctets{{255, 255, 255, 0}}, IpOctets{{0, 0, 0, 0}}}};
}

IpOctets classfulNetmask(const IpOctets& address)
{
    // The mask is chosen by the first octet alone: 192 and above gives /24, 128..191 gives /16,
    // and anything lower gives /8.
    if (address.octet[0] >= 192)
        return IpOctets{{255, 255, 255, 0}};
    if (address.octet[0] >= 128)
        return IpOctets{{255, 255, 0, 0}};
    return IpOctets{{255, 0, 0, 0}};
}

RedundantOctetTriples normalToRedundantSettings(const IpOctetTriple& normal)
{
    const IpOctets mask24{{255, 255, 255, 0}};
    const IpOctets none{{0, 0, 0, 0}};
    // Comparing three octets matches the /24 mask that port 1 gets, whatever the normal mask was.
    const bool gatewayInSubnet = normal.gateway.octet[0] == normal.address.octet[0] &&
                                 normal.gateway.octet[1] == normal.address.octet[1] &&
                                 normal.gateway.octet[2] == normal.address.octet[2];
    RedundantOctetTriples result;
    result.port1 = IpOctetTriple{normal.address, mask24, gatewayInSubnet ? normal.gateway : none};
    IpOctets second = normal.address;
    second.octet[2] = static_cast<std::uint8_t>(second.octet[2] + 1);
    result.port2 = IpOctetTriple{second, mask24, none};
    return result;
}
