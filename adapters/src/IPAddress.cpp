/*
 * Parses, stores, formats and does arithmetic on IPv4 and IPv6 addresses. An IPAddress keeps a
 * type tag, four IPv4 bytes in address order, eight IPv6 groups, and a text buffer. Each
 * constructor that sets an address ends with updateText, so the text always matches the stored
 * value. The getters throw std::invalid_argument when asked for the wrong family. The operators
 * only do arithmetic on IPv4, and they wrap modulo 2^32.
 */
#include "adapters/IPAddress.h"

#include "basekit/StringUtils.h"

#include <cstring>
#include <stdexcept>

#include "HexDigit.h"
#include <vector>

namespace tq::adapters {

namespace {

constexpr char kNotV4[] = "Not an IP V4";
constexpr char kNotV6[] = "Not an IP V6";
constexpr char kInvalidType[] = "Invalid Type";
constexpr char kV6NotSupported[] = "IPV6 not supported yet";
constexpr char kInvalidV6Format[] = "Invalid IPV6 format";

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// One octet. Plain decimal parts of up to five digits are read directly; anything
// else (prefixes, spaces, trailing text, signs) goes through basekit's conversion,
// which gives the same value for the plain form.
std::uint16_t readOctetPart(std::string const& part)
{
    // The fast path handles up to four decimal digits. For example, "192" gives 1*100 + 9*10 + 2 =
    // 192. Anything longer, empty or non-digit falls through to basekit.
    if (!part.empty() && part.size() <= 4) {
        unsigned value = 0;
        bool plain = true;
        for (char c : part) {
            if (!isDigit(c)) {
                plain = false;
                break;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (plain) {
            return static_cast<std::uint16_t>(value);
        }
    }
    return basekit::convertFromString<std::uint16_t>(part.c_str());
}

// One IPv6 group: hexadecimal, read as "0x" + part.
std::uint16_t readGroupPart(std::string const& part)
{
    // Four hex digits fit a group exactly. For example, "ff" gives 15*16 + 15 = 255. A negative
    // hexDigitValue marks a non-hex character and sends the part to the prefixed basekit
    // conversion.
    if (!part.empty() && part.size() <= 4) {
        unsigned value = 0;
        bool plain = true;
        for (char c : part) {
            int const h = detail::hexDigitValue(c);
            if (h < 0) {
                plain = false;
                break;
            }
            value = value * 16 + static_cast<unsigned>(h);
        }
        if (plain) {
            return static_cast<std::uint16_t>(value);
        }
    }
    std::string text;
    text.reserve(part.size() + 2);
    text += "0x";
    text += part;
    return basekit::convertFromString<std::uint16_t>(text.c_str());
}

std::array<std::uint8_t, 4> parseIPV4Parts(std::vector<std::string> const& parts)
{
    if (parts.size() != 4) {
        throw std::invalid_argument("Invalid IPV4 format");
    }
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint16_t const value = readOctetPart(parts[i]);
        if (value > 255) {
            throw std::invalid_argument("Invalid IPV4 value");
        }
        bytes[i] = static_cast<std::uint8_t>(value);
    }
    return bytes;
}

std::uint32_t hostFromBytes(std::array<std::uint8_t, 4> const& b)
{
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

std::array<std::uint8_t, 4> bytesFromHost(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

char* writeDecimal(char* out, unsigned value)
{
    // Four slots are enough because callers pass octets (at most three digits) or parts of octets.
    // Digits are produced least significant first, then copied out in reverse.
    char tmp[4];
    int n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) {
        *out++ = tmp[--n];
    }
    return out;
}

char* writeHex(char* out, unsigned value)
{
    static constexpr char digits[] = "0123456789abcdef";
    // Groups are at most 0xFFFF, which is four hex digits. Output is lowercase with no leading
    // zeros, as the text form needs.
    char tmp[4];
    int n = 0;
    do {
        tmp[n++] = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n > 0) {
        *out++ = tmp[--n];
    }
    return out;
}

// Checks that the left operand of an arithmetic operation is V4.
std::uint32_t arithmeticOperand(IPAddress const& address)
{
    // A V6 left operand gets its own message, apart from an Invalid one. A right operand goes
    // through getIPV4 instead and reports "Not an IP V4".
    switch (address.getType()) {
    case IPAddress::Type::V4: return address.getIPV4();
    case IPAddress::Type::V6: throw std::invalid_argument(kV6NotSupported);
    default: throw std::invalid_argument(kInvalidType);
    }
}

} // namespace

std::array<std::uint8_t, 4> parseIPV4(std::string const& text)
{
    std::vector<std::string> parts;
    parts.reserve(4);
    basekit::tokenizeString(parts, text, '.', false);
    return parseIPV4Parts(parts);
}

IPAddress::IPAddress() noexcept
    : m_type(Type::Invalid)
    , m_v4{}
    , m_v6{}
    , m_text{}
{
    // The copy includes the terminating null, so m_text is a complete string without updateText.
    std::memcpy(m_text, "Invalid IP", sizeof("Invalid IP"));
}

IPAddress::IPAddress(std::uint32_t hostOrder) noexcept
    : m_type(Type::V4)
    , m_v4(bytesFromHost(hostOrder))
    , m_v6{}
    , m_text{}
{
    updateText();
}

IPAddress::IPAddress(std::array<std::uint8_t, 4> bytes) noexcept
    : m_type(Type::V4)
    , m_v4(bytes)
    , m_v6{}
    , m_text{}
{
    updateText();
}

IPAddress::IPAddress(std::pair<std::uint64_t, std::uint64_t> value) noexcept
    : m_type(Type::V6)
    , m_v4{}
    , m_v6{}
    , m_text{}
{
    for (int i = 0; i < 4; ++i) {
        m_v6[i] = static_cast<std::uint16_t>(value.first >> (48 - 16 * i));
        m_v6[4 + i] = static_cast<std::uint16_t>(value.second >> (48 - 16 * i));
    }
    updateText();
}

IPAddress::IPAddress(std::string const& text)
    : m_type(Type::Invalid)
    , m_v4{}
    , m_v6{}
    , m_text{}
{
    std::vector<std::string> parts;
    parts.reserve(9);
    basekit::tokenizeString(parts, text, ':', true);
    // Fewer than two colon-separated parts means there is no ':' in the text, so it is parsed as
    // dotted IPv4.
    if (parts.size() < 2) {
        basekit::tokenizeString(parts, text, '.', false);
        m_v4 = parseIPV4Parts(parts);
        m_type = Type::V4;
        updateText();
        return;
    }

    std::size_t first = 0;
    std::size_t last = parts.size(); // one past the end
    // A leading or trailing "::" yields two adjacent empty parts. One is dropped so the gap counts
    // as a single empty part. For "::1", the parts ["", "", "1"] shrink to ["", "1"].
    if (last - first >= 2 && parts[first].empty() && parts[first + 1].empty()) {
        ++first;
    }
    if (last - first >= 2 && parts[last - 1].empty() && parts[last - 2].empty()) {
        --last;
    }
    std::size_t const count = last - first;

    std::size_t emptyParts = 0;
    bool dottedTail = false;
    for (std::size_t i = first; i < last; ++i) {
        if (parts[i].empty()) {
            ++emptyParts;
        } else if (parts[i].find('.') != std::string::npos) {
            if (i + 1 != last) {
                throw std::invalid_argument(kInvalidV6Format);
            }
            dottedTail = true;
        }
    }
    if (emptyParts > 1) {
        throw std::invalid_argument(kInvalidV6Format);
    }
    long zeroGroups = 0;
    if (emptyParts == 0) {
        if (count != (dottedTail ? 7u : 8u)) {
            throw std::invalid_argument(kInvalidV6Format);
        }
    } else {
        zeroGroups = 9 - static_cast<long>(count) - (dottedTail ? 1 : 0);
        if (zeroGroups < 0) {
            throw std::invalid_argument(kInvalidV6Format);
        }
    }

    std::array<std::uint16_t, 8> groups{};
    std::size_t g = 0;
    for (std::size_t i = first; i < last; ++i) {
        std::string const& part = parts[i];
        if (part.empty()) {
            // The gap skips zeroGroups slots, which stay zero from the value-initialised array.
            // Trace "1::2": 1 goes to slot 0, the gap moves g to 7, and 2 goes to slot 7.
            g += static_cast<std::size_t>(zeroGroups);
        } else if (dottedTail && i + 1 == last) {
            // The embedded IPv4 address needs two free groups, with bytes 1.2 in the first and 3.4
            // in the second.
            if (g + 2 > groups.size()) {
                throw std::invalid_argument(kInvalidV6Format);
            }
            auto const b = parseIPV4(part);
            groups[g++] = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
            groups[g++] = static_cast<std::uint16_t>((b[2] << 8) | b[3]);
        } else {
            if (g >= groups.size()) {
                throw std::invalid_argument(kInvalidV6Format);
            }
            groups[g++] = readGroupPart(part);
        }
    }
    // The groups must fill all eight slots exactly. The bound checks above only stop the writes
    // from running past the end.
    if (g != groups.size()) {
        throw std::invalid_argument(kInvalidV6Format);
    }
    m_v6 = groups;
    m_type = Type::V6;
    updateText();
}

std::uint32_t IPAddress::getIPV4() const
{
    if (m_type != Type::V4) {
        throw std::invalid_argument(kNotV4);
    }
    return hostFromBytes(m_v4);
}

std::uint32_t IPAddress::getIPV4NetworkOrder() const
{
    if (m_type != Type::V4) {
        throw std::invalid_argument(kNotV4);
    }
    std::uint32_t value;
    // m_v4 is kept in address order, so copying its bytes gives a value whose memory layout is the
    // wire order, whatever the host byte order is.
    std::memcpy(&value, m_v4.data(), sizeof value);
    return value;
}

std::array<std::uint8_t, 4> IPAddress::getIPV4Bytes() const
{
    if (m_type != Type::V4) {
        throw std::invalid_argument(kNotV4);
    }
    return m_v4;
}

std::pair<std::uint64_t, std::uint64_t> IPAddress::getIPV6() const
{
    if (m_type != Type::V6) {
        throw std::invalid_argument(kNotV6);
    }
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (int i = 0; i < 4; ++i) {
        // Group 0 ends up in the top 16 bits of high, and group 4 in the top 16 bits of low. This
        // is the inverse of the pair constructor.
        high = (high << 16) | m_v6[i];
        low = (low << 16) | m_v6[4 + i];
    }
    return {high, low};
}

std::array<std::uint16_t, 8> IPAddress::getIPV6Groups() const
{
    if (m_type != Type::V6) {
        throw std::invalid_argument(kNotV6);
    }
    return m_v6;
}

bool IPAddress::isV4Compatible() const noexcept
{
    if (m_type != Type::V6) {
        return false;
    }
    // Compatible means the first six groups are zero, so the IPv4 value sits in groups 6 and 7.
    // The all-zero address also qualifies here.
    for (int i = 0; i < 6; ++i) {
        if (m_v6[i] != 0) {
            return false;
        }
    }
    return true;
}

bool IPAddress::isV4Mapped() const noexcept
{
    if (m_type != Type::V6) {
        return false;
    }
    for (int i = 0; i < 5; ++i) {
        if (m_v6[i] != 0) {
            return false;
        }
    }
    // Mapped means five zero groups, then 0xFFFF, then the IPv4 value in groups 6 and 7.
    return m_v6[5] == 0xFFFF;
}

IPAddress IPAddress::convertToV4Compatible() const
{
    std::uint32_t const v = getIPV4();
    return IPAddress(std::pair<std::uint64_t, std::uint64_t>{0, v});
}

IPAddress IPAddress::convertToV4Mapped() const
{
    std::uint32_t const v = getIPV4();
    return IPAddress(std::pair<std::uint64_t, std::uint64_t>{0, (std::uint64_t{0xFFFF} << 32) | v});
}

IPAddress IPAddress::convertV4CompatibleToV4() const
{
    if (!isV4Compatible()) {
        throw std::invalid_argument("Not V4 Compatible");
    }
    // Groups 6 and 7 are joined back into one host-order value.
    return IPAddress((std::uint32_t{m_v6[6]} << 16) | m_v6[7]);
}

IPAddress IPAddress::convertV4MappedToV4() const
{
    if (!isV4Mapped()) {
        throw std::invalid_argument("Not V4 Mapped");
    }
    return IPAddress((std::uint32_t{m_v6[6]} << 16) | m_v6[7]);
}

bool IPAddress::operator==(IPAddress const& other) const noexcept
{
    if (m_type != other.m_type) {
        return false;
    }
    switch (m_type) {
    case Type::V4: return m_v4 == other.m_v4;
    case Type::V6: return m_v6 == other.m_v6;
    default: return true;
    }
}

bool IPAddress::operator<(IPAddress const& other) const
{
    if (m_type != other.m_type) {
        // Different families order by the enum value of their type. Equal families compare their
        // arrays lexicographically, which matches numeric order because the most significant part
        // comes first.
        return static_cast<std::uint32_t>(m_type) < static_cast<std::uint32_t>(other.m_type);
    }
    switch (m_type) {
    case Type::V4: return m_v4 < other.m_v4;
    case Type::V6: return m_v6 < other.m_v6;
    default: throw std::invalid_argument(kInvalidType);
    }
}

bool IPAddress::operator<=(IPAddress const& other) const
{
    if (m_type != other.m_type) {
        // With different types, a less-or-equal result is the same as strict less, since the two
        // cannot be equal.
        return static_cast<std::uint32_t>(m_type) < static_cast<std::uint32_t>(other.m_type);
    }
    switch (m_type) {
    case Type::V4: return m_v4 <= other.m_v4;
    case Type::V6: return m_v6 <= other.m_v6;
    default: throw std::invalid_argument(kInvalidType);
    }
}

IPAddress& IPAddress::operator++()
{
    *this = *this + 1u;
    return *this;
}

IPAddress& IPAddress::operator--()
{
    *this = *this - 1u;
    return *this;
}

std::uint64_t IPAddress::hashKey() const noexcept
{
    switch (m_type) {
    case Type::V4: return hostFromBytes(m_v4);
    case Type::V6: {
        std::uint64_t key = 0;
        for (int i = 0; i < 8; ++i) {
            key += std::uint64_t{m_v6[i]} << (4 * (7 - i));
        }
        return key;
    }
    default: return 0;
    }
}

void IPAddress::updateText() noexcept
{
    char buffer[64];
    char* out = buffer;
    if (m_type == Type::V4) {
        for (int i = 0; i < 4; ++i) {
            if (i > 0) {
                *out++ = '.';
            }
            out = writeDecimal(out, m_v4[i]);
        }
    } else if (m_type == Type::V6) {
        bool const highZero = m_v6[0] == 0 && m_v6[1] == 0 && m_v6[2] == 0 && m_v6[3] == 0;
        if (highZero && m_v6[4] == 0 && m_v6[5] == 0 && m_v6[6] == 0 && m_v6[7] == 0) {
            out = std::strcpy(out, "::") + 2;
        } else if (highZero && m_v6[4] == 0 && m_v6[5] == 0 && m_v6[6] == 0 && m_v6[7] == 1) {
            out = std::strcpy(out, "::1") + 3;
        } else {
            // For compatible or mapped addresses, the last two groups are printed as four decimal
            // octets instead of hex.
            bool const dotted = isV4Compatible() || isV4Mapped();
            // The longest run of zero groups; of equal runs the first wins.
            int runStart = -1;
            int runLength = 0;
            for (int i = 0; i < 8;) {
                if (m_v6[i] != 0) {
                    ++i;
                    continue;
                }
                int j = i;
                while (j < 8 && m_v6[j] == 0) {
                    ++j;
                }
                if (j - i > runLength) {
                    runStart = i;
                    runLength = j - i;
                }
                i = j;
            }
            // A single zero group is printed as "0" rather than compressed, so only runs of two or
            // more zero groups become "::".
            if (runLength < 2) {
                runStart = -1;
            }
            bool afterRun = false;
            for (int i = 0; i < 8;) {
                if (i == runStart) {
                    *out++ = ':';
                    *out++ = ':';
                    i += runLength;
                    afterRun = true;
                    continue;
                }
                if (i > 0 && !afterRun) {
                    *out++ = ':';
                }
                afterRun = false;
                if (dotted && i == 6) {
                    out = writeDecimal(out, m_v6[6] >> 8);
                    *out++ = '.';
                    out = writeDecimal(out, m_v6[6] & 0xFF);
                    *out++ = '.';
                    out = writeDecimal(out, m_v6[7] >> 8);
                    *out++ = '.';
                    out = writeDecimal(out, m_v6[7] & 0xFF);
                    break;
                }
                out = writeHex(out, m_v6[i]);
                ++i;
            }
        }
    } else {
        out = std::strcpy(out, "Invalid IPAddress") + 17;
    }
    std::size_t length = static_cast<std::size_t>(out - buffer);
    // The output is cut off to fit m_text, leaving room for the terminating null.
    if (length > sizeof m_text - 1) {
        length = sizeof m_text - 1;
    }
    std::memcpy(m_text, buffer, length);
    m_text[length] = '\0';
}

IPAddress operator+(IPAddress const& address, std::uint32_t n)
{
    return IPAddress(static_cast<std::uint32_t>(arithmeticOperand(address) + n));
}

IPAddress operator-(IPAddress const& address, std::uint32_t n)
{
    return IPAddress(static_cast<std::uint32_t>(arithmeticOperand(address) - n));
}

IPAddress operator&(IPAddress const& left, IPAddress const& right)
{
    // The left operand is checked first, so a V6 left operand reports "IPV6 not supported yet"
    // before the right one is looked at.
    std::uint32_t const l = arithmeticOperand(left);
    return IPAddress(static_cast<std::uint32_t>(l & right.getIPV4()));
}

IPAddress operator|(IPAddress const& left, IPAddress const& right)
{
    std::uint32_t const l = arithmeticOperand(left);
    return IPAddress(static_cast<std::uint32_t>(l | right.getIPV4()));
}

} // namespace tq::adapters
