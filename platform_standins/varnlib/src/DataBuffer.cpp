/*
 * Holds values of one DataType as raw bytes in host byte order. elementSize is the single source
 * of element widths: count divides the byte length by it, and the typed readers use it to bound
 * indexes. pushIntegral and pushFloating convert a number to the buffer's current type and then
 * append its bytes. A buffer whose type is Undefined reports zero elements and rejects every push.
 */
#include "varnlib/DataBuffer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tq::varn {

// Undefined has width 0, which count relies on to report no elements instead of dividing by zero.
std::size_t elementSize(DataType type) noexcept
{
    switch (type) {
    case DataType::Byte: return 1;
    case DataType::Int16: return 2;
    case DataType::Int32: return 4;
    case DataType::Float: return 4;
    case DataType::Undefined: return 0;
    }
    return 0;
}

// Accepts every raw value up to and including Float's numeric value, so it depends on how the
// enum's values are ordered.
bool isValidDataType(std::uint8_t value) noexcept
{
    return value <= static_cast<std::uint8_t>(DataType::Float);
}

char const* dataTypeName(DataType type) noexcept
{
    switch (type) {
    case DataType::Undefined: return "Undefined";
    case DataType::Byte: return "Byte";
    case DataType::Int16: return "Int16";
    case DataType::Int32: return "Int32";
    case DataType::Float: return "Float";
    }
    return "";
}

DataBuffer::DataBuffer(void const* bytes, std::size_t size, DataType type)
    : m_type(type)
{
    append(bytes, size);
}

void DataBuffer::append(void const* bytes, std::size_t size)
{
    // An empty append returns before the null check, so a null pointer with size 0 is accepted.
    if (size == 0)
        return;
    if (bytes == nullptr)
        throw std::invalid_argument("DataBuffer::append: null bytes");
    auto const* p = static_cast<std::uint8_t const*>(bytes);
    // A source inside this buffer stays valid: insert copies before it reallocates only
    // for forward iterators of another range, so copy first.
    if (!m_bytes.empty() && p >= m_bytes.data() && p < m_bytes.data() + m_bytes.size()) {
        std::vector<std::uint8_t> copy(p, p + size);
        m_bytes.insert(m_bytes.end(), copy.begin(), copy.end());
        return;
    }
    m_bytes.insert(m_bytes.end(), p, p + size);
}

// Integer types keep only the low bytes of the value, so it wraps instead of saturating: 300
// pushed as Byte stores 300 & 0xFF = 44, and -1 as Int16 stores 0xFFFF. Float converts the number
// itself, which may round large values.
void DataBuffer::pushIntegral(std::int64_t value)
{
    switch (m_type) {
    case DataType::Undefined: throw std::invalid_argument("Trying to push_back without first defining a DataType");
    case DataType::Byte: {
        auto const b = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) & 0xFFu);
        m_bytes.push_back(b);
        return;
    }
    case DataType::Int16: {
        auto const v =
            static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(value) & 0xFFFFu));
        append(&v, sizeof v);
        return;
    }
    case DataType::Int32: {
        auto const v =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu));
        append(&v, sizeof v);
        return;
    }
    case DataType::Float: {
        auto const v = static_cast<float>(value);
        append(&v, sizeof v);
        return;
    }
    }
    // Reached only for a DataType value outside the named enumerators.
    throw std::runtime_error("Unknown type during push_back");
}

void DataBuffer::pushFloating(double value)
{
    switch (m_type) {
    case DataType::Float: {
        auto const v = static_cast<float>(value);
        append(&v, sizeof v);
        return;
    }
    case DataType::Undefined: throw std::invalid_argument("Trying to push_back without first defining a DataType");
    case DataType::Byte:
    case DataType::Int16:
    case DataType::Int32: {
        // Integer types take the value truncated toward zero; out-of-range values
        // (and NaN) become 0 rather than undefined behaviour.
        std::int64_t v = 0;
        // The ±9.2e18 bounds keep the cast inside int64's range. Truncation is toward zero, then
        // pushIntegral wraps: 3.9 as Int16 stores 3, and -3.9 stores -3.
        if (std::isfinite(value) && value > -9.2e18 && value < 9.2e18)
            v = static_cast<std::int64_t>(value);
        pushIntegral(v);
        return;
    }
    }
    throw std::runtime_error("Unknown type during push_back");
}

std::size_t DataBuffer::count() const noexcept
{
    // Trailing bytes that do not fill a whole element are not counted: 7 bytes of Int16 give 3.
    std::size_t const e = elementSize(m_type);
    return e == 0 ? 0 : m_bytes.size() / e;
}

std::string DataBuffer::string() const
{
    if (m_type != DataType::Byte)
        throw std::runtime_error("Requesting string but DataType is not of Byte type");
    // Stops at the first zero byte or at the end, so bytes 'a','b',0,'c' give "ab", and a buffer
    // without a zero yields all of its bytes.
    std::size_t n = 0;
    while (n < m_bytes.size() && m_bytes[n] != 0)
        ++n;
    return std::string(reinterpret_cast<char const*>(m_bytes.data()), n);
}

std::optional<std::int32_t> DataBuffer::int32At(std::size_t index) const noexcept
{
    // Empty on a type mismatch or an index at or past count. memcpy reads the element without
    // needing the vector's storage to be aligned for int32.
    if (m_type != DataType::Int32 || index >= count())
        return std::nullopt;
    std::int32_t v;
    std::memcpy(&v, m_bytes.data() + index * 4, 4);
    return v;
}

std::optional<std::int16_t> DataBuffer::int16At(std::size_t index) const noexcept
{
    if (m_type != DataType::Int16 || index >= count())
        return std::nullopt;
    std::int16_t v;
    std::memcpy(&v, m_bytes.data() + index * 2, 2);
    return v;
}

std::optional<float> DataBuffer::floatAt(std::size_t index) const noexcept
{
    if (m_type != DataType::Float || index >= count())
        return std::nullopt;
    float v;
    std::memcpy(&v, m_bytes.data() + index * 4, 4);
    return v;
}

} // namespace tq::varn
