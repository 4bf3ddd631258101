// The adapter list model in a combo box over the real Linux adapter layer, inside a
// network namespace of this test process: veth pairs appear, change and vanish in the
// combo box; the loopback and a bridge (virtual) never show.
#include "views/AdaptersListModel.h"

#include "QtTestApp.h"

#include <QComboBox>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

bool g_inOwnNamespace = false;

std::string ipTool()
{
    for (char const* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (::access(p, X_OK) == 0) {
            return p;
        }
    }
    return "ip";
}

int runIp(std::string const& args)
{
    return std::system((ipTool() + " " + args + " >/dev/null 2>&1").c_str());
}

// Enters a network namespace of its own before any test runs (only the main thread
// exists then), so nothing here touches the host's adapters and everything made
// vanishes with the process.
class OwnNetworkNamespace : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (::unshare(CLONE_NEWNET) == 0) {
            g_inOwnNamespace = runIp("link set lo up") == 0;
        }
    }
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new OwnNetworkNamespace);

void ip(std::string const& args)
{
    int const rc = runIp(args);
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "ip " << args;
}

std::string uniqueName(char const* tag)
{
    return std::string("tq") + tag + std::to_string(::getpid() % 10000000);
}

QStringList itemsOf(QComboBox const& combo)
{
    QStringList items;
    for (int i = 0; i < combo.count(); ++i) {
        items << combo.itemText(i);
    }
    return items;
}

// Waits for the combo box to show exactly these items (the back end polls once a second).
::testing::AssertionResult shows(QComboBox const& combo, QStringList const& expected)
{
    QDeadlineTimer deadline(10000);
    while (itemsOf(combo) != expected && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (itemsOf(combo) == expected) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "shows '" << itemsOf(combo).join("', '").toStdString() << "', expected '"
                                         << expected.join("', '").toStdString() << "'";
}

TEST(AdaptersListModelNetlink, VethLinksAppearChangeAndVanishInTheComboBox)
{
    if (!g_inOwnNamespace) {
        GTEST_SKIP() << "cannot create a network namespace here (needs CAP_SYS_ADMIN)";
    }
    tq::testsupport::testApplication();
    std::string const a = uniqueName("a");
    std::string const b = uniqueName("b");
    std::string const c = uniqueName("c");
    std::string const d = uniqueName("d");
    std::string const bridge = uniqueName("br");
    QString const qa = QString::fromStdString(a);
    QString const qb = QString::fromStdString(b);
    ip("link add " + a + " type veth peer name " + b);
    ip("link add " + bridge + " type bridge");

    QComboBox combo;
    auto* model = new AdaptersListModel(&combo);
    combo.setModel(model);
    EXPECT_EQ(combo.count(), 0) << "nothing before the event loop turns";
    ASSERT_TRUE(shows(combo, {qa + " (disabled)", qb + " (disabled)"}))
        << "the replay lists the two veth ends, in some order, and neither lo nor the bridge";

    // The watcher's map has no order: take the rows as they came.
    QStringList const first = itemsOf(combo);
    bool const aFirst = first[0].startsWith(qa);
    auto inOrder = [&](QString const& forA, QString const& forB) {
        return aFirst ? QStringList{forA, forB} : QStringList{forB, forA};
    };

    ip("link set " + a + " up");
    EXPECT_TRUE(shows(combo, inOrder(qa + " (not connected)", qb + " (disabled)")));
    ip("link set " + b + " up");
    EXPECT_TRUE(shows(combo, inOrder(qa, qb)));
    ip("link set " + a + " alias Uplink");
    EXPECT_TRUE(shows(combo, inOrder("Uplink", qb)));

    // A new pair comes after the listed ones; a veth enslaved to the bridge is virtual.
    ip("link add " + c + " type veth peer name " + d);
    EXPECT_TRUE(shows(combo, inOrder("Uplink", qb) + QStringList{QString::fromStdString(c) + " (disabled)",
                                                                 QString::fromStdString(d) + " (disabled)"}) ||
                shows(combo, inOrder("Uplink", qb) + QStringList{QString::fromStdString(d) + " (disabled)",
                                                                 QString::fromStdString(c) + " (disabled)"}));
    combo.setCurrentIndex(combo.count() - 1);

    // Deleting one end takes both; the rows below the first pair were the last ones.
    ip("link del " + c);
    EXPECT_TRUE(shows(combo, inOrder("Uplink", qb)));
    EXPECT_EQ(model->interfaceAt(2), nullptr);
    EXPECT_EQ(model->indexOfInterface(b).row(), aFirst ? 1 : 0);

    ip("link del " + a);
    EXPECT_TRUE(shows(combo, {}));
    ip("link del " + bridge);
}

} // namespace
