#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tq::adapters {

// A 6-byte hardware address in transmission order.
// (The scanner registers it with Qt's meta-type system as "tq::adapters::MacAddress";
// this library itself has no Qt.)
class MacAddress {
public:
    MacAddress() noexcept
        : m_bytes{}
    {}
    explicit MacAddress(std::array<std::uint8_t, 6> bytes) noexcept
        : m_bytes(bytes)
    {}
    // Parses hexadecimal text after removing every separator character (0: none).
    // Throws std::invalid_argument "Invalid MacAddress representation: " + text.
    MacAddress(std::string const& text, char separator);

    // Two hex digits per byte, the separator between bytes when it is not 0.
    // Never throws (empty text on failure).
    std::string toString(bool upperCase, char separator) const noexcept;

    // Any byte non-zero.
    bool isValid() const noexcept;
    std::array<std::uint8_t, 6> const& getBytes() const noexcept { return m_bytes; }
    // The six bytes as a 48-bit number, first byte most significant.
    std::uint64_t toUInt64() const noexcept;

    bool operator==(MacAddress const& other) const noexcept { return m_bytes == other.m_bytes; }
    bool operator!=(MacAddress const& other) const noexcept { return !(*this == other); }
    bool operator<(MacAddress const& other) const noexcept { return m_bytes < other.m_bytes; }

private:
    std::array<std::uint8_t, 6> m_bytes;
};

} // namespace tq::adapters

template <>
struct std::hash<tq::adapters::MacAddress> {
    std::size_t operator()(tq::adapters::MacAddress const& mac) const noexcept
    {
        return std::hash<std::uint64_t>{}(mac.toUInt64());
    }
};
