// The object list: the shipped file, malformed lines, odd files, and lookups while a
// list is being replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "TempDir.h"
#include "varnlib/ObjectList.h"

namespace ol = tq::varn::objectlist;
using tq::varn::DataType;
using tq::varn::Error;

namespace {

using tqtest::TempDir;

// Builds the path from the source-root macro TQ_SOURCE_DIR, so every test loads the same file
// whatever the working directory.
std::string shippedList()
{
    return std::string(TQ_SOURCE_DIR) + "/platform_standins/varnlib/resources/obj_tq.eol";
}

} // namespace

TEST(VarnObjectList, ShippedListHasEveryObjectTheScannerUses)
{
    auto const [err, messages] = ol::loadObjectListFromFile(shippedList());
    ASSERT_EQ(err, Error::Ok) << (messages.empty() ? "" : messages.front());
    struct Expected {
        char const* mnemonic;
        DataType type;
    };
    Expected const expected[] = {
        {"DEV_TYPE", DataType::Int32},          {"DEV_NAME", DataType::Byte},
        {"DEV_UNIT_NAME", DataType::Byte},      {"DEV_SERIAL", DataType::Byte},
        {"DEV_PKG_VER", DataType::Byte},        {"DEV_PKG_TAG", DataType::Byte},
        {"DEV_ATTRIBUTES", DataType::Int32},    {"LYT_CURRENT", DataType::Int32},
        {"LYT_NAME", DataType::Byte},           {"PRS_CURRENT", DataType::Int32},
        {"PRS_NAME", DataType::Byte},           {"CFG_CURRENT", DataType::Int32},
        {"CFG_NAME", DataType::Byte},           {"NETHOST_IP", DataType::Byte},
        {"NETHOST_IP_R", DataType::Byte},       {"HMI_BLINK_ENABLE", DataType::Int32},
        {"HMI_UPDATE_STATUS", DataType::Int32}, {"SYS_NETWORK_MODE_TARGET", DataType::Int32},
        {"SYS_RESET", DataType::Int32},         {"SYS_RESET_WAIT", DataType::Int32},
        {"HTTP_AUTH_ENABLE", DataType::Int32},  {"HTTP_AUTH_HASH", DataType::Byte},
        {"SEC_PASS_ENABLE", DataType::Int32},   {"SEC_PIN_ENABLE", DataType::Int32},
    };
    // Equal counts mean the file holds exactly these 24 objects, so an extra entry fails the test
    // as surely as a missing one.
    EXPECT_EQ(ol::allObjects().size(), std::size(expected));
    for (auto const& e : expected) {
        auto const info = ol::objectByMnemonic(e.mnemonic);
        ASSERT_TRUE(info.has_value()) << e.mnemonic;
        EXPECT_EQ(info->type, e.type) << e.mnemonic;
        // The id lookup must agree with the record found by mnemonic, and no object may have id 0,
        // which the loader rejects as an invalid object id.
        auto const [lookupErr, id] = ol::mnemonicToId(e.mnemonic);
        EXPECT_EQ(lookupErr, Error::Ok);
        EXPECT_EQ(id, info->id);
        EXPECT_NE(id, 0u);
    }
    // The authentication dialog writes this id without a lookup.
    EXPECT_EQ(ol::mnemonicToId("HTTP_AUTH_HASH").second, 0xF0015u);
    // An unknown mnemonic gives UnknownMnemonic together with id 0; the pair comparison checks
    // both.
    EXPECT_EQ(ol::mnemonicToId("NO_SUCH_OBJECT"), std::make_pair(Error::UnknownMnemonic, 0u));
    EXPECT_EQ(ol::objectById(0xF0015)->mnemonic, "HTTP_AUTH_HASH");
}

// Each rejected case must yield a message that starts with its line tag and contains the expected
// phrase; accepted cases must yield none and must still load.
TEST(VarnObjectList, MalformedLinesAreReportedAndSkipped)
{
    struct Case {
        char const* line;
        char const* message; // part of the parse error, "" = accepted
    };
    // DUPLICATE_ID reuses GOOD's id 0x10 and the 0x19 line reuses the mnemonic GOOD, so the
    // earlier line wins both clashes; a second format line in the body is an error too.
    Case const cases[] = {
        {"0x10 GOOD Int32 R", ""},
        {"0x11 GOOD_TOO Byte RW 16   # comment", ""},
        {"33 DECIMAL_ID Float W", ""},
        {"0x12 MISSING Int32", "expected <id>"},
        {"0x13 TOO MANY FIELDS R 4 5", "expected <id>"},
        {"0x0 ZERO_ID Int32 R", "invalid object id"},
        {"0x1FFFFFFFF TOO_BIG Int32 R", "invalid object id"},
        {"zz BAD_ID Int32 R", "invalid object id"},
        {"0x14 lower_case Int32 R", "invalid mnemonic"},
        {"0x15 9STARTS_WITH_DIGIT Int32 R", "invalid mnemonic"},
        {"0x16 BAD_TYPE Int64 R", "unknown data type"},
        {"0x17 BAD_ACCESS Int32 X", "unknown access"},
        {"0x18 BAD_LENGTH Byte R 0", "invalid max length"},
        {"0x10 DUPLICATE_ID Int32 R", "duplicate object id"},
        {"0x19 GOOD Int32 R", "duplicate mnemonic"},
        {"eol 2", "unsupported format line"},
    };
    // The header ends in CRLF and must not count as an error: the only messages beyond the 13
    // rejected cases are the two lines added after them.
    std::string text = "eol 1\r\n";
    for (auto const& c : cases)
        text += std::string(c.line) + "\n";
    text += std::string(2000, 'A') + "\n"; // an over-long line
    // The explicit length 23 keeps the embedded NUL; the const char* constructor would stop at it
    // and leave only "0x20 ZERO".
    text += std::string("0x20 ZERO\0BYTE Int32 R\n", 23);

    auto const [err, messages] = ol::loadObjectListFromText(text);
    EXPECT_EQ(err, Error::ParseErrors);
    std::size_t expectedErrors = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string const lineTag = "line " + std::to_string(i + 2) + ": ";
        bool found = false;
        for (auto const& m : messages)
            if (m.rfind(lineTag, 0) == 0) {
                found = true;
                EXPECT_NE(m.find(cases[i].message), std::string::npos) << m;
            }
        // A non-empty expected message marks a rejected line, which must have produced a message;
        // as a bool it adds 1 to the count below, giving 13 of the 16 cases.
        EXPECT_EQ(found, *cases[i].message != 0) << cases[i].line;
        expectedErrors += *cases[i].message != 0;
    }
    EXPECT_EQ(messages.size(), expectedErrors + 2);
    EXPECT_EQ(ol::mnemonicToId("GOOD").second, 0x10u);
    EXPECT_EQ(ol::mnemonicToId("GOOD_TOO").second, 0x11u);
    EXPECT_EQ(ol::objectByMnemonic("GOOD_TOO")->maxLength, 16u);
    EXPECT_EQ(ol::mnemonicToId("DECIMAL_ID").second, 33u);
    // Exactly the three accepted lines make up the list: a load with parse errors still installs
    // the lines that parsed, and nothing else.
    EXPECT_EQ(ol::allObjects().size(), 3u);
}

// Each failing load must return its error and leave the shipped list loaded before it in place, as
// the DEV_TYPE lookup afterwards confirms.
TEST(VarnObjectList, FilesThatCannotBeAListLeaveThePreviousOne)
{
    ASSERT_EQ(ol::loadObjectListFromFile(shippedList()).first, Error::Ok);
    TempDir dir;
    EXPECT_EQ(ol::loadObjectListFromFile(dir.path().string() + "/missing.eol").first, Error::FileNotFound);
    EXPECT_EQ(ol::loadObjectListFromFile(dir.path().string()).first, Error::FileReadError); // a folder
    std::string const fifo = dir.path().string() + "/fifo.eol";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(ol::loadObjectListFromFile(fifo).first, Error::FileReadError); // and does not hang
    // One byte over 1 MiB (2^20 + 1 = 1048577); every byte is '#', so the rejection comes from the
    // size, not the content.
    std::string const big = dir.file("big.eol", std::string((1u << 20) + 1, '#'));
    EXPECT_EQ(ol::loadObjectListFromFile(big).first, Error::FileReadError);
    EXPECT_EQ(ol::mnemonicToId("DEV_TYPE").first, Error::Ok); // still the shipped list

    // A readable file of garbage loads as an (empty) list with errors, never a crash.
    std::string garbage;
    // Since 7919 is odd, i * 7919 mod 256 runs through all 256 byte values every 256 steps, NUL,
    // CR and LF included, and gives the same bytes on every run.
    for (int i = 0; i < 5000; ++i)
        garbage += static_cast<char>((i * 7919) % 256);
    auto const [err, messages] = ol::loadObjectListFromFile(dir.file("garbage.eol", garbage));
    EXPECT_EQ(err, Error::ParseErrors);
    // However many lines fail, the test requires at most 101 messages.
    EXPECT_LE(messages.size(), 101u);

    // After clearing, lookups report NoObjectList rather than UnknownMnemonic, still with id 0.
    ol::clearObjectList();
    EXPECT_EQ(ol::mnemonicToId("DEV_TYPE"), std::make_pair(Error::NoObjectList, 0u));
}

// Four readers look up one mnemonic in a loop while the main thread reloads the same file 30
// times; a single failed or wrong lookup means a reader saw the list missing or incomplete during
// a replacement.
TEST(VarnObjectList, LookupsStayConsistentWhileTheListIsReplaced)
{
    ASSERT_EQ(ol::loadObjectListFromFile(shippedList()).first, Error::Ok);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                auto const [err, id] = ol::mnemonicToId("HTTP_AUTH_HASH");
                if (err != Error::Ok || id != 0xF0015u)
                    ++bad;
            }
        });
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(ol::loadObjectListFromFile(shippedList()).first, Error::Ok);
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}
