// SocketUdp and SocketListen below the public classes: address texts, the data pointer
// and count of receive completions, and the base bodies of the slots a kind does not
// implement.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <future>

#include "IoContextRunner.h"
#include "Peers.h"
#include "SocketListen.h"
#include "SocketUdp.h"

using namespace tq::sockix;
using namespace udptest;

TEST(SockixUdpInternal, AddressTexts)
{
    struct Case {
        char const* in;
        char const* out;
    };
    for (Case const& c :
         {Case{"0.0.0.0", "0.0.0.0"}, Case{"10.0.0.1", "10.0.0.1"}, Case{"255.255.255.255", "255.255.255.255"},
          Case{"192.168.100.9", "192.168.100.9"}, Case{"1.20.255.0", "1.20.255.0"}, Case{"::", "::"},
          Case{"::ffff:127.0.0.1", "::ffff:127.0.0.1"}, Case{"fe80::1%7", "fe80::1%7"},
          Case{"2001:db8::5", "2001:db8::5"}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(SocketUdp::addressText(asio::ip::make_address(c.in)), c.out);
    }
}

TEST(SockixUdpInternal, ReceiveCompletionCarriesPointerAndCount)
{
    auto io = std::make_shared<asio::io_context>(1);
    IoContextRunner runner(io);
    {
        SocketUdp udp(io);
        ASSERT_EQ(udp.bind(0, "127.0.0.1", false, false), NoError);
        std::uint16_t port = 0;
        ASSERT_EQ(udp.getLocalPort(&port), NoError);
        RawUdp peer;
        char storage[32];
        std::promise<std::pair<void*, unsigned>> done;
        ASSERT_EQ(udp.receiveAsync(storage, sizeof(storage), false, 0,
                                   [&](TQ_SOCKIX_Error e, void* data, unsigned n) {
                                       EXPECT_EQ(e, NoError);
                                       done.set_value({data, n});
                                   }),
                  NoError);
        ASSERT_TRUE(peer.sendTo("abc", port));
        auto f = done.get_future();
        auto const [data, n] = waitFor(f);
        EXPECT_EQ(data, storage);
        EXPECT_EQ(n, 3u);

        // Slots a UDP socket does not implement.
        std::shared_ptr<Socket> out = std::make_shared<SocketUdp>(io);
        EXPECT_EQ(udp.accept(out), NotSupported);
        EXPECT_FALSE(out);
        EXPECT_EQ(udp.listen(1, 1), NotSupported);
        EXPECT_EQ(udp.setNoDelay(true), NotSupported);
        EXPECT_EQ(udp.close(true), NoError);
        EXPECT_EQ(udp.state(), DatagramState::Unbound);
    }
    {
        SocketListen listen(io);
        EXPECT_EQ(listen.send("x", 1), NotSupported);
        EXPECT_EQ(listen.bind(0, "", false, false), NotSupported);
        EXPECT_EQ(listen.listen(0, 4), NoError);
        EXPECT_TRUE(listen.isListening());
    }
    runner.stop();
}
