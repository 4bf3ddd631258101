// IPAddress, IPAddressInfo and MacAddress: parsers, printers, operators, exact errors.
#include "adapters/IPAddress.h"
#include "adapters/IPAddressInfo.h"
#include "adapters/MacAddress.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>

using tq::adapters::IPAddress;
using tq::adapters::IPAddressInfo;
using tq::adapters::MacAddress;

namespace {

// The message of the std::invalid_argument that fn throws, or "<no throw>".
template <typename Fn>
std::string errorOf(Fn&& fn)
{
    // Only std::invalid_argument yields its message. Any other exception becomes a marker text,
    // and a missing throw becomes another, so a test that expects a message fails on a wrong
    // exception type instead of letting it escape.
    try {
        fn();
    } catch (std::invalid_argument const& e) {
        return e.what();
    } catch (...) {
        return "<other exception>";
    }
    return "<no throw>";
}

IPAddress ip(char const* text)
{
    // Goes through the text constructor, so every case below exercises the parser, and bad text
    // throws from here.
    return IPAddress(std::string(text));
}

// Packs eight 16-bit groups big-endian: groups 0 to 3 go into the first word and 4 to 7 into the
// second. For example, {1,0,0,0,0,0,0,2} gives 0x0001000000000000 and 2, the value of "1::2".
IPAddress v6(std::array<std::uint16_t, 8> g)
{
    std::uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 4; ++i) {
        hi = (hi << 16) | g[i];
        lo = (lo << 16) | g[4 + i];
    }
    return IPAddress(std::pair<std::uint64_t, std::uint64_t>{hi, lo});
}

// When text is set, the input must parse and print as text, and error is ignored. When text is
// nullptr, the parse must throw with exactly error as its message.
struct ParseCase {
    char const* input;
    char const* text;  // expected text form, or nullptr when it throws
    char const* error; // expected message when it throws
};

class IPAddressParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(IPAddressParse, TextOrError)
{
    ParseCase const& c = GetParam();
    if (c.text != nullptr) {
        IPAddress const a = ip(c.input);
        EXPECT_EQ(a.toString(), c.text) << "input " << c.input;
        EXPECT_TRUE(a.isValid());
    } else {
        EXPECT_EQ(errorOf([&] { ip(c.input); }), c.error) << "input " << c.input;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IPAddressParse,
    ::testing::Values(
        // IPv4
        ParseCase{"192.168.1.10", "192.168.1.10", nullptr}, ParseCase{"1..2.3.4", "1.2.3.4", nullptr},
        ParseCase{".1.2.3.4.", "1.2.3.4", nullptr}, ParseCase{"0x0A.0.0.1", "10.0.0.1", nullptr},
        ParseCase{"0b1010.0.0.1", "10.0.0.1", nullptr}, ParseCase{"1.2.3.4abc", "1.2.3.4", nullptr},
        ParseCase{"010.0.0.1", "10.0.0.1", nullptr}, ParseCase{" 1.2.3.4", "1.2.3.4", nullptr},
        ParseCase{"0.0.0.0", "0.0.0.0", nullptr}, ParseCase{"255.255.255.255", "255.255.255.255", nullptr},
        ParseCase{"1.2.3", nullptr, "Invalid IPV4 format"}, ParseCase{"1.2.3.4.5", nullptr, "Invalid IPV4 format"},
        ParseCase{"", nullptr, "Invalid IPV4 format"}, ParseCase{"...", nullptr, "Invalid IPV4 format"},
        ParseCase{"1.2.3.256", nullptr, "Invalid IPV4 value"}, ParseCase{"1.2.3.9999", nullptr, "Invalid IPV4 value"},
        ParseCase{"1.2.3.70000", nullptr, "70000"}, ParseCase{"1.2.x.4", nullptr, "x"},
        ParseCase{"1.2.0b12.4", nullptr, "0b12"},
        // IPv6
        ParseCase{"::", "::", nullptr}, ParseCase{"::1", "::1", nullptr}, ParseCase{"1::", "1::", nullptr},
        ParseCase{":", "::", nullptr}, ParseCase{":::", nullptr, "Invalid IPV6 format"},
        ParseCase{"1::2::3", nullptr, "Invalid IPV6 format"}, ParseCase{"::ffff:10.0.0.1", "::ffff:10.0.0.1", nullptr},
        ParseCase{"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", nullptr},
        ParseCase{"1:2:3:4:5:6:7", nullptr, "Invalid IPV6 format"},
        ParseCase{"1:2:3:4:5:6:7:8:9", nullptr, "Invalid IPV6 format"},
        ParseCase{"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", nullptr},
        ParseCase{"1:2:3:4:5:6::1.2.3.4", "1:2:3:4:5:6:102:304", nullptr},
        // Eight parts with a dotted tail would write ten groups.
        ParseCase{"1:2:3:4:5:6:7:1.2.3.4", nullptr, "Invalid IPV6 format"},
        ParseCase{"1:2:3:4:5:6:7::1.2.3.4", nullptr, "Invalid IPV6 format"},
        ParseCase{"1:2:3:4:5:6:7:8:1.2.3.4", nullptr, "Invalid IPV6 format"},
        ParseCase{"1.2.3.4:1::", nullptr, "Invalid IPV6 format"},
        ParseCase{"1.2.3.4::", nullptr, "Invalid IPV6 format"},
        ParseCase{"1:2:3:4::5:6:7:8", "1:2:3:4:5:6:7:8", nullptr},
        ParseCase{"1:2:3:4::5:6:7:8:9", nullptr, "Invalid IPV6 format"}, ParseCase{"12345::", nullptr, "0x12345"},
        ParseCase{"::g", nullptr, "0xg"}, ParseCase{"::1:2.3.4.5.6", nullptr, "Invalid IPV4 format"},
        ParseCase{"::1.2.3.256", nullptr, "Invalid IPV4 value"}, ParseCase{"::1:2", "::0.1.0.2", nullptr},
        ParseCase{"::ffff", "::ffff", nullptr}, ParseCase{"2001:DB8::1", "2001:db8::1", nullptr},
        ParseCase{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", nullptr},
        ParseCase{"1:0:0:2:0:0:3:4", "1::2:0:0:3:4", nullptr}, ParseCase{"1:0:0:2:0:0:0:3", "1:0:0:2::3", nullptr},
        ParseCase{"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7", nullptr}, ParseCase{"::0.0.1.2", "::102", nullptr},
        ParseCase{"::1.2.3.4", "::1.2.3.4", nullptr}, ParseCase{"::ffff:0:0", "::ffff:0.0.0.0", nullptr},
        ParseCase{"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", nullptr}));

TEST(IPAddress, GroupsAndValues)
{
    IPAddress const a = ip("1::");
    EXPECT_EQ(a.getIPV6Groups(), (std::array<std::uint16_t, 8>{1, 0, 0, 0, 0, 0, 0, 0}));
    IPAddress const b = ip("2001:db8::ff00:42:8329");
    // The groups 2001, 0db8, 0, 0 fill the first word and 0, ff00, 0042, 8329 fill the second,
    // each taking 16 bits.
    EXPECT_EQ(b.getIPV6().first, 0x20010db800000000ull);
    EXPECT_EQ(b.getIPV6().second, 0x0000ff0000428329ull);
    EXPECT_EQ(ip("::ffff:1.2.3.4").getIPV6Groups()[6], 0x0102);
    // A lone colon reads as "::", the all-zero address.
    EXPECT_EQ(ip(":").getIPV6(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

    IPAddress const c = ip("192.168.1.10");
    // getIPV4 is in host order with 192 in the top byte, so the network-order form needs ntohl to
    // compare equal. The byte-array and integer constructors must give the same value as the text.
    EXPECT_EQ(c.getIPV4(), 0xC0A8010Au);
    std::uint32_t net = c.getIPV4NetworkOrder();
    EXPECT_EQ(ntohl(net), 0xC0A8010Au);
    EXPECT_EQ(IPAddress(std::array<std::uint8_t, 4>{192, 168, 1, 10}), c);
    EXPECT_EQ(IPAddress(0xC0A8010Au), c);
}

TEST(IPAddress, DefaultAndTypeErrors)
{
    IPAddress const invalid;
    EXPECT_FALSE(invalid.isValid());
    EXPECT_EQ(invalid.getType(), IPAddress::Type::Invalid);
    EXPECT_EQ(invalid.toString(), "Invalid IP");
    // The invalid hash key is 0, the same as for "::" below, so the hash alone does not tell the
    // two apart.
    EXPECT_EQ(invalid.hashKey(), 0u);
    EXPECT_TRUE(invalid == IPAddress());
    // Two invalid values compare equal, yet ordering them throws. Ordering an invalid value
    // against a valid one works, as OrderingAndHash shows.
    EXPECT_EQ(errorOf([&] { (void)(invalid < IPAddress()); }), "Invalid Type");
    EXPECT_EQ(errorOf([&] { (void)(invalid <= IPAddress()); }), "Invalid Type");

    IPAddress const four = ip("1.2.3.4");
    IPAddress const six = ip("::1");
    EXPECT_EQ(errorOf([&] { four.getIPV6(); }), "Not an IP V6");
    EXPECT_EQ(errorOf([&] { four.getIPV6Groups(); }), "Not an IP V6");
    EXPECT_EQ(errorOf([&] { six.getIPV4(); }), "Not an IP V4");
    EXPECT_EQ(errorOf([&] { six.getIPV4NetworkOrder(); }), "Not an IP V4");
    EXPECT_EQ(errorOf([&] { invalid.getIPV4(); }), "Not an IP V4");
    EXPECT_EQ(errorOf([&] { six.convertToV4Mapped(); }), "Not an IP V4");
    EXPECT_EQ(errorOf([&] { six.convertToV4Compatible(); }), "Not an IP V4");
    EXPECT_EQ(errorOf([&] { ip("1::").convertV4CompatibleToV4(); }), "Not V4 Compatible");
    EXPECT_EQ(errorOf([&] { four.convertV4MappedToV4(); }), "Not V4 Mapped");
    // The message follows the operands: an IPv6 left side reports that IPv6 is unsupported, and an
    // IPv4 left side with an IPv6 right side reports "Not an IP V4".
    EXPECT_EQ(errorOf([&] { six + 1u; }), "IPV6 not supported yet");
    EXPECT_EQ(errorOf([&] { invalid - 1u; }), "Invalid Type");
    EXPECT_EQ(errorOf([&] { four& six; }), "Not an IP V4");
    EXPECT_EQ(errorOf([&] { six | four; }), "IPV6 not supported yet");
    IPAddress copy = six;
    EXPECT_EQ(errorOf([&] { ++copy; }), "IPV6 not supported yet");
    // The prefix increment throws before changing copy, so copy still equals six.
    EXPECT_EQ(copy, six) << "a failed operation leaves the value unchanged";
}

TEST(IPAddress, V4CompatibleAndMapped)
{
    IPAddress const four = ip("192.168.1.10");
    // Mapped puts ffff in group 5 above the IPv4 value, while compatible leaves groups 0 to 5
    // zero. Each form answers false to the other's test, and converting back returns the IPv4
    // value.
    IPAddress const mapped = four.convertToV4Mapped();
    IPAddress const compatible = four.convertToV4Compatible();
    EXPECT_EQ(mapped.toString(), "::ffff:192.168.1.10");
    EXPECT_EQ(compatible.toString(), "::192.168.1.10");
    EXPECT_TRUE(mapped.isV4Mapped());
    EXPECT_FALSE(mapped.isV4Compatible());
    EXPECT_TRUE(compatible.isV4Compatible());
    EXPECT_FALSE(four.isV4Compatible());
    EXPECT_FALSE(four.isV4Mapped());
    EXPECT_EQ(mapped.convertV4MappedToV4(), four);
    EXPECT_EQ(compatible.convertV4CompatibleToV4(), four);
    // ::2 has a zero group 6, so it prints in hex rather than as a dotted compatible address.
    EXPECT_EQ(v6({0, 0, 0, 0, 0, 0, 0, 2}).toString(), "::2");
}

TEST(IPAddress, ArithmeticWraps)
{
    EXPECT_EQ((ip("10.0.0.255") + 1u).toString(), "10.0.1.0");
    EXPECT_EQ((ip("0.0.0.0") - 1u).toString(), "255.255.255.255");
    EXPECT_EQ((ip("255.255.255.255") + 1u).toString(), "0.0.0.0");
    // The masks act on the whole 32-bit value: .20 AND .0 gives .0, and .20 OR .255 gives .255.
    EXPECT_EQ((ip("192.168.1.20") & ip("255.255.255.0")).toString(), "192.168.1.0");
    EXPECT_EQ((ip("192.168.1.20") | ip("0.0.0.255")).toString(), "192.168.1.255");
    IPAddress a = ip("1.2.3.255");
    EXPECT_EQ((++a).toString(), "1.2.4.0");
    EXPECT_EQ((--a).toString(), "1.2.3.255");
    IPAddress z = ip("0.0.0.0");
    EXPECT_EQ((--z).toString(), "255.255.255.255");
}

TEST(IPAddress, OrderingAndHash)
{
    IPAddress const invalid;
    IPAddress const four = ip("10.0.0.1");
    IPAddress const six = ip("::1");
    // Order goes by type first (Invalid, then IPv4, then IPv6) and then by value. Comparing 7fff::
    // with 8000:: checks that the top bit is compared as unsigned.
    EXPECT_TRUE(invalid < four);
    EXPECT_TRUE(four < six);
    EXPECT_TRUE(invalid <= six);
    EXPECT_FALSE(six < four);
    EXPECT_TRUE(ip("9.255.255.255") < ip("10.0.0.0"));
    EXPECT_TRUE(ip("10.0.0.1") <= ip("10.0.0.1"));
    EXPECT_FALSE(ip("10.0.0.1") < ip("10.0.0.1"));
    EXPECT_TRUE(ip("1::ffff") < ip("2::"));
    EXPECT_TRUE(ip("7fff::") < ip("8000::"));
    // A mapped address is an IPv6 value and does not equal the IPv4 address it carries.
    EXPECT_NE(four, ip("::ffff:10.0.0.1"));
    // For IPv4, the hash is the 32-bit value itself.
    EXPECT_EQ(std::hash<IPAddress>{}(four), 0x0A000001u);
    // Group 7 unshifted, group 0 shifted by 28 bits; the shifted groups overlap.
    EXPECT_EQ(ip("1:0:0:0:0:0:0:1").hashKey(), (1ull << 28) + 1);
    // Group 6 lands 4 bits up, giving 16, and group 0 lands at 28 bits. This is consistent with
    // each group moving 4 bits per place from the right.
    EXPECT_EQ(ip("0:0:0:0:0:0:1:0").hashKey(), 16u);
    EXPECT_EQ(ip("::").hashKey(), 0u);
}

TEST(IPAddress, TextIsCappedAndCopied)
{
    // The dotted-tail form of this value would take 45 characters (six "ffff:" groups plus 15 for
    // the quad). That is more than 39, the length of eight full groups with seven colons, so the
    // printer must stay within 39 here.
    IPAddress const a = ip("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255");
    EXPECT_LE(a.toString().size(), 39u);
    IPAddress b;
    b = a; // trivially copyable: the cached text travels along
    EXPECT_EQ(b.toString(), a.toString());
    // The cached text lives inside the object, so a bytewise copy carries it along.
    static_assert(std::is_trivially_copyable_v<IPAddress>);
}

// Lays the groups out as 16 bytes, high byte first, and lets the C library format them. Two values
// then compare by what inet_ntop makes of their bytes rather than by this library's printer.
std::string inetNtop(IPAddress const& a)
{
    char buf[INET6_ADDRSTRLEN];
    auto const g = a.getIPV6Groups();
    unsigned char raw[16];
    for (int i = 0; i < 8; ++i) {
        raw[2 * i] = static_cast<unsigned char>(g[i] >> 8);
        raw[2 * i + 1] = static_cast<unsigned char>(g[i]);
    }
    return inet_ntop(AF_INET6, raw, buf, sizeof buf);
}

TEST(IPAddress, RoundTripRandomValues)
{
    // A fixed seed gives every run the same values, so a failing value can be reproduced.
    std::mt19937_64 rng(20261213);
    for (int i = 0; i < 20000; ++i) {
        IPAddress const four(static_cast<std::uint32_t>(rng()));
        IPAddress const back4(four.toString());
        ASSERT_EQ(back4, four) << four.toString();
        ASSERT_EQ(std::hash<IPAddress>{}(back4), std::hash<IPAddress>{}(four));
        // IPv4 text matches the C library.
        char buf[INET_ADDRSTRLEN];
        std::uint32_t const net = four.getIPV4NetworkOrder();
        // The IPv4 text must match inet_ntop character for character, so it has no leading zeros
        // or other variants.
        ASSERT_EQ(four.toString(), inet_ntop(AF_INET, &net, buf, sizeof buf));

        // Random groups with many zero runs so that every compression path is taken.
        std::array<std::uint16_t, 8> g{};
        for (auto& x : g) {
            std::uint64_t const r = rng();
            // A group is nonzero only when its low two bits are zero (one in four), so zero runs
            // of every length occur. When bits 4 to 7 hold exactly 1, the group instead gets a
            // value from 0 to 15.
            x = (r & 3) == 0 ? static_cast<std::uint16_t>(r >> 16) : 0;
            if ((r & 0xF0) == 0x10) {
                x = static_cast<std::uint16_t>(r >> 32) & 0xF;
            }
        }
        if (i % 7 == 0) {
            // With groups 0 to 4 often zero, a group 5 of ffff yields mapped addresses, which
            // print with a dotted tail.
            g[5] = 0xFFFF; // mapped or near-mapped forms
        }
        IPAddress const six = v6(g);
        IPAddress const back6(six.toString());
        ASSERT_EQ(back6, six) << six.toString();
        ASSERT_EQ(back6.toString(), six.toString());
        ASSERT_EQ(std::hash<IPAddress>{}(back6), std::hash<IPAddress>{}(six));
        // Whatever we print, the C library reads back as the same value.
        unsigned char raw[16];
        // inet_pton returns 1 only when it accepts the text as an IPv6 address.
        ASSERT_EQ(inet_pton(AF_INET6, six.c_str(), raw), 1) << six.toString();
        // Comparing through inetNtop checks that the printed text reparses to the same bytes.
        ASSERT_EQ(inetNtop(IPAddress(six.toString())), inetNtop(six));
    }
}

TEST(IPAddressInfo, NetmaskChecks)
{
    auto info = [](char const* a, char const* m) { return IPAddressInfo{ip(a), ip(m)}; };
    EXPECT_NO_THROW(info("192.168.1.20", "255.255.255.0").validate());
    EXPECT_EQ(errorOf([&] { info("1.2.3.4", "255.0.255.0").validate(); }), "netmask is not contiguous");
    EXPECT_EQ(errorOf([&] { info("1.2.3.4", "0.255.255.255").validate(); }), "netmask is not contiguous");
    EXPECT_EQ(errorOf([&] { info("1.2.3.4", "0.0.0.0").validate(); }), "netmask cannot be empty");
    EXPECT_EQ(errorOf([&] { info("1.2.3.4", "::ffff").validate(); }), "address and netmask not of the same Type");
    EXPECT_EQ(errorOf([&] { info("::1", "ffff::").validate(); }), "IPV6 not supported yet");
    EXPECT_EQ(errorOf([&] { IPAddressInfo{}.validate(); }), "Invalid Type");
    EXPECT_EQ(errorOf([&] { info("::1", "ffff::").isPrivate(); }), "IPV6 not supported yet");
    // getNetworkAddress runs the same checks and throws the same message for an empty mask.
    EXPECT_EQ(errorOf([&] { info("1.2.3.4", "0.0.0.0").getNetworkAddress(); }), "netmask cannot be empty");

    // With an all-ones mask, the network and broadcast addresses are the address itself.
    IPAddressInfo const all = info("10.1.2.3", "255.255.255.255");
    EXPECT_EQ(all.getNetworkAddress(), ip("10.1.2.3"));
    EXPECT_EQ(all.getBroadcastAddress(), ip("10.1.2.3"));

    IPAddressInfo const c = info("192.168.1.20", "255.255.255.0");
    EXPECT_EQ(c.getNetworkAddress().toString(), "192.168.1.0");
    EXPECT_EQ(c.getBroadcastAddress().toString(), "192.168.1.255");
}

TEST(IPAddressInfo, PrivateRanges)
{
    struct Case {
        char const* address;
        char const* mask;
        bool isPrivate;
    } const cases[] = {
        {"192.168.1.20", "255.255.255.0", true}, {"192.168.1.20", "255.255.0.0", true},
        {"192.168.1.20", "255.0.0.0", false},    {"172.32.0.1", "255.240.0.0", false},
        {"172.16.0.1", "255.240.0.0", true},     {"172.31.255.1", "255.255.255.0", true},
        {"172.16.0.1", "255.224.0.0", false},    {"10.1.2.3", "255.0.0.0", true},
        {"10.1.2.3", "254.0.0.0", false},        {"11.1.2.3", "255.255.255.0", false},
        {"8.8.8.8", "255.255.255.255", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ((IPAddressInfo{ip(c.address), ip(c.mask)}.isPrivate()), c.isPrivate) << c.address << "/" << c.mask;
    }
}

TEST(IPAddressInfo, EqualityAndOrdering)
{
    IPAddressInfo const a{ip("10.0.0.1"), ip("255.0.0.0")};
    IPAddressInfo const b{ip("10.0.0.1"), ip("255.255.0.0")};
    IPAddressInfo const c{ip("10.0.0.2"), ip("255.0.0.0")};
    EXPECT_EQ(a, (IPAddressInfo{ip("10.0.0.1"), ip("255.0.0.0")}));
    EXPECT_NE(a, b);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_TRUE(a <= a);
    EXPECT_FALSE(c <= a);
}

TEST(MacAddress, ParseAndPrint)
{
    MacAddress const m("00:1a:2B:3c:4d:5e", ':');
    // Hex digits of either case are read. toString's first argument picks upper case, and a zero
    // separator prints the twelve digits joined.
    EXPECT_EQ(m.getBytes(), (std::array<std::uint8_t, 6>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));
    EXPECT_EQ(m.toString(true, ':'), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(m.toString(false, 0), "001a2b3c4d5e");
    EXPECT_EQ(m.toString(false, '-'), "00-1a-2b-3c-4d-5e");
    EXPECT_TRUE(m.isValid());
    EXPECT_FALSE(MacAddress().isValid());
    EXPECT_EQ(MacAddress().toString(true, ':'), "00:00:00:00:00:00");

    // With separator 0, the text is read as one hex number, after optional blanks and 0x, up to
    // the first non-hex character, and only the low 48 bits are kept. So 11223344556677 keeps
    // 22:33:44:55:66:77, and 00:1a:... stops at the first ':' after reading 00.
    struct Case {
        char const* text;
        char separator;
        char const* printed; // upper case, ':'
    } const cases[] = {
        {"1", 0, "00:00:00:00:00:01"},
        {"001122334455", 0, "00:11:22:33:44:55"},
        {"AABBCCDDEEFF", 0, "AA:BB:CC:DD:EE:FF"},
        {"0x001122334455", 0, "00:11:22:33:44:55"},
        {"  0a-0b-0c-0d-0e-0f", '-', "0A:0B:0C:0D:0E:0F"},
        {"11223344556677", 0, "22:33:44:55:66:77"},    // only the last 12 digits stay
        {"ffffffffffffffff", 0, "FF:FF:FF:FF:FF:FF"},  // 64 bits exactly
        {"00:1a:2b:3c:4d:5e", 0, "00:00:00:00:00:00"}, // stops at the first ':'
        {"12zz", 0, "00:00:00:00:00:12"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(MacAddress(c.text, c.separator).toString(true, ':'), c.printed) << c.text;
    }
}

TEST(MacAddress, BadTextKeepsTheInputInTheMessage)
{
    // The refused texts include text with no digits, 17 hex digits (past 64 bits), a sign, and a
    // first group starting with g. Each message ends with the input as given.
    for (char const* bad : {"zz", "", "   ", ":", "10000000000000000", "-1", "g0:11"}) {
        EXPECT_EQ(errorOf([&] { MacAddress(bad, ':'); }), std::string("Invalid MacAddress representation: ") + bad);
    }
}

TEST(MacAddress, OrderEqualityHashRoundTrip)
{
    // Order is numeric on the six bytes taken as one big-endian unsigned value, so 7f... sorts
    // below 80....
    EXPECT_TRUE(MacAddress("000000000001", 0) < MacAddress("000000000100", 0));
    EXPECT_TRUE(MacAddress("7f0000000000", 0) < MacAddress("800000000000", 0));
    EXPECT_FALSE(MacAddress("800000000000", 0) < MacAddress("7f0000000000", 0));
    std::mt19937_64 rng(7);
    std::unordered_set<MacAddress> seen;
    for (int i = 0; i < 20000; ++i) {
        std::array<std::uint8_t, 6> b{};
        std::uint64_t const r = rng();
        for (int k = 0; k < 6; ++k) {
            // Byte k takes bits 8k to 8k+7 of one 64-bit draw, and the top 16 bits go unused.
            b[k] = static_cast<std::uint8_t>(r >> (8 * k));
        }
        MacAddress const m(b);
        // Every separator and case combination must parse back to the same bytes and the same
        // hash.
        for (char sep : {':', '-', '\0'}) {
            for (bool upper : {true, false}) {
                MacAddress const back(m.toString(upper, sep), sep);
                ASSERT_EQ(back, m);
                ASSERT_EQ(std::hash<MacAddress>{}(back), std::hash<MacAddress>{}(m));
            }
        }
        seen.insert(m);
    }
    // Random 48-bit values almost never collide among 20000 draws, so a count near 20000 shows
    // that distinct addresses stay distinct in the set.
    EXPECT_GT(seen.size(), 19990u);
}

} // namespace
