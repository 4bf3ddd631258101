/*
 * Provides shared helpers for the datagram tests. boundSocket binds to port 0 so the system picks
 * a free port, and localPort reads that port back. Recorder gathers Delegate notifications under
 * its mutex and fulfils `first` at the first one. IoThreadHold sends a datagram to its own socket,
 * then blocks the I/O thread inside that send's completion until it is released.
 */
#pragma once

// Helpers of the datagram suites: sockets bound on loopback, buffers with storage, a
// Delegate that records its notifications, and a hold on a manager's I/O thread.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Peers.h"

namespace udptest {

using tq::basekit::DataBuffer;
using tq::sockix::SocketDatagram;
using tq::sockix::SocketError;
using tq::sockix::SocketManager;

// A zero time-out means the operation has no deadline.
inline constexpr auto kNoTimeout = std::chrono::milliseconds(0);

inline std::uint16_t localPort(SocketDatagram& s)
{
    std::uint16_t port = 0;
    // If this fails, only the expectation records it, and the function returns 0.
    EXPECT_EQ(s.getLocalPort(&port), SocketError::NoError);
    return port;
}

// A datagram socket bound to 127.0.0.1 on a free port.
inline std::shared_ptr<SocketDatagram> boundSocket(SocketManager& manager)
{
    auto s = manager.createSocketDatagram();
    // If the bind fails, the expectation records it and the unbound socket is still returned.
    EXPECT_EQ(s->bind(0, "127.0.0.1", false, false), SocketError::NoError);
    return s;
}

inline DataBuffer withCapacity(std::size_t capacity)
{
    DataBuffer b;
    // Reserving gives capacity with size 0, so a receive has free space to write into.
    b.reserve(capacity);
    return b;
}

// Records every Delegate notification of datagram sockets.
struct Recorder : SocketManager::Delegate {
    struct Event {
        std::string what;
        SocketError error;
        // Address of the DataBuffer reported, for comparison with the caller's buffer; nullptr for
        // notifications that carry none.
        void const* buffer;
        std::string address;
        std::uint16_t port;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Event> events;
    std::promise<void> first;
    // Guards `first`, because a second set_value on a promise throws std::future_error.
    bool signalled = false;

    void add(Event e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Stamped here so tests can check which thread delivered the notification.
        e.thread = std::this_thread::get_id();
        events.push_back(std::move(e));
        if (!signalled) {
            signalled = true;
            first.set_value();
        }
    }
    std::vector<Event> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns a copy, so callers can inspect the events without holding the lock.
        return events;
    }
    void onConnectResult(std::shared_ptr<SocketDatagram>, SocketError const& e) override
    {
        add({"connect", e, nullptr, "", 0, {}});
    }
    void onDataSent(std::shared_ptr<SocketDatagram>, SocketError const& e) override
    {
        add({"dataSent", e, nullptr, "", 0, {}});
    }
    void onBufferSent(std::shared_ptr<SocketDatagram>, SocketError const& e, DataBuffer const* b) override
    {
        add({"bufferSent", e, b, "", 0, {}});
    }
    void onDataReceived(std::shared_ptr<SocketDatagram>, SocketError const& e, DataBuffer* b) override
    {
        add({"received", e, b, "", 0, {}});
    }
    void onDataSentTo(std::shared_ptr<SocketDatagram>, SocketError const& e, std::string const& a,
                      std::uint16_t p) override
    {
        add({"dataSentTo", e, nullptr, a, p, {}});
    }
    void onBufferSentTo(std::shared_ptr<SocketDatagram>, SocketError const& e, DataBuffer const* b,
                        std::string const& a, std::uint16_t p) override
    {
        add({"bufferSentTo", e, b, a, p, {}});
    }
    void onDataReceivedFrom(std::shared_ptr<SocketDatagram>, SocketError const& e, DataBuffer* b, std::string const& a,
                            std::uint16_t p) override
    {
        add({"receivedFrom", e, b, a, p, {}});
    }
};

// Holds the manager's I/O thread inside a completion of a socket of its own from the
// constructor until release() (at the latest the destructor): what becomes due meanwhile
// (completions, expired deadlines) runs afterwards.
class IoThreadHold {
public:
    explicit IoThreadHold(SocketManager& manager)
        : m_socket(boundSocket(manager))
    {
        // `entered` is shared so the handler's copy stays valid even if the constructor has
        // already timed out and returned.
        auto entered = std::make_shared<std::promise<void>>();
        std::shared_future<void> opened = m_gate.get_future().share();
        // Sends to the socket's own port; the completion handler signals `entered`, then blocks
        // the I/O thread until the gate opens.
        EXPECT_EQ(m_socket->sendToAsync(DataBuffer(std::string("hold")), "127.0.0.1", localPort(*m_socket),
                                        [entered, opened](auto, auto, auto const&, auto) {
                                            entered->set_value();
                                            opened.wait();
                                        }),
                  SocketError::NoError);
        // Waits up to 5 s, so after construction the I/O thread is normally already held.
        EXPECT_EQ(entered->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    ~IoThreadHold()
    {
        // Opens the gate before closing, so the held completion can return; close(false) does not
        // wait for it.
        release();
        m_socket->close(false);
    }
    IoThreadHold(IoThreadHold const&) = delete;
    IoThreadHold& operator=(IoThreadHold const&) = delete;

    void release()
    {
        // Makes release idempotent, so the destructor's call after an explicit release does
        // nothing.
        if (!m_released) {
            m_released = true;
            m_gate.set_value();
        }
    }

private:
    std::shared_ptr<SocketDatagram> m_socket;
    std::promise<void> m_gate;
    bool m_released = false;
};

} // namespace udptest
