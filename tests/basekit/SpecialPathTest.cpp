/*
 * Tests getSpecialPath, which maps SpecialPathType values to folder paths ending in "/". The
 * folders are derived from environment variables set through ScopedEnv and from scratch trees made
 * by TempTree. The cases cover unknown type values, XDG variables taking precedence, defaults
 * under HOME when those variables are unset or relative, the documents entry in user-dirs.dirs,
 * the upward search for a resources folder, and the current-directory fallback in
 * getKnownFolderPath.
 */
#include "basekit/SpecialPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace bk = tq::basekit;
namespace fs = std::filesystem;
using bk::SpecialPathType;

namespace {

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    // Saves the variable's current value, or nullopt when it is unset, before changing it. A null
    // value unsets the variable.
    void set(char const* name, char const* value)
    {
        char const* old = std::getenv(name);
        m_saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        // Restores in reverse order, so a variable set twice ends at its value from before the
        // test. For example, TMPDIR is set to "/x/tmp" and then to "/x/tmp2/"; the later entry is
        // undone first, then the earlier one restores the original value.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// A uniquely named scratch folder, removed with all its content when the tree goes away.
struct TempTree {
    fs::path root;
    TempTree()
    {
        std::string pattern = (fs::temp_directory_path() / "tq-special-XXXXXX").string();
        // mkdtemp fills in the trailing XXXXXX in place, so the string then holds the real folder
        // name.
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    ~TempTree()
    {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

} // namespace

TEST(SpecialPath, UnknownTypesThrow)
{
    // These values are not valid types and must throw std::invalid_argument with a fixed message.
    for (std::uint32_t value : {0u, 8u, 0xFFFFFFFFu}) {
        try {
            bk::getSpecialPath(static_cast<SpecialPathType>(value));
            ADD_FAILURE() << value;
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "Unknown SpecialPathType");
        }
    }
}

TEST(SpecialPath, FoldersFromXdgVariables)
{
    ScopedEnv env;
    env.set("HOME", "/home/unit");
    env.set("XDG_CACHE_HOME", "/x/cache");
    // A value that already ends in "/" gets no second slash.
    env.set("XDG_DATA_HOME", "/x/data/");
    env.set("XDG_CONFIG_HOME", "/x/config");
    // Only the first folder in the colon-separated list is used, giving "/x/share/".
    env.set("XDG_DATA_DIRS", "/x/share:/usr/share");
    env.set("XDG_DOCUMENTS_DIR", "/x/docs");
    env.set("TMPDIR", "/x/tmp");
    struct Case {
        SpecialPathType type;
        char const* path;
    };
    Case const cases[] = {
        {SpecialPathType::Cache, "/x/cache/"},    {SpecialPathType::LocalAppData, "/x/data/"},
        {SpecialPathType::AppData, "/x/config/"}, {SpecialPathType::SystemAppData, "/x/share/"},
        {SpecialPathType::Documents, "/x/docs/"}, {SpecialPathType::Temporary, "/x/tmp/"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(bk::getSpecialPath(c.type), c.path) << static_cast<int>(c.type);

    // A temporary folder that already ends in "/" keeps all of its characters.
    env.set("TMPDIR", "/x/tmp2/");
    EXPECT_EQ(bk::getSpecialPath(SpecialPathType::Temporary), "/x/tmp2/");
}

TEST(SpecialPath, FoldersFromTheHomeFolder)
{
    TempTree tree;
    ScopedEnv env;
    env.set("HOME", tree.root.c_str());
    // Relative XDG values are not valid and are ignored.
    env.set("XDG_CACHE_HOME", "relative/cache");
    for (char const* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_DOCUMENTS_DIR", "TMPDIR"})
        env.set(name, nullptr);
    std::string const home = tree.root.string();
    struct Case {
        SpecialPathType type;
        std::string path;
    };
    // SystemAppData and Temporary do not depend on HOME; they fall back to "/usr/local/share/" and
    // "/tmp/".
    Case const cases[] = {
        {SpecialPathType::Cache, home + "/.cache/"},        {SpecialPathType::LocalAppData, home + "/.local/share/"},
        {SpecialPathType::AppData, home + "/.config/"},     {SpecialPathType::SystemAppData, "/usr/local/share/"},
        {SpecialPathType::Documents, home + "/Documents/"}, {SpecialPathType::Temporary, "/tmp/"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(bk::getSpecialPath(c.type), c.path) << static_cast<int>(c.type);

    // The documents folder named in user-dirs.dirs.
    fs::create_directories(tree.root / ".config");
    {
        std::FILE* f = std::fopen((tree.root / ".config" / "user-dirs.dirs").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // "$HOME" in the file is expanded to the home folder, so the documents folder becomes
        // "<home>/Dokumente/".
        std::fputs("# written by xdg-user-dirs-update\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", f);
        std::fclose(f);
    }
    EXPECT_EQ(bk::getSpecialPath(SpecialPathType::Documents), home + "/Dokumente/");
}

TEST(SpecialPath, ResourcesSearchOrder)
{
    TempTree tree;
    fs::path const a = tree.root / "A";
    fs::path const b = a / "B";
    fs::create_directories(b);
    std::string const bs = b.string();

    // The search starts at the given folder and walks up through its parents. The empty string
    // means no resources folder was found.
    EXPECT_EQ(bk::detail::findResourcesFolder(bs), "") << "nothing up the tree";

    fs::create_directories(a / "resources");
    EXPECT_EQ(bk::detail::findResourcesFolder(bs), a.string() + "/resources/");

    fs::create_directories(b / "resources");
    // A resources folder at the starting folder wins over one in a parent.
    EXPECT_EQ(bk::detail::findResourcesFolder(bs), bs + "/resources/") << "nearest wins";

    // The running test binary has no resources folder above it in the build tree
    // unless one was made; either way the answer ends in "/".
    std::string const res = bk::getSpecialPath(SpecialPathType::Resources);
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res.back(), '/');
}

TEST(SpecialPath, ResourcesNextToTheExecutable)
{
    // Copy-free: point at the executable's own folder by making a resources folder
    // beside it for the time of the test.
    fs::path const exe = fs::read_symlink("/proc/self/exe");
    fs::path const beside = exe.parent_path() / "resources";
    if (fs::exists(beside))
        GTEST_SKIP() << "a resources folder is already there";
    std::error_code ec;
    if (!fs::create_directory(beside, ec))
        GTEST_SKIP() << "cannot write beside the executable";
    std::string const res = bk::getSpecialPath(SpecialPathType::Resources);
    // The folder is removed before the check, so a failing expectation does not leave it behind.
    fs::remove(beside, ec);
    EXPECT_EQ(res, exe.parent_path().string() + "/resources/");
}

TEST(SpecialPath, KnownFolderFallsBackToTheCurrentDirectory)
{
    // A folder the system cannot name: the current directory, the fallback segment and
    // the suffix, as when no home folder exists.
    std::string const cwd = fs::current_path().string();
    // The result is the current directory followed by the fallback segment and the suffix. For
    // example, "/LocalAppData" and "/" give "<cwd>/LocalAppData/".
    EXPECT_EQ(bk::detail::getKnownFolderPath(9999, "/LocalAppData", "/"), cwd + "/LocalAppData/");
    EXPECT_EQ(bk::detail::getKnownFolderPath(9999, "/AppData", "/Cache/"), cwd + "/AppData/Cache/");
}
