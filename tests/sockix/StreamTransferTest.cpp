// Stream sockets through the exported interface (libsockix.so) against raw POSIX peers:
// the send and receive forms, read-all in pieces, the Delegate's notifications.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "StreamHelpers.h"

using namespace tq::sockix;
using namespace streamtest;
using tq::basekit::DataBuffer;

namespace {

// ---- stream basics ------------------------------------------------------------------------

TEST(SockixStream, SendAndReceiveVariants)
{
    RawListener l;
    auto manager = makeManager();
    // The checks below alternate between the library stream and its raw peer, and each
    // `readExactly` count matches the bytes sent just before it, so the order of sends and reads
    // must stay in step.
    Pair p = connectPair(*manager, l);

    // Blocking send, read in place.
    DataBuffer hello(std::string("hello"));
    EXPECT_EQ(p.stream->send(hello), SocketError::NoError);
    EXPECT_EQ(p.peer.readExactly(5), "hello");

    // Moved buffer: the caller's object is empty right after the call.
    DataBuffer ten(std::string("0123456789"));
    // The promise passes the completion's error from the callback to this thread, where the future
    // is waited on.
    std::promise<SocketError> moved;
    EXPECT_EQ(
        p.stream->sendAsync(
            std::move(ten), [&](std::shared_ptr<SocketStream>, SocketError e) { moved.set_value(e); }, kNoTimeout),
        SocketError::NoError);
    // These checks come before the future is waited on, so they show that `ten` was emptied when
    // `sendAsync` took it, not when the send finished.
    EXPECT_EQ(ten.data(), nullptr);
    EXPECT_EQ(ten.size(), 0u);
    auto mf = moved.get_future();
    EXPECT_EQ(waitFor(mf), SocketError::NoError);
    EXPECT_EQ(p.peer.readExactly(10), "0123456789");

    // Borrowed buffer: its address comes back.
    DataBuffer borrowed(std::string("abc"));
    // The borrowed form gives the callback a pointer instead of taking the buffer, so `borrowed`
    // must stay alive until completion. Here it lives to the end of the test.
    std::promise<DataBuffer const*> back;
    EXPECT_EQ(p.stream->sendAsync(
                  borrowed,
                  [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer const* b) {
                      EXPECT_EQ(e, SocketError::NoError);
                      back.set_value(b);
                  },
                  kNoTimeout),
              SocketError::NoError);
    auto bf = back.get_future();
    EXPECT_EQ(waitFor(bf), &borrowed);
    EXPECT_EQ(p.peer.readExactly(3), "abc");

    // Receive into the free space: capacity 100, size 40, 25 bytes arrive -> 65.
    DataBuffer in;
    // A receive that is not read-all writes only into the 60 free bytes after the 40 in use and
    // grows the size by what it took.
    in.resize(100);
    in.resize(40);
    std::memset(in.data(), '.', 40);
    std::promise<DataBuffer*> got;
    EXPECT_EQ(p.stream->receiveAsync(
                  &in, false,
                  [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer* b) {
                      EXPECT_EQ(e, SocketError::NoError);
                      got.set_value(b);
                  },
                  kNoTimeout),
              SocketError::NoError);
    // The bytes are sent only after `receiveAsync` has returned, so the receive is already
    // pending. The expected 65 assumes that one completion takes all 25 bytes.
    p.peer.sendAll(std::string(25, 'r'));
    auto gf = got.get_future();
    EXPECT_EQ(waitFor(gf), &in);
    EXPECT_EQ(in.size(), 65u);
    EXPECT_EQ(text(in), std::string(40, '.') + std::string(25, 'r'));

    // A full buffer receives nothing and completes at once.
    DataBuffer full(std::string("xyz"));
    std::promise<SocketError> fullDone;
    EXPECT_EQ(p.stream->receiveAsync(
                  &full, false,
                  [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) { fullDone.set_value(e); },
                  kNoTimeout),
              SocketError::NoError);
    auto ff = fullDone.get_future();
    EXPECT_EQ(waitFor(ff), SocketError::NoError);
    // Unchanged contents show that nothing was appended to a buffer with no free space.
    EXPECT_EQ(text(full), "xyz");

    // Null buffer pointer: completes with the null pointer, nothing written.
    p.peer.sendAll("1234");
    std::this_thread::sleep_for(50ms);
    std::promise<DataBuffer*> nullDone;
    EXPECT_EQ(p.stream->receiveAsync(
                  nullptr, false,
                  [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer* b) {
                      EXPECT_EQ(e, SocketError::NoError);
                      nullDone.set_value(b);
                  },
                  kNoTimeout),
              SocketError::NoError);
    auto nf = nullDone.get_future();
    EXPECT_EQ(waitFor(nf), nullptr);

    // A buffer without storage asks for the bytes waiting.
    DataBuffer none;
    // With no storage to fill, the receive sets the size to the number of bytes waiting (4) and
    // leaves them in the socket for the next receive.
    EXPECT_EQ(p.stream->receive(none, true), SocketError::NoError);
    EXPECT_EQ(none.size(), 4u);

    // Blocking read-all receive.
    DataBuffer all;
    // Growing to 4 and clearing gives room for 4 bytes with size 0, so the read-all receive
    // returns once it holds exactly the waiting "1234".
    all.resize(4);
    all.clear();
    EXPECT_EQ(p.stream->receive(all, true), SocketError::NoError);
    EXPECT_EQ(text(all), "1234");

    EXPECT_EQ(p.stream->setNoDelay(true), SocketError::NoError);
    std::string addr;
    std::uint16_t port = 0;
    EXPECT_EQ(p.stream->getRemoteAddress(addr), SocketError::NoError);
    EXPECT_EQ(addr, "127.0.0.1");
    EXPECT_EQ(p.stream->getRemotePort(&port), SocketError::NoError);
    EXPECT_EQ(port, l.port());
    // A null port pointer is accepted and still reports `NoError`.
    EXPECT_EQ(p.stream->getRemotePort(nullptr), SocketError::NoError);
    EXPECT_EQ(p.stream->getLocalAddress(addr), SocketError::NoError);
    EXPECT_EQ(addr, "127.0.0.1");
    EXPECT_EQ(p.stream->getLocalPort(&port), SocketError::NoError);
    // The local port is only required to be nonzero, since it is assigned at connect time.
    EXPECT_NE(port, 0);

    EXPECT_EQ(p.stream->close(true), SocketError::NoError);
    // After the first close, both the address query and a second close report `NotConnected`, and
    // the raw peer sees the connection end.
    EXPECT_EQ(p.stream->getRemoteAddress(addr), SocketError::NotConnected);
    EXPECT_EQ(p.stream->close(true), SocketError::NotConnected);
    EXPECT_TRUE(p.peer.peerClosed());
}

TEST(SockixStream, ReadAllInPiecesAndPeerCloseMidway)
{
    RawListener l;
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);

    // The letters cycle a to z, so a lost or reordered chunk shows in the final comparison. The
    // read-all receive completes only when all 200000 bytes are in.
    std::string payload(200000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>('a' + i % 26);
    DataBuffer in;
    // Room for 200000 bytes with size 0: read-all completes when this buffer is full.
    in.resize(200000);
    in.clear();
    std::promise<SocketError> done;
    ASSERT_EQ(p.stream->receiveAsync(
                  &in, true, [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) { done.set_value(e); },
                  kNoTimeout),
              SocketError::NoError);
    // The writer runs on its own thread because sending 200000 bytes may block until the stream
    // reads them. The receive is already pending.
    std::thread writer([&] { p.peer.sendAll(payload); });
    auto f = done.get_future();
    EXPECT_EQ(waitFor(f), SocketError::NoError);
    // The join comes before the comparison so that the writer has finished with `payload`.
    writer.join();
    EXPECT_EQ(text(in), payload);

    // The peer closes after 1000 bytes: Disconnected with the count 1000.
    DataBuffer part;
    part.resize(200000);
    part.clear();
    std::promise<SocketError> partDone;
    ASSERT_EQ(p.stream->receiveAsync(
                  &part, true,
                  [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) { partDone.set_value(e); },
                  kNoTimeout),
              SocketError::NoError);
    // Only 1000 of the 200000 bytes arrive before the close, so read-all cannot fill the buffer.
    // It ends with `Disconnected`, and the 1000 bytes stay counted in the size.
    p.peer.sendAll(payload.data(), 1000);
    p.peer.close();
    auto pf = partDone.get_future();
    EXPECT_EQ(waitFor(pf), SocketError::Disconnected);
    EXPECT_EQ(part.size(), 1000u);
    // Disconnected now: operations say so.
    EXPECT_EQ(p.stream->send(DataBuffer(std::string("x"))), SocketError::NotConnected);
}

TEST(SockixStream, BlockingReceiveFailureLeavesSize)
{
    RawListener l;
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);
    p.peer.sendAll("12345");
    p.peer.close();
    DataBuffer in;
    in.resize(100);
    in.clear();
    // Unlike the asynchronous case above, which kept its 1000 bytes, the failed blocking read-all
    // leaves the size at 0, as it was before the call. The 5 bytes that arrived are not counted.
    EXPECT_EQ(p.stream->receive(in, true), SocketError::Disconnected);
    EXPECT_EQ(in.size(), 0u);
}

// Records each notification as text, together with the thread it ran on, under one mutex. The
// pointers keep the buffer addresses handed over so the test can compare them.
struct RecordingDelegate : SocketManager::Delegate {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<std::thread::id> threads;
    DataBuffer const* bufferSent = nullptr;
    DataBuffer* bufferReceived = nullptr;

    // Events and thread ids are pushed under the same lock, so `events[i]` and `threads[i]` always
    // describe the same call. `notify_all` wakes `waitCount`.
    void note(std::string e)
    {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(std::move(e));
        threads.push_back(std::this_thread::get_id());
        cv.notify_all();
    }
    void onConnectResult(std::shared_ptr<SocketStream>, SocketError const& e) override
    {
        note("connect " + errorToString(e));
    }
    void onDataSent(std::shared_ptr<SocketStream>, SocketError const& e) override { note("sent " + errorToString(e)); }
    void onBufferSent(std::shared_ptr<SocketStream>, SocketError const& e, DataBuffer const* b) override
    {
        bufferSent = b;
        note("buffer " + errorToString(e));
    }
    void onDataReceived(std::shared_ptr<SocketStream>, SocketError const& e, DataBuffer* b) override
    {
        bufferReceived = b;
        note("received " + errorToString(e));
    }
    // Waits at most 5 s for at least `n` events. It returns false on timeout, so `ASSERT_TRUE`
    // ends the test instead of hanging.
    bool waitCount(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 5s, [&] { return events.size() >= n; });
    }
};

TEST(SockixStream, DelegateNotificationsOnTheManagersThread)
{
    RawListener l;
    RecordingDelegate delegate;
    auto manager = makeManager(&delegate);
    EXPECT_EQ(manager->getDelegate(), &delegate);
    auto stream = manager->createSocketStream();
    // `connectAsync` has no callback, so its result arrives only at the delegate as the first
    // event. The test waits for it before accepting.
    ASSERT_EQ(stream->connectAsync("127.0.0.1", l.port()), SocketError::NoError);
    ASSERT_TRUE(delegate.waitCount(1));
    RawConnection peer = l.accept();

    DataBuffer borrowed(std::string("abc"));
    // Each wait fixes the order of notifications. The borrowed send reports through `onBufferSent`
    // and the moved one through `onDataSent`, which gives the expected sequence.
    ASSERT_EQ(stream->sendAsync(borrowed, kNoTimeout), SocketError::NoError);
    ASSERT_TRUE(delegate.waitCount(2));
    ASSERT_EQ(stream->sendAsync(DataBuffer(std::string("de")), kNoTimeout), SocketError::NoError);
    ASSERT_TRUE(delegate.waitCount(3));
    DataBuffer in;
    in.resize(16);
    in.clear();
    // Without a callback, the completion goes to `onDataReceived` with the address of `in`.
    ASSERT_EQ(stream->receiveAsync(&in, false, kNoTimeout), SocketError::NoError);
    EXPECT_EQ(peer.readExactly(5), "abcde");
    peer.sendAll("xy");
    ASSERT_TRUE(delegate.waitCount(4));

    // The lock is held while reading the vectors because the callbacks write them under the same
    // mutex.
    std::lock_guard<std::mutex> lock(delegate.m);
    // The expected texts rely on `errorToString(NoError)` giving "No error".
    EXPECT_EQ(delegate.events,
              (std::vector<std::string>{"connect No error", "buffer No error", "sent No error", "received No error"}));
    EXPECT_EQ(delegate.bufferSent, &borrowed);
    EXPECT_EQ(delegate.bufferReceived, &in);
    EXPECT_EQ(text(in), "xy");
    // Every notification ran on the manager's thread, and that thread is not the test's own.
    for (auto const& id : delegate.threads)
        EXPECT_EQ(id, manager->getThreadId());
    EXPECT_NE(manager->getThreadId(), std::this_thread::get_id());
}

TEST(SockixStream, NoDelegateMeansNoNotificationAndNoGrowth)
{
    RawListener l;
    auto manager = makeManager();
    Pair p = connectPair(*manager, l);
    p.peer.sendAll("zz");
    // Wait until both bytes wait in the socket (a buffer without storage only counts them).
    for (int i = 0; i < 500; ++i) {
        DataBuffer count;
        ASSERT_EQ(p.stream->receive(count, false), SocketError::NoError);
        if (count.size() >= 2)
            break;
        std::this_thread::sleep_for(2ms);
    }
    DataBuffer in;
    in.resize(16);
    in.clear();
    // With neither a delegate nor a callback, nothing receives this completion.
    ASSERT_EQ(p.stream->receiveAsync(&in, false, kNoTimeout), SocketError::NoError);
    manager->stop(); // every completion has run
    // The size stays 0 while the first stored byte is 'z'. The bytes were written into free space,
    // but without a receiver of the completion the size is not advanced.
    EXPECT_EQ(in.size(), 0u);
    EXPECT_EQ(in.data()[0], 'z'); // the bytes landed in the free space
}

} // namespace
