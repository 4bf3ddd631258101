#include "adapters/MacAddress.h"

#include <stdexcept>

#include "HexDigit.h"

namespace tq::adapters {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one unsigned 64-bit hexadecimal number the way a hex stream extraction
// does: leading white space skipped, an optional "0x" / "0X", reading stops at the
// first non-hex character. A minus sign, no digits, or more than 64 bits fail.
bool readHex64(std::string const& text, std::uint64_t& value)
{
    std::size_t i = 0;
    std::size_t const n = text.size();
    while (i < n && isSpace(text[i])) {
        ++i;
    }
    if (i < n && text[i] == '+') {
        ++i;
    }
    bool digits = false;
    if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        digits = true; // the leading 0 is a digit in its own right ("0x" reads as 0)
        i += 2;
    }
    std::uint64_t v = 0;
    for (; i < n; ++i) {
        int const h = detail::hexDigitValue(text[i]);
        if (h < 0) {
            break;
        }
        if (v > (~std::uint64_t{0} >> 4)) {
            return false;
        }
        v = (v << 4) | static_cast<std::uint64_t>(h);
        digits = true;
    }
    if (!digits) {
        return false;
    }
    value = v;
    return true;
}

} // namespace

MacAddress::MacAddress(std::string const& text, char separator)
    : m_bytes{}
{
    std::string digits;
    digits.reserve(text.size());
    for (char c : text) {
        if (separator == 0 || c != separator) {
            digits += c;
        }
    }
    std::uint64_t value = 0;
    if (!readHex64(digits, value)) {
        throw std::invalid_argument("Invalid MacAddress representation: " + text);
    }
    for (int i = 5; i >= 0; --i) {
        m_bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

std::string MacAddress::toString(bool upperCase, char separator) const noexcept
{
    try {
        char const* const digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
        std::string text;
        text.reserve(17);
        for (std::size_t i = 0; i < m_bytes.size(); ++i) {
            if (i > 0 && separator != 0) {
                text += separator;
            }
            text += digits[m_bytes[i] >> 4];
            text += digits[m_bytes[i] & 0xF];
        }
        return text;
    } catch (...) {
        return std::string();
    }
}

bool MacAddress::isValid() const noexcept
{
    for (auto b : m_bytes) {
        if (b != 0) {
            return true;
        }
    }
    return false;
}

std::uint64_t MacAddress::toUInt64() const noexcept
{
    std::uint64_t v = 0;
    for (auto b : m_bytes) {
        v = (v << 8) | b;
    }
    return v;
}

} // namespace tq::adapters
