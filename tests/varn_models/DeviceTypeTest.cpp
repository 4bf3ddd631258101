// The device-type catalogue, the record's protection predicates, the network settings'
// byte layout and the firmware rules: plain C++, no Qt.

#include "varn_models/DeviceType.h"
#include "varn_models/DiscoveredDevice.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tq::varn;
using tq::adapters::IPAddress;

namespace {

// Only exact names match. A different case, a surrounding space, a missing dash or extra
// characters all give 0. Some PX names map to the same bit as a VR name, for example PX-3 and VR-3
// to 0x4.
TEST(DeviceTypes, ModelNameToType)
{
    struct Case {
        char const* name;
        int type;
    };
    std::vector<Case> const cases = {
        {"VR-1", 0x1},      {"VR-6", 0x2},     {"VR-3", 0x4},   {"VR-5", 0x8},   {"VP-8", 0x20},  {"VR-7N", 0x40},
        {"VR-7", 0x80},     {"VR-2N", 0x100},  {"VS-9", 0x200}, {"VL-6", 0x400}, {"VA-4", 0x800}, {"VC-2", 0x1000},
        {"PX-7NS", 0x2000}, {"PX-7S", 0x4000}, {"PX-3", 0x4},   {"PX-5", 0x8},   {"PX-7N", 0x40}, {"PX-7", 0x80},
        {"PX-2N", 0x100},   {"PX-9", 0x200},   {"VC-1", 0x400}, {"", 0},         {"vr-1", 0},     {" VR-1", 0},
        {"VR-1 ", 0},       {"VR1", 0},        {"VR-10", 0},    {"PX-7NSX", 0},
    };
    for (auto const& c : cases)
        EXPECT_EQ(deviceTypeFromModelName(c.name), c.type) << '"' << c.name << '"';
}

TEST(DeviceTypes, TypeToModelName)
{
    struct Case {
        unsigned type;
        char const* name;
    };
    std::vector<Case> const cases = {
        {0x1, "VR-1"},   {0x2, "VR-6"},    {0x4, "VR-3"},      {0x8, "VR-5"},     {0x20, "VP-8"},
        {0x40, "VR-7N"}, {0x80, "VR-7"},   {0x100, "VR-2N"},   {0x200, "VS-9"},   {0x400, "VL-6"},
        {0x800, "VA-4"}, {0x1000, "VC-2"}, {0x2000, "PX-7NS"}, {0x4000, "PX-7S"}, {0, ""},
        {0x10, ""},      {0x3, ""},        {0x8000, ""},       {0xFFFFFFFFu, ""},
    };
    // Only single known bits have names. 0x10 has none, and combinations such as 0x3 and bits
    // above 0x4000 give "".
    for (auto const& c : cases)
        EXPECT_EQ(modelNameFromDeviceType(c.type), c.name) << std::hex << c.type;
    // Every product name leads back to its own bit.
    for (unsigned bit = 1; bit <= 0x4000; bit <<= 1) {
        std::string const name = modelNameFromDeviceType(bit);
        if (!name.empty()) {
            EXPECT_EQ(deviceTypeFromModelName(name), int(bit));
        }
    }
}

// As the cases show, HTTP authentication counts only for VS9 and VL6 when http is true. Settings
// protection counts for VR1, VC2 and an unknown type when password or pin is true. VP8 counts as
// unprotected even with everything on, and an empty optional counts as off.
TEST(DiscoveredDeviceRecord, ProtectionPredicates)
{
    struct Case {
        char const* what;
        int type;
        std::optional<bool> http, password, pin;
        bool httpProtected, settingsProtected;
    };
    std::vector<Case> const cases = {
        {"VS9 http on", VS9, true, {}, {}, true, false},
        {"VL6 http on", VL6, true, false, false, true, false},
        {"VS9 http empty, password on", VS9, {}, true, {}, false, false},
        {"VL6 pin on", VL6, false, false, true, false, false},
        {"VR1 pin on", VR1, {}, {}, true, false, true},
        {"VR1 password on", VR1, false, true, false, false, true},
        {"VR1 http on only", VR1, true, false, false, false, false},
        {"VP8 everything on", VP8, true, true, true, false, false},
        {"VC2 password on", VC2, {}, true, {}, false, true},
        {"unknown type pin on", Unknown, {}, {}, true, false, true},
        {"VR1 all off", VR1, false, false, false, false, false},
        {"VR1 all empty", VR1, {}, {}, {}, false, false},
    };
    for (auto const& c : cases) {
        DiscoveredDevice d;
        d.type = c.type;
        d.httpAuthEnabled = c.http;
        d.passwordProtectionEnabled = c.password;
        d.pinProtectionEnabled = c.pin;
        EXPECT_EQ(d.isHttpAuthenticationEnabled(), c.httpProtected) << c.what;
        EXPECT_EQ(d.isSettingsProtected(), c.settingsProtected) << c.what;
        // isProtected must be exactly the OR of the two predicates.
        EXPECT_EQ(d.isProtected(), c.httpProtected || c.settingsProtected) << c.what;
    }
}

TEST(DiscoveredDeviceRecord, IpSettingsLayout)
{
    // The layout is address, netmask and gateway, four bytes each, in that order; toBytes gives
    // back the same twelve bytes.
    std::vector<std::uint8_t> const twelve{192, 168, 1, 20, 255, 255, 255, 0, 192, 168, 1, 1};
    IpSettings s = IpSettings::fromBytes(twelve.data(), twelve.size());
    EXPECT_EQ(s.addressInfo.address, IPAddress(std::string("192.168.1.20")));
    EXPECT_EQ(s.addressInfo.netmask, IPAddress(std::string("255.255.255.0")));
    EXPECT_EQ(s.gateway, IPAddress(std::string("192.168.1.1")));
    EXPECT_EQ(s.toBytes(), twelve);

    // 11 bytes or fewer: nothing filled.
    for (std::size_t n : {0, 4, 11}) {
        // With fewer than 12 bytes nothing is read, so the result equals a default IpSettings.
        IpSettings none = IpSettings::fromBytes(twelve.data(), n);
        EXPECT_FALSE(none.addressInfo.address.isValid()) << n;
        EXPECT_FALSE(none.addressInfo.netmask.isValid()) << n;
        EXPECT_FALSE(none.gateway.isValid()) << n;
        EXPECT_EQ(none, IpSettings{});
    }
    // A null pointer gives invalid settings even when the length is 12.
    EXPECT_FALSE(IpSettings::fromBytes(nullptr, 12).addressInfo.address.isValid());
    // An invalid settings block is written as zeros.
    EXPECT_EQ(IpSettings{}.toBytes(), std::vector<std::uint8_t>(12, 0));

    std::vector<std::uint8_t> twentyFour = twelve;
    twentyFour.insert(twentyFour.end(), {192, 168, 2, 20, 255, 255, 255, 0, 0, 0, 0, 0});
    // Two 12-byte blocks, the primary first and then the secondary.
    RedundantIpSettings r = RedundantIpSettings::fromBytes(twentyFour.data(), twentyFour.size());
    EXPECT_EQ(r.primary, s);
    EXPECT_EQ(r.secondary.addressInfo.address, IPAddress(std::string("192.168.2.20")));
    EXPECT_EQ(r.secondary.gateway, IPAddress(std::string("0.0.0.0")));
    EXPECT_EQ(r.toBytes(), twentyFour);
    // 12 bytes: primary only.
    RedundantIpSettings half = RedundantIpSettings::fromBytes(twentyFour.data(), 12);
    EXPECT_EQ(half.primary, s);
    EXPECT_FALSE(half.secondary.addressInfo.address.isValid());
    // 23 bytes: the secondary stays invalid as a whole.
    RedundantIpSettings cut = RedundantIpSettings::fromBytes(twentyFour.data(), 23);
    EXPECT_FALSE(cut.secondary.gateway.isValid());

    // Equality: each of the three addresses counts.
    IpSettings other = s;
    other.gateway = IPAddress(std::string("192.168.1.2"));
    EXPECT_NE(other, s);
    other = s;
    other.addressInfo.netmask = IPAddress(std::string("255.255.0.0"));
    EXPECT_NE(other, s);
    RedundantIpSettings r2 = r;
    r2.secondary.addressInfo.address = IPAddress(std::string("192.168.2.21"));
    EXPECT_NE(r2, r);
}

TEST(FirmwareVersionParse, Table)
{
    struct Case {
        char const* text;
        FirmwareVersion expected;
    };
    // Four dot-separated fields are needed, and fewer give all zeros. A field that is empty or
    // cannot be parsed becomes 0 along with every field after it, while earlier fields are kept.
    // 0x and 0b prefixes are read as hex and binary, and a leading 0 stays decimal ("010" is 10,
    // "08" is 8). A leading space, trailing letters and a fifth field are ignored. A first field
    // too large, such as 99999999999, zeroes the whole version, while 1234567890 fits.
    std::vector<Case> const cases = {
        {"2.13.0.22", {2, 13, 0, 22}},
        {"2.13.0.22.7", {2, 13, 0, 22}},
        {"2.13", {0, 0, 0, 0}},
        {"", {0, 0, 0, 0}},
        {"2.13.0", {0, 0, 0, 0}},
        {"2.x.0.30", {2, 0, 0, 0}},
        {"2.13.x.30", {2, 13, 0, 0}},
        {"0x2.0xD.0b11.010", {2, 13, 3, 10}},
        {"2.13.0b12.1", {2, 13, 0, 0}},
        {"2..0.1", {2, 0, 0, 0}},
        {"3.0.0.0", {3, 0, 0, 0}},
        {" 2.15.0.8", {2, 15, 0, 8}},
        {"2.15.0.8rc", {2, 15, 0, 8}},
        {"99999999999.1.1.1", {0, 0, 0, 0}},
        {"1234567890.1.1.1", {1234567890, 1, 1, 1}},
        {"999999999.08.0.1.", {999999999, 8, 0, 1}},
        {"2.15.0.", {2, 15, 0, 0}},
    };
    for (auto const& c : cases) {
        FirmwareVersion v = FirmwareVersion::parse(c.text);
        EXPECT_EQ(v, c.expected) << '"' << c.text << "\" gave " << v.major << '.' << v.minor << '.' << v.patch << '.'
                                 << v.build;
    }
    EXPECT_LT(FirmwareVersion::parse("2.13.0.21"), HttpAuthFirstVersion);
    EXPECT_GE(FirmwareVersion::parse("2.13.0.22"), HttpAuthFirstVersion);
    EXPECT_LT(FirmwareVersion::parse("2.9.9.99"), FirmwareVersion::parse("2.10.0.0"));
}

TEST(FirmwareVersionParse, WebInterfaceRule)
{
    struct Case {
        char const* firmware;
        int type;
        int attributes;
        bool web;
    };
    std::vector<Case> const cases = {
        {"2.15.0.8", VR1, 0x1000, true},  {"2.15.0.8", VS9, 0, false},      {"3.0.0.0", VL6, 0, false},
        {"3.0.0.0", VP8, 0x1000, true},   {"2.15.0.7", VS9, 0x1000, true},  {"2.15.0.7", VL6, 0, true},
        {"2.15.0.7", VR1, 0x1000, false}, {"2.13.2.1", VS9, 0, false},      {"2.13.2.2", VS9, 0, true},
        {"1.0.0.0", VL6, 0, true},        {"2.15.0.8", VS9, 0xEFFF, false},
    };
    for (auto const& c : cases)
        EXPECT_EQ(hasWebInterfaceFor(c.type, FirmwareVersion::parse(c.firmware), c.attributes), c.web)
            << c.firmware << " type " << c.type;
}

} // namespace
