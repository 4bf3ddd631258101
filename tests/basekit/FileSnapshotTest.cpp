#include "basekit/FileSnapshot.h"
#include "ChildProcess.h"
#include "TempDir.h"
#include "basekit/File.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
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

// The snapshot's bytes as read() copies them out, in pieces of `piece` bytes.
std::string readText(bk::FileSnapshot const& s, std::size_t piece = 4096)
{
    std::string out(s.size(), '\0');
    for (std::size_t at = 0; at < s.size(); at += piece) {
        std::size_t const n = std::min(piece, s.size() - at);
        if (!s.read(at, reinterpret_cast<std::uint8_t*>(out.data() + at), n))
            return "read() failed at " + std::to_string(at);
    }
    return out;
}

struct CopyCase {
    char const* what;
    bk::FileSnapshot::Copy copy;
    bool mapped; // what isMapped() says on Linux
};

CopyCase const kCopies[] = {
    {"sealed memory file", bk::FileSnapshot::Copy::Best, true},
    {"buffer", bk::FileSnapshot::Copy::Buffer, false},
};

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
        EXPECT_EQ(readText(snapshot), content);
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

// A file still being written while it is copied (a package not yet complete) is refused,
// by either copy, not held cut short at the size it had when it was opened. A writer thread
// appends to a large file from before take() starts until it has returned, so the file
// grows during the whole copy.
TEST(FileSnapshot, RefusesAFileThatGrowsWhileBeingCopied)
{
    TempDir dir;
    std::string const path = dir.file("growing.pkg", std::string(64u << 20, 'g'));
    for (auto const& c : kCopies) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> stop{false};
        std::atomic<long> appends{0};
        std::thread writer([&] {
            int const fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            std::string const piece(4096, 'a');
            while (!stop.load()) {
                ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
                appends.fetch_add(1);
            }
            ::close(fd);
        });
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20); // hang guard
        while (appends.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        long const before = appends.load();
        int error = 0;
        std::size_t held = 0;
        try {
            held = bk::FileSnapshot::take(path, c.copy).size();
        } catch (bk::FileReadException const& e) {
            error = e.error();
        }
        long const after = appends.load();
        stop.store(true);
        writer.join();
        ASSERT_GT(before, 0) << "the writer never appended";
        ASSERT_GT(after, before) << "the writer did not append while the file was copied";
        EXPECT_EQ(error, EIO) << "held " << held << " bytes of a file still growing";
        fs::resize_file(path, 64u << 20);
    }
}

// read() copies any piece inside the snapshot, from several threads at once, and refuses
// ranges outside it.
TEST(FileSnapshot, ReadCopiesPiecesFromAnyThread)
{
    TempDir dir;
    std::string content(5 * 65536 + 123, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 13 + i / 251);
    std::string const path = dir.file("package.pkg", content);
    for (auto const& c : kCopies) {
        SCOPED_TRACE(c.what);
        bk::FileSnapshot const s = bk::FileSnapshot::take(path, c.copy);
#if defined(__linux__)
        EXPECT_EQ(s.isMapped(), c.mapped);
#endif
        std::vector<std::string> seen(4);
        std::vector<std::thread> readers;
        std::size_t const pieces[] = {7, 4096, 65536, 100000};
        for (std::size_t t = 0; t < seen.size(); ++t)
            readers.emplace_back([&, t] { seen[t] = readText(s, pieces[t]); });
        for (auto& r : readers)
            r.join();
        for (auto const& text : seen)
            EXPECT_TRUE(text == content) << text.substr(0, 40);
        std::uint8_t byte = 0;
        EXPECT_TRUE(s.read(content.size() - 1, &byte, 1));
        EXPECT_EQ(byte, static_cast<std::uint8_t>(content.back()));
        EXPECT_TRUE(s.read(content.size(), &byte, 0));
        EXPECT_FALSE(s.read(content.size(), &byte, 1));
        EXPECT_FALSE(s.read(content.size() - 1, &byte, 2));
        EXPECT_FALSE(s.read(static_cast<std::size_t>(-1), &byte, 2));
    }
}

// Moving hands the bytes over; the moved-from snapshot is empty; the last owner releases them.
TEST(FileSnapshot, MovesHandTheBytesOver)
{
    TempDir dir;
    std::string const content(10000, 'p');
    bk::FileSnapshot a = bk::FileSnapshot::take(dir.file("a.pkg", content));
    bk::FileSnapshot b(std::move(a));
    EXPECT_TRUE(a.empty()); // NOLINT(bugprone-use-after-move): the moved-from state is the point
    std::uint8_t byte = 0;
    EXPECT_FALSE(a.read(0, &byte, 1)); // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(text(b), content);
    EXPECT_EQ(readText(b), content);
    bk::FileSnapshot c = bk::FileSnapshot::take(dir.file("c.pkg", "small"));
    c = std::move(b);
    EXPECT_EQ(text(c), content);
    EXPECT_EQ(readText(c), content);
    c = bk::FileSnapshot();
    EXPECT_TRUE(c.empty());
}

// Under a file-size limit (ulimit -f) below the file's size no memory file of that size can
// be made (growing it would raise SIGXFSZ): the copy is a buffer, taken whole, and the
// process's handling of SIGXFSZ is left as it was. A file within the limit still gets its
// memory file. Runs in a child process (the limit holds for the whole process), which makes
// its files itself: the child ends with exit(), so only what this function made is removed.
void takeUnderAFileSizeLimit()
{
    std::string content(64 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 13 + i / 509);
    TempDir dir;
    std::string const big = dir.file("big.pkg", content);
    std::string const small = dir.file("small.pkg", std::string(4096, 's'));
    struct rlimit const limit{4096, 4096};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &before), 0);
    for (CopyCase const& c : kCopies) {
        SCOPED_TRACE(c.what);
        bk::FileSnapshot const s = bk::FileSnapshot::take(big, c.copy);
        EXPECT_FALSE(s.isMapped());
        EXPECT_EQ(text(s), content);
        EXPECT_EQ(readText(s), content);
    }
    bk::FileSnapshot const within = bk::FileSnapshot::take(small);
    EXPECT_EQ(within.isMapped(), kCopies[0].mapped);
    EXPECT_EQ(text(within), std::string(4096, 's'));
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGXFSZ, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    sigset_t blocked;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
    EXPECT_EQ(sigismember(&blocked, SIGXFSZ), 0);
}

TEST(FileSnapshot, FileSizeLimitBelowTheFileGivesABufferCopy)
{
    TQ_EXPECT_PASSES_IN_CHILD(takeUnderAFileSizeLimit());
}

} // namespace
