/*
 * Keeps flags of an enumeration as a 32-bit mask, ORing each enumerator's underlying value into
 * it, so a multi-bit enumerator sets several bits. test, set and reset work on whole enumerator
 * values, while at() and getBitSetPosition() map between a set bit and its rank among the set
 * bits, each the inverse of the other.
 */
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <type_traits>

namespace tq::basekit {

// A set of enumeration flags, one bit each: bit k set means the value 2^k is present.
template <typename E>
class EnumBitfield {
    static_assert(std::is_enum_v<E>, "EnumBitfield needs an enumeration");

public:
    using Enum = E;

    constexpr EnumBitfield() noexcept = default;
    constexpr EnumBitfield(E value) noexcept
        : m_bits(toBits(value))
    {}
    constexpr EnumBitfield(std::initializer_list<E> values) noexcept
    {
        for (E v : values)
            m_bits |= toBits(v);
    }
    // The raw mask is taken as is, with no check against the enumerators.
    static constexpr EnumBitfield fromValue(std::uint32_t bits) noexcept
    {
        EnumBitfield f;
        f.m_bits = bits;
        return f;
    }

    constexpr std::uint32_t value() const noexcept { return m_bits; }
    constexpr bool empty() const noexcept { return m_bits == 0; }

    constexpr bool test(E value) const noexcept
    {
        auto b = toBits(value);
        // A zero value is never reported present, and a multi-bit value needs all its bits: with
        // mask 0b0110, value 0b0010 is true and 0b1100 is false.
        return b != 0 && (m_bits & b) == b;
    }
    constexpr EnumBitfield& set(E value) noexcept
    {
        m_bits |= toBits(value);
        return *this;
    }
    constexpr EnumBitfield& set(E value, bool on) noexcept { return on ? set(value) : reset(value); }
    constexpr EnumBitfield& reset(E value) noexcept
    {
        // Clears every bit of value, so a multi-bit value removes all of them.
        m_bits &= ~toBits(value);
        return *this;
    }
    constexpr void clear() noexcept { m_bits = 0; }

    constexpr EnumBitfield& operator|=(EnumBitfield other) noexcept
    {
        m_bits |= other.m_bits;
        return *this;
    }
    constexpr EnumBitfield& operator&=(EnumBitfield other) noexcept
    {
        m_bits &= other.m_bits;
        return *this;
    }
    friend constexpr EnumBitfield operator|(EnumBitfield a, EnumBitfield b) noexcept { return a |= b; }
    friend constexpr EnumBitfield operator&(EnumBitfield a, EnumBitfield b) noexcept { return a &= b; }
    friend constexpr bool operator==(EnumBitfield a, EnumBitfield b) noexcept = default;

    // Number of set bits.
    constexpr std::size_t count() const noexcept { return static_cast<std::size_t>(std::popcount(m_bits)); }

    // The value of the index-th set bit, counting from the lowest bit.
    E at(std::size_t index) const
    {
        // The bound check comes first, so the scan below always meets the index-th set bit.
        if (m_bits == 0 || index >= count())
            throw std::out_of_range("EnumBitfield::at() out of range");
        std::size_t skipped = 0;
        for (unsigned k = 0; k < 32; ++k) {
            std::uint32_t bit = std::uint32_t{1} << k;
            if ((m_bits & bit) == 0)
                continue;
            // With mask 0b1010 and index 1, bit 2 is skipped and 8 is returned.
            if (skipped == index)
                return static_cast<E>(bit);
            ++skipped;
        }
        throw std::out_of_range("EnumBitfield::at() out of range"); // not reached
    }

    // The index that at() gives back for value: the number of set bits below it.
    std::size_t getBitSetPosition(E value) const
    {
        auto raw = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<std::underlying_type_t<E>>>(value));
        // Zero, values wider than 32 bits and values with several bits get logic_error; a valid
        // bit that is not set gets out_of_range instead.
        if (raw == 0 || raw > 0xFFFFFFFFu || !std::has_single_bit(raw))
            throw std::logic_error("Invalid value: not exactly one 1 bit set");
        auto bit = static_cast<std::uint32_t>(raw);
        if ((m_bits & bit) == 0)
            throw std::out_of_range("EnumBitfield::getBitSetPosition() out of range");
        // Counts the set bits below bit: with mask 0b1011 and bit 8, popcount(0b011) is 2, and
        // at(2) gives 8.
        return static_cast<std::size_t>(std::popcount(m_bits & (bit - 1)));
    }

private:
    static constexpr std::uint32_t toBits(E value) noexcept
    {
        return static_cast<std::uint32_t>(static_cast<std::underlying_type_t<E>>(value));
    }

    std::uint32_t m_bits = 0;
};

} // namespace tq::basekit
