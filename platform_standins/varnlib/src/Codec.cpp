/*
 * Converts protocol messages to and from bytes: a fixed header (two magic bytes, version, message
 * type, then a big-endian 32-bit sequence and payload length) followed by a body laid out per
 * message type. Decoding goes through Reader, whose failure flag is sticky, so each body case
 * reads all its fields and one ok()/atEnd() check at the end rejects short, long or malformed
 * input with nullopt. Encoding appends through Writer into one vector, checks counts and value
 * sizes against the protocol limits by throwing EncodeError, and fills in the header last, once
 * the payload size is known.
 */
#include "Codec.h"

#include <cstring>

namespace tq::varn::codec {
namespace {

constexpr std::uint8_t Magic0 = 0x56; // 'V'
constexpr std::uint8_t Magic1 = 0x4E; // 'N'
constexpr std::uint8_t Version = 1;

// Reads big-endian fields from a bounded byte range. The first read that would run past the end
// clears m_ok; from then on every read returns 0 or null without moving, so callers test ok() once
// after a group of reads.
class Reader {
public:
    Reader(std::uint8_t const* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {}

    bool ok() const { return m_ok; }
    bool atEnd() const { return m_pos == m_size; }
    std::size_t remaining() const { return m_size - m_pos; }

    std::uint8_t u8()
    {
        if (!need(1))
            return 0;
        return m_data[m_pos++];
    }
    std::uint16_t u16()
    {
        if (!need(2))
            return 0;
        std::uint16_t v = static_cast<std::uint16_t>((m_data[m_pos] << 8) | m_data[m_pos + 1]);
        m_pos += 2;
        return v;
    }
    std::uint32_t u32()
    {
        if (!need(4))
            return 0;
        std::uint32_t v = (std::uint32_t{m_data[m_pos]} << 24) | (std::uint32_t{m_data[m_pos + 1]} << 16) |
                          (std::uint32_t{m_data[m_pos + 2]} << 8) | std::uint32_t{m_data[m_pos + 3]};
        m_pos += 4;
        return v;
    }
    std::uint8_t const* bytes(std::size_t n)
    {
        if (!need(n))
            return nullptr;
        std::uint8_t const* p = m_data + m_pos;
        m_pos += n;
        return p;
    }
    // On short input the reader is marked failed and the returned address carries no meaning; the
    // caller's later ok() check discards it.
    adapters::MacAddress mac()
    {
        std::array<std::uint8_t, 6> b{};
        if (auto const* p = bytes(6))
            std::memcpy(b.data(), p, 6);
        return adapters::MacAddress(b);
    }
    // Reads a type byte, a 16-bit length and the element bytes. Rejects an invalid type, a length
    // over MaxValueLength, any bytes on an Undefined value, or a length that is not a whole number
    // of elements.
    DataBuffer value()
    {
        std::uint8_t const t = u8();
        std::uint16_t const n = u16();
        if (!m_ok)
            return {};
        if (!isValidDataType(t) || n > MaxValueLength) {
            m_ok = false;
            return {};
        }
        auto const type = static_cast<DataType>(t);
        std::size_t const e = elementSize(type);
        if ((type == DataType::Undefined && n != 0) || (e > 1 && n % e != 0)) {
            m_ok = false;
            return {};
        }
        std::uint8_t const* p = bytes(n);
        if (!m_ok)
            return {};
        std::vector<std::uint8_t> host(p, p + n);
        // Elements arrive big-endian; the buffer keeps them in host order.
        if (e > 1) {
            // Example: for a 2-byte element type, the bytes 0x12 0x34 give v = 0x1234, which is
            // stored back in host order, so on a little-endian host the buffer holds 0x34 0x12.
            for (std::size_t i = 0; i < host.size(); i += e) {
                std::uint32_t v = 0;
                for (std::size_t k = 0; k < e; ++k)
                    v = (v << 8) | host[i + k];
                if (e == 2) {
                    auto const h = static_cast<std::uint16_t>(v);
                    std::memcpy(host.data() + i, &h, 2);
                } else {
                    std::memcpy(host.data() + i, &v, 4);
                }
            }
        }
        return DataBuffer(std::move(host), type);
    }
    // The field order must match Writer::request: operation, flags, object id, value, reserved.
    Request request()
    {
        Request r;
        r.operation = u8();
        r.flags = u8();
        r.objectId = u32();
        r.value = value();
        r.reserved = u32();
        return r;
    }

private:
    bool need(std::size_t n)
    {
        // Written as n > m_size - m_pos so a huge n cannot wrap; m_pos never passes m_size, so the
        // subtraction cannot underflow.
        if (!m_ok || n > m_size - m_pos) {
            m_ok = false;
            return false;
        }
        return true;
    }

    std::uint8_t const* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    bool m_ok = true;
};

// Appends big-endian fields to a vector the caller owns; only count, value and bodyAs throw.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out)
        : m_out(out)
    {}
    void u8(std::uint8_t v) { m_out.push_back(v); }
    void u16(std::uint16_t v)
    {
        m_out.push_back(static_cast<std::uint8_t>(v >> 8));
        m_out.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v)
    {
        for (int s = 24; s >= 0; s -= 8)
            m_out.push_back(static_cast<std::uint8_t>(v >> s));
    }
    void bytes(void const* p, std::size_t n)
    {
        if (n == 0)
            return;
        std::size_t const old = m_out.size();
        m_out.resize(old + n);
        std::memcpy(m_out.data() + old, p, n);
    }
    void mac(adapters::MacAddress const& m) { bytes(m.getBytes().data(), 6); }
    // Counts go on the wire as one byte, so n must lie in [min, MaxCount]. Each caller's minimum
    // mirrors what decodePayload accepts, for example at least one request.
    void count(std::size_t n, std::size_t min, char const* what)
    {
        if (n < min || n > MaxCount)
            throw EncodeError(std::string("count of ") + what + " out of range");
        u8(static_cast<std::uint8_t>(n));
    }
    void value(DataBuffer const& v) { encodeValue(v, m_out); }
    void request(Request const& r)
    {
        u8(r.operation);
        u8(r.flags);
        u32(r.objectId);
        value(r.value);
        u32(r.reserved);
    }

private:
    std::vector<std::uint8_t>& m_out;
};

// Throws when a Message's type and body variant disagree, which would otherwise encode the wrong
// layout.
template <typename T>
T const& bodyAs(Message const& m)
{
    if (auto const* p = std::get_if<T>(&m.body))
        return *p;
    throw EncodeError("message body does not match its type");
}

} // namespace

// Listing every enumerator with no default lets any other byte fall through to false.
bool isKnownType(std::uint8_t type) noexcept
{
    switch (static_cast<MsgType>(type)) {
    case MsgType::Probe:
    case MsgType::Answer:
    case MsgType::RawBatch:
    case MsgType::Hello:
    case MsgType::HelloAck:
    case MsgType::Request:
    case MsgType::Response:
    case MsgType::Subscribe:
    case MsgType::SubscribeAck:
    case MsgType::Unsubscribe:
    case MsgType::UnsubscribeAck:
    case MsgType::Push:
    case MsgType::Ping:
    case MsgType::Pong: return true;
    }
    return false;
}

// Checks only the magic and the length limit; version and type are left to decodePayload. A caller
// can therefore read a fixed-size header, learn how many payload bytes follow, and reject an
// oversized length before buffering it.
std::optional<Header> decodeHeader(std::uint8_t const* data, std::size_t size) noexcept
{
    if (data == nullptr || size < HeaderSize || data[0] != Magic0 || data[1] != Magic1)
        return std::nullopt;
    Reader r(data + 2, HeaderSize - 2);
    Header h;
    h.version = r.u8();
    h.type = r.u8();
    h.sequence = r.u32();
    h.length = r.u32();
    if (h.length > MaxFramePayload)
        return std::nullopt;
    return h;
}

std::optional<Message> decodePayload(Header const& header, std::uint8_t const* payload, std::size_t size)
{
    // The header's length must equal the bytes given, so a truncated or padded payload is rejected
    // before parsing.
    if (header.version != Version || !isKnownType(header.type) || header.length != size)
        return std::nullopt;
    if (size > 0 && payload == nullptr)
        return std::nullopt;
    Reader r(payload, size);
    Message m;
    m.type = static_cast<MsgType>(header.type);
    m.sequence = header.sequence;
    switch (m.type) {
    case MsgType::Probe: {
        Probe p;
        p.scanId = r.u32();
        p.maxValueLength = r.u16();
        std::size_t const n = r.u8();
        // Each object id takes four bytes, so the remaining size must be exactly n * 4. If an
        // earlier read already failed, the loop does not run and the final check rejects the
        // message.
        if (r.ok() && r.remaining() != n * 4)
            return std::nullopt;
        p.objectIds.reserve(n);
        for (std::size_t i = 0; i < n && r.ok(); ++i)
            p.objectIds.push_back(r.u32());
        m.body = std::move(p);
        break;
    }
    case MsgType::Answer: {
        Answer a;
        a.scanId = r.u32();
        std::size_t const units = r.u8();
        // An answer carries between one and MaxAnswerUnits units; a failed read of the count byte
        // also ends here.
        if (!r.ok() || units == 0 || units > MaxAnswerUnits)
            return std::nullopt;
        for (std::size_t u = 0; u < units && r.ok(); ++u) {
            AnswerUnit unit;
            unit.mac = r.mac();
            unit.port = r.u32();
            std::size_t const objects = r.u8();
            // The loops stop once the reader fails; the partly filled body is then thrown away by
            // the check at the end.
            for (std::size_t i = 0; i < objects && r.ok(); ++i) {
                std::uint32_t const id = r.u32();
                DataBuffer v = r.value();
                unit.objects.emplace_back(id, std::move(v));
            }
            a.units.push_back(std::move(unit));
        }
        m.body = std::move(a);
        break;
    }
    case MsgType::RawBatch: {
        RawBatch b;
        b.mac = r.mac();
        // If fewer than four bytes remain, ip keeps its default and the reader is already failed.
        if (auto const* ip = r.bytes(4))
            std::memcpy(b.ip.data(), ip, 4);
        std::size_t const n = r.u8();
        if (!r.ok() || n == 0)
            return std::nullopt;
        for (std::size_t i = 0; i < n && r.ok(); ++i)
            b.requests.push_back(r.request());
        m.body = std::move(b);
        break;
    }
    case MsgType::Hello:
    case MsgType::Ping:
    case MsgType::Pong: m.body = Empty{}; break;
    case MsgType::HelloAck: {
        HelloAck h;
        h.status = r.u8();
        h.mac = r.mac();
        m.body = h;
        break;
    }
    case MsgType::Request: {
        RequestList l;
        std::size_t const n = r.u8();
        if (!r.ok() || n == 0)
            return std::nullopt;
        for (std::size_t i = 0; i < n && r.ok(); ++i)
            l.requests.push_back(r.request());
        m.body = std::move(l);
        break;
    }
    case MsgType::Response: {
        ResponseList l;
        std::size_t const n = r.u8();
        if (!r.ok() || n == 0)
            return std::nullopt;
        for (std::size_t i = 0; i < n && r.ok(); ++i) {
            Result res;
            res.status = r.u8();
            res.value = r.value();
            l.results.push_back(std::move(res));
        }
        m.body = std::move(l);
        break;
    }
    case MsgType::Subscribe:
    case MsgType::Unsubscribe: m.body = ObjectIdMsg{r.u32()}; break;
    case MsgType::SubscribeAck: {
        StatusValue s;
        s.status = r.u8();
        s.value = r.value();
        m.body = std::move(s);
        break;
    }
    case MsgType::UnsubscribeAck: m.body = StatusOnly{r.u8()}; break;
    case MsgType::Push: {
        Push p;
        p.objectId = r.u32();
        p.value = r.value();
        m.body = std::move(p);
        break;
    }
    }
    // Rejects any read past the end and any bytes left over after the body, so a message must fill
    // its payload exactly.
    if (!r.ok() || !r.atEnd())
        return std::nullopt;
    return m;
}

std::optional<Message> decode(std::uint8_t const* data, std::size_t size)
{
    auto const h = decodeHeader(data, size);
    // decodeHeader has already ensured that size is at least HeaderSize, so the subtraction cannot
    // wrap.
    if (!h || size - HeaderSize != h->length)
        return std::nullopt;
    return decodePayload(*h, data + HeaderSize, size - HeaderSize);
}

// The inverse of Reader::value: the same checks, thrown as EncodeError, then each 2- or 4-byte
// element is written big-endian. memcpy reads the elements from buffer bytes that need not be
// aligned.
void encodeValue(DataBuffer const& v, std::vector<std::uint8_t>& out)
{
    DataType const type = v.getDataType();
    if (!isValidDataType(static_cast<std::uint8_t>(type)))
        throw EncodeError("unknown data type");
    std::size_t const n = v.size();
    std::size_t const e = elementSize(type);
    if (n > MaxValueLength)
        throw EncodeError("value too long");
    if ((type == DataType::Undefined && n != 0) || (e > 1 && n % e != 0))
        throw EncodeError("value size does not fit its data type");
    Writer w(out);
    w.u8(static_cast<std::uint8_t>(type));
    w.u16(static_cast<std::uint16_t>(n));
    std::uint8_t const* p = v.data();
    // Single-byte elements need no reordering and are copied as they are.
    if (e <= 1) {
        w.bytes(p, n);
        return;
    }
    for (std::size_t i = 0; i < n; i += e) {
        if (e == 2) {
            std::uint16_t h;
            std::memcpy(&h, p + i, 2);
            w.u16(h);
        } else {
            std::uint32_t h;
            std::memcpy(&h, p + i, 4);
            w.u32(h);
        }
    }
}

std::vector<std::uint8_t> encode(Message const& m)
{
    // The first HeaderSize bytes start as zeros and are filled in at the end, once the payload
    // length is known.
    std::vector<std::uint8_t> out(HeaderSize);
    Writer w(out);
    switch (m.type) {
    case MsgType::Probe: {
        auto const& p = bodyAs<Probe>(m);
        w.u32(p.scanId);
        w.u16(p.maxValueLength);
        w.count(p.objectIds.size(), 0, "object ids");
        for (auto id : p.objectIds)
            w.u32(id);
        break;
    }
    case MsgType::Answer: {
        auto const& a = bodyAs<Answer>(m);
        w.u32(a.scanId);
        // Units have their own limit, MaxAnswerUnits, and a minimum of one, so count() with
        // MaxCount is not used here.
        if (a.units.empty() || a.units.size() > MaxAnswerUnits)
            throw EncodeError("count of units out of range");
        w.u8(static_cast<std::uint8_t>(a.units.size()));
        for (auto const& u : a.units) {
            w.mac(u.mac);
            w.u32(u.port);
            w.count(u.objects.size(), 0, "objects");
            for (auto const& [id, value] : u.objects) {
                w.u32(id);
                w.value(value);
            }
        }
        break;
    }
    case MsgType::RawBatch: {
        auto const& b = bodyAs<RawBatch>(m);
        w.mac(b.mac);
        w.bytes(b.ip.data(), 4);
        // A raw batch needs at least one request, matching the n == 0 rejection in decodePayload.
        w.count(b.requests.size(), 1, "requests");
        for (auto const& r : b.requests)
            w.request(r);
        break;
    }
    case MsgType::Hello:
    case MsgType::Ping:
    // The body is still checked to be Empty even though nothing is written.
    case MsgType::Pong: (void)bodyAs<Empty>(m); break;
    case MsgType::HelloAck: {
        auto const& h = bodyAs<HelloAck>(m);
        w.u8(h.status);
        w.mac(h.mac);
        break;
    }
    case MsgType::Request: {
        auto const& l = bodyAs<RequestList>(m);
        w.count(l.requests.size(), 1, "requests");
        for (auto const& r : l.requests)
            w.request(r);
        break;
    }
    case MsgType::Response: {
        auto const& l = bodyAs<ResponseList>(m);
        w.count(l.results.size(), 1, "results");
        for (auto const& r : l.results) {
            w.u8(r.status);
            w.value(r.value);
        }
        break;
    }
    case MsgType::Subscribe:
    case MsgType::Unsubscribe: w.u32(bodyAs<ObjectIdMsg>(m).objectId); break;
    case MsgType::SubscribeAck: {
        auto const& s = bodyAs<StatusValue>(m);
        w.u8(s.status);
        w.value(s.value);
        break;
    }
    case MsgType::UnsubscribeAck: w.u8(bodyAs<StatusOnly>(m).status); break;
    case MsgType::Push: {
        auto const& p = bodyAs<Push>(m);
        w.u32(p.objectId);
        w.value(p.value);
        break;
    }
    default: throw EncodeError("unknown message type");
    }
    std::size_t const payload = out.size() - HeaderSize;
    // This is the limit decodeHeader enforces, so a message this function returns passes the
    // receiver's length check.
    if (payload > MaxFramePayload)
        throw EncodeError("message too long");
    out[0] = Magic0;
    out[1] = Magic1;
    out[2] = Version;
    out[3] = static_cast<std::uint8_t>(m.type);
    // The sequence fills bytes 4 to 7 and the payload length fills bytes 8 to 11, most significant
    // byte first: a sequence of 0x00000105 gives 00 00 01 05.
    for (int i = 0; i < 4; ++i) {
        out[4 + i] = static_cast<std::uint8_t>(m.sequence >> (24 - 8 * i));
        out[8 + i] = static_cast<std::uint8_t>(payload >> (24 - 8 * i));
    }
    return out;
}

} // namespace tq::varn::codec
