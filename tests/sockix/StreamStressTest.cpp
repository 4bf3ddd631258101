// Stream sockets through the exported interface (libsockix.so) under bounded stress:
// many connects against a small backlog, descriptor exhaustion.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "ChildProcess.h"
#include "StreamHelpers.h"

using namespace tq::sockix;
using namespace streamtest;
using tq::basekit::DataBuffer;

namespace {

// ---- bounded stress ------------------------------------------------------------------------

TEST(SockixStress, FiveThousandConnectsAgainstASmallBacklog)
{
    int const baseline = sockixtest::openDescriptors();
    {
        RawListener l(8);
        std::atomic<bool> running{true};
        std::atomic<int> accepted{0};
        auto acceptLoop = [&] {
            while (running) {
                int const fd = ::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    ++accepted;
                } else if (errno != EINTR && errno != ECONNABORTED) {
                    return; // shut down
                }
            }
        };
        std::thread acceptor(acceptLoop);
        std::thread acceptor2(acceptLoop);
        auto manager = makeManager();
        constexpr int kTotal = 5000;
        constexpr int kWindow = 32; // connects in flight at any time
        std::atomic<int> startedCount{0};
        std::atomic<int> reports{0};
        std::atomic<int> ok{0};
        std::mutex m;
        std::set<int> badErrors;
        std::promise<void> all;
        std::function<void()> startOne = [&] {
            if (startedCount.fetch_add(1) >= kTotal)
                return;
            auto s = manager->createSocketStream();
            auto const r =
                s->connectAsync("127.0.0.1", l.port(), [&](std::shared_ptr<SocketStream> socket, SocketError e) {
                    if (e == SocketError::NoError)
                        ++ok;
                    else {
                        std::lock_guard<std::mutex> lock(m);
                        badErrors.insert(static_cast<int>(e));
                    }
                    socket->close(false);
                    socket->release();
                    if (++reports == kTotal)
                        all.set_value();
                    startOne();
                });
            EXPECT_EQ(r, SocketError::NoError);
        };
        for (int i = 0; i < kWindow; ++i)
            startOne();
        ASSERT_EQ(all.get_future().wait_for(40s), std::future_status::ready) << reports.load();
        manager.reset(); // the last handler may still be running startOne
        EXPECT_EQ(reports.load(), kTotal);
        EXPECT_EQ(ok.load(), kTotal) << "errors seen: " << badErrors.size();
        running = false;
        ::shutdown(l.fd(), SHUT_RDWR); // wakes the blocking accepts
        acceptor.join();
        acceptor2.join();
    }
    EXPECT_EQ(sockixtest::descriptorsSettle(baseline), baseline);
}

// Child: descriptor exhaustion under RLIMIT_NOFILE = 64. Connects fail with an error
// (no crash, no hang); once descriptors are free again the manager works on, and the
// listener keeps accepting.
void descriptorExhaustion()
{
    RawListener l(128);
    ASSERT_TRUE(l.ok());
    auto manager = makeManager();
    rlimit lim{64, 64};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    std::vector<std::shared_ptr<SocketStream>> streams;
    std::vector<RawConnection> peers;
    SocketError failure = SocketError::NoError;
    for (int i = 0; i < 100 && failure == SocketError::NoError; ++i) {
        auto s = manager->createSocketStream();
        failure = s->connect("127.0.0.1", l.port());
        if (failure == SocketError::NoError) {
            streams.push_back(s);
            RawConnection c = l.accept(1000);
            if (c.valid())
                peers.push_back(std::move(c));
        }
    }
    EXPECT_NE(failure, SocketError::NoError);
    EXPECT_GT(streams.size(), 5u);
    // Asynchronous connects at the limit report an error too, once.
    auto s = manager->createSocketStream();
    std::promise<SocketError> asyncResult;
    ASSERT_EQ(s->connectAsync("127.0.0.1", l.port(),
                              [&](std::shared_ptr<SocketStream>, SocketError e) { asyncResult.set_value(e); }),
              SocketError::NoError);
    auto af = asyncResult.get_future();
    EXPECT_NE(waitFor(af), SocketError::NoError);

    for (auto& st : streams) {
        st->close(false);
        st->release();
    }
    streams.clear();
    peers.clear();
    // Drain what the listener still holds in its queue, then it accepts new ones.
    while (l.accept(10).valid()) {
    }
    Pair p = connectPair(*manager, l);
    EXPECT_EQ(p.stream->send(DataBuffer(std::string("alive"))), SocketError::NoError);
    EXPECT_EQ(p.peer.readExactly(5), "alive");
}

// Child: a sockix listener accepting raw clients until descriptors run out. A failed
// accept reports an error; once descriptors are free the same listener accepts again.
void listenerSurvivesDescriptorExhaustion()
{
    auto manager = makeManager();
    auto listener = manager->createSocketListener();
    ASSERT_NE(listener, nullptr);
    ASSERT_EQ(listener->listen(0, 128), SocketError::NoError);
    std::uint16_t port = 0;
    ASSERT_EQ(listener->getLocalPort(&port), SocketError::NoError);

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::shared_ptr<SocketStream>> accepted;
    int failures = 0;
    // Starting the next accept may itself fail once descriptors are gone; that counts as a
    // failed accept too (the main thread re-arms once descriptors are free).
    std::function<SocketError()> arm = [&] {
        return listener->acceptAsync(
            [&](std::shared_ptr<SocketListener>, SocketError e, std::shared_ptr<SocketStream> stream) {
                std::lock_guard<std::mutex> lock(m);
                if (e == SocketError::NoError) {
                    accepted.push_back(std::move(stream));
                    if (arm() != SocketError::NoError)
                        ++failures; // next one could not even start
                } else {
                    ++failures; // not re-armed here: the main thread does it once descriptors are free
                }
                cv.notify_all();
            });
    };
    ASSERT_EQ(arm(), SocketError::NoError);

    rlimit lim{64, 64};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    auto loopback = [port] {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }();
    std::vector<RawConnection> clients;
    for (int i = 0; i < 100; ++i) {
        int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break; // this process is out of descriptors
        RawConnection c(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)) != 0)
            break;
        clients.push_back(std::move(c));
        std::this_thread::sleep_for(1ms);
    }
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, 3s, [&] { return failures > 0; });
        EXPECT_GT(failures, 0) << accepted.size() << " accepted, " << clients.size() << " clients";
        for (auto& s : accepted) {
            s->close(false);
            s->release();
        }
        accepted.clear();
    }
    clients.clear();

    // Descriptors are free again: the same listener accepts the queued and a new client.
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(arm(), SocketError::NoError);
    }
    RawConnection late(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(late.fd(), reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)), 0);
    std::unique_lock<std::mutex> lock(m);
    EXPECT_TRUE(cv.wait_for(lock, 3s, [&] { return !accepted.empty(); }));
    for (auto& s : accepted)
        s->close(false);
    lock.unlock();
    listener->close(true);
    listener->release();
    manager.reset(); // before the handler's state goes
}

TEST(SockixStress, ListenerSurvivesDescriptorExhaustion)
{
    TQ_EXPECT_PASSES_IN_CHILD(listenerSurvivesDescriptorExhaustion());
}

TEST(SockixStress, DescriptorExhaustion)
{
    TQ_EXPECT_PASSES_IN_CHILD(descriptorExhaustion());
}

} // namespace
