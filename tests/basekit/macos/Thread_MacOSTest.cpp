// The macOS form of thread naming over the scripted stand-in: the calling thread
// only, and a name the system refuses leaves the thread as it was.
#include "basekit/Thread.h"
#include "macsystem/Fake.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace bk = tq::basekit;
namespace fake = tq::macsystem::fake;

namespace {

TEST(ThreadMacOS, NamesTheCallingThreadOnly)
{
    struct Row {
        std::string first;
        std::string second;
        std::string expected;
    };
    std::vector<Row> const rows = {
        {"adapterWatch::RunLoop", "", "adapterWatch::RunLoop"},
        {"worker", "renamed", "renamed"},
        {"kept", std::string(63, 'x'), std::string(63, 'x')},
        {"kept", std::string(64, 'x'), "kept"},
        {"kept", std::string(300, 'y'), "kept"},
    };
    for (auto const& row : rows) {
        std::string seen;
        std::string seenByOther;
        std::thread t([&] {
            bk::setCurrentThreadName(row.first);
            if (!row.second.empty()) {
                bk::setCurrentThreadName(row.second);
            }
            seen = fake::currentThreadName();
            std::thread other([&] { seenByOther = fake::currentThreadName(); });
            other.join();
        });
        t.join();
        EXPECT_EQ(seen, row.expected);
        EXPECT_EQ(seenByOther, "");
    }
}

} // namespace
