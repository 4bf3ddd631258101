/*
 * Checks IPv4 settings with plain 32-bit arithmetic on the addresses. Netmask shape, allowed
 * private ranges and usable host parts are separate helpers, and isValidRedundant builds on
 * isValid for each interface.
 */
#include "dialogs/IpSettingsValidator.h"

#include <bit>
#include <cstdint>

using tq::adapters::IPAddress;

namespace {

bool isV4(IPAddress const& address)
{
    return address.getType() == IPAddress::Type::V4;
}

// A run of ones from bit 31 down, with at least 8 ones and at least 8 zeros below them.
bool isAcceptedNetmask(std::uint32_t mask)
{
    // Zero is rejected first; the shift below would otherwise be by 32 bits.
    if (mask == 0)
        return false;
    int const zeros = std::countr_zero(mask);
    int const ones = std::countr_one(mask >> zeros);
    return zeros + ones == 32 && ones >= 8 && zeros >= 8;
}

bool isHostPartUsable(std::uint32_t address, std::uint32_t mask)
{
    std::uint32_t const host = address & ~mask;
    return host != 0 && host != ~mask;
}

IPAddress hostPart(IPAddress const& address, IPAddress const& mask)
{
    return IPAddress(address.getIPV4() & ~mask.getIPV4());
}

} // namespace

bool IpSettingsValidator::isInAllowedRange(IPAddress const& address)
{
    if (!isV4(address))
        return false;
    auto const bytes = address.getIPV4Bytes();
    unsigned const o1 = bytes[0], o2 = bytes[1];
    return o1 == 10 || (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168) ||
           (o1 == 100 && o2 >= 64 && o2 <= 127) || (o1 == 169 && o2 == 254);
}

bool IpSettingsValidator::isValid(tq::varn::IpSettings const& settings)
{
    IPAddress const& a = settings.addressInfo.address;
    IPAddress const& m = settings.addressInfo.netmask;
    IPAddress const& g = settings.gateway;
    if (!isV4(a) || !isV4(m) || !isV4(g))
        return false;
    std::uint32_t const mask = m.getIPV4();
    if (!isAcceptedNetmask(mask) || !isInAllowedRange(a) || !isHostPartUsable(a.getIPV4(), mask))
        return false;
    if (g.getIPV4() == 0)
        return true;
    // A gateway equal to the unit's own address would leave it unreachable from other subnets.
    return isInAllowedRange(g) && isHostPartUsable(g.getIPV4(), mask) && (g & m) == (a & m) && g != a;
}

bool IpSettingsValidator::isValidRedundant(tq::varn::RedundantIpSettings const& settings)
{
    auto const& p = settings.primary;
    auto const& s = settings.secondary;
    if (!isValid(p) || !isValid(s))
        return false;
    IPAddress const& mask = p.addressInfo.netmask;
    return mask == s.addressInfo.netmask && (p.addressInfo.address & mask) != (s.addressInfo.address & mask) &&
           hostPart(p.addressInfo.address, mask) == hostPart(s.addressInfo.address, mask) &&
           p.gateway != s.addressInfo.address && s.gateway != p.addressInfo.address;
}
