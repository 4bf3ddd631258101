#include "varn_models/DiscoveredDevice.h"

#include <array>

namespace tq::varn {

namespace {

adapters::IPAddress addressAt(std::uint8_t const* p)
{
    return adapters::IPAddress(std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]});
}

void appendAddress(std::vector<std::uint8_t>& out, adapters::IPAddress const& address)
{
    std::uint32_t v = 0;
    if (address.getType() == adapters::IPAddress::Type::V4)
        v = address.getIPV4();
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

} // namespace

IpSettings IpSettings::fromBytes(std::uint8_t const* data, std::size_t size, std::size_t offset)
{
    IpSettings s;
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
    return addressInfo.address == other.addressInfo.address
        && addressInfo.netmask == other.addressInfo.netmask && gateway == other.gateway;
}

RedundantIpSettings RedundantIpSettings::fromBytes(std::uint8_t const* data, std::size_t size)
{
    RedundantIpSettings s;
    s.primary = IpSettings::fromBytes(data, size, 0);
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

bool DiscoveredDevice::isHttpAuthenticationEnabled() const noexcept
{
    return (type == VS9 || type == VL6) && httpAuthEnabled.value_or(false);
}

bool DiscoveredDevice::isSettingsProtected() const noexcept
{
    if (type == VP8 || type == VS9 || type == VL6)
        return false;
    return passwordProtectionEnabled.value_or(false) || pinProtectionEnabled.value_or(false);
}

} // namespace tq::varn
