/*
 * Holds a growable byte buffer in one malloc/realloc block, tracked by a size (bytes in use) and a
 * capacity (bytes allocated). Every write path grows the block through reserve, which never
 * shrinks it. Only the destructor, releaseIfEmpty and shrinkToFit give memory back. assign and
 * append accept a source inside the buffer itself, and views are pointer-and-length windows
 * checked against the size.
 */
#include "basekit/DataBuffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace tq::basekit {

namespace {
constexpr std::size_t npos = std::numeric_limits<std::size_t>::max();
}

DataBuffer::DataBuffer(DataBuffer&& other) noexcept
    : m_data(other.m_data)
    , m_capacity(other.m_capacity)
    , m_size(other.m_size)
{
    // Leaves the source empty and without a block, so its destructor frees nothing.
    other.m_data = nullptr;
    other.m_capacity = 0;
    other.m_size = 0;
}

DataBuffer::DataBuffer(DataBuffer const& other)
    : DataBuffer(other.m_data, other.m_size)
{}

DataBuffer::DataBuffer(std::string const& bytes)
    : DataBuffer(bytes.data(), bytes.size())
{}

DataBuffer::DataBuffer(void const* bytes, std::size_t size)
{
    if (size == 0)
        return;
    reserve(size);
    std::memcpy(m_data, bytes, size);
    m_size = size;
}

DataBuffer::~DataBuffer()
{
    m_size = 0;
    std::free(m_data);
    m_data = nullptr;
    m_capacity = 0;
}

DataBuffer& DataBuffer::operator=(DataBuffer&& other) noexcept
{
    if (this == &other)
        return *this;
    std::free(m_data);
    m_data = other.m_data;
    m_capacity = other.m_capacity;
    m_size = other.m_size;
    other.m_data = nullptr;
    other.m_capacity = 0;
    other.m_size = 0;
    return *this;
}

DataBuffer& DataBuffer::operator=(DataBuffer const& other)
{
    if (this == &other)
        return *this;
    if (other.empty()) {
        m_size = 0;
        return *this;
    }
    reserve(other.m_size);
    std::memcpy(m_data, other.m_data, other.m_size);
    m_size = other.m_size;
    return *this;
}

// Gives p's distance from the block's start when p lies anywhere in the allocated capacity, not
// just the used size, else npos.
std::size_t DataBuffer::offsetOf(void const* p) const noexcept
{
    if (m_data == nullptr || p == nullptr)
        return npos;
    // Compare as integers: relational comparison of unrelated pointers is unspecified.
    auto const begin = reinterpret_cast<std::uintptr_t>(m_data);
    auto const at = reinterpret_cast<std::uintptr_t>(p);
    if (at < begin || at - begin >= m_capacity)
        return npos;
    return static_cast<std::size_t>(at - begin);
}

void DataBuffer::assign(std::string const& bytes)
{
    assign(bytes.data(), bytes.size());
}

void DataBuffer::assign(void const* bytes, std::size_t size)
{
    if (size == 0) {
        m_size = 0;
        return;
    }
    // The offset is taken before reserve, whose realloc may move the block, and the source is
    // rebuilt from the new start. memmove allows a source inside the buffer to overlap the
    // destination.
    std::size_t const offset = offsetOf(bytes);
    reserve(size);
    void const* source = offset == npos ? bytes : m_data + offset;
    std::memmove(m_data, source, size);
    m_size = size;
}

void DataBuffer::append(std::string const& bytes)
{
    append(bytes.data(), bytes.size());
}

void DataBuffer::append(void const* bytes, std::size_t size)
{
    if (size == 0)
        return;
    if (size > std::numeric_limits<std::size_t>::max() - m_size)
        throw std::bad_alloc();
    std::size_t const offset = offsetOf(bytes);
    // Example: with size 5 and capacity 5, append(data() + 1, 3) finds offset 1. reserve(8) may
    // move the block, so the three bytes are read from the new m_data + 1 and land at offsets 5 to
    // 7.
    reserve(m_size + size);
    void const* source = offset == npos ? bytes : m_data + offset;
    std::memmove(m_data + m_size, source, size);
    m_size += size;
}

void DataBuffer::releaseIfEmpty() noexcept
{
    if (m_data != nullptr && m_size == 0) {
        std::free(m_data);
        m_data = nullptr;
        m_capacity = 0;
    }
}

void DataBuffer::reserve(std::size_t n)
{
    if (m_capacity >= n)
        return;
    // Grows to exactly n bytes with no headroom; when realloc fails it keeps the old block, so the
    // buffer is unchanged as bad_alloc is thrown.
    void* grown = std::realloc(m_data, n);
    if (grown == nullptr)
        throw std::bad_alloc();
    m_data = static_cast<std::uint8_t*>(grown);
    m_capacity = n;
}

void DataBuffer::resize(std::size_t n)
{
    reserve(n);
    m_size = n;
}

void DataBuffer::shrinkToFit()
{
    if (m_data == nullptr || m_size == m_capacity)
        return;
    if (m_size == 0) {
        std::free(m_data);
        m_data = nullptr;
        m_capacity = 0;
        return;
    }
    void* shrunk = std::realloc(m_data, m_size);
    if (shrunk == nullptr)
        throw std::bad_alloc();
    m_data = static_cast<std::uint8_t*>(shrunk);
    m_capacity = m_size;
}

void DataBuffer::consume(std::size_t n) noexcept
{
    if (m_data == nullptr || n == 0 || m_size == 0)
        return;
    // Dropping as many bytes as are held, or more, empties without moving; for size 10, consume(4)
    // moves bytes 4 to 9 to the front and leaves size 6.
    if (n >= m_size) {
        m_size = 0;
        return;
    }
    std::memmove(m_data, m_data + n, m_size - n);
    m_size -= n;
}

// The length is tested against size - offset only after the offset is known to be at most size, so
// no sum can overflow.
void DataBuffer::checkView(std::size_t size, std::size_t offset, std::size_t length)
{
    if (offset > size)
        throw std::invalid_argument("Offset is out of buffer bounds");
    if (length > size - offset)
        throw std::invalid_argument("Size is too big for the buffer");
}

DataBuffer::View DataBuffer::view()
{
    return view(0, m_size);
}

DataBuffer::ConstView DataBuffer::view() const
{
    return view(0, m_size);
}

DataBuffer::View DataBuffer::view(std::size_t offset)
{
    checkView(m_size, offset, 0);
    return view(offset, m_size - offset);
}

DataBuffer::ConstView DataBuffer::view(std::size_t offset) const
{
    checkView(m_size, offset, 0);
    return view(offset, m_size - offset);
}

DataBuffer::View DataBuffer::view(std::size_t offset, std::size_t length)
{
    checkView(m_size, offset, length);
    return {m_data + offset, length};
}

DataBuffer::ConstView DataBuffer::view(std::size_t offset, std::size_t length) const
{
    checkView(m_size, offset, length);
    return {m_data + offset, length};
}

bool DataBuffer::operator==(DataBuffer const& other) const noexcept
{
    if (m_size != other.m_size)
        return false;
    // Same block or no bytes counts as equal without calling memcmp, which must not be given null
    // pointers.
    if (m_data == other.m_data || m_size == 0)
        return true;
    return std::memcmp(m_data, other.m_data, m_size) == 0;
}

} // namespace tq::basekit
