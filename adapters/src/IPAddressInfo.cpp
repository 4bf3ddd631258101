/*
 * Implements the V4 network arithmetic of IPAddressInfo: validate rejects mismatched types, V6,
 * and masks that are empty or not contiguous. Every address computation reads the mask through
 * checkedMask, so it works only on a validated mask. Ordering compares addresses first and falls
 * back to the netmask.
 */
#include "adapters/IPAddressInfo.h"

#include <stdexcept>

namespace tq::adapters {

namespace {

// The netmask as a validated host-order V4 value.
std::uint32_t checkedMask(IPAddressInfo const& info)
{
    // Throws std::invalid_argument before the mask is read, so callers never compute with a V6 or
    // malformed mask.
    info.validate();
    return info.netmask.getIPV4();
}

// Counts set bits from the top down, stopping at the first zero; e.g. 0xFFFFF000 gives 20.
int leadingOnes(std::uint32_t mask)
{
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n)) != 0) {
        ++n;
    }
    return n;
}

} // namespace

void IPAddressInfo::validate() const
{
    if (address.getType() != netmask.getType()) {
        throw std::invalid_argument("address and netmask not of the same Type");
    }
    switch (netmask.getType()) {
    case IPAddress::Type::V4: {
        std::uint32_t const mask = netmask.getIPV4();
        bool seenOne = false;
        // Scans from the low bit: once a one is seen, every higher bit must also be one; e.g.
        // 0xFFFFFF00 passes, while 0xFF00FF00 throws at bit 16.
        for (int bit = 0; bit < 32; ++bit) {
            bool const one = (mask >> bit) & 1u;
            if (one) {
                seenOne = true;
            } else if (seenOne) {
                throw std::invalid_argument("netmask is not contiguous");
            }
        }
        if (!seenOne) {
            throw std::invalid_argument("netmask cannot be empty");
        }
        return;
    }
    case IPAddress::Type::V6: throw std::invalid_argument("IPV6 not supported yet");
    default: throw std::invalid_argument("Invalid Type");
    }
}

IPAddress IPAddressInfo::getNetworkAddress() const
{
    std::uint32_t const mask = checkedMask(*this);
    // E.g. address 0x0A010203 with mask 0xFFFFFF00 gives network 0x0A010200; the broadcast below
    // gives 0x0A0102FF.
    return IPAddress(static_cast<std::uint32_t>(address.getIPV4() & mask));
}

IPAddress IPAddressInfo::getBroadcastAddress() const
{
    std::uint32_t const mask = checkedMask(*this);
    return IPAddress(static_cast<std::uint32_t>(address.getIPV4() | ~mask));
}

bool IPAddressInfo::isPrivate() const
{
    std::uint32_t const mask = checkedMask(*this);
    std::uint32_t const a = address.getIPV4();
    int const ones = leadingOnes(mask);
    // Each range needs the mask to be at least as long as its prefix, so a network wider than the
    // range, such as a mask with 7 leading ones, is not private even when the address lies inside
    // it.
    if ((a & 0xFF000000u) == 0x0A000000u && ones >= 8) {
        return true;
    }
    if ((a & 0xFFF00000u) == 0xAC100000u && ones >= 12) {
        return true;
    }
    if ((a & 0xFFFF0000u) == 0xC0A80000u && ones >= 16) {
        return true;
    }
    return false;
}

bool IPAddressInfo::operator<(IPAddressInfo const& other) const
{
    if (address == other.address) {
        return netmask < other.netmask;
    }
    return address < other.address;
}

bool IPAddressInfo::operator<=(IPAddressInfo const& other) const
{
    if (address == other.address) {
        return netmask <= other.netmask;
    }
    // When the addresses differ, <= is a strict < on addresses; only equal addresses defer to the
    // netmask's <=.
    return address < other.address;
}

} // namespace tq::adapters
