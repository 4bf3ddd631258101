// The media request of the macsystem fake has the platform's layout: 4-byte packing,
// so that its size is the length SIOCGIFMEDIA encodes, and the fake's ioctl, like the
// kernel, copies exactly that many bytes in and out.
#include "macsystem/Fake.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>

namespace mac = tq::macsystem;
namespace fake = tq::macsystem::fake;

namespace {

TEST(MediaRequest, LayoutIsTheOneTheRequestNumberEncodes)
{
    EXPECT_EQ(mac::ioctlParameterLength(mac::SIOCGIFMEDIA), 44u);
    EXPECT_EQ(sizeof(mac::ifmediareq), 44u);
    EXPECT_EQ(offsetof(mac::ifmediareq, ifm_current), 16u);
    EXPECT_EQ(offsetof(mac::ifmediareq, ifm_count), 32u);
    EXPECT_EQ(offsetof(mac::ifmediareq, ifm_ulist), 36u) << "no padding before the list pointer";
}

TEST(MediaRequest, IoctlTouchesOnlyTheEncodedLength)
{
    fake::reset();
    fake::setBsdInterfaces({{"en0", {2, 0, 0x5e, 0, 0, 1}, true, true}, {"en1", {2, 0, 0x5e, 0, 0, 2}, false, true}});
    int const fd = mac::socket(mac::MAC_AF_INET, mac::MAC_SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);

    struct Row {
        char const* name;
        int result;
        int count;
    };
    for (Row const row : {Row{"en0", 0, 1}, Row{"en1", -1, 0}, Row{"en9", -1, 0}}) {
        SCOPED_TRACE(row.name);
        // The request, followed by bytes the call must leave alone.
        std::array<unsigned char, sizeof(mac::ifmediareq) + 8> buffer{};
        buffer.fill(0xA5);
        mac::ifmediareq request{};
        std::strncpy(request.ifm_name, row.name, mac::IFNAMSIZ);
        std::memcpy(buffer.data(), &request, sizeof(request));

        EXPECT_EQ(mac::ioctl(fd, mac::SIOCGIFMEDIA, buffer.data()), row.result);
        std::memcpy(&request, buffer.data(), sizeof(request));
        EXPECT_EQ(request.ifm_count, row.count);
        int const* const list = request.ifm_ulist; // a packed member: no reference to it
        EXPECT_EQ(list, nullptr);
        for (std::size_t i = sizeof(mac::ifmediareq); i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 0xA5) << "byte " << i;
        }
    }
    EXPECT_EQ(mac::close(fd), 0);
    EXPECT_EQ(fake::counters().mediaNames, (std::vector<std::string>{"en0", "en1", "en9"}));
    fake::reset();
}

} // namespace
