// Datagram sockets through the exported interface: receives against raw POSIX peers
// (truncation, read-all across datagrams, full buffers, buffers without storage, the
// sender of receiveFrom, an error pending on the socket) and the send forms.

#include <gtest/gtest.h>

#include <thread>
#include <tuple>
#include <vector>

#include "DatagramHelpers.h"

using namespace tq::sockix;
using namespace udptest;
using tq::basekit::DataBuffer;

// ---- receive ----------------------------------------------------------------------------

// A 100-byte datagram into 40 bytes of space: 40 bytes, no error; the rest is lost and
// the next receive gets the next datagram.
TEST(SockixDatagram, TruncationLosesTheRest)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    RawUdp peer;
    ASSERT_TRUE(peer.sendTo(std::string(100, 'a'), localPort(*s)));
    ASSERT_TRUE(peer.sendTo("second", localPort(*s)));
    // The capacity of 40 is less than the 100-byte datagram, yet the receive reports NoError and
    // the buffer holds only the first 40 'a' bytes.
    DataBuffer b = withCapacity(40);
    EXPECT_EQ(s->receive(b, false), SocketError::NoError);
    EXPECT_EQ(text(b), std::string(40, 'a'));
    // The asynchronous receive gets "second" and not the 60 'a' bytes that were cut off, which
    // shows that truncation discarded the tail of the first datagram.
    DataBuffer next = withCapacity(40);
    std::promise<SocketError> done;
    ASSERT_EQ(s->receiveAsync(
                  &next, false, [&](auto, SocketError e, DataBuffer*) { done.set_value(e); }, kNoTimeout),
              SocketError::NoError);
    auto f = done.get_future();
    EXPECT_EQ(waitFor(f), SocketError::NoError);
    EXPECT_EQ(text(next), "second");
}

// read-all fills the free space across datagrams; the last one is cut to what is left.
TEST(SockixDatagram, ReadAllAcrossDatagrams)
{
    // Each case pairs a free space with the bytes that read-all should leave there.
    struct Case {
        std::size_t capacity;
        std::string expected;
    };
    // Worked numbers: with 30 the three 10-byte datagrams (a, b, c) fill it exactly. With 25, a
    // and b take 20, and the c datagram is cut to the 5 bytes left.
    for (Case const& c : {Case{30, "aaaaaaaaaabbbbbbbbbbcccccccccc"}, Case{25, "aaaaaaaaaabbbbbbbbbbccccc"}}) {
        SCOPED_TRACE(c.capacity);
        auto manager = makeManager();
        auto s = boundSocket(*manager);
        RawUdp peer;
        DataBuffer b = withCapacity(c.capacity);
        // Counts handler calls. A second report would call set_value twice on the promise, so the
        // count below checks that exactly one report came.
        std::atomic<int> reports{0};
        std::promise<SocketError> done;
        // The receive starts before any datagram is sent, so read-all has to keep waiting across
        // the separate arrivals until the space is full.
        ASSERT_EQ(s->receiveAsync(
                      &b, true,
                      [&](auto, SocketError e, DataBuffer*) {
                          ++reports;
                          done.set_value(e);
                      },
                      kNoTimeout),
                  SocketError::NoError);
        ASSERT_TRUE(peer.sendTo(std::string(10, 'a'), localPort(*s)));
        ASSERT_TRUE(peer.sendTo("", localPort(*s))); // a zero-length datagram adds nothing
        ASSERT_TRUE(peer.sendTo(std::string(10, 'b'), localPort(*s)));
        ASSERT_TRUE(peer.sendTo(std::string(10, 'c'), localPort(*s)));
        auto f = done.get_future();
        EXPECT_EQ(waitFor(f), SocketError::NoError);
        EXPECT_EQ(text(b), c.expected);
        // Leaves time for a stray second report to arrive before the count is checked.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(reports.load(), 1);

        // The same synchronously.
        DataBuffer sync = withCapacity(c.capacity);
        // All three datagrams are queued before the blocking call, so read-all finds enough bytes
        // waiting to fill the buffer and return.
        ASSERT_TRUE(peer.sendTo(std::string(10, 'a'), localPort(*s)));
        ASSERT_TRUE(peer.sendTo(std::string(10, 'b'), localPort(*s)));
        ASSERT_TRUE(peer.sendTo(std::string(10, 'c'), localPort(*s)));
        EXPECT_EQ(s->receive(sync, true), SocketError::NoError);
        EXPECT_EQ(text(sync), c.expected);
    }
}

// A full buffer: read-all returns at once; a plain receive consumes one datagram and
// leaves the size.
TEST(SockixDatagram, FullBuffer)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    RawUdp peer;
    // A buffer built from a string has size equal to capacity, so it has no free space at all.
    DataBuffer full(std::string("full"));
    ASSERT_EQ(full.size(), full.capacity());
    EXPECT_EQ(s->receive(full, true), SocketError::NoError); // nothing waiting, yet no block
    ASSERT_TRUE(peer.sendTo("dropped", localPort(*s)));
    ASSERT_TRUE(peer.sendTo("kept", localPort(*s)));
    // "dropped" is consumed into zero free space. The buffer keeps "full", and "kept" is left for
    // the next receive.
    EXPECT_EQ(s->receive(full, false), SocketError::NoError);
    EXPECT_EQ(text(full), "full");
    DataBuffer b = withCapacity(16);
    EXPECT_EQ(s->receive(b, false), SocketError::NoError);
    EXPECT_EQ(text(b), "kept");
}

// A buffer without storage asks for the pending datagram's size and leaves it queued.
TEST(SockixDatagram, PeekWithoutStorage)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    RawUdp peer;
    ASSERT_TRUE(peer.sendTo("twelve bytes", localPort(*s)));

    // A default-constructed buffer has no storage at all (null data, checked next), which selects
    // the peek path.
    DataBuffer none;
    ASSERT_EQ(none.data(), nullptr);
    EXPECT_EQ(s->receive(none, false), SocketError::NoError);
    // 12 is the length of "twelve bytes": six letters, a space and five letters.
    EXPECT_EQ(none.size(), 12u); // allocated to the pending size, contents undefined
    // Setting the size back to 0 leaves a buffer with storage that is no longer full, so the
    // second receive takes the queued datagram itself.
    none.resize(0);
    EXPECT_EQ(s->receive(none, false), SocketError::NoError);
    EXPECT_EQ(text(none), "twelve bytes");

    // Asynchronously, with a buffer without storage and with a null pointer; and the
    // sender of a peek through receiveFromAsync.
    ASSERT_TRUE(peer.sendTo("seven b", localPort(*s)));
    // "seven b" is 7 bytes. The handler reports the size the buffer was grown to.
    DataBuffer async;
    std::promise<std::size_t> grown;
    ASSERT_EQ(s->receiveAsync(
                  &async, false, [&](auto, SocketError, DataBuffer* b) { grown.set_value(b->size()); }, kNoTimeout),
              SocketError::NoError);
    auto fg = grown.get_future();
    EXPECT_EQ(waitFor(fg), 7u);
    // With a null pointer the handler is still called, and it gets null back as its buffer.
    std::promise<DataBuffer*> nullReport;
    ASSERT_EQ(s->receiveAsync(
                  nullptr, false, [&](auto, SocketError, DataBuffer* b) { nullReport.set_value(b); }, kNoTimeout),
              SocketError::NoError);
    auto fn = nullReport.get_future();
    EXPECT_EQ(waitFor(fn), nullptr);
    std::promise<std::pair<std::string, std::uint16_t>> sender;
    // Three peeks in a row (storage-less, null, receiveFrom) all leave "seven b" queued; the plain
    // receive below is the first to consume it.
    DataBuffer peekFrom;
    ASSERT_EQ(s->receiveFromAsync(
                  &peekFrom,
                  [&](auto, SocketError, DataBuffer*, std::string const& a, std::uint16_t p) {
                      sender.set_value({a, p});
                  },
                  kNoTimeout),
              SocketError::NoError);
    auto fs = sender.get_future();
    auto const [address, port] = waitFor(fs);
    // The peer sends from loopback, and the reported port must be its own bound port.
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, peer.port());
    EXPECT_EQ(peekFrom.size(), 7u);
    DataBuffer b = withCapacity(16);
    EXPECT_EQ(s->receive(b, false), SocketError::NoError); // still queued
    EXPECT_EQ(text(b), "seven b");
}

// A receive into a buffer without storage, in every form, grows the buffer to the
// datagram waiting and fills it with that datagram's bytes (never with bytes that did
// not come), and the datagram stays queued for the next receive.
TEST(SockixDatagram, ReceiveWithoutStorageHoldsTheDatagramsBytes)
{
    // The Delegate forms take no handler; their report arrives through the recorder given to the
    // manager.
    enum class Form {
        Receive,
        ReceiveFrom,
        ReceiveAsync,
        ReceiveAsyncDelegate,
        ReceiveFromAsync,
        ReceiveFromAsyncDelegate
    };
    struct Case {
        Form form;
        char const* name;
    };
    for (Case const& c :
         {Case{Form::Receive, "receive"}, Case{Form::ReceiveFrom, "receiveFrom"},
          Case{Form::ReceiveAsync, "receiveAsync"}, Case{Form::ReceiveAsyncDelegate, "receiveAsync, Delegate"},
          Case{Form::ReceiveFromAsync, "receiveFromAsync"},
          Case{Form::ReceiveFromAsyncDelegate, "receiveFromAsync, Delegate"}}) {
        SCOPED_TRACE(c.name);
        // The recorder collects delegate events for this socket's manager. Only the two Delegate
        // forms read it.
        Recorder recorder;
        auto manager = makeManager(&recorder);
        auto s = boundSocket(*manager);
        RawUdp peer;
        std::string const datagram = "queued datagram bytes";
        ASSERT_TRUE(peer.sendTo(datagram, localPort(*s)));
        DataBuffer none;
        ASSERT_EQ(none.capacity(), 0u);
        std::promise<SocketError> done;
        // All six forms feed their result into one promise, so the checks after the switch are
        // shared. The blocking forms pass their return value straight in.
        auto const report = [&done](SocketError e) { done.set_value(e); };
        std::string address;
        switch (c.form) {
        case Form::Receive: report(s->receive(none, false)); break;
        // A null port pointer means the sender's port is not wanted.
        case Form::ReceiveFrom: report(s->receiveFrom(none, address, nullptr)); break;
        case Form::ReceiveAsync:
            ASSERT_EQ(s->receiveAsync(
                          &none, false, [&](auto, SocketError e, DataBuffer*) { report(e); }, kNoTimeout),
                      SocketError::NoError);
            break;
        case Form::ReceiveFromAsync:
            ASSERT_EQ(s->receiveFromAsync(
                          &none, [&](auto, SocketError e, DataBuffer*, auto const&, auto) { report(e); }, kNoTimeout),
                      SocketError::NoError);
            break;
        case Form::ReceiveAsyncDelegate:
            ASSERT_EQ(s->receiveAsync(&none, false, kNoTimeout), SocketError::NoError);
            break;
        case Form::ReceiveFromAsyncDelegate:
            ASSERT_EQ(s->receiveFromAsync(&none, kNoTimeout), SocketError::NoError);
            break;
        }
        // For the Delegate forms, wait up to 5 s for the first event. Exactly one event must name
        // this buffer, and its error is forwarded like a handler's.
        if (c.form == Form::ReceiveAsyncDelegate || c.form == Form::ReceiveFromAsyncDelegate) {
            auto first = recorder.first.get_future();
            ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
            auto const events = recorder.snapshot();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].buffer, &none);
            report(events[0].error);
        }
        auto f = done.get_future();
        EXPECT_EQ(waitFor(f), SocketError::NoError);
        // The buffer holds the datagram's actual bytes, not just storage of the right size.
        EXPECT_EQ(text(none), datagram);
        DataBuffer next = withCapacity(64);
        EXPECT_EQ(s->receive(next, false), SocketError::NoError); // still queued
        EXPECT_EQ(text(next), datagram);
    }
}

// A full buffer with storage (size equal to capacity) in the asynchronous forms, as in
// the blocking one: one datagram is consumed, the report is NoError with the size left
// as it was, and the next datagram stays queued.
TEST(SockixDatagram, FullBufferAsynchronously)
{
    // Runs once with receiveAsync and once with receiveFromAsync.
    for (bool const from : {false, true}) {
        SCOPED_TRACE(from ? "receiveFromAsync" : "receiveAsync");
        auto manager = makeManager();
        auto s = boundSocket(*manager);
        RawUdp peer;
        // Both datagrams are queued before the receive starts, so the first one met is "dropped".
        ASSERT_TRUE(peer.sendTo("dropped", localPort(*s)));
        ASSERT_TRUE(peer.sendTo("kept", localPort(*s)));
        DataBuffer full(std::string("full"));
        ASSERT_EQ(full.size(), full.capacity());
        std::promise<SocketError> done;
        if (from)
            ASSERT_EQ(
                s->receiveFromAsync(
                    &full, [&](auto, SocketError e, DataBuffer*, auto const&, auto) { done.set_value(e); }, kNoTimeout),
                SocketError::NoError);
        else
            ASSERT_EQ(s->receiveAsync(
                          &full, false, [&](auto, SocketError e, DataBuffer*) { done.set_value(e); }, kNoTimeout),
                      SocketError::NoError);
        auto f = done.get_future();
        EXPECT_EQ(waitFor(f), SocketError::NoError);
        // The size is unchanged and "full" is intact, while "dropped" was consumed by the receive.
        EXPECT_EQ(text(full), "full");
        DataBuffer b = withCapacity(16);
        EXPECT_EQ(s->receive(b, false), SocketError::NoError);
        EXPECT_EQ(text(b), "kept");
    }
}

// Both the blocking and asynchronous forms name the sender as loopback with the peer's own port.
// Both datagrams are queued up front, so neither receive waits.
TEST(SockixDatagram, ReceiveFromTellsTheSender)
{
    auto manager = makeManager();
    auto s = boundSocket(*manager);
    RawUdp peer;
    ASSERT_TRUE(peer.sendTo("sync", localPort(*s)));
    ASSERT_TRUE(peer.sendTo("async", localPort(*s)));
    DataBuffer b = withCapacity(16);
    std::string address;
    // Starts at 0 so the check below proves receiveFrom wrote the port through the pointer.
    std::uint16_t port = 0;
    EXPECT_EQ(s->receiveFrom(b, address, &port), SocketError::NoError);
    EXPECT_EQ(text(b), "sync");
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, peer.port());
    DataBuffer a = withCapacity(16);
    std::promise<std::tuple<SocketError, std::string, std::uint16_t>> got;
    ASSERT_EQ(s->receiveFromAsync(
                  &a,
                  [&](auto, SocketError e, DataBuffer*, std::string const& from, std::uint16_t p) {
                      got.set_value({e, from, p});
                  },
                  kNoTimeout),
              SocketError::NoError);
    auto f = got.get_future();
    auto const [e, from, p] = waitFor(f);
    EXPECT_EQ(e, SocketError::NoError);
    EXPECT_EQ(from, "127.0.0.1");
    EXPECT_EQ(p, peer.port());
    EXPECT_EQ(text(a), "async");
}

// An error pending on a connected socket is the result of a receive into a buffer
// without storage, blocking or asynchronous: the peer's port is closed, so the send
// draws an ICMP port unreachable and the waiting receive reports ConnectionRefused
// (rather than waiting on, or reporting a datagram of 0 bytes that is not there).
TEST(SockixDatagram, PendingErrorEndsAReceiveWithoutStorage)
{
    // The Null forms pass a null buffer pointer; the Empty forms pass a buffer without storage.
    enum class Form {
        Receive,
        ReceiveFrom,
        ReceiveAsyncNull,
        ReceiveAsyncEmpty,
        ReceiveFromAsyncNull,
        ReceiveFromAsyncEmpty
    };
    struct Case {
        Form form;
        char const* name;
    };
    for (Case const& c :
         {Case{Form::Receive, "receive"}, Case{Form::ReceiveFrom, "receiveFrom"},
          Case{Form::ReceiveAsyncNull, "receiveAsync(nullptr)"}, Case{Form::ReceiveAsyncEmpty, "receiveAsync(&empty)"},
          Case{Form::ReceiveFromAsyncNull, "receiveFromAsync(nullptr)"},
          Case{Form::ReceiveFromAsyncEmpty, "receiveFromAsync(&empty)"}}) {
        SCOPED_TRACE(c.name);
        auto manager = makeManager();
        // The RawUdp exists only inside the lambda. Its port number outlives it and serves as the
        // closed port the send goes to.
        std::uint16_t const closed = [] {
            RawUdp gone;
            return gone.port();
        }();
        // Connecting fixes the peer, so the port-unreachable error comes back on this socket as a
        // pending error.
        auto s = manager->createSocketDatagram();
        ASSERT_EQ(s->connect("127.0.0.1", closed), SocketError::NoError);
        DataBuffer empty;
        std::promise<std::pair<SocketError, std::size_t>> result;
        std::thread receiver;
        // The blocking forms run on their own thread because the receive must already be waiting
        // when the send goes out.
        bool const blocking = c.form == Form::Receive || c.form == Form::ReceiveFrom;
        if (blocking) {
            std::promise<pid_t> receiverId;
            receiver = std::thread([&] {
                // Publishes the receiver's thread id so waitUntilWaiting can confirm the thread is
                // blocked in the receive before the send triggers the error.
                receiverId.set_value(threadId());
                std::string address;
                SocketError const e =
                    c.form == Form::Receive ? s->receive(empty, false) : s->receiveFrom(empty, address, nullptr);
                result.set_value({e, empty.size()});
            });
            auto id = receiverId.get_future();
            EXPECT_TRUE(waitUntilWaiting(waitFor(id)));
        } else {
            DataBuffer* const buffer =
                c.form == Form::ReceiveAsyncNull || c.form == Form::ReceiveFromAsyncNull ? nullptr : &empty;
            // Records the buffer's size, or 0 when the handler got a null buffer.
            auto const report = [&result](SocketError e, DataBuffer* b) { result.set_value({e, b ? b->size() : 0}); };
            SocketError started;
            if (c.form == Form::ReceiveAsyncNull || c.form == Form::ReceiveAsyncEmpty)
                started = s->receiveAsync(
                    buffer, false, [report](auto, SocketError e, DataBuffer* b) { report(e, b); }, kNoTimeout);
            else
                started = s->receiveFromAsync(
                    buffer, [report](auto, SocketError e, DataBuffer* b, auto const&, auto) { report(e, b); },
                    kNoTimeout);
            ASSERT_EQ(started, SocketError::NoError);
        }
        // The send itself succeeds. The refusal arrives later, to the waiting receive.
        EXPECT_EQ(s->send(DataBuffer(std::string("to nobody"))), SocketError::NoError);
        auto f = result.get_future();
        // The wait is bounded so that a receive which never ends becomes a test failure instead of
        // a hang, and cleanup still runs.
        bool const ended = f.wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the receive still waited 5 s after the error came";
        // Closing comes before the join; otherwise join would hang on a receiver still blocked.
        s->close(false); // ends a receive that goes on waiting
        if (receiver.joinable())
            receiver.join();
        // The blocking thread always sets the promise once close ends its receive, so get is safe
        // then. A pending asynchronous receive has not set it yet, and get would block forever.
        if (ended || blocking) {
            auto const [e, size] = f.get();
            if (ended) {
                EXPECT_EQ(e, SocketError::ConnectionRefused) << errorToString(e);
                EXPECT_EQ(size, 0u);
            }
        }
        manager->stop(); // an asynchronous receive still pending reports Aborted here
    }
}

// ---- send ------------------------------------------------------------------------------

TEST(SockixDatagram, SendForms)
{
    // The recorder captures the delegate sends near the end of this test.
    Recorder recorder;
    auto manager = makeManager(&recorder);
    auto s = boundSocket(*manager);
    RawUdp peer;

    // Borrowed buffer with handler: the same address, destination text and port back.
    DataBuffer borrowed(std::string("borrowed"));
    std::promise<std::tuple<SocketError, DataBuffer const*, std::string, std::uint16_t>> sentTo;
    // The handler gets back a pointer to the caller's own buffer, plus the destination exactly as
    // given.
    ASSERT_EQ(s->sendToAsync(borrowed, "127.0.0.1", peer.port(),
                             [&](auto, SocketError e, DataBuffer const* b, std::string const& a, std::uint16_t p) {
                                 sentTo.set_value({e, b, a, p});
                             }),
              SocketError::NoError);
    auto f1 = sentTo.get_future();
    auto const [e1, b1, a1, p1] = waitFor(f1);
    EXPECT_EQ(e1, SocketError::NoError);
    EXPECT_EQ(b1, &borrowed);
    EXPECT_EQ(a1, "127.0.0.1");
    EXPECT_EQ(p1, peer.port());
    EXPECT_EQ(peer.receive(), "borrowed");

    // Moved buffer: the caller's object is empty at once, the datagram carries the bytes.
    DataBuffer moved(std::string("moved bytes"));
    std::promise<SocketError> movedDone;
    ASSERT_EQ(s->sendToAsync(std::move(moved), "127.0.0.1", peer.port(),
                             [&](auto, SocketError e, std::string const&, std::uint16_t) { movedDone.set_value(e); }),
              SocketError::NoError);
    // The buffer is emptied as soon as sendToAsync returns, before the send has completed.
    EXPECT_EQ(moved.size(), 0u);
    auto f2 = movedDone.get_future();
    EXPECT_EQ(waitFor(f2), SocketError::NoError);
    EXPECT_EQ(peer.receive(), "moved bytes");

    // Text that is no address: refused, no report.
    EXPECT_EQ(s->sendToAsync(borrowed, "1.2.3.300", peer.port(), [](auto, auto, auto, auto, auto) { FAIL(); }),
              SocketError::InvalidIpAddress);
    // The blocking sendTo rejects text that is no address with the same error, returned directly.
    EXPECT_EQ(s->sendTo(borrowed, "not an address", peer.port()), SocketError::InvalidIpAddress);

    // Delegate forms.
    DataBuffer viaDelegate(std::string("delegate"));
    // With no handler, the completion goes to the recorder; the peer's receive confirms the
    // delivery.
    ASSERT_EQ(s->sendToAsync(viaDelegate, "127.0.0.1", peer.port()), SocketError::NoError);
    EXPECT_EQ(peer.receive(), "delegate");
    ASSERT_EQ(s->sendToAsync(DataBuffer(std::string("m")), "127.0.0.1", peer.port()), SocketError::NoError);
    EXPECT_EQ(peer.receive(), "m");
    // Polls for up to 100 × 10 ms = 1 s until both delegate events have arrived.
    for (int i = 0; i < 100 && recorder.snapshot().size() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    auto const events = recorder.snapshot();
    ASSERT_EQ(events.size(), 2u);
    // The borrowed form reports as bufferSentTo and names the buffer; the moved form reports as
    // dataSentTo.
    EXPECT_EQ(events[0].what, "bufferSentTo");
    EXPECT_EQ(events[0].buffer, &viaDelegate);
    EXPECT_EQ(events[0].address, "127.0.0.1");
    EXPECT_EQ(events[0].port, peer.port());
    EXPECT_EQ(events[1].what, "dataSentTo");
    // The delegate is called on the manager's own thread.
    EXPECT_EQ(events[0].thread, manager->getThreadId());

    // Connected sends: borrowed and moved.
    auto c = manager->createSocketDatagram();
    ASSERT_EQ(c->connect("127.0.0.1", peer.port()), SocketError::NoError);
    DataBuffer ten(std::string("0123456789"));
    std::promise<DataBuffer const*> sentBack;
    // A borrowed connected send reports the caller's own buffer pointer.
    ASSERT_EQ(c->sendAsync(
                  ten, [&](auto, SocketError, DataBuffer const* b) { sentBack.set_value(b); }, kNoTimeout),
              SocketError::NoError);
    auto f3 = sentBack.get_future();
    EXPECT_EQ(waitFor(f3), &ten);
    EXPECT_EQ(peer.receive(), "0123456789");
    DataBuffer gone(std::string("gone"));
    std::promise<SocketError> goneDone;
    // The moved form with a 1000 ms timeout: the caller's buffer is empty at once, and the report
    // carries only the error.
    ASSERT_EQ(c->sendAsync(
                  std::move(gone), [&](auto, SocketError e) { goneDone.set_value(e); }, 1000ms),
              SocketError::NoError);
    EXPECT_EQ(gone.size(), 0u);
    auto f4 = goneDone.get_future();
    EXPECT_EQ(waitFor(f4), SocketError::NoError);
    EXPECT_EQ(peer.receive(), "gone");
}
