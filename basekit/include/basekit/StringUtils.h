#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace tq::basekit {

// Reads a number from text.
//  - "0b" prefix: the rest is read as a signed 64-bit base-2 number (leading spaces and
//    a sign accepted); anything after the digits is an error; the result keeps the
//    low bits that fit T; "0b" alone is 0.
//  - otherwise stream extraction, hexadecimal after a "0x"/"0X" prefix: leading spaces
//    are skipped and reading stops at the first character that cannot continue the
//    number (so "12abc" is 12).
// Failure (no digits, out of range for T, junk after a binary number) throws
// std::invalid_argument whose text is the whole input. A null text is an empty one.
template <typename T>
T convertFromString(char const* text)
{
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "integral types only");
    static_assert(sizeof(T) > 1, "character types would be read as characters");
    if (text == nullptr)
        throw std::invalid_argument("");
    if (text[0] == '0' && text[1] == 'b') {
        char const* digits = text + 2;
        char* end = nullptr;
        long long value = std::strtoll(digits, &end, 2);
        if (end == nullptr || *end != '\0')
            throw std::invalid_argument(text);
        return static_cast<T>(value);
    }
    std::istringstream stream{std::string(text)};
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        stream >> std::hex;
    T value{};
    stream >> value;
    if (stream.fail())
        throw std::invalid_argument(text);
    return value;
}

template <typename T>
T convertFromString(std::string const& text)
{
    return convertFromString<T>(text.c_str());
}

// Splits text at separator into tokens (emptied first). With keepEmpty, n separators
// give n + 1 tokens (the empty text gives one empty token); without it empty tokens
// never appear: runs, leading and trailing separators vanish.
inline void tokenizeString(std::vector<std::string>& tokens, std::string const& text, char separator, bool keepEmpty)
{
    tokens.clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != separator)
            continue;
        if (i > start || keepEmpty)
            tokens.emplace_back(text, start, i - start);
        if (keepEmpty) {
            start = i + 1;
        } else {
            while (i + 1 < text.size() && text[i + 1] == separator)
                ++i;
            start = i + 1;
        }
    }
    if (text.size() > start || keepEmpty)
        tokens.emplace_back(text, start, text.size() - start);
}

// Removes character from the end, then from the start, as often as it appears there.
inline std::string trim(std::string const& text, char character)
{
    std::string out = text;
    auto last = out.find_last_not_of(character);
    if (last == std::string::npos)
        return {};
    out.erase(last + 1);
    out.erase(0, out.find_first_not_of(character));
    return out;
}

// Maps each char through the ctype<char> facet of the global locale.
inline std::string toLower(std::string const& text)
{
    std::string out = text;
    if (!out.empty())
        std::use_facet<std::ctype<char>>(std::locale()).tolower(out.data(), out.data() + out.size());
    return out;
}

inline std::string toUpper(std::string const& text)
{
    std::string out = text;
    if (!out.empty())
        std::use_facet<std::ctype<char>>(std::locale()).toupper(out.data(), out.data() + out.size());
    return out;
}

} // namespace tq::basekit
