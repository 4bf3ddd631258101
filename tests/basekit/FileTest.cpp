/*
 * Tests basekit's whole-file read and write helpers and its filesystem query wrappers, using
 * TempDir for scratch files. The readFile cases check the buffer's size and capacity, the zero
 * bytes appended after the content, and the exception type and errno raised for missing files,
 * files that are not regular, and files of 4 GiB or more. The writeFile cases check that old
 * content is truncated and that open and write failures are reported apart; the file-size limit
 * case runs in a child process. The query tests check how names are split, the neutral values
 * returned for missing paths, and results on real files and folders.
 */
#include "basekit/File.h"
#include "ChildProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bk = tq::basekit;
namespace fs = std::filesystem;

namespace {

using tqtest::TempDir;

// Builds a std::string from a buffer's bytes, embedded NULs included; for an empty buffer it
// returns an empty string without reading data().
std::string text(bk::DataBuffer const& b)
{
    return b.empty() ? std::string() : std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

template <typename Ex, typename Fn>
Ex caught(Fn&& fn)
{
    try {
        fn();
    } catch (Ex const& e) {
        return e;
    }
    ADD_FAILURE() << "no exception";
    return Ex("", 0);
}

} // namespace

TEST(ReadFile, ContentAndExtraZeroBytes)
{
    TempDir dir;
    struct Case {
        std::string content;
        std::uint8_t zeroBytes;
        std::size_t size;
    };
    // Each expected size is the content length plus zeroBytes, except for an empty file. For
    // example, "0123456789" with 2 gives 12. The last case is 3 bytes including a NUL plus the
    // maximum of 255 zero bytes, which gives 258 and shows the content is not read as a C string.
    Case const cases[] = {
        {"", 0, 0},
        {"", 4, 0}, // empty stays empty: no zero bytes
        {"0123456789", 0, 10},
        {"0123456789", 2, 12},
        {std::string("a\0b", 3), 255, 258},
    };
    for (auto const& c : cases) {
        auto p = dir.file("f", c.content);
        bk::DataBuffer b = bk::readFile(p, c.zeroBytes);
        ASSERT_EQ(b.size(), c.size) << c.content.size() << "+" << int(c.zeroBytes);
        // Capacity must equal size, so the buffer is allocated exactly with no spare room.
        EXPECT_EQ(b.capacity(), c.size);
        EXPECT_EQ(text(b).substr(0, c.content.size()), c.content);
        // Every byte past the file's content must be one of the requested zeros.
        for (std::size_t i = c.content.size(); i < b.size(); ++i)
            ASSERT_EQ(b.data()[i], 0) << i;
    }
    // The same read through the std::string and the fs::path overloads.
    auto p = dir.file("g", "xyz");
    EXPECT_EQ(text(bk::readFile(p)), "xyz");
    EXPECT_EQ(text(bk::readFile(fs::path(p))), "xyz");
}

TEST(ReadFile, MissingFileMessage)
{
    TempDir dir;
    std::string const p = (dir.path() / "missing.pkg").string();
    auto e = caught<bk::FileOpenException>([&] { bk::readFile(p); });
    // error() keeps the errno of the failed open. The message has the form "Failed to open file
    // <path>: <strerror text> (<code>)".
    EXPECT_EQ(e.error(), 2);
    EXPECT_EQ(std::string(e.what()), "Failed to open file " + p + ": " + std::strerror(2) + " (2)");
    EXPECT_THROW(bk::readFile(fs::path(p)), bk::FileOpenException);

    // Copies carry message and error.
    bk::FileException copy = e;
    // A copy made as the base FileException still returns the derived message and code.
    EXPECT_STREQ(copy.what(), e.what());
    EXPECT_EQ(copy.error(), 2);
    // A FileReadException built directly from a path and a code uses the same format, with "read"
    // in place of "open".
    bk::FileReadException r("x", 5);
    EXPECT_EQ(std::string(r.what()), std::string("Failed to read file x: ") + std::strerror(5) + " (5)");
}

TEST(ReadFile, RefusesWhatIsNotARegularFile)
{
    TempDir dir;
    // A directory is refused with EISDIR even when zero bytes are requested.
    auto e = caught<bk::FileOpenException>([&] { bk::readFile(dir.path().string(), 2); });
    EXPECT_EQ(e.error(), EISDIR);

    auto fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO is refused with EINVAL before any read is attempted.
    e = caught<bk::FileOpenException>([&] { bk::readFile(fifo); }); // must not block
    EXPECT_EQ(e.error(), EINVAL);

    // A character device is refused as well.
    EXPECT_THROW(bk::readFile(std::string("/dev/null")), bk::FileOpenException);
}

TEST(ReadFile, RefusesFilesOfFourGibibytesOrMore)
{
    TempDir dir;
    // Sizes of 2^32, 2^32 + 5 and 2^40 bytes all fail. The failure is a FileReadException with
    // EFBIG rather than an open error, even with 255 extra bytes requested.
    for (off_t size : {off_t(1) << 32, (off_t(1) << 32) + 5, off_t(1) << 40}) {
        auto p = (dir.path() / "sparse").string();
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // If the filesystem cannot hold a sparse file of this size, the whole test is skipped
        // rather than failed.
        if (::ftruncate(fd, size) != 0) { // sparse: no disk space used
            ::close(fd);
            GTEST_SKIP() << "filesystem does not hold sparse files of this size";
        }
        ::close(fd);
        auto e = caught<bk::FileReadException>([&] { bk::readFile(p, 255); });
        EXPECT_EQ(e.error(), EFBIG) << size;
    }
}

TEST(WriteFile, ReplacesContentAndReportsFailures)
{
    TempDir dir;
    // The old content is longer than the new one, so reading back exactly "new" proves the file
    // was truncated and not overwritten in place.
    auto p = dir.file("out", "old content that is longer");
    bk::writeFile(p, bk::DataBuffer(std::string("new")));
    EXPECT_EQ(text(bk::readFile(p)), "new");
    // An empty buffer leaves a zero-length file.
    bk::writeFile(fs::path(p), bk::DataBuffer());
    EXPECT_EQ(bk::getFileSize(p), 0u);

    auto missingFolder = (dir.path() / "no" / "such").string();
    // A missing parent folder fails at the open step with ENOENT.
    auto e = caught<bk::FileOpenException>([&] { bk::writeFile(missingFolder, bk::DataBuffer()); });
    EXPECT_EQ(e.error(), ENOENT);

    // A device that is always full: the write fails after a successful open.
    if (access("/dev/full", W_OK) == 0) {
        auto w = caught<bk::FileWriteException>(
            [] { bk::writeFile(std::string("/dev/full"), bk::DataBuffer(std::string("x"))); });
        EXPECT_EQ(w.error(), ENOSPC);
        // rfind with position 0 returns 0 only when the message starts with this prefix.
        EXPECT_EQ(std::string(w.what()).rfind("Failed to write file /dev/full: ", 0), 0u);
    }
}

namespace {

// RLIMIT_FSIZE makes write() fail with EFBIG; the signal it raises is ignored here.
void writeBeyondTheFileSizeLimit()
{
    TempDir dir;
    auto const p = (dir.path() / "limited").string();
    // Without ignoring SIGXFSZ, exceeding the limit would end the process instead of making
    // write() return an error.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is 16 bytes for both the soft and hard value. The 64-byte write below therefore
    // cannot complete and must surface as a FileWriteException with EFBIG.
    rlimit lim{16, 16};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    try {
        bk::writeFile(p, bk::DataBuffer(std::string(64, 'x')));
        ADD_FAILURE() << "the cut-short write was not reported";
    } catch (bk::FileWriteException const& e) {
        EXPECT_EQ(e.error(), EFBIG);
    }
}

} // namespace

TEST(WriteFile, ReportsAWriteCutShortByTheFileSizeLimit)
{
    // In a child process, so that the limit and the signal disposition stay there.
    TQ_EXPECT_PASSES_IN_CHILD(writeBeyondTheFileSizeLimit());
}

TEST(FilesystemQueries, NamesAndNeutralValues)
{
    struct Name {
        char const* path;
        char const* fileName;
        char const* stem;
        char const* extension;
    };
    // The extension is only the part from the last dot, so "archive.tar.gz" has the stem
    // "archive.tar". A name that begins with a dot, such as ".hidden", has no extension. A path
    // ending in "/" gives empty results for all three parts.
    Name const names[] = {
        {"/a/archive.tar.gz", "archive.tar.gz", "archive.tar", ".gz"},
        {"x/readme", "readme", "readme", ""},
        {".", ".", ".", ""},
        {"..", "..", "..", ""},
        {"/a/.hidden", ".hidden", ".hidden", ""},
        {"/a/b/", "", "", ""},
    };
    for (auto const& n : names) {
        EXPECT_EQ(bk::getFileName(n.path), n.fileName) << n.path;
        EXPECT_EQ(bk::getStem(n.path), n.stem) << n.path;
        EXPECT_EQ(bk::getExtension(n.path), n.extension) << n.path;
    }

    TempDir dir;
    fs::path const missing = dir.path() / "missing";
    EXPECT_FALSE(bk::exists(missing));
    // A missing path gives false, 0 or not_found without throwing. A directory also reports a size
    // of 0.
    EXPECT_EQ(bk::getFileSize(missing), 0u);
    EXPECT_EQ(bk::getFileSize(dir.path()), 0u);
    EXPECT_EQ(bk::getLastWriteTime(missing), 0);
    EXPECT_EQ(bk::countDirectoryEntries(missing), 0u);
    EXPECT_FALSE(bk::remove(missing));
    EXPECT_FALSE(bk::removeAll(missing));
    EXPECT_EQ(bk::getFileStatus(missing).type(), fs::file_type::not_found);
    // Setting permissions on a missing path must not throw.
    EXPECT_NO_THROW(bk::setPermissions(missing, fs::perms::owner_read));
}

TEST(FilesystemQueries, OnRealFiles)
{
    TempDir dir;
    // The time is taken before the file is created. The file's last write time, in seconds since
    // the epoch, must fall within 5 seconds of it.
    auto const before = std::chrono::system_clock::now();
    auto p = dir.file("data.bin", "12345");
    EXPECT_TRUE(bk::exists(p));
    EXPECT_EQ(bk::getFileSize(p), 5u);
    auto const written = bk::getLastWriteTime(p);
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(written), static_cast<double>(now), 5.0);

    // createDirectories returns true only when it created something.
    EXPECT_TRUE(bk::createDirectories(dir.path() / "a" / "b"));
    EXPECT_FALSE(bk::createDirectories(dir.path() / "a" / "b")); // already there
    dir.file("a/one", "1");
    dir.file("a/b/two", "2");
    // Counting does not recurse: a/b/two is not counted at the top level, and "a" holds "one" and
    // "b".
    EXPECT_EQ(bk::countDirectoryEntries(dir.path()), 2u); // data.bin and a
    EXPECT_EQ(bk::countDirectoryEntries(dir.path() / "a"), 2u);

    auto st = bk::getFileStatus(p);
    EXPECT_EQ(st.type(), fs::file_type::regular);
    bk::setPermissions(p, fs::perms::owner_read | fs::perms::owner_write);
    // Masking with perms::all compares only the permission bits.
    EXPECT_EQ(bk::getFileStatus(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(bk::getFileStatus(dir.path()).type(), fs::file_type::directory);

    EXPECT_TRUE(bk::remove(p));
    EXPECT_FALSE(bk::exists(p));
    EXPECT_TRUE(bk::removeAll(dir.path() / "a"));
    EXPECT_FALSE(bk::exists(dir.path() / "a"));
    // remove on a path that is already gone returns false.
    EXPECT_FALSE(bk::remove(dir.path() / "a"));
}
