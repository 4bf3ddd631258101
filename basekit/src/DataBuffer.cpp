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
    : data_(other.data_)
    , capacity_(other.capacity_)
    , size_(other.size_)
{
    other.data_ = nullptr;
    other.capacity_ = 0;
    other.size_ = 0;
}

DataBuffer::DataBuffer(DataBuffer const& other)
    : DataBuffer(other.data_, other.size_)
{}

DataBuffer::DataBuffer(std::string const& bytes)
    : DataBuffer(bytes.data(), bytes.size())
{}

DataBuffer::DataBuffer(void const* bytes, std::size_t size)
{
    if (size == 0)
        return;
    reserve(size);
    std::memcpy(data_, bytes, size);
    size_ = size;
}

DataBuffer::~DataBuffer()
{
    size_ = 0;
    std::free(data_);
    data_ = nullptr;
    capacity_ = 0;
}

DataBuffer& DataBuffer::operator=(DataBuffer&& other) noexcept
{
    if (this == &other)
        return *this;
    std::free(data_);
    data_ = other.data_;
    capacity_ = other.capacity_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.capacity_ = 0;
    other.size_ = 0;
    return *this;
}

DataBuffer& DataBuffer::operator=(DataBuffer const& other)
{
    if (this == &other)
        return *this;
    if (other.empty()) {
        size_ = 0;
        return *this;
    }
    reserve(other.size_);
    std::memcpy(data_, other.data_, other.size_);
    size_ = other.size_;
    return *this;
}

std::size_t DataBuffer::offsetOf(void const* p) const noexcept
{
    if (data_ == nullptr || p == nullptr)
        return npos;
    // Compare as integers: relational comparison of unrelated pointers is unspecified.
    auto const begin = reinterpret_cast<std::uintptr_t>(data_);
    auto const at = reinterpret_cast<std::uintptr_t>(p);
    if (at < begin || at - begin >= capacity_)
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
        size_ = 0;
        return;
    }
    std::size_t const offset = offsetOf(bytes);
    reserve(size);
    void const* source = offset == npos ? bytes : data_ + offset;
    std::memmove(data_, source, size);
    size_ = size;
}

void DataBuffer::append(std::string const& bytes)
{
    append(bytes.data(), bytes.size());
}

void DataBuffer::append(void const* bytes, std::size_t size)
{
    if (size == 0)
        return;
    if (size > std::numeric_limits<std::size_t>::max() - size_)
        throw std::bad_alloc();
    std::size_t const offset = offsetOf(bytes);
    reserve(size_ + size);
    void const* source = offset == npos ? bytes : data_ + offset;
    std::memmove(data_ + size_, source, size);
    size_ += size;
}

void DataBuffer::releaseIfEmpty() noexcept
{
    if (data_ != nullptr && size_ == 0) {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
    }
}

void DataBuffer::reserve(std::size_t n)
{
    if (capacity_ >= n)
        return;
    void* grown = std::realloc(data_, n);
    if (grown == nullptr)
        throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(grown);
    capacity_ = n;
}

void DataBuffer::resize(std::size_t n)
{
    reserve(n);
    size_ = n;
}

void DataBuffer::shrinkToFit()
{
    if (data_ == nullptr || size_ == capacity_)
        return;
    if (size_ == 0) {
        std::free(data_);
        data_ = nullptr;
        capacity_ = 0;
        return;
    }
    void* shrunk = std::realloc(data_, size_);
    if (shrunk == nullptr)
        throw std::bad_alloc();
    data_ = static_cast<std::uint8_t*>(shrunk);
    capacity_ = size_;
}

void DataBuffer::consume(std::size_t n) noexcept
{
    if (data_ == nullptr || n == 0 || size_ == 0)
        return;
    if (n >= size_) {
        size_ = 0;
        return;
    }
    std::memmove(data_, data_ + n, size_ - n);
    size_ -= n;
}

void DataBuffer::checkView(std::size_t size, std::size_t offset, std::size_t length)
{
    if (offset > size)
        throw std::invalid_argument("Offset is out of buffer bounds");
    if (length > size - offset)
        throw std::invalid_argument("Size is too big for the buffer");
}

DataBuffer::View DataBuffer::view()
{
    return view(0, size_);
}

DataBuffer::ConstView DataBuffer::view() const
{
    return view(0, size_);
}

DataBuffer::View DataBuffer::view(std::size_t offset)
{
    checkView(size_, offset, 0);
    return view(offset, size_ - offset);
}

DataBuffer::ConstView DataBuffer::view(std::size_t offset) const
{
    checkView(size_, offset, 0);
    return view(offset, size_ - offset);
}

DataBuffer::View DataBuffer::view(std::size_t offset, std::size_t length)
{
    checkView(size_, offset, length);
    return {data_ + offset, length};
}

DataBuffer::ConstView DataBuffer::view(std::size_t offset, std::size_t length) const
{
    checkView(size_, offset, length);
    return {data_ + offset, length};
}

bool DataBuffer::operator==(DataBuffer const& other) const noexcept
{
    if (size_ != other.size_)
        return false;
    if (data_ == other.data_ || size_ == 0)
        return true;
    return std::memcmp(data_, other.data_, size_) == 0;
}

} // namespace tq::basekit
