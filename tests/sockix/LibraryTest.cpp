// sockix's library functions through the exported interface (libsockix.so): versions,
// error texts, address functions, initialize and uninitialize.

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "StreamHelpers.h"

using namespace tq::sockix;
using namespace streamtest;
using tq::basekit::DataBuffer;

namespace {

// ---- library functions ------------------------------------------------------------------

TEST(SockixLibrary, Versions)
{
    // The version text is compared as an exact string.
    EXPECT_EQ(getVersion(), "3.1.0");
    EXPECT_EQ(getInterfaceVersion(), 300u);
    // Compatibility holds only for the exact interface number: the values one below and one above
    // are both rejected.
    EXPECT_TRUE(isCompatibleWithInterfaceVersion(300));
    EXPECT_FALSE(isCompatibleWithInterfaceVersion(299));
    EXPECT_FALSE(isCompatibleWithInterfaceVersion(301));
}

TEST(SockixLibrary, ErrorTexts)
{
    // Codes 0 to 20, 98 and 99 each have their own text; 21, 97 and -1 fall back to "Unknown
    // Error", which is also the text of code 9.
    std::map<int, std::string> const texts = {
        {0, "No error"},
        {1, "Invalid Socket"},
        {2, "Invalid parameter"},
        {3, "Unknown hostname"},
        {4, "Connection refused"},
        {5, "Timed out"},
        {6, "Not connected"},
        {7, "Not in listening state"},
        {8, "Port in use"},
        {9, "Unknown Error"},
        {10, "Disconnected"},
        {11, "Operation not supported"},
        {12, "Already listening"},
        {13, "Access denied"},
        {14, "Operation aborted"},
        {15, "Provided buffer is too small"},
        {16, "Already bound"},
        {17, "Invalid IP address"},
        {18, "Invalid address family (different than bound one)"},
        {19, "Destination unreachable"},
        {20, "Network is down"},
        {21, "Unknown Error"},
        {97, "Unknown Error"},
        {98, "Library uninitialized"},
        {99, "Internal error"},
        {-1, "Unknown Error"},
    };
    // The streamed value names the failing code in the test output.
    for (auto const& [value, expected] : texts)
        EXPECT_EQ(errorToString(static_cast<SocketError>(value)), expected) << value;
    // Negation is true for NoError and false for each sampled nonzero code, so `!err` reads as "no
    // error".
    EXPECT_TRUE(!SocketError::NoError);
    for (int v : {1, 5, 14, 99})
        EXPECT_FALSE(!static_cast<SocketError>(v));
}

TEST(SockixLibrary, NetmaskBroadcastAndUniversalAddress)
{
    struct {
        char const* address;
        char const* mask;
    } const classes[] = {{"10.0.0.1", "255.0.0.0"},        {"172.20.1.1", "255.255.0.0"},
                         {"192.168.1.7", "255.255.255.0"}, {"224.0.0.1", "255.255.255.255"},
                         {"250.1.1.1", "255.255.255.255"}, {"127.0.0.1", "255.0.0.0"}};
    for (auto const& c : classes) {
        std::string mask;
        EXPECT_EQ(getNetmask(c.address, mask), SocketError::NoError);
        EXPECT_EQ(mask, c.mask) << c.address;
    }
    // A failed call must leave its output string as it was, so the sentinel is checked after both
    // rejections.
    std::string keep = "unchanged";
    EXPECT_EQ(getNetmask("not an address", keep), SocketError::InvalidIpAddress);
    // A dotted address with only three parts counts as invalid.
    EXPECT_EQ(getNetmask("1.2.3", keep), SocketError::InvalidIpAddress);
    EXPECT_EQ(keep, "unchanged");

    std::string b;
    EXPECT_EQ(getBroadcastAddress("192.168.1.10", "255.255.255.0", b), SocketError::NoError);
    EXPECT_EQ(b, "192.168.1.255");
    EXPECT_EQ(getBroadcastAddress("10.1.2.3", "255.0.0.0", b), SocketError::NoError);
    EXPECT_EQ(b, "10.255.255.255");
    EXPECT_EQ(getBroadcastAddress("10.1.2.3", "255.0.255.0", b), SocketError::NoError); // any mask
    EXPECT_EQ(b, "10.255.2.255");
    keep = "unchanged";
    EXPECT_EQ(getBroadcastAddress("10.1.2.3", "mask", keep), SocketError::InvalidIpAddress);
    EXPECT_EQ(getBroadcastAddress("x", "255.0.0.0", keep), SocketError::InvalidIpAddress);
    EXPECT_EQ(keep, "unchanged");

    std::string u;
    EXPECT_EQ(getUniversalAddress(AddressFamily::IPv4, u), SocketError::NoError);
    EXPECT_EQ(u, "0.0.0.0");
    EXPECT_EQ(getUniversalAddress(AddressFamily::IPv6, u), SocketError::NoError);
    EXPECT_EQ(u, "::");
    u = "unchanged";
    // A family value outside the two named ones is rejected and leaves the output untouched.
    EXPECT_EQ(getUniversalAddress(static_cast<AddressFamily>(2), u), SocketError::InvalidParameter);
    EXPECT_EQ(u, "unchanged");
}

TEST(SockixLibrary, ResolveAndEnumerate)
{
    // An empty callback is accepted here, unlike resolveHostname below, which throws on one.
    EXPECT_EQ(enumerateAddresses({}), SocketError::NoError);

    std::vector<std::string> v4;
    EXPECT_EQ(resolveHostname("127.0.0.1", AddressFamily::IPv4, [&](std::string const& a) { v4.push_back(a); }),
              SocketError::NoError);
    EXPECT_EQ(v4, std::vector<std::string>{"127.0.0.1"});
    // An IPv4 literal asked for as IPv6 succeeds but delivers no address.
    int calls = 0;
    EXPECT_EQ(resolveHostname("127.0.0.1", AddressFamily::IPv6, [&](std::string const&) { ++calls; }),
              SocketError::NoError);
    EXPECT_EQ(calls, 0);
    // An unnamed family value also returns NoError with no callbacks, not InvalidParameter.
    EXPECT_EQ(resolveHostname("127.0.0.1", static_cast<AddressFamily>(7), [&](std::string const&) { ++calls; }),
              SocketError::NoError);
    EXPECT_EQ(calls, 0);
    // A name with an empty label fails as UnknownHostname.
    EXPECT_EQ(resolveHostname("a..b", AddressFamily::IPv4, [&](std::string const&) { ++calls; }),
              SocketError::UnknownHostname);
    // The empty std::function is called, and its std::bad_function_call propagates out of
    // resolveHostname.
    EXPECT_THROW(resolveHostname("127.0.0.1", AddressFamily::IPv4, {}), std::bad_function_call);
}

TEST(SockixLibrary, InitializeAndUninitialize)
{
    // The sequence checks that unmatched and repeated calls are tolerated; the test passes as long
    // as none of them throws or crashes.
    uninitialize(); // before any initialize: nothing
    initialize();
    initialize();
    uninitialize();
    uninitialize();
    initialize(); // runs again
    uninitialize();
    SUCCEED();
}

} // namespace
