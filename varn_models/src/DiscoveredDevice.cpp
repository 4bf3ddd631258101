/*
 * Decodes and encodes a unit's IPv4 settings as blocks of four-byte addresses, and parses firmware
 * version strings. It also answers per-unit questions about web interface, HTTP authentication and
 * settings protection from the unit type, its version and its optional flags. RedundantIpSettings
 * lays two IpSettings blocks end to end, so it reuses their decoding and encoding.
 */
#include "varn_models/DiscoveredDevice.h"

#include "basekit/StringUtils.h"

#include <array>

namespace tq::varn {

namespace {

adapters::IPAddress addressAt(std::uint8_t const* p)
{
    return adapters::IPAddress(std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]});
}

void appendAddress(std::vector<std::uint8_t>& out, adapters::IPAddress const& address)
{
    // A non-IPv4 address is still written as four zero bytes, so each address always takes four
    // bytes of the encoding.
    std::array<std::uint8_t, 4> bytes{};
    if (address.getType() == adapters::IPAddress::Type::V4)
        bytes = address.getIPV4Bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

IpSettings IpSettings::fromBytes(std::uint8_t const* data, std::size_t size, std::size_t offset)
{
    IpSettings s;
    // size < offset is tested first so that size - offset cannot wrap around as an unsigned value.
    // A null or short buffer yields default settings rather than a partial read.
    if (data == nullptr || size < offset || size - offset < EncodedSize)
        return s;
    std::uint8_t const* p = data + offset;
    s.addressInfo.address = addressAt(p);
    s.addressInfo.netmask = addressAt(p + 4);
    s.gateway = addressAt(p + 8);
    return s;
}

std::vector<std::uint8_t> IpSettings::toBytes() const
{
    std::vector<std::uint8_t> out;
    out.reserve(EncodedSize);
    appendAddress(out, addressInfo.address);
    appendAddress(out, addressInfo.netmask);
    appendAddress(out, gateway);
    return out;
}

bool IpSettings::operator==(IpSettings const& other) const
{
    return addressInfo.address == other.addressInfo.address && addressInfo.netmask == other.addressInfo.netmask &&
           gateway == other.gateway;
}

RedundantIpSettings RedundantIpSettings::fromBytes(std::uint8_t const* data, std::size_t size)
{
    RedundantIpSettings s;
    s.primary = IpSettings::fromBytes(data, size, 0);
    // The second block starts right after the first. A buffer holding only one block gives a
    // decoded primary and a default secondary.
    s.secondary = IpSettings::fromBytes(data, size, IpSettings::EncodedSize);
    return s;
}

std::vector<std::uint8_t> RedundantIpSettings::toBytes() const
{
    auto out = primary.toBytes();
    auto second = secondary.toBytes();
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

FirmwareVersion FirmwareVersion::parse(std::string const& text) noexcept
{
    FirmwareVersion v;
    // Every answer carries its version: the usual form (four plain decimal parts, anything
    // after a fourth '.') is read directly, with the result of the general reading below.
    {
        int* fields[4] = {&v.major, &v.minor, &v.patch, &v.build};
        std::size_t pos = 0;
        std::size_t i = 0;
        for (; i < 4; ++i) {
            std::size_t digits = 0;
            long long value = 0; // at most 10 digits are read: no overflow
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 10) {
                value = value * 10 + (text[pos] - '0');
                ++pos;
                ++digits;
            }
            bool const ends = pos == text.size() || text[pos] == '.';
            if (digits == 0 || digits > 9 || !ends || (i < 3 && pos == text.size()))
                break;
            *fields[i] = static_cast<int>(value);
            ++pos; // the '.'
        }
        if (i == 4)
            return v;
        // Values taken before the break are dropped, so the general reading starts from all zeros.
        v = FirmwareVersion{};
    }
    try {
        std::vector<std::string> parts;
        basekit::tokenizeString(parts, text, '.', true);
        // With fewer than four tokens every field stays 0.
        if (parts.size() < 4)
            return v;
        int* fields[4] = {&v.major, &v.minor, &v.patch, &v.build};
        for (std::size_t i = 0; i < 4; ++i)
            *fields[i] = basekit::convertFromString<int>(parts[i]);
    } catch (...) {
        // The failed part and those after it stay 0; the parts before keep their values.
    }
    return v;
}

bool hasWebInterfaceFor(int type, FirmwareVersion const& version, int attributes) noexcept
{
    // From WebAttributeFirstVersion on, the attribute bit alone decides. Before it, VL6 always has
    // a web interface, VS9 has one only from Vs9WebFirstVersion, and other types have none.
    if (version >= WebAttributeFirstVersion)
        return (attributes & WebInterfaceAttribute) != 0;
    if (type == VL6)
        return true;
    if (type == VS9)
        return version >= Vs9WebFirstVersion;
    return false;
}

bool DiscoveredDevice::isHttpAuthenticationEnabled() const noexcept
{
    // An unknown flag (no value) counts as disabled.
    return (type == VS9 || type == VL6) && httpAuthEnabled.value_or(false);
}

bool DiscoveredDevice::isSettingsProtected() const noexcept
{
    if (type == VP8 || type == VS9 || type == VL6)
        return false;
    return passwordProtectionEnabled.value_or(false) || pinProtectionEnabled.value_or(false);
}

} // namespace tq::varn
