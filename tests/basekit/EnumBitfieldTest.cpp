/*
 * Unit tests for EnumBitfield over a flag enum. They check set, reset and test, the count of set
 * bits, the raw value, and construction from a list or a raw value. at(i) returns the i-th set
 * flag counting from the lowest bit, and getBitSetPosition is its inverse. Both failure kinds of
 * getBitSetPosition are pinned down by exception type and message.
 */
#include "basekit/EnumBitfield.h"

#include <gtest/gtest.h>

#include <stdexcept>

using tq::basekit::EnumBitfield;

namespace {
// Six has two bits and None has none, so both are invalid single-flag inputs; High exercises bit
// 31.
enum class Flag : unsigned { None = 0, A = 1, B = 2, C = 4, D = 8, Six = 6, High = 0x80000000u };
}

TEST(EnumBitfield, SetTestAndCount)
{
    EnumBitfield<Flag> f;
    EXPECT_TRUE(f.empty());
    EXPECT_EQ(f.count(), 0u);
    f.set(Flag::B).set(Flag::High);
    EXPECT_TRUE(f.test(Flag::B));
    EXPECT_FALSE(f.test(Flag::A));
    EXPECT_TRUE(f.test(Flag::High));
    EXPECT_EQ(f.count(), 2u);
    f.reset(Flag::B);
    EXPECT_EQ(f.value(), 0x80000000u);
    EXPECT_EQ((EnumBitfield<Flag>{Flag::A, Flag::C}.value()), 5u);
    // With only High left set, it is set flag number 0.
    EXPECT_EQ(f.at(0), Flag::High);
    EXPECT_EQ(f.getBitSetPosition(Flag::High), 0u);
}

TEST(EnumBitfield, IndexedAccessOf1011)
{
    // 0b1011 sets A, B and D and leaves C clear, so D is at index 2.
    auto const f = EnumBitfield<Flag>::fromValue(0b1011);
    EXPECT_EQ(f.count(), 3u);

    struct At {
        std::size_t index;
        Flag value;
    };
    for (auto [index, value] : {At{0, Flag::A}, At{1, Flag::B}, At{2, Flag::D}})
        EXPECT_EQ(f.at(index), value) << index;
    for (std::size_t index : {3u, 4u, 100u}) {
        try {
            (void)f.at(index);
            ADD_FAILURE() << index;
        } catch (std::out_of_range const& e) {
            EXPECT_STREQ(e.what(), "EnumBitfield::at() out of range");
        }
    }
    EXPECT_THROW((void)EnumBitfield<Flag>().at(0), std::out_of_range);

    // at(getBitSetPosition(v)) == v for every set bit
    for (Flag v : {Flag::A, Flag::B, Flag::D})
        EXPECT_EQ(f.at(f.getBitSetPosition(v)), v);
    EXPECT_EQ(f.getBitSetPosition(Flag::D), 2u);

    try {
        (void)f.getBitSetPosition(Flag::C);
        ADD_FAILURE();
    } catch (std::out_of_range const& e) {
        EXPECT_STREQ(e.what(), "EnumBitfield::getBitSetPosition() out of range");
    }
    // std::out_of_range derives from std::logic_error, so catching it first proves that zero-bit
    // and two-bit values throw a plain logic_error, not the out-of-range kind.
    for (Flag bad : {Flag::Six, Flag::None}) {
        try {
            (void)f.getBitSetPosition(bad);
            ADD_FAILURE() << static_cast<unsigned>(bad);
        } catch (std::out_of_range const&) {
            ADD_FAILURE() << "wrong exception for " << static_cast<unsigned>(bad);
        } catch (std::logic_error const& e) {
            EXPECT_STREQ(e.what(), "Invalid value: not exactly one 1 bit set");
        }
    }
}
