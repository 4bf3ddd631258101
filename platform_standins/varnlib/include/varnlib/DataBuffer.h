#pragma once

// varn DataBuffer: the typed value container in which object values travel to and
// from units. Elements of Int16, Int32 and Float buffers are kept in host byte order;
// the wire codec converts them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tq::varn {

enum class DataType : std::uint8_t {
    Undefined = 0,
    Byte = 1, // also texts (UTF-8, no terminating zero needed)
    Int16 = 2,
    Int32 = 3,
    Float = 4,
};

// Size in bytes of one element of the type (Byte 1, Int16 2, Int32 4, Float 4,
// Undefined 0).
std::size_t elementSize(DataType type) noexcept;
// True for the five values above.
bool isValidDataType(std::uint8_t value) noexcept;
// "Undefined", "Byte", "Int16", "Int32", "Float" ("" for anything else).
char const* dataTypeName(DataType type) noexcept;

class DataBuffer {
public:
    // Undefined type, no bytes.
    DataBuffer() noexcept = default;
    // The given type, no bytes.
    explicit DataBuffer(DataType type) noexcept
        : m_type(type)
    {}
    // A text: type Byte, the bytes of the text (no terminating zero).
    DataBuffer(std::string const& text)
        : m_type(DataType::Byte)
        , m_bytes(text.begin(), text.end())
    {}
    DataBuffer(char const* text)
        : DataBuffer(std::string(text ? text : ""))
    {}
    // Bytes and a type. For Int16/Int32/Float the bytes are elements in host order.
    DataBuffer(void const* bytes, std::size_t size, DataType type);
    DataBuffer(std::vector<std::uint8_t> bytes, DataType type) noexcept
        : m_type(type)
        , m_bytes(std::move(bytes))
    {}

    DataType getDataType() const noexcept { return m_type; }
    DataType type() const noexcept { return m_type; }
    void setDataType(DataType type) noexcept { m_type = type; }

    // Appends raw bytes (no conversion).
    void append(void const* bytes, std::size_t size);
    void append(std::string const& bytes) { append(bytes.data(), bytes.size()); }

    // Pushes one scalar according to the data type: Byte the low byte, Int16 the low
    // two bytes, Int32 the four bytes of the 32-bit integer, Float the value converted
    // to a 32-bit float. Undefined throws std::invalid_argument
    // "Trying to push_back without first defining a DataType"; any other type value
    // std::runtime_error "Unknown type during push_back".
    template <typename T>
    requires std::is_arithmetic_v<T>
    void push_back(T value)
    {
        if constexpr (std::is_floating_point_v<T>)
            pushFloating(static_cast<double>(value));
        else
            pushIntegral(static_cast<std::int64_t>(value));
    }

    std::uint8_t const* data() const noexcept { return m_bytes.data(); }
    std::uint8_t* data() noexcept { return m_bytes.data(); }
    std::size_t size() const noexcept { return m_bytes.size(); }
    bool empty() const noexcept { return m_bytes.empty(); }
    std::vector<std::uint8_t> const& bytes() const noexcept { return m_bytes; }
    void clear() noexcept { m_bytes.clear(); }

    // Number of whole elements of the data type (0 for Undefined).
    std::size_t count() const noexcept;

    // Byte only: the bytes up to the first zero byte (all of them when there is none).
    // Another type throws std::runtime_error
    // "Requesting string but DataType is not of Byte type".
    std::string string() const;

    // The index-th element as a 32-bit integer when the type is Int32 and the buffer
    // holds that element; empty otherwise. Never throws.
    std::optional<std::int32_t> int32At(std::size_t index = 0) const noexcept;
    // Likewise for Int16 and Float buffers.
    std::optional<std::int16_t> int16At(std::size_t index = 0) const noexcept;
    std::optional<float> floatAt(std::size_t index = 0) const noexcept;

    bool operator==(DataBuffer const& other) const noexcept
    {
        return m_type == other.m_type && m_bytes == other.m_bytes;
    }
    bool operator!=(DataBuffer const& other) const noexcept { return !(*this == other); }

private:
    void pushIntegral(std::int64_t value);
    void pushFloating(double value);

    DataType m_type = DataType::Undefined;
    std::vector<std::uint8_t> m_bytes;
};

} // namespace tq::varn
