/*
 * Unit tests that pin down DataBuffer's storage rules. An empty buffer owns no memory, growth is
 * exact rather than geometric, and capacity only drops on an explicit shrinkToFit or
 * releaseIfEmpty. Each test checks capacity and the data pointer after every call, so an unwanted
 * reallocation or release shows up. The text helper turns contents into a std::string for direct
 * comparison. view bounds errors are checked by exception type and exact message, and oversized
 * requests must throw std::bad_alloc without touching the buffer.
 */
#include "basekit/DataBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

using tq::basekit::DataBuffer;

namespace {

std::string text(DataBuffer const& b)
{
    // An empty buffer can have a null data(), as the first test checks, so it maps straight to an
    // empty string without reading the pointer.
    return b.empty() ? std::string() : std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

} // namespace

TEST(DataBuffer, DefaultAndCopyOfEmptyAllocateNothing)
{
    DataBuffer empty;
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.capacity(), 0u);
    DataBuffer copy(empty);
    EXPECT_EQ(copy.data(), nullptr);
    EXPECT_EQ(copy.capacity(), 0u);
    copy.reserve(0);
    EXPECT_EQ(copy.data(), nullptr);
    EXPECT_TRUE(copy == empty);
}

TEST(DataBuffer, ConstructionCopyAndMove)
{
    DataBuffer a(std::string("hello"));
    // Construction from a string allocates exactly the byte count, 5 for "hello", with no spare
    // room.
    EXPECT_EQ(a.capacity(), 5u);
    EXPECT_EQ(text(a), "hello");

    DataBuffer b(a);
    // The copy gets its own storage rather than sharing the source's.
    EXPECT_NE(b.data(), a.data());
    EXPECT_EQ(b, a);

    DataBuffer c(std::move(b));
    EXPECT_EQ(text(c), "hello");
    // Moving leaves the source with no storage at all, not merely a size of zero.
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(b.capacity(), 0u);

    DataBuffer d("xy", 2);
    d = std::move(c);
    EXPECT_EQ(text(d), "hello");
    EXPECT_EQ(c.capacity(), 0u);

    // Copy assignment from an empty buffer keeps the storage.
    DataBuffer e(std::string("abcdef"));
    DataBuffer const nothing;
    e = nothing;
    EXPECT_EQ(e.size(), 0u);
    EXPECT_EQ(e.capacity(), 6u);
    e = a;
    EXPECT_EQ(text(e), "hello");
    // Five bytes fit into the existing capacity of 6, so the storage is reused and capacity stays
    // 6 rather than becoming 5.
    EXPECT_EQ(e.capacity(), 6u);
}

TEST(DataBuffer, ExactGrowthResizeAndShrink)
{
    DataBuffer b;
    b.resize(10);
    EXPECT_EQ(b.capacity(), 10u);
    EXPECT_EQ(b.size(), 10u);
    b.resize(4);
    // Shrinking the size keeps capacity at 10; only shrinkToFit trims it, down to the size of 4.
    EXPECT_EQ(b.capacity(), 10u);
    b.shrinkToFit();
    EXPECT_EQ(b.capacity(), 4u);
    b.clear();
    EXPECT_EQ(b.capacity(), 4u);
    b.shrinkToFit();
    // shrinkToFit on an empty buffer frees the storage entirely, leaving data() null.
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);

    DataBuffer c;
    c.reserve(8);
    c.append("ab", 2);
    auto* storage = c.data();
    c.append("cde", 3);
    // 2 + 3 = 5 bytes fit in the reserved 8, so the storage pointer is unchanged.
    EXPECT_EQ(c.data(), storage);
    EXPECT_EQ(c.capacity(), 8u);
    // 5 + 3 = 8 fills the reservation exactly without growing.
    c.append("fgh", 3);
    EXPECT_EQ(c.capacity(), 8u);
    c.append("ijk", 3); // full: exactly size + 3
    EXPECT_EQ(c.capacity(), 11u);
    EXPECT_EQ(text(c), "abcdefghijk");

    c.clear();
    // A cleared buffer still holds its 11 bytes of capacity until releaseIfEmpty frees them.
    c.releaseIfEmpty();
    EXPECT_EQ(c.data(), nullptr);
    EXPECT_EQ(c.capacity(), 0u);
}

TEST(DataBuffer, Consume)
{
    struct Case {
        std::string bytes;
        std::size_t n;
        std::string left;
    };
    Case const cases[] = {
        {"\x01\x02\x03", 1, "\x02\x03"}, {"abcd", 10, ""}, {"abcd", 4, ""}, {"abcd", 0, "abcd"}, {"", 3, ""},
    };
    // Consuming more than the size, such as 10 of 4, empties the buffer instead of throwing, and
    // consuming from an empty buffer does nothing; capacity never changes.
    for (auto const& c : cases) {
        DataBuffer b(c.bytes);
        auto const cap = b.capacity();
        b.consume(c.n);
        EXPECT_EQ(text(b), c.left) << c.bytes << " consume " << c.n;
        EXPECT_EQ(b.capacity(), cap);
    }
}

TEST(DataBuffer, Views)
{
    DataBuffer b(std::string("abcdef"));
    EXPECT_EQ(b.view().size(), 6u);
    EXPECT_EQ(b.view(2).size(), 4u);
    EXPECT_EQ(b.view(2)[0], 'c');
    EXPECT_EQ(b.view(1, 3).size(), 3u);
    // An offset equal to the size is allowed and gives an empty view; only an offset past the size
    // throws.
    EXPECT_TRUE(b.view(6, 0).empty());
    EXPECT_TRUE(b.view(6).empty());

    struct Case {
        std::size_t offset;
        std::size_t length;
        char const* message;
    };
    // The offset is checked before the length, so {7,0} and {7,1} both report the offset. In the
    // last case offset + length wraps to 0 in size_t, and it must still report the size.
    Case const errors[] = {
        {7, 0, "Offset is out of buffer bounds"},
        {7, 1, "Offset is out of buffer bounds"},
        {1, 6, "Size is too big for the buffer"},
        {0, 7, "Size is too big for the buffer"},
        {6, 1, "Size is too big for the buffer"},
        {1, std::numeric_limits<std::size_t>::max(), "Size is too big for the buffer"},
    };
    DataBuffer const& cb = b;
    for (auto const& e : errors) {
        try {
            (void)cb.view(e.offset, e.length);
            ADD_FAILURE() << e.offset << "," << e.length << " did not throw";
        } catch (std::invalid_argument const& ex) {
            EXPECT_STREQ(ex.what(), e.message) << e.offset << "," << e.length;
        }
    }
    EXPECT_THROW((void)b.view(7), std::invalid_argument);

    DataBuffer empty;
    EXPECT_TRUE(empty.view().empty());
    EXPECT_TRUE(empty.view(0, 0).empty());
}

TEST(DataBuffer, Equality)
{
    EXPECT_EQ(DataBuffer(std::string("abc")), DataBuffer(std::string("abc")));
    EXPECT_NE(DataBuffer(std::string("abc")), DataBuffer(std::string("abd")));
    EXPECT_NE(DataBuffer(std::string("abc")), DataBuffer(std::string("ab")));
    DataBuffer spare;
    spare.reserve(16);
    // Equality compares contents only, so a buffer with 16 reserved bytes and none used equals a
    // default one.
    EXPECT_EQ(spare, DataBuffer());
}

// Appending or assigning bytes that live inside the same buffer: the storage moves
// when it grows, so the source has to be found again by its offset.
TEST(DataBuffer, SelfAppendAndSelfAssign)
{
    struct Case {
        char const* name;
        std::size_t offset;
        std::size_t length;
        bool append;
        std::string expected;
    };
    Case const cases[] = {
        {"append whole", 0, 8, true,
         "01234567"
         "01234567"},
        {"append tail", 5, 3, true,
         "01234567"
         "567"},
        {"append middle", 2, 4, true,
         "01234567"
         "2345"},
        {"assign tail", 4, 4, false, "4567"},
        {"assign overlapping", 1, 7, false, "1234567"},
        {"assign whole", 0, 8, false, "01234567"},
    };
    for (auto const& c : cases) {
        DataBuffer b(std::string("01234567")); // full: every append reallocates
        if (c.append)
            b.append(b.data() + c.offset, c.length);
        else
            b.assign(b.data() + c.offset, c.length);
        EXPECT_EQ(text(b), c.expected) << c.name;
    }

    // Repeated doubling by self-append, across many reallocations.
    DataBuffer grow(std::string("ab"));
    // Sixteen doublings from 2 bytes give 2 << 16 = 131072 bytes.
    for (int i = 0; i < 16; ++i)
        grow.append(grow.data(), grow.size());
    ASSERT_EQ(grow.size(), 2u << 16);
    // The pattern alternates a and b, so every even index holds 'a'; sampling every 4099th byte
    // hits both parities.
    for (std::size_t i = 0; i < grow.size(); i += 4099)
        EXPECT_EQ(grow.data()[i], i % 2 == 0 ? 'a' : 'b');

    // Assign of a prefix of itself into spare capacity (no reallocation).
    DataBuffer spare;
    spare.reserve(32);
    spare.assign(std::string("abcdef"));
    // The source lies inside the buffer's own storage, ahead of where it is copied to, so the copy
    // must not overwrite bytes before reading them.
    spare.assign(spare.data() + 2, 3);
    EXPECT_EQ(text(spare), "cde");

    // Copy assignment to itself.
    DataBuffer self(std::string("same"));
    DataBuffer& alias = self;
    self = alias;
    EXPECT_EQ(text(self), "same");
    // Self move-assignment must also leave the contents intact.
    self = std::move(alias);
    EXPECT_EQ(text(self), "same");
}

TEST(DataBuffer, SizeOverflowAndHugeRequestsThrowBadAllocAndKeepTheBuffer)
{
    DataBuffer b(std::string("abc"));
    auto* storage = b.data();
    char byte = 'x';
    // With size 3, max wraps to 2 and max - 2 wraps to 0 when added, so both must throw bad_alloc
    // instead of turning into a small allocation.
    EXPECT_THROW(b.append(&byte, std::numeric_limits<std::size_t>::max()), std::bad_alloc);
    EXPECT_THROW(b.append(&byte, std::numeric_limits<std::size_t>::max() - 2), std::bad_alloc);
    EXPECT_EQ(b.data(), storage);
    EXPECT_EQ(text(b), "abc");
    // A request that cannot be allocated also leaves the bytes and the capacity of 3 as they were.
    EXPECT_THROW(b.reserve(std::numeric_limits<std::size_t>::max() / 2), std::bad_alloc);
    EXPECT_EQ(text(b), "abc");
    EXPECT_EQ(b.capacity(), 3u);
}
