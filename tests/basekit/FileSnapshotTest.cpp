#include "basekit/FileSnapshot.h"
#include "TempDir.h"
#include "basekit/File.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace bk = tq::basekit;
namespace fs = std::filesystem;

namespace {

using tqtest::TempDir;

std::string text(bk::FileSnapshot const& s)
{
    return s.empty() ? std::string() : std::string(reinterpret_cast<char const*>(s.data()), s.size());
}

// What a file holds when the snapshot is taken, whatever happens to the file afterwards.
TEST(FileSnapshot, HoldsTheFileAsItWasWhateverHappensToItLater)
{
    TempDir dir;
    std::string content(3 * 4096 + 17, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    struct Case {
        char const* what;
        void (*change)(std::string const& path);
    };
    Case const cases[] = {
        {"rewritten", [](std::string const& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << "other"; }},
        {"truncated to nothing", [](std::string const& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }},
        {"grown", [](std::string const& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "more"; }},
        {"removed", [](std::string const& p) { fs::remove(p); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const path = dir.file("package.pkg", content);
        bk::FileSnapshot const snapshot = bk::FileSnapshot::take(path);
        c.change(path);
        ASSERT_EQ(snapshot.size(), content.size());
        EXPECT_EQ(text(snapshot), content); // read to the end: a truncated file must not fault it
#if defined(__linux__)
        EXPECT_TRUE(snapshot.isMapped());
#endif
    }
}

TEST(FileSnapshot, EmptyFileGivesNoBytes)
{
    TempDir dir;
    bk::FileSnapshot const s = bk::FileSnapshot::take(dir.file("empty.pkg", ""));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.size(), 0u);
    EXPECT_FALSE(s.isMapped());
}

// The same errors as readFile, for the same reasons.
TEST(FileSnapshot, RefusesWhatReadFileRefuses)
{
    TempDir dir;
    auto errorOf = [](std::string const& path) {
        try {
            bk::FileSnapshot::take(path);
        } catch (bk::FileOpenException const& e) {
            return e.error();
        }
        return 0;
    };
    EXPECT_EQ(errorOf((dir.path() / "missing.pkg").string()), ENOENT);
    EXPECT_EQ(errorOf(dir.path().string()), EISDIR);
    std::string const fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(errorOf(fifo), EINVAL); // refused at once, not waited on
}

// Moving hands the bytes over; the moved-from snapshot is empty; the last owner releases them.
TEST(FileSnapshot, MovesHandTheBytesOver)
{
    TempDir dir;
    std::string const content(10000, 'p');
    bk::FileSnapshot a = bk::FileSnapshot::take(dir.file("a.pkg", content));
    bk::FileSnapshot b(std::move(a));
    EXPECT_TRUE(a.empty()); // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(text(b), content);
    bk::FileSnapshot c = bk::FileSnapshot::take(dir.file("c.pkg", "small"));
    c = std::move(b);
    EXPECT_EQ(text(c), content);
    c = bk::FileSnapshot();
    EXPECT_TRUE(c.empty());
}

} // namespace
