// The real Linux layer under the Windows back end and AdapterWatch, inside a
// network namespace of this test process (unshare), with veth pairs whose names
// carry the process id. Every change must be reported (the back end polls once a second;
// how soon is a figure for a benchmark, not for this test).
#include "winadapters/Netlink.h"
#include "ChildProcess.h"
#include "RefuseSocketOption.h"
#include "WatchSupport.h"
#include "adapters/windows/OsDependentDelegate_Win32.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>

using namespace adapters_test;

namespace {

bool g_inOwnNamespace = false;

// Moves this process into a network namespace of its own before any test runs
// (only the main thread exists then), so that nothing here touches the host's
// adapters and everything created vanishes with the process.
class OwnNetworkNamespace : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (::unshare(CLONE_NEWNET) == 0) {
            g_inOwnNamespace = std::system(ipCommand("link set lo up").c_str()) == 0;
        }
    }
    static std::string ipTool()
    {
        for (char const* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
            if (::access(p, X_OK) == 0) {
                return p;
            }
        }
        return "ip";
    }
    static std::string ipCommand(std::string const& args) { return ipTool() + " " + args + " >/dev/null 2>&1"; }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new OwnNetworkNamespace);

void ip(std::string const& args)
{
    int const rc = std::system(OwnNetworkNamespace::ipCommand(args).c_str());
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "ip " << args;
}

std::string uniqueName(char const* tag)
{
    return std::string("tq") + tag + std::to_string(::getpid() % 10000000);
}

// A hang guard for each report: the poll reports a change about a second after it happened,
// but a busy machine may delay the polling thread far beyond that.
constexpr auto kReportLimit = std::chrono::seconds(20);

class NetlinkLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!g_inOwnNamespace) {
            GTEST_SKIP() << "cannot create a network namespace here (needs CAP_SYS_ADMIN)";
        }
    }
    void TearDown() override
    {
        for (auto const& link : m_links) {
            std::system(OwnNetworkNamespace::ipCommand("link del " + link).c_str());
        }
    }
    void own(std::string const& link) { m_links.push_back(link); }

    std::vector<std::string> m_links;
};

TEST_F(NetlinkLayer, EveryKindOfChangeIsReported)
{
    std::string const a = uniqueName("a");
    std::string const b = uniqueName("b");
    ip("link add " + a + " type veth peer name " + b);
    own(a);

    AdapterWatchImpl watch; // the real back end: OsDependentDelegate::create
    RecordingObserver obs(watch);
    watch.registerObserver(&obs);
    auto const replay = obs.take();
    EXPECT_NE(std::find(replay.begin(), replay.end(), "added lo"), replay.end()) << joined(replay);
    EXPECT_NE(std::find(replay.begin(), replay.end(), "added " + a), replay.end()) << joined(replay);
    EXPECT_NE(std::find(replay.begin(), replay.end(), "added " + b), replay.end()) << joined(replay);

    Interface const lo = watch.getInterfaceByName("lo");
    EXPECT_EQ(lo.type, Interface::Type::Loopback);
    EXPECT_TRUE(lo.isVirtual);
    EXPECT_EQ(lo.ipAddressInfos,
              (std::vector<IPAddressInfo>{{adapters_test::ip("127.0.0.1"), adapters_test::ip("255.0.0.0")}}));
    Interface const veth = watch.getInterfaceByName(a);
    EXPECT_EQ(veth.type, Interface::Type::Ethernet);
    EXPECT_FALSE(veth.isVirtual) << "a veth without a master is a namespace's uplink";
    EXPECT_FALSE(veth.isEnabled);
    EXPECT_FALSE(veth.isConnected);
    EXPECT_TRUE(veth.macAddress.isValid());
    EXPECT_EQ(veth.alias, a);

    struct Step {
        std::string command;
        std::vector<std::string> expected;
    };
    std::vector<Step> const steps = {
        {"link set " + a + " up", {"enabled " + a + " 1"}},
        {"link set " + b + " up", {"enabled " + b + " 1", "connected " + a + " 1", "connected " + b + " 1"}},
        {"link set " + b + " down", {"enabled " + b + " 0", "connected " + a + " 0"}}, // carrier lost
        {"link set " + b + " up", {"connected " + a + " 1"}},
        {"link set " + a + " alias 'Test uplink'", {"alias " + a + " Test uplink"}},
        {"addr add 10.77.0.1/24 dev " + a, {"addresses " + a + " 10.77.0.1/255.255.255.0"}},
        {"addr add 10.78.0.1/16 dev " + a, {"addresses " + a + " 10.77.0.1/255.255.255.0 10.78.0.1/255.255.0.0"}},
        {"route add default via 10.77.0.2 dev " + a, {"gateways " + a + " 10.77.0.2"}},
        {"route del default via 10.77.0.2 dev " + a, {"gateways " + a}},
        {"addr del 10.77.0.1/24 dev " + a, {"addresses " + a + " 10.78.0.1/255.255.0.0"}},
        {"link del " + a, {"removed " + a, "removed " + b}},
    };
    for (auto const& step : steps) {
        obs.take();
        ip(step.command);
        for (auto const& expected : step.expected) {
            EXPECT_TRUE(obs.waitFor(expected, kReportLimit))
                << "after 'ip " << step.command << "' no '" << expected << "' within "
                << std::chrono::duration_cast<std::chrono::seconds>(kReportLimit).count() << " s; got:\n"
                << joined(obs.events());
        }
    }
    m_links.clear();
}

TEST_F(NetlinkLayer, SoftwareLinksAreVirtualAndOnlyEthernetKindsAreListed)
{
    std::string const up = uniqueName("u");   // veth without master: uplink
    std::string const peer = uniqueName("p"); // its peer, enslaved to the bridge
    std::string const bridge = uniqueName("br");
    std::string const macvlan = uniqueName("m");
    std::string const tap = uniqueName("tp");
    std::string const tun = uniqueName("t");
    ip("link add " + up + " type veth peer name " + peer);
    own(up);
    ip("link add " + bridge + " type bridge");
    own(bridge);
    ip("link set " + peer + " master " + bridge);
    ip("link add link " + up + " name " + macvlan + " type macvlan");
    own(macvlan);
    bool const haveTun = ::access("/dev/net/tun", R_OK | W_OK) == 0;
    if (haveTun) {
        ip("tuntap add dev " + tap + " mode tap");
        own(tap);
        ip("tuntap add dev " + tun + " mode tun"); // no Ethernet header: not an adapter here
        own(tun);
    }
    for (auto const& link : {up, peer, macvlan}) {
        ip("link set " + link + " up");
    }

    AdapterWatchImpl watch;
    auto kind = [&](std::string const& id) { return watch.getInterfaceByName(id); };
    EXPECT_FALSE(kind(up).isVirtual);
    EXPECT_TRUE(kind(up).isConnected);
    EXPECT_TRUE(kind(peer).isVirtual) << "a veth enslaved to a bridge";
    EXPECT_TRUE(kind(bridge).isVirtual);
    EXPECT_EQ(kind(bridge).type, Interface::Type::Ethernet);
    EXPECT_FALSE(kind(bridge).isEnabled);
    EXPECT_TRUE(kind(macvlan).isVirtual);
    EXPECT_TRUE(kind(macvlan).isEnabled);
    EXPECT_TRUE(kind(macvlan).isConnected);
    if (haveTun) {
        EXPECT_TRUE(kind(tap).isVirtual);
        EXPECT_FALSE(kind(tap).isConnected) << "no process behind the tap: no carrier";
        EXPECT_THROW(kind(tun), std::invalid_argument);
    }

    std::vector<tq::winadapters::WmiObject> objects;
    std::vector<tq::winadapters::AddressRecord> records;
    std::string error;
    ASSERT_TRUE(tq::winadapters::netlink::readSnapshot(objects, records, error)) << error;
    bool tunInList = false;
    for (auto const& r : records) {
        tunInList = tunInList || r.adapterName == tun;
    }
    EXPECT_EQ(tunInList, haveTun) << "the address list has every link; the back end filters";
}

// The receive time-out is what keeps a kernel that does not answer from holding the polling
// thread (and every stop request): a socket that cannot have it is no socket, and the
// reading fails with the reason.
TEST_F(NetlinkLayer, NoReceiveTimeOutNoReading)
{
    auto const refused = [&] {
        if (!tqtest::refuseSocketOption(SOL_SOCKET, SO_RCVTIMEO, EPERM)) {
            ADD_FAILURE() << "cannot install the seccomp filter";
        } else {
            std::vector<tq::winadapters::WmiObject> objects;
            std::vector<tq::winadapters::AddressRecord> records;
            std::string error;
            EXPECT_FALSE(tq::winadapters::netlink::readSnapshot(objects, records, error));
            EXPECT_NE(error.find("netlink receive time-out"), std::string::npos) << error;
        }
    };
    TQ_EXPECT_PASSES_IN_CHILD(refused());
}

} // namespace
