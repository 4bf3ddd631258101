#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace tq::adapters {

// An invalid, IPv4 or IPv6 address with its text form cached.
// A plain, trivially copyable value. Every misuse throws std::invalid_argument
// with a fixed English text.
class IPAddress {
public:
    enum class Type : std::uint32_t { Invalid = 0, V4 = 1, V6 = 2 };

    // Invalid, text "Invalid IP".
    IPAddress() noexcept;
    // Parses IPv4 ("a.b.c.d") or IPv6 text; throws std::invalid_argument on bad text.
    explicit IPAddress(std::string const& text);
    // V4 from a host-order value (192.168.1.1 is 0xC0A80101).
    explicit IPAddress(std::uint32_t hostOrder) noexcept;
    // V4 from four bytes in network order (first octet first).
    explicit IPAddress(std::array<std::uint8_t, 4> bytes) noexcept;
    // V6 from (high, low): high holds groups 0..3 (group 0 in its top 16 bits),
    // low holds groups 4..7.
    explicit IPAddress(std::pair<std::uint64_t, std::uint64_t> value) noexcept;

    Type getType() const noexcept { return m_type; }
    bool isValid() const noexcept { return m_type != Type::Invalid; }

    // Host-order value ("Not an IP V4" for other types).
    std::uint32_t getIPV4() const;
    // The stored value: the four bytes in network order read as a native integer.
    std::uint32_t getIPV4NetworkOrder() const;
    // The four bytes in network order ("Not an IP V4" for other types).
    std::array<std::uint8_t, 4> getIPV4Bytes() const;
    // (high, low) halves ("Not an IP V6" for other types).
    std::pair<std::uint64_t, std::uint64_t> getIPV6() const;
    // The eight groups in text order ("Not an IP V6" for other types).
    std::array<std::uint16_t, 8> getIPV6Groups() const;

    bool isV4Compatible() const noexcept;
    bool isV4Mapped() const noexcept;
    IPAddress convertToV4Compatible() const;
    IPAddress convertToV4Mapped() const;
    IPAddress convertV4CompatibleToV4() const;
    IPAddress convertV4MappedToV4() const;

    std::string toString() const { return std::string(m_text); }
    // The cached text without a copy; valid while this object lives unchanged.
    char const* c_str() const noexcept { return m_text; }

    bool operator==(IPAddress const& other) const noexcept;
    bool operator!=(IPAddress const& other) const noexcept { return !(*this == other); }
    // Invalid < V4 < V6; two Invalid addresses cannot be ordered ("Invalid Type").
    bool operator<(IPAddress const& other) const;
    bool operator<=(IPAddress const& other) const;

    // V4 only: host-order value plus / minus one, wrapping.
    IPAddress& operator++();
    IPAddress& operator--();

    // The 64-bit hash key: V4 the host-order value, V6 the overlapping sum of the
    // groups shifted by 4 bits each, Invalid 0.
    std::uint64_t hashKey() const noexcept;

private:
    void updateText() noexcept;

    Type m_type;
    std::array<std::uint8_t, 4> m_v4;
    std::array<std::uint16_t, 8> m_v6;
    char m_text[40];
};

// Four bytes in network order from dotted text. Empty parts are ignored
// ("1..2.3.4" reads as 1.2.3.4). Throws "Invalid IPV4 format" / "Invalid IPV4 value"
// or the conversion error of a part.
std::array<std::uint8_t, 4> parseIPV4(std::string const& text);

// V4 arithmetic on host-order values; V6 throws "IPV6 not supported yet",
// Invalid throws "Invalid Type". + and - wrap modulo 2^32.
IPAddress operator+(IPAddress const& address, std::uint32_t n);
IPAddress operator-(IPAddress const& address, std::uint32_t n);
// The right operand must be V4 ("Not an IP V4").
IPAddress operator&(IPAddress const& left, IPAddress const& right);
IPAddress operator|(IPAddress const& left, IPAddress const& right);

} // namespace tq::adapters

template <>
struct std::hash<tq::adapters::IPAddress> {
    std::size_t operator()(tq::adapters::IPAddress const& address) const noexcept
    {
        return static_cast<std::size_t>(address.hashKey());
    }
};
