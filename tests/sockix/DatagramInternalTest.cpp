// SocketUdp and SocketListen below the public classes: address texts, the data pointer
// and count of receive completions, the base bodies of the slots a kind does not
// implement, and when a UDP descriptor joins the I/O thread's reactor.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "Endpoints.h"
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
        EXPECT_EQ(addressText(asio::ip::make_address(c.in)), c.out);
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

namespace {

// The descriptor of this process bound to a UDP port.
int descriptorOfPort(std::uint16_t port)
{
    for (int fd = 3; fd < 4096; ++fd) {
        int type = 0;
        socklen_t typeLength = sizeof(type);
        sockaddr_storage a{};
        socklen_t length = sizeof(a);
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0 && a.ss_family == AF_INET &&
            ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port) == port)
            return fd;
    }
    return -1;
}

// Whether `fd` is registered with an epoll instance of this process (the reactor of an
// io_context is one): /proc lists the registered descriptors of each as "tfd:" lines.
bool inAReactor(int fd)
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return false;
    bool found = false;
    while (dirent* entry = ::readdir(dir)) {
        std::string const name = entry->d_name;
        char target[64] = {};
        if (name == "." || name == ".." ||
            ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof(target) - 1) <= 0 ||
            std::string(target) != "anon_inode:[eventpoll]")
            continue;
        std::ifstream info("/proc/self/fdinfo/" + name);
        for (std::string line; std::getline(info, line);) {
            std::istringstream words(line);
            std::string key;
            int registered = -1;
            if (words >> key >> registered && key == "tfd:" && registered == fd)
                found = true;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

// A socket read only with blocking receives stays out of the reactor, so datagrams
// arriving for it never wake the I/O thread; the first asynchronous operation puts it
// there, and blocking operations go on working after that. Bound and connected alike.
TEST(SockixUdpInternal, DescriptorJoinsTheReactorAtTheFirstAsynchronousOperation)
{
    auto io = std::make_shared<asio::io_context>(1);
    IoContextRunner runner(io);
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "bound");
        RawUdp peer;
        SocketUdp udp(io);
        if (connected)
            ASSERT_EQ(udp.connect("127.0.0.1", peer.port()), NoError);
        else
            ASSERT_EQ(udp.bind(0, "127.0.0.1", false, false), NoError);
        std::uint16_t port = 0;
        ASSERT_EQ(udp.getLocalPort(&port), NoError);
        int const fd = descriptorOfPort(port);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(inAReactor(fd));

        // Blocking operations, options and getters keep it out.
        char storage[16];
        std::uint32_t received = 0;
        ASSERT_TRUE(peer.sendTo("abc", port));
        EXPECT_EQ(udp.receive(storage, sizeof(storage), false, &received), NoError);
        EXPECT_EQ(std::string(storage, received), "abc");
        ASSERT_TRUE(peer.sendTo("de", port));
        std::string address;
        std::uint16_t from = 0;
        EXPECT_EQ(udp.receiveFrom(storage, sizeof(storage), &received, address, &from), NoError);
        EXPECT_EQ(std::string(storage, received), "de");
        EXPECT_EQ(address, "127.0.0.1");
        EXPECT_EQ(from, peer.port());
        if (connected)
            EXPECT_EQ(udp.send("up", 2), NoError);
        else
            EXPECT_EQ(udp.sendTo("up", 2, "127.0.0.1", peer.port()), NoError);
        EXPECT_EQ(peer.receive(), "up");
        EXPECT_EQ(udp.setBroadcast(true), NoError);
        EXPECT_EQ(udp.getLocalAddress(address), NoError);
        EXPECT_EQ(address, "127.0.0.1");
        EXPECT_FALSE(inAReactor(fd));

        // The first asynchronous operation puts it in.
        std::promise<std::pair<TQ_SOCKIX_Error, unsigned>> done;
        ASSERT_EQ(udp.receiveAsync(storage, sizeof(storage), false, 0,
                                   [&](TQ_SOCKIX_Error e, void*, unsigned n) {
                                       done.set_value({e, n});
                                   }),
                  NoError);
        EXPECT_TRUE(inAReactor(fd));
        ASSERT_TRUE(peer.sendTo("async", port));
        auto f = done.get_future();
        EXPECT_EQ(waitFor(f), std::make_pair(NoError, 5u));

        // Blocking receives after it.
        ASSERT_TRUE(peer.sendTo("again", port));
        EXPECT_EQ(udp.receive(storage, sizeof(storage), false, &received), NoError);
        EXPECT_EQ(std::string(storage, received), "again");

        EXPECT_EQ(udp.close(true), NoError);
        EXPECT_FALSE(inAReactor(fd));
        EXPECT_EQ(udp.receive(storage, sizeof(storage), false, &received), NotConnected);
    }
    runner.stop();
}
