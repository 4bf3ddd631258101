// The address ranges and netmasks the scanner accepts for a unit, and the rules that combine
// them (the whole settings are checked through the dialog in IpSettingsDialogTest).

#include "dialogs/IpSettingsValidator.h"

#include <gtest/gtest.h>

#include <string>

using tq::adapters::IPAddress;
using tq::adapters::IPAddressInfo;
using tq::varn::IpSettings;
using tq::varn::RedundantIpSettings;

namespace {

IPAddress ip(char const* text)
{
    return IPAddress(std::string(text));
}

// Builds settings from address, netmask and gateway text, in the order the struct takes them.
IpSettings settings(char const* address, char const* netmask, char const* gateway)
{
    return IpSettings{IPAddressInfo{ip(address), ip(netmask)}, ip(gateway)};
}

TEST(IpSettingsValidatorTest, AllowedRangesAreThePrivateSharedAndLinkLocalBlocks)
{
    struct Case {
        char const* address;
        bool allowed;
    };
    // Addresses on both sides of each block's edges: 172.15 and 172.32 are outside 172.16/12, and
    // 100.63 and 100.128 are outside 100.64/10.
    Case const cases[] = {
        {"10.0.0.1", true},     {"10.255.255.254", true}, {"172.15.0.1", false}, {"172.16.0.1", true},
        {"172.31.255.1", true}, {"172.32.0.1", false},    {"192.168.0.1", true}, {"192.169.0.1", false},
        {"100.63.0.1", false},  {"100.64.0.1", true},     {"100.127.0.1", true}, {"100.128.0.1", false},
        {"169.254.0.1", true},  {"169.253.0.1", false},   {"8.8.8.8", false},    {"127.0.0.5", false},
        {"0.0.0.1", false},     {"224.0.0.1", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(IpSettingsValidator::isInAllowedRange(ip(c.address)), c.allowed) << c.address;
    // An empty address and an IPv6 address are both outside every allowed range.
    EXPECT_FALSE(IpSettingsValidator::isInAllowedRange(IPAddress()));
    EXPECT_FALSE(IpSettingsValidator::isInAllowedRange(ip("fd00::1")));
}

TEST(IpSettingsValidatorTest, NetmaskMustBeContiguousWithAPrefixOf8To24)
{
    struct Case {
        char const* netmask;
        bool valid;
    };
    Case const cases[] = {
        {"255.0.0.0", true},    {"255.128.0.0", true},      {"255.255.0.0", true},      {"255.255.255.0", true},
        {"254.0.0.0", false},   {"255.255.255.128", false}, {"255.255.255.255", false}, {"0.0.0.0", false},
        {"255.0.255.0", false}, {"255.255.0.255", false},   {"0.255.255.0", false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(IpSettingsValidator::isValid(settings("10.1.2.3", c.netmask, "0.0.0.0")), c.valid) << c.netmask;
}

TEST(IpSettingsValidatorTest, AddressesThatAreNotIpv4NeverPass)
{
    EXPECT_FALSE(IpSettingsValidator::isValid(IpSettings{}));
    EXPECT_FALSE(IpSettingsValidator::isValid(IpSettings{IPAddressInfo{ip("10.1.2.3"), ip("255.0.0.0")}, IPAddress()}));
    // Redundant settings fail when the secondary entry is empty, even though the primary entry is
    // valid.
    EXPECT_FALSE(IpSettingsValidator::isValidRedundant(
        RedundantIpSettings{settings("10.1.2.3", "255.255.0.0", "0.0.0.0"), IpSettings{}}));
}

} // namespace
