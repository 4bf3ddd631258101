// IPv4 settings checks of the terminal: tables of cases, one message per rule.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "IpValidation.h"

namespace {

// The message thrown, or nothing when the settings are valid.
template <typename F>
std::optional<std::string> messageOf(F&& f)
{
    // Only std::invalid_argument is caught, so any other exception escapes and fails the test; a
    // call that returns normally gives nullopt, which the tables use for valid input.
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

// Goes through parseIpAddress, so an unparsable text throws the same way the settings checks do.
IpOctets ip(const char* text)
{
    return parseIpAddress(QString::fromLatin1(text));
}

} // namespace

TEST(TerminalIpParsing, AcceptsFourDecimalOctetsOnly)
{
    // Leading zeros are accepted while a part has at most three digits ("001" passes, "0010"
    // fails). A sign, a space at either end, an empty part, a part above 255 or a count other than
    // four all fail, and every failure carries one message.
    const std::vector<std::pair<const char*, std::optional<IpOctets>>> cases{
        {"192.168.1.10", IpOctets{{192, 168, 1, 10}}},
        {"192.168.001.010", IpOctets{{192, 168, 1, 10}}},
        {"0.0.0.0", IpOctets{{0, 0, 0, 0}}},
        {"255.255.255.255", IpOctets{{255, 255, 255, 255}}},
        {"256.1.1.1", std::nullopt},
        {"192.168.1", std::nullopt},
        {"192.168.1.1.1", std::nullopt},
        {"", std::nullopt},
        {" 192.168.1.1", std::nullopt},
        {"192.168.1.1 ", std::nullopt},
        {"192.168.1.0010", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1.2.3.4x", std::nullopt},
        {"1..3.4", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        if (expected) {
            EXPECT_EQ(ip(text), *expected);
        } else {
            EXPECT_EQ(messageOf([&] { ip(text); }), "IP address invalid.");
        }
    }
}

TEST(TerminalIpParsing, PrintsCanonicalDottedForm)
{
    EXPECT_EQ(ip("192.168.001.010").toString(), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(ip("010.000.000.001").toString(), QStringLiteral("10.0.0.1"));
    // value() packs the octets most significant first: 192, 168, 1, 10 are 0xC0, 0xA8, 0x01, 0x0A,
    // giving 0xC0A8010A, and fromValue reverses it.
    EXPECT_EQ(IpOctets::fromValue(0xC0A8010Au), ip("192.168.1.10"));
    EXPECT_EQ(ip("192.168.1.10").value(), 0xC0A8010Au);
}

TEST(TerminalIpValidation, NormalSettingsGiveOneMessagePerRule)
{
    struct Case {
        const char* address;
        const char* mask;
        const char* gateway;
        std::optional<std::string> message;
    };
    // An empty optional: rows marked with it expect the check to return without throwing.
    const std::optional<std::string> valid;
    const std::vector<Case> cases{
        {"10.0.0.1", "255.0.0.0", "0.0.0.0", valid},
        // netmask: contiguous, /8 to /24
        {"192.168.1.10", "255.255.255.0", "0.0.0.0", valid},
        {"192.168.1.10", "255.255.255.128", "0.0.0.0", "Invalid Netmask."},
        {"10.0.0.1", "254.0.0.0", "0.0.0.0", "Invalid Netmask."},
        {"10.0.0.1", "255.0.255.0", "0.0.0.0", "Invalid Netmask."},
        {"10.0.0.1", "0.0.0.0", "0.0.0.0", "Invalid Netmask."},
        {"10.0.0.1", "255.255.255.255", "0.0.0.0", "Invalid Netmask."},
        // address ranges
        {"8.8.8.8", "255.0.0.0", "0.0.0.0", "Invalid IP Address."},
        {"172.31.255.1", "255.255.0.0", "0.0.0.0", valid},
        {"172.32.0.1", "255.255.0.0", "0.0.0.0", "Invalid IP Address."},
        {"172.15.0.1", "255.255.0.0", "0.0.0.0", "Invalid IP Address."},
        {"100.127.0.1", "255.255.255.0", "0.0.0.0", valid},
        {"100.128.0.1", "255.255.255.0", "0.0.0.0", "Invalid IP Address."},
        {"100.63.0.1", "255.255.255.0", "0.0.0.0", "Invalid IP Address."},
        {"169.254.0.5", "255.255.0.0", "0.0.0.0", valid},
        {"169.253.0.5", "255.255.0.0", "0.0.0.0", "Invalid IP Address."},
        {"192.169.0.5", "255.255.0.0", "0.0.0.0", "Invalid IP Address."},
        // host part of the address
        {"192.168.1.0", "255.255.255.0", "0.0.0.0", "Invalid IP Address."},
        {"192.168.1.255", "255.255.255.0", "0.0.0.0", "Invalid IP Address."},
        {"192.168.1.255", "255.255.255.0", "192.168.2.1", "Invalid Gateway."},
        {"192.168.1.255", "255.255.255.0", "192.168.1.1", "Invalid IP Address."},
        // gateway
        {"192.168.1.10", "255.255.255.0", "192.168.1.1", valid},
        {"192.168.1.10", "255.255.255.0", "192.168.1.0", "Invalid Gateway."},
        {"192.168.1.10", "255.255.255.0", "192.168.1.255", "Invalid Gateway."},
        {"192.168.1.10", "255.255.255.0", "192.168.2.1", "Invalid Gateway."},
        {"192.168.1.10", "255.255.255.0", "8.8.8.8", "Invalid Gateway."},
        // texts that do not parse, in the order address, mask, gateway
        {"192.168.1", "255.255.255.0", "0.0.0.0", "IP address invalid."},
        {"192.168.1.10", "255.255.255.0 ", "0.0.0.0", "IP address invalid."},
        {"192.168.1.10", "255.255.255.0", "", "IP address invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " / " + c.mask + " / " + c.gateway);
        EXPECT_EQ(messageOf([&] {
                      validateNormalSettings(QString::fromLatin1(c.address), QString::fromLatin1(c.mask),
                                             QString::fromLatin1(c.gateway));
                  }),
                  c.message);
    }
}

TEST(TerminalIpValidation, RedundantSettingsNeedTwoSubnetsAndOneHostNumber)
{
    struct Case {
        const char* primary;
        const char* secondary;
        const char* mask;
        const char* gateway;
        std::optional<std::string> message;
    };
    const std::optional<std::string> valid;
    // Both ports must share the host number in different subnets: 1.100 with 2.100 passes, while
    // the same subnet, a different host number (2.101) or identical addresses fail with the
    // address message. The gateway must be in the primary's subnet, and the netmask rule of the
    // normal check holds too.
    const std::vector<Case> cases{
        {"192.168.1.100", "192.168.2.100", "255.255.255.0", "0.0.0.0", valid},
        {"192.168.1.100", "192.168.2.100", "255.255.255.0", "192.168.1.1", valid},
        {"192.168.1.100", "192.168.1.101", "255.255.255.0", "0.0.0.0", "Invalid IP Address."},
        {"192.168.1.100", "192.168.2.101", "255.255.255.0", "0.0.0.0", "Invalid IP Address."},
        {"192.168.1.100", "192.168.1.100", "255.255.255.0", "0.0.0.0", "Invalid IP Address."},
        // the gateway belongs to port 1 only
        {"192.168.1.100", "192.168.2.100", "255.255.255.0", "192.168.2.1", "Invalid Gateway."},
        {"192.168.1.100", "8.8.2.100", "255.255.255.0", "0.0.0.0", "Invalid IP Address."},
        {"192.168.1.100", "192.168.2.100", "255.255.255.128", "0.0.0.0", "Invalid Netmask."},
        {"192.168.1.100", "192.168.2.255", "255.255.255.0", "0.0.0.0", "Invalid IP Address."},
        {"192.168.1.100", "192.168.2", "255.255.255.0", "0.0.0.0", "IP address invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.primary) + " / " + c.secondary + " / " + c.mask + " / " + c.gateway);
        EXPECT_EQ(messageOf([&] {
                      validateRedundantSettings(QString::fromLatin1(c.primary), QString::fromLatin1(c.secondary),
                                                QString::fromLatin1(c.mask), QString::fromLatin1(c.gateway));
                  }),
                  c.message);
    }
}

TEST(TerminalIpValidation, ValidationReturnsWhatItChecked)
{
    // Texts with leading zeros come back as canonical octets, so a caller can use the returned
    // values without reformatting; the redundant result also carries its parsed gateway.
    const IpOctetTriple normal = validateNormalSettings(QStringLiteral("192.168.001.010"),
                                                        QStringLiteral("255.255.255.000"), QStringLiteral("0.0.0.0"));
    EXPECT_EQ(normal.address.toString(), QStringLiteral("192.168.1.10"));
    EXPECT_EQ(normal.mask.toString(), QStringLiteral("255.255.255.0"));
    const RedundantOctets redundant =
        validateRedundantSettings(QStringLiteral("010.1.1.5"), QStringLiteral("10.1.002.5"),
                                  QStringLiteral("255.255.255.0"), QStringLiteral("10.1.1.001"));
    EXPECT_EQ(redundant.primary.toString(), QStringLiteral("10.1.1.5"));
    EXPECT_EQ(redundant.secondary.toString(), QStringLiteral("10.1.2.5"));
    EXPECT_EQ(redundant.gateway.toString(), QStringLiteral("10.1.1.1"));
}

TEST(TerminalIpValidation, CodesAndTheirMessages)
{
    // Code 0 throws nothing, 1 is the netmask message, 2 to 4 the address, 5 to 8 the gateway; 9
    // and -1, just outside that range, give the internal error.
    const std::vector<std::pair<int, std::optional<std::string>>> cases{
        {0, std::nullopt},          {1, "Invalid Netmask."}, {2, "Invalid IP Address."}, {3, "Invalid IP Address."},
        {4, "Invalid IP Address."}, {5, "Invalid Gateway."}, {6, "Invalid Gateway."},    {7, "Invalid Gateway."},
        {8, "Invalid Gateway."},    {9, "Internal error."},  {-1, "Internal error."},
    };
    for (const auto& [code, message] : cases)
        EXPECT_EQ(messageOf([&] { throwIfInvalid(code); }), message) << code;

    // A gateway equal to the subnet's broadcast or network address has a result of its own, and in
    // the second call it is reported although the address is itself the broadcast.
    EXPECT_EQ(checkIpSettings(ip("192.168.1.10"), ip("255.255.255.0"), ip("192.168.1.255")),
              IpCheckResult::GatewayIsBroadcast);
    EXPECT_EQ(checkIpSettings(ip("192.168.1.255"), ip("255.255.255.0"), ip("192.168.1.0")),
              IpCheckResult::GatewayIsNetwork);
    EXPECT_EQ(classifyHostPart(ip("10.0.0.0").value(), ip("255.0.0.0").value()), 4);
    EXPECT_EQ(classifyHostPart(ip("10.255.255.255").value(), ip("255.0.0.0").value()), 3);
    EXPECT_EQ(classifyHostPart(ip("10.0.0.1").value(), ip("255.0.0.0").value()), 0);
    EXPECT_EQ(isPrivateAddress(ip("10.9.9.9").value()), 0);
    EXPECT_EQ(isPrivateAddress(ip("11.9.9.9").value()), 2);
}

TEST(TerminalIpValidation, FurtherSettingsHelpers)
{
    EXPECT_EQ(defaultNormalSettings(), (IpOctetTriple{ip("192.168.1.100"), ip("255.255.255.0"), ip("0.0.0.0")}));
    const RedundantOctetTriples defaults = defaultRedundantSettings();
    EXPECT_EQ(defaults.port2, (IpOctetTriple{ip("192.168.2.100"), ip("255.255.255.0"), ip("0.0.0.0")}));

    // The pairs sit on either side of each boundary: 127 gives /8, 128 and 191 give /16, 192 gives
    // /24.
    EXPECT_EQ(classfulNetmask(ip("191.0.0.1")), ip("255.255.0.0"));
    EXPECT_EQ(classfulNetmask(ip("192.0.0.1")), ip("255.255.255.0"));
    EXPECT_EQ(classfulNetmask(ip("127.0.0.1")), ip("255.0.0.0"));
    EXPECT_EQ(classfulNetmask(ip("128.0.0.1")), ip("255.255.0.0"));

    // Conversion narrows the mask to /24. Port 1 keeps address and gateway, and port 2 gets the
    // address with its third octet changed (255 becomes 0 here) and no gateway.
    RedundantOctetTriples r =
        normalToRedundantSettings(IpOctetTriple{ip("10.1.255.7"), ip("255.0.0.0"), ip("10.1.255.1")});
    EXPECT_EQ(r.port1, (IpOctetTriple{ip("10.1.255.7"), ip("255.255.255.0"), ip("10.1.255.1")}));
    EXPECT_EQ(r.port2, (IpOctetTriple{ip("10.1.0.7"), ip("255.255.255.0"), ip("0.0.0.0")}));
    r = normalToRedundantSettings(IpOctetTriple{ip("10.1.255.7"), ip("255.0.0.0"), ip("10.2.0.1")});
    EXPECT_EQ(r.port1.gateway, ip("0.0.0.0"));
}
