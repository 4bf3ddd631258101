/*
 * Checks basekit's system helpers on Linux: the version constants and the compatibility check,
 * wide-to-UTF-8 conversion with its byte limit and failure cases, thread names cut to the 15 bytes
 * Linux keeps without splitting a character, and per-thread priorities read back with getpriority
 * on the thread's own id. Each thread test does its work on a fresh std::thread and checks the
 * results only after joining it. Names and nice values set there therefore never reach the test
 * runner's own thread.
 */
#include "basekit/Thread.h"
#include "basekit/Utf8.h"
#include "basekit/Version.h"
#include "winshell/winshell.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>

namespace bk = tq::basekit;

// Only the exact interface number is compatible: the numbers on either side of it and zero are all
// refused.
TEST(Version, InterfaceAndText)
{
    EXPECT_EQ(bk::getInterfaceVersion(), 203u);
    EXPECT_EQ(bk::kInterfaceVersion, 203u);
    EXPECT_EQ(bk::getVersion(), "2.4.4");
    EXPECT_TRUE(bk::isCompatibleWithInterfaceVersion(203));
    EXPECT_FALSE(bk::isCompatibleWithInterfaceVersion(202));
    EXPECT_FALSE(bk::isCompatibleWithInterfaceVersion(204));
    EXPECT_FALSE(bk::isCompatibleWithInterfaceVersion(0));
}

TEST(ToUtf8, Table)
{
    struct Case {
        std::wstring text;
        std::size_t maxBytes;
        std::string utf8;
    };
    // A limit of 0 lets every case here through. A nonzero limit must cover the whole encoded
    // length: three 3-byte characters need 9 bytes, so 9 passes while 8 fails below. Embedded NULs
    // are kept, and both invalid code units give the same three bytes.
    Case const cases[] = {
        {L"abc", 0, "abc"},
        {L"\u00e4\u20ac", 0, "\xC3\xA4\xE2\x82\xAC"},
        {L"\U0001F600", 0, "\xF0\x9F\x98\x80"}, // one wide unit, four bytes
        {L"\u20ac\u20ac\u20ac", 9, "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
        {std::wstring(L"a\0b", 3), 0, std::string("a\0b", 3)},
        {std::wstring(1, static_cast<wchar_t>(0xD800)), 0, "\xEF\xBF\xBD"}, // lone surrogate
        {std::wstring(1, static_cast<wchar_t>(0x110000)), 0, "\xEF\xBF\xBD"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(bk::toUtf8(c.text, c.maxBytes), c.utf8);

    struct Failure {
        std::wstring text;
        std::size_t maxBytes;
    };
    // Empty input throws from the two-argument form whatever the limit, unlike the one-argument
    // calls further down, which return an empty string.
    Failure const failures[] = {
        {L"", 0},
        {L"", 8},
        {L"\u20ac\u20ac\u20ac", 8}, // needs 9
        {L"ab", 1},
    };
    for (auto const& f : failures) {
        try {
            bk::toUtf8(f.text, f.maxBytes);
            // Reached only when no exception was thrown; the length and the limit identify the
            // failing case.
            ADD_FAILURE() << f.text.size() << "/" << f.maxBytes;
        } catch (std::invalid_argument const& e) {
            EXPECT_STREQ(e.what(), "Failed to convert from WideChar to MultiByte");
        }
    }
    // The one-argument overloads take no limit, and a null pointer yields an empty string instead
    // of throwing.
    EXPECT_EQ(bk::toUtf8(L""), "");
    EXPECT_EQ(bk::toUtf8(static_cast<wchar_t const*>(nullptr)), "");
    EXPECT_EQ(bk::toUtf8(L"k\u00f6ln"), "k\xC3\xB6ln");
}

namespace {
// The buffer is zero-filled and larger than the name Linux can store, so the result ends in a NUL
// even if the call leaves the buffer untouched.
std::string currentThreadName()
{
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}
} // namespace

TEST(Thread, NamesAreCutToFifteenBytesAtCharacterBoundaries)
{
    struct Case {
        std::string name;
        std::string kept;
    };
    // In the last case four 4-byte characters make 16 bytes, so only three of them (12 bytes) fit
    // and the fourth is dropped whole.
    Case const cases[] = {
        {"io", "io"},
        {"exactly15bytes!", "exactly15bytes!"},
        {"a-name-longer-than-fifteen", "a-name-longer-t"},
        // 13 ASCII bytes, then a 3-byte character: 16 bytes, the character goes whole
        {"0123456789abc\xE2\x82\xAC", "0123456789abc"},
        // 14 ASCII bytes, then a 2-byte character: 16 bytes
        {"0123456789abcd\xC3\xA4", "0123456789abcd"},
        // 13 + 2 = 15 bytes fit
        {"0123456789abc\xC3\xA4tail", "0123456789abc\xC3\xA4"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
    };
    for (auto const& c : cases) {
        std::string seen;
        // seen is written on the worker thread and read only after join, so no lock is needed.
        std::thread([&] {
            bk::setCurrentThreadName(c.name);
            seen = currentThreadName();
        }).join();
        EXPECT_EQ(seen, c.kept) << c.name;
        // The same cut must come from truncateUtf8 with a 15-byte limit.
        EXPECT_EQ(tq::winshell::truncateUtf8(c.name, 15), c.kept);
    }
}

TEST(Thread, Priority)
{
    // Each of these raw values must be refused with false rather than a throw.
    EXPECT_FALSE(bk::setCurrentThreadPriority(static_cast<bk::ThreadPriority>(2)));
    for (int bad : {4, 6, 8, 11, -1})
        EXPECT_FALSE(bk::setCurrentThreadPriority(static_cast<bk::ThreadPriority>(bad))) << bad;

    // Lowering a thread's priority is always allowed and affects that thread only.
    errno = 0;
    // With PRIO_PROCESS and a thread id, getpriority reads that single thread's nice value on
    // Linux. errno is cleared first because -1 is also a valid nice value, so only errno could
    // tell a failure apart.
    int const mainNice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    // BelowNormal must land at exactly nice 5, which cannot be seen if the runner already sits
    // above that, because an unprivileged thread cannot lower its nice value back.
    if (mainNice > 5)
        GTEST_SKIP() << "the tests already run at nice " << mainNice;
    int niceSeen = -100;
    bool accepted = false;
    std::thread([&] {
        accepted = bk::setCurrentThreadPriority(bk::ThreadPriority::BelowNormal);
        errno = 0;
        niceSeen = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    }).join();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(niceSeen, 5);
    errno = 0;
    // The main thread's value must be unchanged, which shows the change stayed on the worker.
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), mainNice);

    std::thread([&] {
        EXPECT_TRUE(bk::setCurrentThreadPriority(bk::ThreadPriority::Idle));
        // Idle must give nice 19, the lowest priority; a failed EXPECT inside the lambda still
        // counts against this test.
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), 19);
    }).join();
}
