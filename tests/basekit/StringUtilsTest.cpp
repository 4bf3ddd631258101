/*
 * Table-driven tests for StringUtils. convertFromString is tested on decimal, 0x/0X hex and 0b
 * binary text into uint16_t and int, including leading spaces, trailing text, narrowing, and
 * inputs that must fail with the input as the message. tokenizeString is tested with and without
 * empty tokens, and trim, toLower and toUpper are tested on a few examples.
 */
#include "basekit/StringUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace bk = tq::basekit;

TEST(ConvertFromString, Uint16Table)
{
    struct Case {
        char const* text;
        std::uint16_t value;
    };
    // Decimal and hex parsing stop at the first character that does not fit: "12abc" gives 12,
    // "0x1234zz" gives 0x1234 and "1.5" gives 1. Binary is narrowed to the low bits: the 17-digit
    // "0b10000000000000001" is 65537, whose low 16 bits give 1.
    Case const cases[] = {
        {"255", 255},
        {"0xff", 255},
        {"0XFF", 255},
        {"0b11111111", 255},
        {"12abc", 12},
        {"  42", 42},
        {"65535", 65535},
        {"0", 0},
        {"0b", 0},
        {"0x0", 0},
        {"0b10000000000000001", 1}, // narrowed to the low 16 bits
        {"0x1234zz", 0x1234},
        {"007", 7},
        {"1.5", 1},
    };
    for (auto const& c : cases)
        EXPECT_EQ(bk::convertFromString<std::uint16_t>(c.text), c.value) << c.text;
}

TEST(ConvertFromString, IntTable)
{
    struct Case {
        char const* text;
        int value;
    };
    // After the 0b prefix a sign or a leading space is still accepted, so "0b-101" gives -5 and
    // "0b 11" gives 3.
    Case const cases[] = {
        {"-5", -5},   {"+7", 7},  {"2147483647", 2147483647}, {"0x7fffffff", 0x7fffffff}, {"0b-101", -5},
        {"0b 11", 3}, {"3 4", 3},
    };
    for (auto const& c : cases)
        EXPECT_EQ(bk::convertFromString<int>(c.text), c.value) << c.text;
}

TEST(ConvertFromString, FailuresCarryTheInput)
{
    // "70000" exceeds 65535. In binary, a bad digit ("0b102"), a trailing space ("0b1 ") or a
    // non-digit ("0bx") fails, unlike decimal text with trailing characters.
    char const* const uint16Failures[] = {"abc", "70000", "", " ", "0b102", "0b1 ", "0bx", "0x", "-", "x12", "0xg"};
    for (char const* text : uint16Failures) {
        try {
            auto v = bk::convertFromString<std::uint16_t>(text);
            // For the bare "0x" prefix, the test accepts either a throw or the value 0.
            if (std::string(text) == "0x") // the stream reads the bare prefix as 0
                EXPECT_EQ(v, 0u);
            else
                ADD_FAILURE() << '"' << text << "\" gave " << v;
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    // The failures are one past the int range at either end, and 0xffffffff, which must fail
    // rather than wrap to a negative int.
    char const* const intFailures[] = {"2147483648", "-2147483649", "0xffffffff", "abc"};
    for (char const* text : intFailures) {
        try {
            ADD_FAILURE() << text << " gave " << bk::convertFromString<int>(text);
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), text);
        }
    }
    // A null text must throw rather than be read.
    EXPECT_THROW(bk::convertFromString<int>(static_cast<char const*>(nullptr)), std::invalid_argument);
}

TEST(TokenizeString, Table)
{
    using V = std::vector<std::string>;
    struct Case {
        std::string text;
        char separator;
        bool keepEmpty;
        V tokens;
    };
    Case const cases[] = {
        {"a,,b", ',', true, {"a", "", "b"}},
        {"a,,b", ',', false, {"a", "b"}},
        {"", ',', true, {""}},
        {"", ',', false, {}},
        {",", ',', true, {"", ""}},
        {",", ',', false, {}},
        {",,a,,,b,,", ',', false, {"a", "b"}},
        {",,a,,,b,,", ',', true, {"", "", "a", "", "", "b", "", ""}},
        {"abc", ',', true, {"abc"}},
        {"abc", ',', false, {"abc"}},
        {"1.2.3.4", '.', false, {"1", "2", "3", "4"}},
        {"a b", ' ', true, {"a", "b"}},
    };
    for (auto const& c : cases) {
        // The vector starts with a stale entry, so a leftover would show that tokenizeString
        // appends instead of replacing.
        V tokens{"stale"};
        bk::tokenizeString(tokens, c.text, c.separator, c.keepEmpty);
        EXPECT_EQ(tokens, c.tokens) << '"' << c.text << "\" keepEmpty " << c.keepEmpty;
        if (c.keepEmpty) { // n separators give n + 1 tokens
            // With empty tokens kept, n separators give n + 1 tokens. For example, ",,a,,,b,," has
            // 7 separators and gives 8 tokens.
            EXPECT_EQ(tokens.size(), std::count(c.text.begin(), c.text.end(), c.separator) + 1u);
        }
    }
}

TEST(TextFunctions, TrimAndCase)
{
    struct Trim {
        std::string text;
        char c;
        std::string out;
    };
    // Only runs of c at both ends are removed, and an inner c stays, as in "axa".
    Trim const trims[] = {
        {"xxabcxx", 'x', "abc"}, {"xxxx", 'x', ""},    {"", 'x', ""},        {"axa", 'x', "axa"},
        {"  a b  ", ' ', "a b"}, {"abcx", 'x', "abc"}, {"xabc", 'x', "abc"},
    };
    for (auto const& t : trims)
        EXPECT_EQ(bk::trim(t.text, t.c), t.out) << t.text;

    EXPECT_EQ(bk::toLower("AbC-09_Z"), "abc-09_z");
    EXPECT_EQ(bk::toUpper("AbC-09_z"), "ABC-09_Z");
    EXPECT_EQ(bk::toUpper(""), "");
    // Case changes apply only to ASCII letters; digits, '-', '_' and non-ASCII bytes pass through
    // unchanged.
    EXPECT_EQ(bk::toLower("\xC3\x84"), "\xC3\x84"); // bytes outside ASCII stay in the "C" locale
}
