// The reader of the unit's replies, without Qt: line classification, storing, and the
// incremental reading compared with a full re-read at every arrival.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ReferenceReplies.h"
#include "ReplyParser.h"

using namespace tollvik;
using reference::FullReread;
using reference::Incremental;
using reference::Reaction;

namespace {

// A ten-line reply that uses every key once, with each line ended by "\r\n". Its network mode is
// "n", so the stored mode is 0, and two of the streams below reuse it.
const std::string kInfoReply = "device type = 0x00000008\r\n"
                               "s/n device = D-1234\r\n"
                               "version fw = 3.1.4\r\n"
                               "s/n board = B-77\r\n"
                               "mac address = 00:1A:2B:3C:4D:5E\r\n"
                               "board id = 42\r\n"
                               "network mode = n\r\n"
                               "ip(n) port(x) = 192.168.1.20 255.255.255.0 192.168.1.1\r\n"
                               "ip(r) port(1) = 192.168.1.20 255.255.255.0 0.0.0.0\r\n"
                               "ip(r) port(2) = 192.168.2.20 255.255.255.0 0.0.0.0\r\n";

} // namespace

TEST(ReplyLines, ClassifiesAsTheProtocolSays)
{
    // The key and value are compared only when kind is Key, so in the other rows the {} key and ""
    // value are never checked.
    struct Case {
        std::string line;
        LineKind kind;
        ReplyKey key;
        std::string value;
    };
    // The rows pin the exact form of each line. "Done." must be the whole line, with no space and
    // no '\r' around it, while "Error!" only has to start the line. A key line needs the lowercase
    // key, one space on each side of '=', and no second " = "; any further spaces belong to the
    // value.
    const std::vector<Case> cases{
        {"Done.", LineKind::Done, {}, ""},
        {" Done.", LineKind::Other, {}, ""},
        {"Done. ", LineKind::Other, {}, ""},
        {"Done.\r", LineKind::Other, {}, ""},
        {"Error!", LineKind::Error, {}, ""},
        {"Error! bad gateway", LineKind::Error, {}, ""},
        {" Error!", LineKind::Other, {}, ""},
        {"mac address = 00:1A:2B:3C:4D:5E", LineKind::Key, ReplyKey::MacAddress, "00:1A:2B:3C:4D:5E"},
        {"Mac address = 00:1A", LineKind::Other, {}, ""},
        {"mac address=00:1A", LineKind::Other, {}, ""},
        {"mac address  = 00:1A", LineKind::Other, {}, ""},
        {"mac address = a = b", LineKind::Other, {}, ""},
        {"mac address =  spaced", LineKind::Key, ReplyKey::MacAddress, " spaced"},
        {"mac address = ", LineKind::Key, ReplyKey::MacAddress, ""},
        {"board id = 7", LineKind::Key, ReplyKey::BoardId, "7"},
        {"s/n board = B", LineKind::Key, ReplyKey::BoardSerial, "B"},
        {"s/n device = D", LineKind::Key, ReplyKey::DeviceSerial, "D"},
        {"device type = 0x1", LineKind::Key, ReplyKey::DeviceType, "0x1"},
        {"network mode = r", LineKind::Key, ReplyKey::NetworkMode, "r"},
        {"ip(n) port(x) = a b c", LineKind::Key, ReplyKey::Normal, "a b c"},
        {"ip(r) port(1) = a b c", LineKind::Key, ReplyKey::Port1, "a b c"},
        {"ip(r) port(2) = a b c", LineKind::Key, ReplyKey::Port2, "a b c"},
        {"version fw = 1.0", LineKind::Key, ReplyKey::FirmwareVersion, "1.0"},
        {"firmware = 1.0", LineKind::Other, {}, ""},
        {"", LineKind::Other, {}, ""},
    };
    // SCOPED_TRACE adds the line to any failure message, since the loop alone would not show which
    // row failed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const ClassifiedLine got = classifyLine(c.line);
        EXPECT_EQ(got.kind, c.kind);
        if (c.kind == LineKind::Key) {
            EXPECT_EQ(got.key, c.key);
            EXPECT_EQ(got.value, c.value);
        }
    }
}

TEST(ReplyLines, StoresValuesAsTheProtocolSays)
{
    RawDeviceInfo record;
    // NetworkMode stores 1 only for exactly "r"; "n", "R", "r " and the empty value all store 0.
    // The loop sets 1 before each of them so that every store is seen to clear it.
    EXPECT_TRUE(storeValue(record, ReplyKey::NetworkMode, "r"));
    EXPECT_EQ(record.networkMode, 1);
    for (const char* other : {"n", "R", "r ", ""}) {
        storeValue(record, ReplyKey::NetworkMode, "r");
        storeValue(record, ReplyKey::NetworkMode, other);
        EXPECT_EQ(record.networkMode, 0) << other;
    }

    // A triple must split at single spaces into exactly three parts. A double space yields four
    // parts, one of them empty, so it fails like "a b c d", two parts or an empty value.
    EXPECT_TRUE(storeValue(record, ReplyKey::Normal, "10.0.0.2 255.0.0.0 10.0.0.1"));
    const RawAddressTriple good{"10.0.0.2", "255.0.0.0", "10.0.0.1"};
    EXPECT_EQ(record.normal, good);
    // A failed store returns false and leaves the earlier triple as it was, so record.normal still
    // equals good after every bad value.
    for (const char* bad : {"10.0.0.3  255.0.0.0 10.0.0.1", "10.0.0.3 255.0.0.0", "a b c d", ""}) {
        EXPECT_FALSE(storeValue(record, ReplyKey::Normal, bad)) << bad;
        EXPECT_EQ(record.normal, good) << bad;
    }
    // Two spaces split into three empty parts, which passes the count and stores an all-empty
    // triple.
    EXPECT_TRUE(storeValue(record, ReplyKey::Port2, "  ")); // three empty parts
    EXPECT_EQ(record.port2, RawAddressTriple{});
}

// Streams chosen for their awkward spots, read in many ways: the incremental reader must give
// what a full re-read gives after every arrival.
TEST(ReplyParser, GivesWhatAFullRereadGivesWhateverTheSplit)
{
    // Each stream holds an awkward spot: Done. before data, text after Done., a value containing "
    // = ", no final line end, a lone '\r' or '\n', Done. glued to Done., a repeated key whose
    // second value is bad, and a NUL byte. The length 24 keeps the NUL that a plain literal would
    // stop at.
    const std::vector<std::string> streams{
        kInfoReply,
        "Done.\r\n" + kInfoReply,
        "mac address = A\r\nDone.\r\nboard id = after done\r\nversion fw = tail",
        "mac address = A\r\nmac address = B = D\r\n",
        "Error! bad\r\nmac address = X\r\n",
        "Error!",
        "Done.",
        "Done.Done.\r\nDone.\r\nDone.",
        "network mode = r\r\nip(r) port(1) = 1 2 3\r\nip(r) port(1) = 1  3\r\n\r\r\n\r\n\n",
        "version fw = 1\r\rversion fw = 2\n\rversion fw = 3\r",
        "ip(n) port(x) = a b c\r\nip(n) port(x) = a b\r\n",
        std::string("mac address = with\0nul\r\n", 24),
    };
    // A fixed seed gives the same random splits on every run, so a failure can be repeated.
    std::mt19937 random(20240611);
    for (const std::string& stream : streams) {
        std::vector<std::vector<std::size_t>> splits;
        // Each split lists consecutive piece sizes that sum to the stream size: one piece, single
        // bytes, every two-piece cut, and 50 random splits.
        splits.push_back({stream.size()});                            // whole
        splits.push_back(std::vector<std::size_t>(stream.size(), 1)); // byte by byte
        for (std::size_t at = 1; at < stream.size(); ++at)            // two pieces, every cut
            splits.push_back({at, stream.size() - at});
        for (int round = 0; round < 50; ++round) { // random pieces
            std::vector<std::size_t> sizes;
            for (std::size_t left = stream.size(); left > 0;) {
                // random() % 9 is 0 to 8, so pieces are 1 to 9 bytes, and the last one is cut to
                // what is left.
                const std::size_t n = std::min<std::size_t>(left, 1 + random() % 9);
                sizes.push_back(n);
                left -= n;
            }
            splits.push_back(sizes);
        }
        for (const auto& sizes : splits) {
            // Each split gets fresh readers, since each reader keeps its own buffer, record and
            // reactions.
            FullReread full;
            Incremental incremental;
            std::size_t pos = 0;
            for (std::size_t n : sizes) {
                const std::string_view piece = std::string_view(stream).substr(pos, n);
                pos += n;
                const bool fullUpdated = full.arrive(piece);
                const bool incrementalUpdated = incremental.arrive(piece);
                // Comparing after every piece, not only at the end, catches a difference that
                // later evens out. pos is then the end of the piece just read.
                ASSERT_EQ(incremental.parser.record(), full.record) << "stream " << stream << " cut at " << pos;
                ASSERT_EQ(incremental.reactions, full.reactions) << "stream " << stream << " cut at " << pos;
                ASSERT_EQ(incrementalUpdated, fullUpdated) << "stream " << stream << " cut at " << pos;
            }
        }
    }
}

// Byte-by-byte arrival splits every line into many parts. The reply has no Done. or Error!, so no
// reaction follows, and the final "\r\n" leaves no kept bytes.
TEST(ReplyParser, ReadsAnInfoReplyInPieces)
{
    Incremental reader;
    for (char byte : kInfoReply)
        reader.arrive(std::string_view(&byte, 1));
    const RawDeviceInfo& r = reader.parser.record();
    EXPECT_EQ(r.deviceType, "0x00000008");
    EXPECT_EQ(r.macAddress, "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(r.normal, (RawAddressTriple{"192.168.1.20", "255.255.255.0", "192.168.1.1"}));
    EXPECT_EQ(r.port2.ip, "192.168.2.20");
    EXPECT_EQ(r.networkMode, 0);
    EXPECT_TRUE(reader.reactions.empty());
    EXPECT_EQ(reader.parser.keptBytes(), 0u);
}

// A handler that does not send a command (the port is gone): each "Done." or "Error!" line
// still gets one reaction, however it is cut.
TEST(ReplyParser, ReactsOncePerLineWhenNoCommandFollows)
{
    // Unlike Incremental, this handler never resets the parser. The parser must therefore move
    // past a Done. or Error! line itself and must not report it again on a later parse.
    struct Counting : ReplyParser::Handler {
        int done = 0, error = 0;
        void onDoneLine() override { ++done; }
        void onErrorLine() override { ++error; }
    };
    // The cuts fall inside the markers and between '\r' and '\n'. An Error! line with text after
    // it, followed by a key line, still counts as one error.
    const std::vector<std::vector<std::string>> cases{
        {"Err", "or!", " bad", " value", "\r", "\n", "mac address = x\r\n"},
        {"Error! whole\r\n"},
        {"Done.", "\r\n"},
        {"Do", "ne.", "\r", "\n", "Done.\r\n"},
    };
    // Each pair is {done, error} for the case at the same index.
    const std::vector<std::pair<int, int>> expected{{0, 1}, {0, 1}, {1, 0}, {2, 0}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ReplyParser parser;
        Counting counting;
        for (const std::string& piece : cases[i]) {
            parser.append(piece);
            parser.parse(counting);
        }
        EXPECT_EQ(counting.done, expected[i].first) << i;
        EXPECT_EQ(counting.error, expected[i].second) << i;
    }
}

// Bytes appended while a handler call runs (a message box runs the event loop) are read by
// the outer call, never by a nested one.
TEST(ReplyParser, ReadsBytesAppendedDuringAHandlerCallAfterwards)
{
    // The nested append and parse run inside onDoneLine. The test expects the nested parse to
    // return false and the outer one to read the appended line.
    struct Nesting : ReplyParser::Handler {
        ReplyParser* parser = nullptr;
        int done = 0;
        bool nestedParseReturned = true;
        void onDoneLine() override
        {
            ++done;
            parser->append("mac address = during\r\n");
            nestedParseReturned = parser->parse(*this);
        }
        void onErrorLine() override {}
    };
    ReplyParser parser;
    Nesting nesting;
    nesting.parser = &parser;
    parser.append("Done.\r\n");
    // The outer call returns true because it reads the mac line appended during the handler call.
    EXPECT_TRUE(parser.parse(nesting));
    EXPECT_FALSE(nesting.nestedParseReturned);
    EXPECT_EQ(nesting.done, 1);
    EXPECT_EQ(parser.record().macAddress, "during");
}

// Each round ends the previous "version fw = x" line, adds a whole board id line and leaves a new
// 14-byte "version fw = x" unfinished. keptBytes staying at 14 through 20000 rounds shows that
// finished lines are dropped.
TEST(ReplyParser, KeepsOnlyTheUnfinishedLine)
{
    ReplyParser parser;
    struct None : ReplyParser::Handler {
        void onDoneLine() override {}
        void onErrorLine() override {}
    } none;
    for (int i = 0; i < 20000; ++i) {
        parser.append("\r\nboard id = " + std::to_string(i) + "\r\nversion fw = x");
        parser.parse(none);
        ASSERT_EQ(parser.keptBytes(), 14u);
    }
    EXPECT_EQ(parser.record().boardId, "19999");
    // The unfinished last line is still read, so firmwareVersion is "x" although no line end
    // followed it.
    EXPECT_EQ(parser.record().firmwareVersion, "x");
}

TEST(ReplyParser, ReadsOverlongLinesOnceComplete)
{
    // With a limit of 16, an unfinished 23-byte line is not read and firmwareVersion stays empty.
    // "abc\r\n" completes the line, and its 13-character value is then stored.
    Incremental reader(/*tentativeLimit=*/16);
    reader.arrive("version fw = 0123456789"); // 23 bytes: not read yet
    EXPECT_EQ(reader.parser.record().firmwareVersion, "");
    reader.arrive("abc\r\n");
    EXPECT_EQ(reader.parser.record().firmwareVersion, "0123456789abc");
    // This Error! line also exceeds the limit before its end arrives in the second piece, and it
    // yields exactly one Error reaction.
    reader.arrive("Error! a long explanation");
    reader.arrive(" that goes on\r\n");
    EXPECT_EQ(reader.reactions, std::vector<Reaction>{Reaction::Error});
}
