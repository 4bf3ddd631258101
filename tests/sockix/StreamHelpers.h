#pragma once

// Helpers of the stream suites: managers freed with destroy(), waiting on a future with a
// hang guard, a sockix stream connected to a raw peer.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "RawPeer.h"
#include "sockix/sockix.h"

namespace streamtest {

using namespace std::chrono_literals;
using sockixtest::RawConnection;
using sockixtest::RawListener;
using tq::basekit::DataBuffer;
using tq::sockix::SocketError;
using tq::sockix::SocketManager;
using tq::sockix::SocketStream;

inline constexpr auto kNoTimeout = std::chrono::milliseconds(0);

struct ManagerDeleter {
    void operator()(SocketManager* m) const
    {
        if (m)
            m->destroy();
    }
};
using ManagerPtr = std::unique_ptr<SocketManager, ManagerDeleter>;

inline ManagerPtr makeManager(SocketManager::Delegate* delegate = nullptr)
{
    return ManagerPtr(SocketManager::createRawSocketManager(delegate));
}

template <class T>
T waitFor(std::future<T>& f, std::chrono::milliseconds limit = 5000ms)
{
    if (f.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("no completion in time");
    return f.get();
}

// A connected pair: a sockix stream and the raw peer it talks to.
struct Pair {
    std::shared_ptr<SocketStream> stream;
    RawConnection peer;
};

inline Pair connectPair(SocketManager& manager, RawListener& listener)
{
    Pair p;
    p.stream = manager.createSocketStream();
    EXPECT_EQ(p.stream->connect("127.0.0.1", listener.port()), SocketError::NoError);
    p.peer = listener.accept();
    EXPECT_TRUE(p.peer.valid());
    return p;
}

inline std::string text(DataBuffer const& b)
{
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

} // namespace streamtest
