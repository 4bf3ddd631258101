#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tq::basekit {

// A growable byte buffer backed by malloc/realloc/free.
//
// Storage grows to exactly the size asked for (no growth factor); callers that know
// the final size reserve first. Nothing shrinks the storage except shrinkToFit,
// releaseIfEmpty, move assignment and destruction. Bytes between size() and
// capacity() are unspecified. A buffer owns its storage alone; a moved-from buffer
// is empty (null, 0, 0).
//
// Sources may point into the buffer itself (append/assign of its own bytes): the
// bytes are located by offset before the storage moves and copied with memmove.
// A size that would overflow std::size_t is treated like an allocation failure
// (std::bad_alloc, buffer unchanged).
class DataBuffer {
public:
    using View = std::span<std::uint8_t>;
    using ConstView = std::span<std::uint8_t const>;

    DataBuffer() noexcept = default;
    DataBuffer(DataBuffer&& other) noexcept;
    DataBuffer(DataBuffer const& other);
    explicit DataBuffer(std::string const& bytes);
    DataBuffer(void const* bytes, std::size_t size);
    ~DataBuffer();

    DataBuffer& operator=(DataBuffer&& other) noexcept;
    DataBuffer& operator=(DataBuffer const& other);

    void assign(std::string const& bytes);
    void assign(void const* bytes, std::size_t size);
    void append(std::string const& bytes);
    void append(void const* bytes, std::size_t size);

    std::uint8_t* data() noexcept { return m_data; }
    std::uint8_t const* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    std::size_t capacity() const noexcept { return m_capacity; }
    bool empty() const noexcept { return m_size == 0; }

    void clear() noexcept { m_size = 0; }
    void releaseIfEmpty() noexcept;
    void reserve(std::size_t n);
    void resize(std::size_t n);
    void shrinkToFit();
    void consume(std::size_t n) noexcept;

    // Views stay valid until the storage changes.
    View view();
    ConstView view() const;
    View view(std::size_t offset);
    ConstView view(std::size_t offset) const;
    View view(std::size_t offset, std::size_t length);
    ConstView view(std::size_t offset, std::size_t length) const;

    bool operator==(DataBuffer const& other) const noexcept;
    bool operator!=(DataBuffer const& other) const noexcept { return !(*this == other); }

private:
    // Offset of p inside the allocated storage, or npos when p lies elsewhere.
    std::size_t offsetOf(void const* p) const noexcept;
    static void checkView(std::size_t size, std::size_t offset, std::size_t length);

    std::uint8_t* m_data = nullptr;
    std::size_t m_capacity = 0;
    std::size_t m_size = 0;
};

} // namespace tq::basekit
