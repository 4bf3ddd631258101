// The C++ test helper tests/support/Fleet.h: a fleet in a fresh namespace pair, the calling
// thread on the scanner side, the journal and the control socket.

#include "Fleet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A varn PROBE (docs/varn-protocol.md) for DEV_UNIT_NAME (0x00010003).
std::vector<unsigned char> probe()
{
    return {0x56, 0x4E, 1, 0x01, 0, 0, 0, 1, 0, 0, 0, 11, // header, sequence 1, 11 bytes
            0,    0,    0, 42,                            // scan id
            0,    0,                                      // no value cut
            1,    0,    1, 0,    3};                      // one id
}

} // namespace

// Starts one unit, probes it from the scanner side, checks that it cannot be reached from outside,
// then reads the journal, uses the control socket and checks that stop leaves nothing behind.
TEST(FleetHelper, RunsAFleetReachableOnlyFromTheScannerSide)
{
    tqtest::Fleet fleet(tqtest::FleetOptions::json(R"({"units": [
        {"mac": "02:54:51:00:00:01", "ip": "10.77.0.10", "objects": {"DEV_UNIT_NAME": "Alpha"},
         "files": {"ftp": false, "sftp": false}}]})"));
    ASSERT_TRUE(fleet.ok()) << fleet.error();
    EXPECT_FALSE(fleet.scannerInterface().empty());

    // Created before the side is entered, so this socket stays in the suite's own network
    // namespace.
    int ownSide = socket(AF_INET, SOCK_DGRAM, 0);
    {
        // While side is alive, the calling thread is on the scanner side; leaving the block brings
        // it back.
        tqtest::Fleet::ScannerSide side(fleet);
        ASSERT_TRUE(side.entered());
        // The scanner interface can be resolved by name here, on the scanner side.
        EXPECT_NE(if_nametoindex(fleet.scannerInterface().c_str()), 0u);

        int s = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(s, 0);
        timeval tv{20, 0}; // a hang guard: the answer comes at once unless the machine is very busy
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(17301);
        inet_pton(AF_INET, "10.77.0.10", &to.sin_addr);
        auto p = probe();
        ASSERT_EQ(sendto(s, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(p.size()));
        unsigned char buf[2048];
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        close(s);
        ASSERT_GT(n, 12);
        EXPECT_EQ(buf[3], 0x02); // ANSWER
        // The answer must come from the unit's own address.
        EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
        std::string payload(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        // The DEV_UNIT_NAME value from the fleet file appears in the answer's bytes.
        EXPECT_NE(payload.find("Alpha"), std::string::npos);
    }
    // Back on the suite's own side the fleet's addresses are not reachable.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(17301);
    inet_pton(AF_INET, "10.77.0.10", &to.sin_addr);
    auto p = probe();
    // From this namespace the send fails at once with a negative result, instead of going out
    // unanswered.
    EXPECT_LT(sendto(ownSide, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    close(ownSide);

    // Filters on both fields and asks for one matching entry within five seconds.
    auto probes = fleet.waitForJournal({{"via", "probe"}, {"unit", "02:54:51:00:00:01"}}, 1, std::chrono::seconds(5));
    ASSERT_EQ(probes.size(), 1u);
    // Journal values are compared as text: the scan id in decimal and the object id in hex.
    EXPECT_EQ(probes[0]["scan_id"], "42");
    EXPECT_EQ(probes[0]["ids"], "0x10003");
    EXPECT_EQ(fleet.probeCount("02:54:51:00:00:01"), 1u);
    // A MAC with no unit counts zero probes instead of failing.
    EXPECT_EQ(fleet.probeCount("02:54:51:00:00:02"), 0u);

    // control returns the raw reply, so the test searches it for a substring.
    std::string state = fleet.control(R"({"cmd": "state", "unit": "02:54:51:00:00:01"})");
    EXPECT_NE(state.find("\"DEV_UNIT_NAME\":\"Alpha\""), std::string::npos) << state;

    // A command that must succeed: its answer is read, "ok" true or not.
    EXPECT_TRUE(fleet.command(R"({"cmd": "set", "unit": "02:54:51:00:00:01", "objects": {"DEV_UNIT_NAME": "Bravo"}})"));
    // command is false both for an unknown unit and, below, for an unknown command.
    EXPECT_FALSE(fleet.command(R"({"cmd": "set", "unit": "02:54:51:00:00:09", "objects": {}})")); // no such unit
    EXPECT_FALSE(fleet.command(R"({"cmd": "no-such-command"})"));
    state = fleet.control(R"({"cmd": "state", "unit": "02:54:51:00:00:01"})");
    EXPECT_NE(state.find("\"DEV_UNIT_NAME\":\"Bravo\""), std::string::npos) << state;

    // Both names are read before stop, which must remove the namespace and the work folder.
    std::string ns = fleet.fleetNamespace();
    std::string dir = fleet.workDir();
    fleet.stop();
    struct stat st {};
    // Named network namespaces appear as files under /run/netns.
    EXPECT_NE(stat(("/run/netns/" + ns).c_str(), &st), 0) << "namespace left behind";
    EXPECT_NE(stat(dir.c_str(), &st), 0) << "work folder left behind";
}

TEST(FleetHelper, ReportsABadFleetFile)
{
    // A malformed MAC makes construction fail without throwing, and the error message names the
    // field.
    tqtest::Fleet fleet(tqtest::FleetOptions::json(R"({"units": [{"mac": "nonsense", "ip": "10.77.0.10"}]})"));
    EXPECT_FALSE(fleet.ok());
    EXPECT_NE(fleet.error().find("mac"), std::string::npos) << fleet.error();
}

TEST(FleetHelper, ParsesFlatJsonLines)
{
    struct Case {
        char const* line;
        bool ok;
        tqtest::JournalEntry expected;
    };
    Case const cases[] = {
        {R"({"a":1,"b":"x\"y","c":null,"d":true,"e":-2.5})",
         true,
         {{"a", "1"}, {"b", "x\"y"}, {"c", ""}, {"d", "true"}, {"e", "-2.5"}}},
        {R"({})", true, {}},
        {R"({"u":"\u00e9"})", true, {{"u", "\xc3\xa9"}}},
        {R"({"a":1)", false, {}},
        {R"(["a"])", false, {}},
        {R"({"a" 1})", false, {}},
        {"", false, {}},
    };
    for (auto const& c : cases) {
        tqtest::JournalEntry e;
        // When parsing fails, whatever was left in e is not checked.
        EXPECT_EQ(tqtest::parseFlatJson(c.line, e), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(e, c.expected) << c.line;
        }
    }
}
