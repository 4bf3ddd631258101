// TQ Kelvane's start-up, run for real (offscreen) through probe builds of its main():
// identity, the object list path from the resources search, the titled window, and the
// interface checks with their message box and exit code 1.

#include "ChildProcess.h"
#include "basekit/SpecialPath.h"
#include "varnlib/Version.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct ProbeRun {
    int exitCode = -1;
    bool killed = false; // ran past the hang guard
    std::vector<std::string> lines;

    std::vector<std::string> with(std::string const& prefix) const
    {
        std::vector<std::string> out;
        for (auto const& l : lines)
            if (l.rfind(prefix + " ", 0) == 0)
                out.push_back(l.substr(prefix.size() + 1));
        return out;
    }
};

// A hang guard for one probe run, well under the suite's CTest time-out: a start-up takes
// seconds, but a busy machine running the sanitizer build may stretch that a lot.
constexpr auto kProbeLimit = std::chrono::seconds(120);

// Runs a probe with QT_QPA_PLATFORM=offscreen (and LD_LIBRARY_PATH when given); kills it
// after kProbeLimit.
ProbeRun runProbe(std::string const& program, std::string const& libraryPath = {})
{
    std::vector<std::string> add{"QT_QPA_PLATFORM=offscreen"};
    if (!libraryPath.empty())
        add.push_back("LD_LIBRARY_PATH=" + libraryPath);
    auto const child = tqtest::runProcess(
        {program}, tqtest::environmentWith(add, {"LD_LIBRARY_PATH", "QT_QPA_PLATFORM"}), kProbeLimit);
    ProbeRun run;
    run.exitCode = child.exitCode;
    run.killed = child.timedOut;
    std::istringstream in(child.output);
    for (std::string l; std::getline(in, l);)
        run.lines.push_back(l);
    return run;
}

std::string const windowLine = "MainWindow|TQ Kelvane - Version 1.2.2|1";

std::string boxLine(std::string const& word, unsigned expected, std::string const& version, unsigned running)
{
    // Icon 3 = critical, buttons: Ok (0x400) only.
    return "3|" + word + " interface version invalid|Compiled with interface v" + std::to_string(expected) + " (" +
           word + " v" + version + ")\\nbut running interface v" + std::to_string(running) + "|400";
}

} // namespace

TEST(ScannerStartup, ShowsTheTitledWindowWithIdentityAndTheObjectList)
{
    ProbeRun run = runProbe(TQ_PROBE);
    ASSERT_EQ(run.exitCode, 0) << (run.killed ? "killed by the hang guard; " : "")
                               << ::testing::PrintToString(run.lines);
    EXPECT_EQ(run.with("APP"), std::vector<std::string>{"com|Tessaro|TQ Kelvane|1.2.2|1"});
    EXPECT_TRUE(run.with("BOX").empty());
    EXPECT_EQ(run.with("WINDOW"), std::vector<std::string>{windowLine});
    EXPECT_EQ(run.with("ICON"), std::vector<std::string>{"1"}) << "the window shows the program icon";
    // The build puts the shipped object list where the upward search from bin/ finds it.
    std::string folder = tq::basekit::detail::findResourcesFolder(fs::path(TQ_PROBE).parent_path().string());
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(run.with("OBJLIST"), std::vector<std::string>{folder + "/obj_tq.eol|24"});
}

struct InterfaceCase {
    char const* name;
    char const* probe;
    bool varn301;
    std::string box;
};

void PrintTo(InterfaceCase const& c, std::ostream* os)
{
    *os << c.name;
}

class ScannerStartupInterface : public ::testing::TestWithParam<InterfaceCase> {};

TEST_P(ScannerStartupInterface, ShowsTheCriticalBoxAndExitsWithOne)
{
    InterfaceCase const& c = GetParam();
    ProbeRun run = runProbe(c.probe, c.varn301 ? TQ_VARN301_DIR : "");
    EXPECT_EQ(run.exitCode, 1) << (run.killed ? "killed by the hang guard; " : "")
                               << ::testing::PrintToString(run.lines);
    EXPECT_EQ(run.with("BOX"), std::vector<std::string>{c.box});
    EXPECT_TRUE(run.with("WINDOW").empty());
    EXPECT_TRUE(run.with("OBJLIST").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, ScannerStartupInterface,
    ::testing::Values(InterfaceCase{"varn301", TQ_PROBE, true, boxLine("varn", 302, tq::varn::getVersion(), 301)},
                      InterfaceCase{"basekit202", TQ_PROBE_BASEKIT202, false, boxLine("basekit", 203, "2.4.3", 202)},
                      // varnlib is checked first: a double mismatch reports only varnlib.
                      InterfaceCase{"both", TQ_PROBE_BASEKIT202, true,
                                    boxLine("varn", 302, tq::varn::getVersion(), 301)}),
    [](auto const& info) { return std::string(info.param.name); });

// The resources search from a copy of the probe in a folder tree of the test's own:
// <tmp>/a/b/bin/probe with resources folders placed at various levels.
struct ResourcesCase {
    char const* name;
    std::vector<std::string> folders; // relative to <tmp>, each gets a resources/ folder
    bool withList;                    // the nearest one holds obj_tq.eol
    std::string expectedFolder;       // relative to <tmp>; "" = none found
};

void PrintTo(ResourcesCase const& c, std::ostream* os)
{
    *os << c.name;
}

class ScannerStartupResources : public ::testing::TestWithParam<ResourcesCase> {};

TEST_P(ScannerStartupResources, FindsTheNearestResourcesFolderUpwards)
{
    ResourcesCase const& c = GetParam();
    if (fs::exists("/resources") || fs::exists(fs::temp_directory_path() / "resources"))
        GTEST_SKIP() << "a resources folder above the temporary folder would be found";
    char tmpl[] = "/tmp/tqstartup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path root = tmpl;
    fs::create_directories(root / "a/b/bin");
    fs::copy_file(TQ_PROBE, root / "a/b/bin/probe");
    fs::permissions(root / "a/b/bin/probe", fs::perms::owner_all);
    for (std::size_t i = 0; i < c.folders.size(); ++i) {
        fs::create_directories(root / c.folders[i] / "resources");
        if (i == 0 && c.withList)
            fs::copy_file(fs::path(TQ_SOURCE_DIR) / "platform_standins/varnlib/resources/obj_tq.eol",
                          root / c.folders[i] / "resources/obj_tq.eol");
    }
    ProbeRun run = runProbe((root / "a/b/bin/probe").string());
    fs::remove_all(root);

    EXPECT_EQ(run.exitCode, 0) << (run.killed ? "killed by the hang guard; " : "")
                               << ::testing::PrintToString(run.lines);
    std::string path = c.expectedFolder.empty() ? "/" : (root / c.expectedFolder / "resources").string() + "/";
    std::string count = c.withList ? "24" : "0";
    EXPECT_EQ(run.with("OBJLIST"), std::vector<std::string>{path + "/obj_tq.eol|" + count});
    // Found or not, full or empty, the program starts with its full title.
    EXPECT_EQ(run.with("WINDOW"), std::vector<std::string>{windowLine});
}

INSTANTIATE_TEST_SUITE_P(Folders, ScannerStartupResources,
                         ::testing::Values(ResourcesCase{"besideTheProgram", {"a/b/bin"}, true, "a/b/bin"},
                                           ResourcesCase{"twoLevelsUp", {"a"}, true, "a"},
                                           ResourcesCase{"nearestWinsEvenWithoutTheList", {"a/b", "a"}, false, "a/b"},
                                           ResourcesCase{"noneAnywhere", {}, false, ""}),
                         [](auto const& info) { return std::string(info.param.name); });
