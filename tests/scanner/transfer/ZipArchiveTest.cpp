// The ZIP writer: archives checked by `unzip -t` and by Python's zipfile against the source
// tree, byte for byte; header fields for a known time; refusals and write errors.
#include "transfer/ZipArchive.h"
#include "ChildProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using tqtest::TempDir;

void writeFile(fs::path const& p, std::string const& bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::string readAll(fs::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

std::uint16_t le16(std::string const& b, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

std::uint32_t le32(std::string const& b, std::size_t at)
{
    return le16(b, at) | (std::uint32_t(le16(b, at + 2)) << 16);
}

int run(std::string const& command)
{
    return std::system(command.c_str());
}

// Python's zipfile checks every CRC, compares each entry with the file under `base`, checks
// that every file under `base`/T is in the archive, and checks the UTF-8 flag of each name.
char const* const pythonCheck = R"PY(
import os, sys, zipfile
archive, base, top = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
z = zipfile.ZipFile(archive)
assert z.testzip() is None, "bad CRC"
seen = set()
for info in z.infolist():
    raw = info.filename.encode("utf-8") if info.flag_bits & 0x800 else info.filename.encode("cp437")
    try:
        raw.decode("utf-8")
        valid = True
    except UnicodeDecodeError:
        valid = False
    assert bool(info.flag_bits & 0x800) == valid, ("utf-8 flag", raw)
    assert info.compress_type == zipfile.ZIP_STORED
    with open(os.path.join(base, raw), "rb") as f:
        assert z.read(info) == f.read(), ("content", raw)
    seen.add(raw)
want = set()
for d, _, files in os.walk(os.path.join(base, top)):
    for n in files:
        want.add(os.path.relpath(os.path.join(d, n), base))
assert seen == want, (sorted(seen ^ want))
print("ok", len(seen))
)PY";

TEST(ZipArchive, TreeMatchesSourceByteForByte)
{
    TempDir dir;
    fs::path const top = dir.path() / "B" / "2026-12-13_10-15-59";
    writeFile(top / "10.0.0.5" / "sys.log", "system log\n");
    writeFile(top / "10.0.0.5" / "empty.log", "");
    writeFile(top / "10.0.0.5" / "trace" / "deep" / "t.bin", randomBytes(70000, 1));
    writeFile(top / "10.0.0.6" / "big.bin", randomBytes(3 * 1024 * 1024 + 17, 2)); // streamed
    writeFile(top / "10.0.0.6" / "\xc3\xa9v\xc3\xa9nements.log", "utf-8 name");
    writeFile(top / "10.0.0.6" / "latin1-\xe9t\xe9.log", "not utf-8");
    writeFile(top / "top.txt", "top");
    fs::create_directories(top / "10.0.0.7" / "nothing");
    std::string const zip = (dir.path() / "logs.zip").string();
    writeFile(zip, std::string(5000, 'J')); // replaced, not appended to

    std::size_t files = 0;
    ASSERT_TRUE(createZipArchive(top.string() + "/", zip, &files));
    EXPECT_EQ(files, 7u);

    std::string const bytes = readAll(zip);
    EXPECT_EQ(le32(bytes, 0), 0x04034B50u);
    EXPECT_EQ(run("unzip -tqq '" + zip + "' >/dev/null"), 0);
    std::string const script = (dir.path() / "check.py").string();
    writeFile(script, pythonCheck);
    std::string const out = (dir.path() / "py.out").string();
    ASSERT_EQ(run("/usr/bin/python3 '" + script + "' '" + zip + "' '" + (dir.path() / "B").string() + "' '" +
                  top.filename().string() + "' >'" + out + "' 2>&1"),
              0)
        << readAll(out);
    EXPECT_EQ(readAll(out), "ok 7\n");

    // End record: 7 entries, central directory right before it.
    std::size_t const end = bytes.size() - 22;
    EXPECT_EQ(le32(bytes, end), 0x06054B50u);
    EXPECT_EQ(le16(bytes, end + 8), 7);
    EXPECT_EQ(le16(bytes, end + 10), 7);
    EXPECT_EQ(le32(bytes, end + 12) + le32(bytes, end + 16), end);
}

TEST(ZipArchive, EmptyFolderGivesOnlyTheEndRecord)
{
    TempDir dir;
    fs::create_directories(dir.path() / "T" / "empty-sub");
    std::string const zip = (dir.path() / "e.zip").string();
    std::size_t files = 99;
    ASSERT_TRUE(createZipArchive((dir.path() / "T").string() + "/", zip, &files));
    EXPECT_EQ(files, 0u);
    std::string const bytes = readAll(zip);
    ASSERT_EQ(bytes.size(), 22u);
    EXPECT_EQ(bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));

    // One file next to the empty sub-folder: exactly one entry, named with the folder.
    writeFile(dir.path() / "T" / "IP" / "N", "n");
    ASSERT_TRUE(createZipArchive((dir.path() / "T").string() + "/", zip, &files));
    EXPECT_EQ(files, 1u);
    std::string const one = readAll(zip);
    EXPECT_EQ(le16(one, one.size() - 22 + 10), 1);
    EXPECT_EQ(le16(one, 26), 6);
    EXPECT_EQ(one.substr(30, 6), "T/IP/N");
}

TEST(ZipArchive, DosTimeAndDateOfAKnownTimestamp)
{
    std::tm tm{};
    tm.tm_year = 2023 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 10;
    tm.tm_min = 15;
    tm.tm_sec = 59;
    tm.tm_isdst = -1;
    std::time_t const t = std::mktime(&tm);
    DosDateTime const dt = dosDateTime(t);
    EXPECT_EQ(dt.time, 10 * 2048 + 15 * 32 + 29);
    EXPECT_EQ(dt.date, 43 * 512 + 12 * 32 + 31);

    TempDir dir;
    fs::path const file = dir.path() / "T" / "f.log";
    writeFile(file, "x");
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    std::string const zip = (dir.path() / "t.zip").string();
    ASSERT_TRUE(createZipArchive((dir.path() / "T").string() + "/", zip));
    std::string const b = readAll(zip);
    EXPECT_EQ(le16(b, 10), dt.time);
    EXPECT_EQ(le16(b, 12), dt.date);
    std::size_t const central = le32(b, b.size() - 22 + 16);
    EXPECT_EQ(le32(b, central), 0x02014B50u);
    EXPECT_EQ(le16(b, central + 12), dt.time);
    EXPECT_EQ(le16(b, central + 14), dt.date);

    // Out of the format's range: clamped, never wrapped.
    EXPECT_EQ(dosDateTime(0).date, (1 << 5) | 1);
    EXPECT_EQ(dosDateTime(0).time, 0);
}

TEST(ZipArchive, Crc32MatchesZlib)
{
    std::string const data = randomBytes(1 << 20, 3);
    for (std::size_t len : {0u, 1u, 7u, 8u, 9u, 4096u, 1u << 20}) {
        std::uint32_t ours = zipCrc32(0, data.data(), len);
        EXPECT_EQ(ours, crc32(0, reinterpret_cast<Bytef const*>(data.data()), static_cast<uInt>(len))) << len;
    }
    // Fed in pieces.
    std::uint32_t c = zipCrc32(0, data.data(), 1001);
    c = zipCrc32(c, data.data() + 1001, data.size() - 1001);
    EXPECT_EQ(c, crc32(0, reinterpret_cast<Bytef const*>(data.data()), static_cast<uInt>(data.size())));
}

TEST(ZipArchive, WriteErrorsFailAndLeaveNoArchive)
{
    TempDir dir;
    writeFile(dir.path() / "T" / "a.bin", randomBytes(200000, 4));
    writeFile(dir.path() / "T" / "b.bin", randomBytes(3 << 20, 5));
    std::string const zip = (dir.path() / "w.zip").string();
    for (rlim_t limit : {rlim_t(1000), rlim_t(100000), rlim_t(1 << 20), rlim_t(3 << 20)}) {
        SCOPED_TRACE(limit);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        auto oldHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit small{limit, old.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
        bool ok = createZipArchive((dir.path() / "T").string() + "/", zip);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(fs::exists(zip));
    }
    EXPECT_FALSE(createZipArchive((dir.path() / "missing").string() + "/", zip));
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_FALSE(createZipArchive((dir.path() / "T").string() + "/", (dir.path() / "no" / "dir.zip").string()));
}

// Gives this process a fresh tmpfs over the temporary folder, in a mount namespace of its
// own: what it writes there costs no disk and goes with the process, also when the process
// is killed half-way. False, with the reason, when that cannot be had (the caller then
// works in the ordinary temporary folder).
bool privateTemporaryFolder(std::string& why)
{
    std::string const tmp = fs::temp_directory_path().string();
    if (::unshare(CLONE_NEWNS) != 0) {
        why = std::string("no mount namespace of its own: ") + std::strerror(errno);
        return false;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("mounts not made private: ") + std::strerror(errno);
        return false;
    }
    if (::mount("tq-zip-test", tmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m,nr_inodes=100000") !=
        0) {
        why = "no tmpfs over " + tmp + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void refusesWhatNeedsZip64()
{
    TempDir dir;
    std::string const zip = (dir.path() / "z.zip").string();
    // A (sparse) file of 4 GiB - 1 bytes does not fit a 32-bit size field.
    fs::create_directories(dir.path() / "Big");
    {
        std::ofstream(dir.path() / "Big" / "huge.bin");
    }
    fs::resize_file(dir.path() / "Big" / "huge.bin", 0xFFFFFFFFull);
    EXPECT_FALSE(createZipArchive((dir.path() / "Big").string() + "/", zip));
    EXPECT_FALSE(fs::exists(zip));

    // 65536 entries do not fit the 16-bit entry count.
    fs::path const many = dir.path() / "Many";
    fs::create_directories(many);
    for (int i = 0; i < 65536; ++i)
        ::close(::open((many / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_FALSE(createZipArchive(many.string() + "/", zip));
    EXPECT_FALSE(fs::exists(zip));
}

// A file of 4 GiB and 65536 entries. The tens of thousands of files are made in a child
// process on a private tmpfs: quick to make and read on a busy machine, and nothing stays
// behind even when the test is killed.
TEST(ZipArchive, RefusesWhatNeedsZip64)
{
    TQ_EXPECT_PASSES_IN_CHILD({
        std::string why;
        if (!privateTemporaryFolder(why))
            std::fprintf(stderr, "note: working in the ordinary temporary folder (%s)\n", why.c_str());
        refusesWhatNeedsZip64();
    });
}

} // namespace
