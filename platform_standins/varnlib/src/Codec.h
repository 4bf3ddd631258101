#pragma once

// Wire codec of the varn protocol (docs/varn-protocol.md). Decoding never trusts its
// input: every length is checked and anything that does not parse exactly is rejected.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/MacAddress.h"
#include "varnlib/DataBuffer.h"
#include "varnlib/Request.h"

namespace tq::varn::codec {

inline constexpr std::size_t HeaderSize = 12;
inline constexpr std::size_t MaxValueLength = 4096;
inline constexpr std::size_t MaxFramePayload = 65536;
inline constexpr std::size_t MaxSendDatagram = 1400;
inline constexpr std::size_t MaxAnswerUnits = 16;
inline constexpr std::size_t MaxCount = 255;

enum class MsgType : std::uint8_t {
    Probe = 0x01,
    Answer = 0x02,
    RawBatch = 0x10,
    Hello = 0x20,
    HelloAck = 0x21,
    Request = 0x22,
    Response = 0x23,
    Subscribe = 0x24,
    SubscribeAck = 0x25,
    Unsubscribe = 0x26,
    UnsubscribeAck = 0x27,
    Push = 0x28,
    Ping = 0x2C,
    Pong = 0x2D,
};

bool isKnownType(std::uint8_t type) noexcept;

struct Header {
    std::uint8_t version = 0;
    std::uint8_t type = 0;
    std::uint32_t sequence = 0;
    std::uint32_t length = 0;
};

// Reads the 12-byte header. Empty when fewer bytes, wrong magic, or a payload length
// above MaxFramePayload. Version and type are not checked here.
std::optional<Header> decodeHeader(std::uint8_t const* data, std::size_t size) noexcept;

struct Probe {
    std::uint32_t scanId = 0;
    std::uint16_t maxValueLength = 0;
    std::vector<std::uint32_t> objectIds;
};

struct AnswerUnit {
    adapters::MacAddress mac;
    std::uint32_t port = 0;
    std::vector<std::pair<std::uint32_t, DataBuffer>> objects; // in wire order
};

struct Answer {
    std::uint32_t scanId = 0;
    std::vector<AnswerUnit> units;
};

struct RawBatch {
    adapters::MacAddress mac;
    std::array<std::uint8_t, 4> ip{};
    std::vector<Request> requests;
};

struct Empty {}; // HELLO, PING, PONG

struct HelloAck {
    std::uint8_t status = 0;
    adapters::MacAddress mac;
};

struct RequestList {
    std::vector<Request> requests;
};

struct Result {
    std::uint8_t status = 0;
    DataBuffer value;
};

struct ResponseList {
    std::vector<Result> results;
};

struct ObjectIdMsg { // SUBSCRIBE, UNSUBSCRIBE
    std::uint32_t objectId = 0;
};

struct StatusValue { // SUBSCRIBE_ACK
    std::uint8_t status = 0;
    DataBuffer value;
};

struct StatusOnly { // UNSUBSCRIBE_ACK
    std::uint8_t status = 0;
};

struct Push {
    std::uint32_t objectId = 0;
    DataBuffer value;
};

using Body = std::variant<Empty, Probe, Answer, RawBatch, HelloAck, RequestList, ResponseList, ObjectIdMsg, StatusValue,
                          StatusOnly, Push>;

struct Message {
    MsgType type = MsgType::Hello;
    std::uint32_t sequence = 0;
    Body body;
};

// Decodes one whole message (header and payload, nothing more, nothing less).
// Empty for anything malformed, of another protocol version or of an unknown type.
std::optional<Message> decode(std::uint8_t const* data, std::size_t size);

// Decodes a payload whose header was read already (TCP).
std::optional<Message> decodePayload(Header const& header, std::uint8_t const* payload, std::size_t size);

// Thrown by encode for a message that cannot be put on the wire (a count above 255,
// a value longer than MaxValueLength, a value whose size does not fit its data type,
// a body that does not match the type).
class EncodeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

std::vector<std::uint8_t> encode(Message const& message);

// The wire form of one value (type, length, elements big-endian), appended to out.
void encodeValue(DataBuffer const& value, std::vector<std::uint8_t>& out);

} // namespace tq::varn::codec
