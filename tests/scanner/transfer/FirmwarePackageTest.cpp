// Firmware package files built in code from tables of (model name, kind tag, payload).
#include "transfer/FirmwarePackage.h"
#include "varn_models/DeviceType.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>
#include <unordered_map>

namespace fs = std::filesystem;
using namespace tq::varn;

namespace {

// One record of a multi-package file as multiPackage writes it; model and tag are cut or padded to
// their fixed widths.
struct Record {
    std::string model; // up to 8 bytes, NUL-padded
    std::string tag;   // up to 4 bytes, NUL-padded
    std::string payload;
    // Any non-negative value is written in place of the real length, so a test can build a record
    // that disagrees with its payload, e.g. 5 with a 4-byte payload leaves the file one byte
    // short.
    long sizeField = -1; // -1: the payload's size
};

// Appends exactly width bytes: longer text is cut and shorter text NUL-padded, so "VR-1" at width
// 8 becomes "VR-1" followed by four NULs.
void put(std::string& out, std::string const& text, std::size_t width)
{
    std::string f = text.substr(0, width);
    f.resize(width, '\0');
    out += f;
}

// Each record gets a 32-byte header (8-byte marker, 8-byte model, 4 filler, 4-byte tag, 4 filler,
// 4-byte size) followed by its payload, all after one 16-byte file header.
std::string multiPackage(std::vector<Record> const& records)
{
    std::string out = "TQ-FWPKG-HEADER!"; // 16 bytes, not examined
    for (auto const& r : records) {
        std::uint32_t size =
            r.sizeField < 0 ? static_cast<std::uint32_t>(r.payload.size()) : static_cast<std::uint32_t>(r.sizeField);
        out += "recordhd";
        put(out, r.model, 8);
        out += "....";
        put(out, r.tag, 4);
        out += "....";
        // The size is written big-endian, most significant byte first, so a size of 5 gives the
        // bytes 00 00 00 05.
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>((size >> shift) & 0xFF);
        out += r.payload;
    }
    return out;
}

// The layout is an 8-byte marker, a 4-byte tag, 4 filler bytes, then a 32-byte model name starting
// at offset 16, then bodySize bytes of 'b'.
std::string singlePackage(std::string const& tag, std::string const& model, std::size_t bodySize = 100)
{
    std::string out = "PKGHEAD!";
    put(out, tag, 4);
    out += "....";
    put(out, model, 32);
    out += std::string(bodySize, 'b');
    return out;
}

using Store = std::unordered_map<int, std::vector<std::uint8_t>>;

// The callback sizes the store's buffer for the reported type and hands back where the payload
// goes, so a later record for the same type reuses and overwrites that buffer.
Store parse(std::string const& bytes, firmware::MultiPackageScan* scan = nullptr)
{
    Store store;
    std::istringstream in(bytes);
    auto s = firmware::readMultiPackage(in, [&](int type, std::uint32_t size) {
        auto& b = store[type];
        b.resize(size);
        return b.data();
    });
    if (scan)
        *scan = s;
    return store;
}

std::string text(std::vector<std::uint8_t> const& b)
{
    return std::string(b.begin(), b.end());
}

// Only the exact lowercase final extension decides the kind, so uppercase names, "tar.gz" and a
// trailing ".bak" are not packages.
TEST(FirmwarePackage, KindOfPath)
{
    using K = firmware::PackageKind;
    std::vector<std::pair<std::string, K>> const cases{
        {"/x/all.fwpkg", K::MultiPackage},
        {".fwpkg", K::MultiPackage},
        {"a.fwpkg", K::MultiPackage},
        {"/x/ALL.FWPKG", K::NotAPackage},
        {"up.pkg", K::SinglePackage},
        {".pkg", K::SinglePackage},
        {"pkg", K::NotAPackage},
        {"up.tgz", K::CompressedPackage},
        {".tgz", K::CompressedPackage},
        {"up.tar.gz", K::NotAPackage},
        {"", K::NotAPackage},
        {"a.fwpkg.bak", K::NotAPackage},
    };
    for (auto const& [path, kind] : cases)
        EXPECT_EQ(firmware::packageKindOfPath(path), kind) << path;
}

TEST(FirmwarePackage, MultiPackageRecords)
{
    struct Case {
        char const* what;
        std::vector<Record> records;
        std::map<int, std::string> expected;
    };
    std::vector<Case> const cases{
        {"one record per model", {{"VR-1", "PKG", "one"}, {"VS-9", "", "nine"}}, {{VR1, "one"}, {VS9, "nine"}}},
        {"the later record for a model wins", {{"VR-6", "PKG", "first"}, {"VR-6", "PKG", "second"}}, {{VR6, "second"}}},
        {"VP-8 and VR-7 need the TGZ tag; others are stepped over",
         {{"VP-8", "PKG", "wrong"},
          {"VR-7", "tgz", "case"},
          {"VP-8", "TGZ", "vp8"},
          {"VR-7", "TGZ", "vr7"},
          {"VA-4", "TGZ", "va4"}},
         {{VP8, "vp8"}, {VR7, "vr7"}, {VA4, "va4"}}},
        {"unknown model stepped over",
         {{"XX-1", "PKG", std::string(1000, 'x')}, {"VL-6", "PKG", "vl6"}},
         {{VL6, "vl6"}}},
        {"alias name", {{"PX-9", "PKG", "alias"}}, {{VS9, "alias"}}},
        {"a name filling all 8 bytes is used whole",
         {{"VR-1XXXX", "PKG", "no"}, {"VC-2", "PKG", "vc2"}},
         {{VC2, "vc2"}}},
        {"empty payload", {{"VR-5", "PKG", ""}}, {{VR5, ""}}},
        {"no records", {}, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        firmware::MultiPackageScan scan;
        Store store = parse(multiPackage(c.records), &scan);
        EXPECT_FALSE(scan.truncated);
        // The count includes every record read, also those stepped over for an unknown model or a
        // wrong tag.
        EXPECT_EQ(scan.records, static_cast<int>(c.records.size()));
        std::map<int, std::string> got;
        for (auto const& [type, payload] : store)
            got[type] = text(payload);
        EXPECT_EQ(got, c.expected);
    }
}

// Each case ends early; the reader must report truncation, never request a buffer larger than the
// whole input, and never store the cut VR-3 record.
TEST(FirmwarePackage, CutShortFilesStopWithoutHugeAllocations)
{
    std::string const good = multiPackage({{"VR-1", "PKG", "good"}});
    struct Case {
        char const* what;
        std::string bytes;
    };
    // The cases are a size field near 4 GiB, a payload one byte short of its field, a record
    // header cut after the model name, and a file header cut to 5 bytes.
    std::vector<Case> const cases{
        {"size field far beyond the file", multiPackage({{"VR-1", "PKG", "good"}, {"VR-3", "PKG", "abc", 0xFFFFFFF0}})},
        {"payload one byte short", good + multiPackage({{"VR-3", "PKG", "abcd", 5}}).substr(16)},
        {"record header cut", good + std::string("recordhdVR-3\0\0\0\0....", 20)},
        {"file header only, cut", std::string("TQ-FW")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint32_t> asked;
        std::istringstream in(c.bytes);
        Store store;
        auto scan = firmware::readMultiPackage(in, [&](int type, std::uint32_t size) {
            asked.push_back(size);
            auto& b = store[type];
            b.resize(size);
            return b.data();
        });
        EXPECT_TRUE(scan.truncated);
        // The callback only sees sizes the reader chose to request, so this bounds every
        // allocation by the input length.
        for (auto size : asked)
            EXPECT_LE(size, c.bytes.size());
        // The callback is what creates a store entry, so this also shows no VR-3 buffer was ever
        // asked for.
        EXPECT_EQ(store.count(VR3), 0u);
    }
}

TEST(FirmwarePackage, ReadsFilesAndReportsUnopenable)
{
    // The process id keeps test runs going at the same time from writing the same file.
    auto path = fs::temp_directory_path() / ("tq-fw-" + std::to_string(getpid()) + ".fwpkg");
    std::ofstream(path, std::ios::binary) << multiPackage({{"VR-2N", "PKG", "two"}, {"VP-8", "TGZ", "eight"}});
    Store store{{VA4, {1, 2, 3}}}; // emptied first
    ASSERT_TRUE(firmware::readMultiPackageFile(path.string(), store));
    // Two entries, not three, shows the VA4 entry given beforehand was dropped.
    EXPECT_EQ(store.size(), 2u);
    EXPECT_EQ(text(store[VR2N]), "two");
    EXPECT_EQ(text(store[VP8]), "eight");
    fs::remove(path);
    // Once the file is removed, opening fails and the call returns false, but the store is still
    // emptied.
    EXPECT_FALSE(firmware::readMultiPackageFile(path.string(), store));
    EXPECT_TRUE(store.empty());
}

TEST(FirmwarePackage, SinglePackageCompatibility)
{
    struct Case {
        std::string bytes;
        int expected;
        bool matches;
    };
    // A match needs the tag "INFO" and a model name, read from offset 16 and possibly cut short by
    // the end of the data, that maps to the expected type; data cut to 20 bytes still holds
    // "VR-6", while 18 bytes leaves only "VR".
    std::vector<Case> const cases{
        {singlePackage("INFO", "VR-6"), VR6, true},
        {singlePackage("INFO", "VR-6"), VR1, false},
        {singlePackage("INF0", "VR-6"), VR6, false}, // not "INFO": whatever the model says
        {singlePackage("INFO", "PX-7"), VR7, true},
        {singlePackage("INFO", "nobody"), 0, false},               // an unknown model is never compatible
        {singlePackage("INFO", "VR-6", 0), VR6, true},             // header only
        {singlePackage("INFO", "VR-6").substr(0, 20), VR6, true},  // cut inside the name: "VR-6"
        {singlePackage("INFO", "VR-6").substr(0, 18), VR6, false}, // "VR"
        {std::string("short"), VR6, false},
        {std::string(), VR6, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // The bytes are copied into a vector so that the vector form of the check is the one
        // tested.
        std::vector<std::uint8_t> b(cases[i].bytes.begin(), cases[i].bytes.end());
        EXPECT_EQ(firmware::singlePackageMatchesType(b, cases[i].expected), cases[i].matches);
    }
}

} // namespace
