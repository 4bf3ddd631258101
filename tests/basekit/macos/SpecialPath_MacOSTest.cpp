// The macOS forms of the special folders, the resources search outside a bundle and
// the application name, over the scripted stand-in of Foundation.
#include "basekit/Application.h"
#include "basekit/SpecialPath.h"
#include "macsystem/Fake.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace bk = tq::basekit;
namespace fake = tq::macsystem::fake;
namespace mac = tq::macsystem;
using bk::SpecialPathType;

namespace {

// Resets the scripted system state before and after each test, so search paths, bundles and
// existing paths set by one test never reach the next.
class SpecialPathMacOS : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    void TearDown() override { fake::reset(); }
};

TEST_F(SpecialPathMacOS, UnknownTypesThrow)
{
    // Zero, 8 and the largest 32-bit value must each throw invalid_argument rather than return a
    // path.
    for (std::uint32_t value : {0u, 8u, 0xFFFFFFFFu}) {
        try {
            bk::getSpecialPath(static_cast<SpecialPathType>(value));
            ADD_FAILURE() << value;
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "Unknown SpecialPathType");
        }
    }
}

// Each type's directory and domain, the first path, tilde expanded, '/' appended once.
TEST_F(SpecialPathMacOS, FoldersFromTheSearchPaths)
{
    // The home folder holds a space and a non-ASCII letter, so tilde expansion must keep them byte
    // for byte.
    fake::setHomeFolder("/Users/Zoë Ahn");
    // Only the first entry counts: the second caches path is never returned.
    fake::setSearchPath(mac::NSCachesDirectory, mac::NSUserDomainMask, {"~/Library/Caches", "/Library/Caches"});
    fake::setSearchPath(mac::NSApplicationSupportDirectory, mac::NSUserDomainMask, {"~/Library/Application Support"});
    fake::setSearchPath(mac::NSApplicationSupportDirectory, mac::NSLocalDomainMask, {"/Library/Application Support"});
    // A trailing slash that is already present is not doubled.
    fake::setSearchPath(mac::NSDocumentDirectory, mac::NSUserDomainMask, {"~/Documents/"});
    fake::setTemporaryDirectory("/private/var/folders/ab/cd/T/");

    struct Row {
        SpecialPathType type;
        char const* expected;
    };
    // LocalAppData and AppData both resolve to the user-domain application support folder;
    // SystemAppData takes the local-domain one.
    std::vector<Row> const rows = {
        {SpecialPathType::Cache, "/Users/Zoë Ahn/Library/Caches/"},
        {SpecialPathType::LocalAppData, "/Users/Zoë Ahn/Library/Application Support/"},
        {SpecialPathType::AppData, "/Users/Zoë Ahn/Library/Application Support/"},
        {SpecialPathType::SystemAppData, "/Library/Application Support/"},
        {SpecialPathType::Documents, "/Users/Zoë Ahn/Documents/"},
        {SpecialPathType::Temporary, "/private/var/folders/ab/cd/T/"},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(bk::getSpecialPath(row.type), row.expected) << static_cast<int>(row.type);
    }

    // A temporary directory without a trailing slash gets one appended.
    fake::setTemporaryDirectory("/tmp/tq");
    EXPECT_EQ(bk::getSpecialPath(SpecialPathType::Temporary), "/tmp/tq/");
    // A folder the system cannot name.
    fake::setSearchPath(mac::NSDocumentDirectory, mac::NSUserDomainMask, {});
    // An empty search path gives '/' rather than throwing.
    EXPECT_EQ(bk::getSpecialPath(SpecialPathType::Documents), "/");
}

TEST_F(SpecialPathMacOS, ResourcesOfAnApplicationBundle)
{
    // The resource path is given both with and without a trailing slash, and both must give the
    // same single-slash result.
    for (char const* resourcePath :
         {"/Applications/TQ Kelvane.app/Contents/Resources", "/Applications/TQ Kelvane.app/Contents/Resources/"}) {
        fake::setMainBundle({"com.tessaro.kelvane", "/Applications/TQ Kelvane.app", resourcePath, {}});
        // The bundle's own folder counts even when a resources folder lies next to it.
        fake::setExistingPaths({"/Applications/TQ Kelvane.app/resources/"});
        EXPECT_EQ(bk::getSpecialPath(SpecialPathType::Resources), "/Applications/TQ Kelvane.app/Contents/Resources/");
    }
}

// Outside a bundle: the executable's folder, then each parent, nearest first.
TEST_F(SpecialPathMacOS, ResourcesSearchOutsideABundle)
{
    struct Row {
        char const* base;
        std::set<std::string> existing;
        char const* expected;
    };
    // Nearest wins when several candidates exist, as in the first row. In the fifth row neither
    // the entry lacking its trailing slash nor the file named resources.txt matches, so '/' is
    // returned. An empty base still reaches the root's resources folder.
    std::vector<Row> const rows = {
        {"/opt/tq/bin", {"/opt/tq/bin/resources/", "/opt/tq/resources/"}, "/opt/tq/bin/resources/"},
        {"/opt/tq/build/bin", {"/opt/tq/resources/"}, "/opt/tq/resources/"},
        {"/opt/tq/build/bin", {"/opt/tq/build/resources/", "/opt/tq/resources/"}, "/opt/tq/build/resources/"},
        {"/opt/tq/build/bin", {"/resources/"}, "/resources/"},
        {"/opt/tq/build/bin", {"/opt/tq/build/bin/resources", "/opt/resources.txt"}, "/"},
        {"/opt/tq/bin/", {"/opt/tq/bin/resources/"}, "/opt/tq/bin/resources/"},
        {"/", {"/resources/"}, "/resources/"},
        {"/", {}, "/"},
        {"", {"/resources/"}, "/resources/"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.base);
        // The first field is std::nullopt here, where the bundle test gives an identifier string.
        // The search then ignores the given resource path, which is why that path ends in unused.
        fake::setMainBundle({std::nullopt, row.base, std::string(row.base) + "/unused", {}});
        fake::setExistingPaths(row.existing);
        EXPECT_EQ(bk::getSpecialPath(SpecialPathType::Resources), row.expected);
    }
}

TEST_F(SpecialPathMacOS, ApplicationName)
{
    struct Row {
        std::map<std::string, std::string> info;
        char const* expected;
    };
    // CFBundleName wins over CFBundleDisplayName, and the display name is used when it is alone.
    // With neither key present, the process name set below is returned.
    std::vector<Row> const rows = {
        {{{"CFBundleName", "TQ Kelvane"}, {"CFBundleDisplayName", "Kelvane"}}, "TQ Kelvane"},
        {{{"CFBundleDisplayName", "Kelvane Ü"}}, "Kelvane Ü"},
        {{{"CFBundleIdentifier", "com.tessaro.kelvane"}}, "tq_kelvane"},
    };
    fake::setProcessName("tq_kelvane");
    for (auto const& row : rows) {
        fake::setMainBundle({std::nullopt, "/opt/tq/bin", "", row.info});
        EXPECT_EQ(bk::getApplicationName(), row.expected);
    }
}

} // namespace
