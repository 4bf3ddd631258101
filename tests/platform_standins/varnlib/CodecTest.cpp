// The wire codec against the shared test vectors (tests/platform_standins/varnlib/vectors), which were
// written from the protocol document apart from this codec.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "Codec.h"
#include "VarnValues.h"
#include "varnlib/DataBuffer.h"

namespace codec = tq::varn::codec;
using tq::varn::DataBuffer;
using tq::varn::DataType;

using tqtest::int32;

namespace {

// Built from the TQ_SOURCE_DIR compile definition, so the vectors are found in the source tree
// whatever the working directory.
std::filesystem::path vectorsDir()
{
    return std::filesystem::path(TQ_SOURCE_DIR) / "tests" / "platform_standins" / "varnlib" / "vectors";
}

// Reads the whole file as bytes. A missing file fails the current test but returns an empty
// vector, which the caller's decode then rejects as well.
std::vector<std::uint8_t> readVector(std::string const& name)
{
    std::ifstream in(vectorsDir() / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Failing the test on rejection, it still returns a default Message so the caller's own checks can
// run.
codec::Message decodeVector(std::string const& name)
{
    auto const bytes = readVector(name);
    auto m = codec::decode(bytes.data(), bytes.size());
    EXPECT_TRUE(m.has_value()) << name;
    return m.value_or(codec::Message{});
}

// Two hex digits per byte; a trailing odd digit is ignored. For example, "abc" passes i=0 (0+1<3)
// and pushes 0xab, then stops at i=2 because 3<3 is false.
DataBuffer bytesValue(std::string const& hex)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return DataBuffer(out, DataType::Byte);
}

// Parses colon-separated MAC text.
tq::adapters::MacAddress mac(char const* text)
{
    return tq::adapters::MacAddress(text, ':');
}

} // namespace

TEST(VarnCodec, EveryGoodVectorRoundTrips)
{
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(vectorsDir())) {
        auto const name = entry.path().filename().string();
        // rfind(prefix, 0) == 0 is a starts-with test, so good vectors are the .bin files whose
        // names do not begin with bad_.
        if (entry.path().extension() != ".bin" || name.rfind("bad_", 0) == 0)
            continue;
        ++count;
        auto const bytes = readVector(name);
        auto const m = codec::decode(bytes.data(), bytes.size());
        ASSERT_TRUE(m.has_value()) << name;
        // Re-encoding must reproduce every input byte, so decode has to keep all that the encoding
        // needs.
        EXPECT_EQ(codec::encode(*m), bytes) << name;
    }
    // The minimum count keeps a missing or misplaced vectors folder from passing with zero files.
    EXPECT_GE(count, 15);
}

TEST(VarnCodec, EveryBadVectorIsRejected)
{
    int count = 0;
    for (auto const& entry : std::filesystem::directory_iterator(vectorsDir())) {
        auto const name = entry.path().filename().string();
        // Bad vectors are picked by prefix alone, whatever their extension.
        if (name.rfind("bad_", 0) != 0)
            continue;
        ++count;
        auto const bytes = readVector(name);
        EXPECT_FALSE(codec::decode(bytes.data(), bytes.size()).has_value()) << name;
    }
    EXPECT_GE(count, 15);
}

TEST(VarnCodec, ProbeAndAnswerFields)
{
    auto const probe = decodeVector("probe.bin");
    EXPECT_EQ(probe.type, codec::MsgType::Probe);
    EXPECT_EQ(probe.sequence, 7u);
    auto const& p = std::get<codec::Probe>(probe.body);
    EXPECT_EQ(p.scanId, 0x11223344u);
    EXPECT_EQ(p.maxValueLength, 360);
    EXPECT_EQ(p.objectIds, (std::vector<std::uint32_t>{0x10001, 0x10002, 0xF0015}));

    auto const answer = decodeVector("answer.bin");
    auto const& a = std::get<codec::Answer>(answer.body);
    EXPECT_EQ(answer.sequence, 7u);
    EXPECT_EQ(a.scanId, 0x11223344u);
    ASSERT_EQ(a.units.size(), 1u);
    EXPECT_EQ(a.units[0].mac, mac("00:1A:2B:3C:4D:5E"));
    EXPECT_EQ(a.units[0].port, 0u);
    ASSERT_EQ(a.units[0].objects.size(), 3u);
    EXPECT_EQ(a.units[0].objects[0].first, 0x10001u);
    EXPECT_EQ(a.units[0].objects[0].second, int32(0x200));
    EXPECT_EQ(a.units[0].objects[1].second.string(), "VS-9");
    // The digest keeps its zero bytes.
    EXPECT_EQ(a.units[0].objects[2].first, 0xF0015u);
    EXPECT_EQ(a.units[0].objects[2].second, bytesValue("00112233445566778899aabbccddee00"));

    auto const two = decodeVector("answer_two_units.bin");
    auto const& t = std::get<codec::Answer>(two.body);
    ASSERT_EQ(t.units.size(), 2u);
    // Reads go by element index of the buffer's type: int16At(1) is the second two-byte value.
    EXPECT_EQ(t.units[0].objects[0].second.int32At(0), -1024);
    EXPECT_EQ(t.units[0].objects[1].second.int16At(0), -2);
    EXPECT_EQ(t.units[0].objects[1].second.int16At(1), 300);
    EXPECT_EQ(t.units[1].mac, mac("00:1A:2B:3C:4D:5F"));
    EXPECT_EQ(t.units[1].port, 1u);
    EXPECT_EQ(t.units[1].objects[0].second.floatAt(0), 1.5f);
}

TEST(VarnCodec, RawBatchAndSessionFields)
{
    auto const raw = decodeVector("raw_batch.bin");
    auto const& b = std::get<codec::RawBatch>(raw.body);
    EXPECT_EQ(b.mac, mac("00:1A:2B:3C:4D:5E"));
    EXPECT_EQ(b.ip, (std::array<std::uint8_t, 4>{10, 0, 0, 5}));
    ASSERT_EQ(b.requests.size(), 2u);
    EXPECT_EQ(b.requests[0].operation, tq::varn::Request::Set);
    EXPECT_EQ(b.requests[0].objectId, 0x50001u);
    EXPECT_EQ(b.requests[0].value, int32(1));
    EXPECT_EQ(b.requests[1].value, int32(0xB007));

    auto const req = decodeVector("request.bin");
    auto const& r = std::get<codec::RequestList>(req.body);
    ASSERT_EQ(r.requests.size(), 2u);
    EXPECT_EQ(r.requests[0].value.string(), "Stage left");
    EXPECT_EQ(r.requests[1].operation, tq::varn::Request::Get);
    EXPECT_EQ(r.requests[1].value.getDataType(), DataType::Undefined);

    auto const resp = decodeVector("response.bin");
    auto const& results = std::get<codec::ResponseList>(resp.body).results;
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].status, 0);
    EXPECT_EQ(results[1].status, 3);

    auto const ack = decodeVector("hello_ack.bin");
    EXPECT_EQ(std::get<codec::HelloAck>(ack.body).mac, mac("00:1A:2B:3C:4D:5E"));
    auto const push = decodeVector("push.bin");
    EXPECT_EQ(push.sequence, 0u);
    EXPECT_EQ(std::get<codec::Push>(push.body).objectId, 0x40002u);
    EXPECT_EQ(std::get<codec::Push>(push.body).value, int32(2));
    EXPECT_EQ(decodeVector("pong.bin").type, codec::MsgType::Pong);
}

TEST(VarnCodec, EncodeRefusesWhatCannotTravel)
{
    codec::Message m;
    m.type = codec::MsgType::Request;
    codec::RequestList list;
    tq::varn::Request r;
    r.objectId = 1;
    // An Int32 element is four bytes, so three bytes make no whole element and encode throws.
    r.value = DataBuffer(std::vector<std::uint8_t>(3, 0), DataType::Int32); // not a whole element
    list.requests.push_back(r);
    m.body = list;
    EXPECT_THROW(codec::encode(m), codec::EncodeError);

    // One byte over MaxValueLength is refused.
    list.requests[0].value = DataBuffer(std::vector<std::uint8_t>(codec::MaxValueLength + 1, 'a'), DataType::Byte);
    m.body = list;
    EXPECT_THROW(codec::encode(m), codec::EncodeError);

    // 256 requests are refused, and so is the empty list below.
    list.requests.assign(256, tq::varn::Request{});
    m.body = list;
    EXPECT_THROW(codec::encode(m), codec::EncodeError);

    list.requests.clear(); // no request at all
    m.body = list;
    EXPECT_THROW(codec::encode(m), codec::EncodeError);

    m.body = codec::Empty{}; // body of another type
    EXPECT_THROW(codec::encode(m), codec::EncodeError);
}

TEST(VarnCodec, EveryTruncationOfEveryVectorIsRejected)
{
    for (auto const& entry : std::filesystem::directory_iterator(vectorsDir())) {
        auto const name = entry.path().filename().string();
        if (entry.path().extension() != ".bin" || name.rfind("bad_", 0) == 0)
            continue;
        auto const bytes = readVector(name);
        // Every proper prefix, from zero bytes up to one short of the full length, must be
        // rejected, so no message decodes before its last byte has arrived.
        for (std::size_t n = 0; n < bytes.size(); ++n)
            EXPECT_FALSE(codec::decode(bytes.data(), n).has_value()) << name << " cut to " << n;
    }
}

TEST(VarnDataBuffer, PushBackFollowsTheDataType)
{
    struct Case {
        DataType type;
        std::int32_t value;
        std::vector<std::uint8_t> expected; // host order, little-endian machine
    };
    // The value is narrowed to the element type: Byte keeps only 0x34, and Int16 keeps 0x5678,
    // stored as 78 56.
    Case const cases[] = {
        {DataType::Byte, 0x1234, {0x34}},
        {DataType::Int16, 0x12345678, {0x78, 0x56}},
        {DataType::Int32, 0xB007, {0x07, 0xB0, 0x00, 0x00}},
        {DataType::Int32, -1, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (auto const& c : cases) {
        DataBuffer b(c.type);
        b.push_back(c.value);
        EXPECT_EQ(b.bytes(), c.expected) << tq::varn::dataTypeName(c.type);
    }
    // A Float buffer stores the integer as the float value 3.0, not as the integer's bits.
    DataBuffer f(DataType::Float);
    f.push_back(3);
    EXPECT_EQ(f.floatAt(0), 3.0f);

    DataBuffer undefined;
    try {
        undefined.push_back(1);
        FAIL() << "no exception";
    } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), "Trying to push_back without first defining a DataType");
    }
    // An out-of-range DataType throws runtime_error, while the Undefined case above throws
    // invalid_argument.
    DataBuffer unknown(static_cast<DataType>(9));
    try {
        unknown.push_back(1);
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Unknown type during push_back");
    }
}

TEST(VarnDataBuffer, StringStopsAtTheFirstZeroAndNeedsByte)
{
    // string() stops at the first zero, but size() still counts all four bytes.
    std::uint8_t const raw[] = {'a', 'b', 0, 'c'};
    DataBuffer b(raw, sizeof raw, DataType::Byte);
    EXPECT_EQ(b.string(), "ab");
    EXPECT_EQ(b.size(), 4u);
    EXPECT_EQ(DataBuffer(std::string("name")).getDataType(), DataType::Byte);

    DataBuffer i(DataType::Int32);
    i.push_back(5);
    try {
        (void)i.string();
        FAIL() << "no exception";
    } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), "Requesting string but DataType is not of Byte type");
    }
    // Reads past the end or of another type give nothing, never throw.
    EXPECT_EQ(i.int32At(1), std::nullopt);
    // Here nullopt comes from the Byte type, not from the length.
    EXPECT_EQ(b.int32At(0), std::nullopt);
    // Appending a part of itself.
    b.append(b.data(), 2);
    // The source pointer points into the buffer that is growing, yet the two appended bytes are
    // the original first two, so 'a' lands at index 4.
    EXPECT_EQ(b.size(), 6u);
    EXPECT_EQ(b.data()[4], 'a');
}

TEST(VarnDataBuffer, WireValuesAreBigEndian)
{
    DataBuffer v(DataType::Int32);
    v.push_back(0x01020304);
    std::vector<std::uint8_t> out;
    codec::encodeValue(v, out);
    // The four value bytes come last, most significant first, after a three-byte prefix; on a
    // little-endian host this is the reverse of their order in memory.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 0, 4, 1, 2, 3, 4}));
}
