// A manager's stop() and destroy() while new work is being started: by a completion that
// runs inside the stop, or by another thread meanwhile. Whatever is started, the call must
// return, every operation must report exactly once, and the manager must work again after
// start(). Also the manager's own lifecycle: sockets used by other threads while destroy()
// frees the manager, start() after a stop() that threw, destroy() from a completion inside
// another thread's stop().

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DatagramHelpers.h"
#include "Peers.h"
#include "StreamHelpers.h"

using namespace tq::sockix;
using namespace streamtest;
using tq::basekit::DataBuffer;

namespace {

// Hang guard of one stop() or destroy(); each returns within milliseconds when sound.
constexpr auto kEndingGuard = 15s;

// Every asynchronous operation of a test: started ones must report exactly once, refused
// ones never.
class Ledger {
public:
    // A new operation's number.
    int open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.emplace(m_next, 0);
        return m_next++;
    }
    // What starting it returned: an operation that did not start must never report.
    void started(int id, SocketError result)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (result != SocketError::NoError)
            m_refused.emplace(id, result);
    }
    void reported(int id)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_reports[id];
    }
    // Started operations that have not reported yet.
    int outstanding()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (auto const& [id, count] : m_reports)
            n += !m_refused.count(id) && count == 0;
        return n;
    }
    // Operations that reported more than once, or reported without having started.
    std::vector<std::string> faults()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (auto const& [id, count] : m_reports) {
            bool const refused = m_refused.count(id) > 0;
            if (count > 1 || (refused && count > 0))
                out.push_back("operation " + std::to_string(id) + (refused ? " (refused)" : "") + " reported " +
                              std::to_string(count) + " times");
        }
        return out;
    }
    int started()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<int>(m_reports.size() - m_refused.size());
    }

private:
    std::mutex m_mutex;
    std::map<int, int> m_reports;
    std::map<int, SocketError> m_refused;
    int m_next = 0;
};

// Runs `ending` (a stop() or destroy()) on a thread of its own and waits for it at most
// kEndingGuard. When it does not return, rescue() is called every second (it closes the
// sockets by hand, which lets a stuck stop() go on) until it has; false then. A call that
// even that does not end leaves the test nothing sound to go on with: the process ends.
bool endsInTime(std::function<void()> const& ending, std::function<void()> const& rescue)
{
    std::promise<void> done;
    auto ended = done.get_future();
    std::thread t([&] {
        ending();
        done.set_value();
    });
    bool const inTime = ended.wait_for(kEndingGuard) == std::future_status::ready;
    for (int i = 0; i < 30 && ended.wait_for(0s) != std::future_status::ready; ++i) {
        rescue();
        ended.wait_for(1s);
    }
    if (ended.wait_for(0s) != std::future_status::ready) {
        ADD_FAILURE() << "the call did not return, not even once its sockets were closed by hand";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    t.join();
    return inTime;
}

// ---- ways to start work while the manager stops ----------------------------------------

// The sockets of one case, made and used before the stop: a stream connected to a peer
// that never sends nor reads, a listener listening, a datagram socket bound. Sockets made
// during the stop are kept too, so that a rescue can close them.
struct Scene {
    // Declared first, destroyed last: what the operations report into and write into
    // outlives the manager, whose destruction delivers whatever is still pending.
    Ledger ledger;
    DataBuffer gateBuffer;
    DataBuffer buffers[6];
    std::unique_ptr<DataBuffer> bigSend; // made by the action that sends it
    RawListener peer{64};
    udptest::RawUdp udpPeer;
    std::vector<RawConnection> accepted; // the peer's ends, kept open
    std::mutex madeMutex;

    ManagerPtr manager = makeManager();
    SocketManager* const rawManager = manager.get(); // also while destroy() runs
    std::shared_ptr<SocketStream> stream = manager->createSocketStream();
    std::shared_ptr<SocketListener> listener = manager->createSocketListener();
    std::shared_ptr<SocketDatagram> datagram = manager->createSocketDatagram();
    std::vector<std::shared_ptr<SocketStream>> madeDuringStop;

    void closeEverything()
    {
        stream->close(false);
        listener->close(false);
        datagram->close(false);
        std::lock_guard<std::mutex> lock(madeMutex);
        for (auto const& s : madeDuringStop)
            s->close(false);
    }

    // Handlers that count their operation's reports.
    SocketStream::ReceiveHandler countReceive(int id)
    {
        return [this, id](std::shared_ptr<SocketStream>, SocketError, DataBuffer*) { ledger.reported(id); };
    }
    SocketError untimedReceive(SocketStream& s, DataBuffer& b)
    {
        int const id = ledger.open();
        b.reserve(4096);
        auto const r = s.receiveAsync(&b, false, countReceive(id), kNoTimeout);
        ledger.started(id, r);
        return r;
    }
};

struct Action {
    char const* name;
    // Starts work on the scene's sockets; returns what each start returned.
    std::function<std::vector<SocketError>(Scene&)> run;
};

std::vector<Action> const& actions()
{
    static std::vector<Action> const table{
        {"ReconnectAndReceive",
         [](Scene& s) {
             return std::vector{s.stream->connect("127.0.0.1", s.peer.port()),
                                s.untimedReceive(*s.stream, s.buffers[0])};
         }},
        {"ConnectAsyncThenReceiveFromItsHandler",
         [](Scene& s) {
             int const id = s.ledger.open();
             auto const r = s.stream->connectAsync("127.0.0.1", s.peer.port(),
                                                   [&s, id](std::shared_ptr<SocketStream> stream, SocketError e) {
                                                       s.ledger.reported(id);
                                                       if (e == SocketError::NoError)
                                                           s.untimedReceive(*stream, s.buffers[1]);
                                                   });
             s.ledger.started(id, r);
             return std::vector{r};
         }},
        {"ReconnectAndSendToAPeerThatNeverReads",
         [](Scene& s) {
             // More than the socket buffers of both ends hold: the send never ends by itself.
             s.bigSend = std::make_unique<DataBuffer>();
             s.bigSend->resize(std::size_t(32) << 20);
             std::memset(s.bigSend->data(), 's', s.bigSend->size());
             auto const c = s.stream->connect("127.0.0.1", s.peer.port());
             int const id = s.ledger.open();
             auto const r = s.stream->sendAsync(
                 *s.bigSend,
                 [&s, id](std::shared_ptr<SocketStream>, SocketError, DataBuffer const*) { s.ledger.reported(id); },
                 kNoTimeout);
             s.ledger.started(id, r);
             return std::vector{c, r};
         }},
        {"ListenAndAcceptOnTheClosedListener",
         [](Scene& s) {
             auto const l = s.listener->listen(0, 4);
             int const id = s.ledger.open();
             auto const r = s.listener->acceptAsync([&s, id](std::shared_ptr<SocketListener>, SocketError,
                                                             std::shared_ptr<SocketStream>) { s.ledger.reported(id); });
             s.ledger.started(id, r);
             return std::vector{l, r};
         }},
        {"BindAndReceiveOnTheClosedDatagramSocket",
         [](Scene& s) {
             auto const b = s.datagram->bind(0, "127.0.0.1", false, false);
             int const id = s.ledger.open();
             s.buffers[2].reserve(2048);
             auto const r = s.datagram->receiveAsync(
                 &s.buffers[2], false,
                 [&s, id](std::shared_ptr<SocketDatagram>, SocketError, DataBuffer*) { s.ledger.reported(id); },
                 kNoTimeout);
             s.ledger.started(id, r);
             return std::vector{b, r};
         }},
        {"ConnectDatagramAndReceiveFrom",
         [](Scene& s) {
             auto const c = s.datagram->connect("127.0.0.1", s.udpPeer.port());
             int const id = s.ledger.open();
             s.buffers[3].reserve(2048);
             auto const r = s.datagram->receiveFromAsync(
                 &s.buffers[3],
                 [&s, id](std::shared_ptr<SocketDatagram>, SocketError, DataBuffer*, std::string const&,
                          std::uint16_t) { s.ledger.reported(id); },
                 kNoTimeout);
             s.ledger.started(id, r);
             return std::vector{c, r};
         }},
        {"NewStreamConnectsAndReceives",
         [](Scene& s) {
             auto fresh = s.rawManager->createSocketStream();
             {
                 std::lock_guard<std::mutex> lock(s.madeMutex);
                 s.madeDuringStop.push_back(fresh);
             }
             return std::vector{fresh->connect("127.0.0.1", s.peer.port()), s.untimedReceive(*fresh, s.buffers[0])};
         }},
    };
    return table;
}

enum class Actor { TheAbortedCompletion, AnotherThread };
enum class Ending { Stop, Destroy };

struct StopCase {
    std::size_t action;
    Actor actor;
    Ending ending;
};

std::string nameOf(StopCase const& c)
{
    return std::string(actions()[c.action].name) +
           (c.actor == Actor::TheAbortedCompletion ? "_FromTheAbortedCompletion" : "_FromAnotherThread") +
           (c.ending == Ending::Stop ? "_Stop" : "_Destroy");
}

std::string caseName(testing::TestParamInfo<StopCase> const& info)
{
    return nameOf(info.param);
}

void PrintTo(StopCase const& c, std::ostream* out)
{
    *out << nameOf(c);
}

std::vector<StopCase> allCases()
{
    std::vector<StopCase> cases;
    for (std::size_t a = 0; a < actions().size(); ++a)
        for (auto actor : {Actor::TheAbortedCompletion, Actor::AnotherThread})
            for (auto ending : {Ending::Stop, Ending::Destroy})
                cases.push_back({a, actor, ending});
    return cases;
}

class WorkStartedDuringStop : public testing::TestWithParam<StopCase> {};

// After start(): each kind of socket connects, listens or binds again and reports.
// A promise that a handler may still fulfil after the test has given up waiting.
template <class T>
std::shared_ptr<std::promise<T>> sharedPromise()
{
    return std::make_shared<std::promise<T>>();
}

// After start(): each kind of socket connects, listens or binds again and reports.
void expectTheManagerWorks(Scene& s)
{
    auto streamGot = sharedPromise<std::string>();
    auto streamFuture = streamGot->get_future();
    ASSERT_EQ(s.stream->connect("127.0.0.1", s.peer.port()), SocketError::NoError);
    RawConnection c = s.peer.accept();
    ASSERT_TRUE(c.valid());
    DataBuffer& in = s.buffers[4];
    in.clear();
    in.reserve(64);
    ASSERT_EQ(s.stream->receiveAsync(
                  &in, false,
                  [streamGot](std::shared_ptr<SocketStream>, SocketError e, DataBuffer* b) {
                      streamGot->set_value(e == SocketError::NoError ? text(*b) : errorToString(e));
                  },
                  kNoTimeout),
              SocketError::NoError);
    ASSERT_TRUE(c.sendAll("ping"));
    EXPECT_EQ(waitFor(streamFuture), "ping");

    s.listener->close(false);
    ASSERT_EQ(s.listener->listen(0, 4), SocketError::NoError);
    std::uint16_t listenPort = 0;
    ASSERT_EQ(s.listener->getLocalPort(&listenPort), SocketError::NoError);
    auto acceptResult = sharedPromise<SocketError>();
    auto acceptFuture = acceptResult->get_future();
    ASSERT_EQ(s.listener->acceptAsync([acceptResult](std::shared_ptr<SocketListener>, SocketError e,
                                                     std::shared_ptr<SocketStream>) { acceptResult->set_value(e); }),
              SocketError::NoError);
    RawConnection out(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = udptest::loopback(listenPort);
    ASSERT_EQ(::connect(out.fd(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(waitFor(acceptFuture), SocketError::NoError);

    s.datagram->close(false);
    ASSERT_EQ(s.datagram->bind(0, "127.0.0.1", false, false), SocketError::NoError);
    std::uint16_t udpPort = 0;
    ASSERT_EQ(s.datagram->getLocalPort(&udpPort), SocketError::NoError);
    auto datagramGot = sharedPromise<std::string>();
    auto datagramFuture = datagramGot->get_future();
    DataBuffer& dgram = s.buffers[5];
    dgram.clear();
    dgram.reserve(64);
    ASSERT_EQ(s.datagram->receiveAsync(
                  &dgram, false,
                  [datagramGot](std::shared_ptr<SocketDatagram>, SocketError e, DataBuffer* b) {
                      datagramGot->set_value(e == SocketError::NoError ? text(*b) : errorToString(e));
                  },
                  kNoTimeout),
              SocketError::NoError);
    ASSERT_TRUE(s.udpPeer.sendTo("pong", udpPort));
    EXPECT_EQ(waitFor(datagramFuture), "pong");
}

TEST_P(WorkStartedDuringStop, EndsReportsOnceAndRefusesIt)
{
    auto const [actionIndex, actor, ending] = GetParam();
    Action const& action = actions()[actionIndex];
    // What the completion inside the stop uses; declared before the scene, whose manager
    // may still deliver it when the test ends early.
    std::vector<SocketError> results;
    std::mutex resultsMutex;
    std::promise<void> stopping;
    std::promise<void> actionDone;
    auto actionDoneFuture = actionDone.get_future();
    std::atomic<bool> gateOnce{false};
    Scene s;
    ASSERT_TRUE(s.peer.ok());

    // Before the stop: the stream connected with an untimed receive pending (the peer never
    // sends), the listener listening, the datagram socket bound.
    ASSERT_EQ(s.stream->connect("127.0.0.1", s.peer.port()), SocketError::NoError);
    s.accepted.push_back(s.peer.accept());
    ASSERT_EQ(s.listener->listen(0, 4), SocketError::NoError);
    ASSERT_EQ(s.datagram->bind(0, "127.0.0.1", false, false), SocketError::NoError);

    // The receive's completion runs inside the stop (Aborted). It starts the work itself,
    // or holds the stop there until another thread has started it.
    int const gate = s.ledger.open();
    s.gateBuffer.reserve(64);
    auto const gateStart = s.stream->receiveAsync(
        &s.gateBuffer, false,
        [&](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) {
            s.ledger.reported(gate);
            if (e != SocketError::Aborted || gateOnce.exchange(true))
                return;
            if (actor == Actor::TheAbortedCompletion) {
                std::lock_guard<std::mutex> lock(resultsMutex);
                results = action.run(s);
                return;
            }
            stopping.set_value();
            actionDoneFuture.wait_for(10s); // hang guard: the other thread never blocks long
        },
        kNoTimeout);
    s.ledger.started(gate, gateStart);
    ASSERT_EQ(gateStart, SocketError::NoError);

    std::thread other;
    if (actor == Actor::AnotherThread) {
        other = std::thread([&, stoppingFuture = stopping.get_future()]() mutable {
            if (stoppingFuture.wait_for(kEndingGuard) != std::future_status::ready)
                return;
            {
                std::lock_guard<std::mutex> lock(resultsMutex);
                results = action.run(s);
            }
            actionDone.set_value();
        });
    }

    SocketManager* const manager = s.rawManager;
    bool const inTime = endsInTime(
        [&] {
            if (ending == Ending::Stop)
                manager->stop();
            else
                s.manager.release()->destroy();
        },
        [&] { s.closeEverything(); });
    if (other.joinable())
        other.join();
    EXPECT_TRUE(inTime) << (ending == Ending::Stop ? "stop()" : "destroy()") << " did not return within "
                        << kEndingGuard.count() << " s";
    EXPECT_TRUE(gateOnce) << "the pending receive did not report inside the call";
    {
        std::lock_guard<std::mutex> lock(resultsMutex);
        ASSERT_FALSE(results.empty()) << "the action did not run";
        for (std::size_t i = 0; i < results.size(); ++i)
            EXPECT_EQ(results[i], SocketError::Aborted) << "start " << i << " made while the manager stopped";
    }
    EXPECT_EQ(s.ledger.outstanding(), 0) << "operations still unreported when the call returned";

    if (ending == Ending::Stop && inTime) {
        s.manager->start();
        expectTheManagerWorks(s);
        s.manager.reset(); // destroy(): what the check left pending reports too
    }
    s.closeEverything();
    EXPECT_EQ(s.ledger.faults(), std::vector<std::string>());
    EXPECT_EQ(s.ledger.outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(SockixManager, WorkStartedDuringStop, testing::ValuesIn(allCases()), caseName);

// A stop() made from a completion inside another stop() throws, and must not let new work
// in while the outer stop still waits.
TEST(SockixManager, StopFromACompletionInsideStopKeepsRefusing)
{
    std::atomic<int> threw{0};
    std::vector<SocketError> after;
    Scene s;
    ASSERT_EQ(s.stream->connect("127.0.0.1", s.peer.port()), SocketError::NoError);
    s.accepted.push_back(s.peer.accept());
    int const gate = s.ledger.open();
    s.gateBuffer.reserve(64);
    auto const r = s.stream->receiveAsync(
        &s.gateBuffer, false,
        [&](std::shared_ptr<SocketStream>, SocketError, DataBuffer*) {
            s.ledger.reported(gate);
            try {
                s.rawManager->stop();
            } catch (std::system_error const& e) {
                if (e.code() == std::errc::resource_deadlock_would_occur)
                    ++threw;
            }
            after = actions()[0].run(s);
        },
        kNoTimeout);
    s.ledger.started(gate, r);
    ASSERT_EQ(r, SocketError::NoError);
    SocketManager* const manager = s.rawManager;
    EXPECT_TRUE(endsInTime([&] { manager->stop(); }, [&] { s.closeEverything(); }));
    EXPECT_EQ(threw.load(), 1);
    EXPECT_EQ(after, (std::vector{SocketError::Aborted, SocketError::Aborted}));
    EXPECT_EQ(s.ledger.outstanding(), 0);
}

// ---- the manager's own lifecycle: destroy() under other threads' calls, start() after a
// stop() that threw, destroy() from a completion inside another thread's stop() ---------

// A call another thread makes on one of the scene's sockets before, during and after
// destroy(). Once destroy() has begun the socket must not reach the manager any more
// (which the address sanitizer sees), and once it has returned every call answers as
// the header says: Aborted for new work, InvalidSocket for the rest.
struct LateCall {
    char const* name;
    // Makes the call; what it returned (NoError for a release(), which returns nothing).
    std::function<SocketError(Scene&)> run;
    SocketError afterDestroy;
};

std::vector<LateCall> const& lateCalls()
{
    static std::vector<LateCall> const table{
        {"ListenerListen", [](Scene& s) { return s.listener->listen(0, 4); }, SocketError::Aborted},
        {"ListenerGetLocalPort",
         [](Scene& s) {
             std::uint16_t port = 0;
             return s.listener->getLocalPort(&port);
         },
         SocketError::InvalidSocket},
        {"ListenerAcceptAsync",
         [](Scene& s) {
             int const id = s.ledger.open();
             auto const r = s.listener->acceptAsync([&s, id](std::shared_ptr<SocketListener>, SocketError,
                                                             std::shared_ptr<SocketStream>) { s.ledger.reported(id); });
             s.ledger.started(id, r);
             return r;
         },
         SocketError::Aborted},
        {"ListenerRelease",
         [](Scene& s) {
             s.listener->release();
             return SocketError::NoError;
         },
         SocketError::NoError},
        {"StreamRelease",
         [](Scene& s) {
             s.stream->release();
             return SocketError::NoError;
         },
         SocketError::NoError},
        // Reports on the calling thread, to the manager's Delegate (there is none: the
        // report still asks for it).
        {"DatagramConnectAsyncToTheDelegate",
         [](Scene& s) { return s.datagram->connectAsync("127.0.0.1", s.udpPeer.port()); }, SocketError::InvalidSocket},
        {"DatagramRelease",
         [](Scene& s) {
             s.datagram->release();
             return SocketError::NoError;
         },
         SocketError::NoError},
    };
    return table;
}

class CallDuringDestroy : public testing::TestWithParam<std::size_t> {};

TEST_P(CallDuringDestroy, NeverReachesTheGoingManager)
{
    LateCall const& call = lateCalls()[GetParam()];
    Scene s;
    ASSERT_TRUE(s.peer.ok());
    ASSERT_EQ(s.stream->connect("127.0.0.1", s.peer.port()), SocketError::NoError);
    s.accepted.push_back(s.peer.accept());
    ASSERT_EQ(s.listener->listen(0, 4), SocketError::NoError);
    ASSERT_EQ(s.datagram->bind(0, "127.0.0.1", false, false), SocketError::NoError);

    // The caller goes on for a number of calls after destroy() has returned.
    constexpr int kCallsAfter = 200;
    std::atomic<int> calls{0};
    std::atomic<bool> destroyed{false};
    std::vector<SocketError> after;
    std::thread caller([&] {
        while (!destroyed) {
            (void)call.run(s);
            ++calls;
        }
        for (int i = 0; i < kCallsAfter; ++i)
            after.push_back(call.run(s));
    });
    while (calls < 10)
        std::this_thread::yield();
    SocketManager* const manager = s.manager.release();
    bool const inTime = endsInTime([&] { manager->destroy(); }, [&] { s.closeEverything(); });
    destroyed = true;
    caller.join();
    EXPECT_TRUE(inTime) << "destroy() did not return within " << kEndingGuard.count() << " s";
    ASSERT_EQ(after.size(), std::size_t(kCallsAfter));
    for (auto const e : after)
        EXPECT_EQ(errorToString(e), errorToString(call.afterDestroy));
    EXPECT_EQ(s.ledger.faults(), std::vector<std::string>());
    EXPECT_EQ(s.ledger.outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(SockixManager, CallDuringDestroy, testing::Range(std::size_t(0), lateCalls().size()),
                         [](testing::TestParamInfo<std::size_t> const& info) {
                             return std::string(lateCalls()[info.param].name);
                         });

// Waits until thread `tid` of this process has ended; false when it still runs after
// `limit`.
bool threadEnds(pid_t tid, std::chrono::milliseconds limit)
{
    std::string const path = "/proc/self/task/" + std::to_string(tid);
    auto const end = std::chrono::steady_clock::now() + limit;
    while (::access(path.c_str(), F_OK) == 0) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

enum class Starter { TheSameCompletion, AnotherThreadMeanwhile };

class StartAfterAThrownStop : public testing::TestWithParam<Starter> {};

// A completion calls stop(), which throws; then start() is called - by that completion, or
// by another thread while the completion still runs. Once start() has returned the manager
// must have an I/O thread that delivers what is started later, also after the thread the
// stop() let go would have run out of work.
TEST_P(StartAfterAThrownStop, LeavesARunningIoThread)
{
    Starter const starter = GetParam();
    // What the completions use, declared before the manager: a test that fails early has
    // them delivered by destroy().
    std::atomic<pid_t> ioTid{0};
    std::atomic<bool> threw{false};
    std::promise<void> stopped;
    std::promise<void> started;
    auto startedFuture = started.get_future();
    auto completionDone = sharedPromise<void>();
    auto completionFuture = completionDone->get_future();
    DataBuffer gate;
    gate.reserve(64);
    DataBuffer in;
    in.reserve(64);
    RawListener peer;
    ASSERT_TRUE(peer.ok());
    auto manager = makeManager();
    Pair p = connectPair(*manager, peer);
    ASSERT_EQ(p.stream->receiveAsync(
                  &gate, false,
                  [&, completionDone](std::shared_ptr<SocketStream>, SocketError, DataBuffer*) {
                      ioTid = udptest::threadId();
                      try {
                          manager->stop();
                      } catch (std::system_error const& e) {
                          threw = e.code() == std::errc::resource_deadlock_would_occur;
                      }
                      if (starter == Starter::TheSameCompletion) {
                          manager->start();
                      } else {
                          stopped.set_value();
                          startedFuture.wait_for(10s); // hang guard
                      }
                      completionDone->set_value();
                  },
                  kNoTimeout),
              SocketError::NoError);
    std::thread other;
    if (starter == Starter::AnotherThreadMeanwhile) {
        other = std::thread([&, stoppedFuture = stopped.get_future()]() mutable {
            if (stoppedFuture.wait_for(10s) != std::future_status::ready)
                return;
            manager->start();
            started.set_value();
        });
    }
    ASSERT_TRUE(p.peer.sendAll("x"));
    ASSERT_EQ(completionFuture.wait_for(10s), std::future_status::ready);
    if (other.joinable())
        other.join();
    EXPECT_TRUE(threw);
    // Long enough for the thread the stop() let go to run out of work and end, had
    // start() not given it work again.
    (void)threadEnds(ioTid, 500ms);
    EXPECT_NE(manager->getThreadId(), std::thread::id());

    // The stop() closed the stream: connect it again, and a receive reports.
    ASSERT_EQ(p.stream->connect("127.0.0.1", peer.port()), SocketError::NoError);
    RawConnection c = peer.accept();
    ASSERT_TRUE(c.valid());
    auto got = sharedPromise<std::string>();
    auto gotFuture = got->get_future();
    ASSERT_EQ(p.stream->receiveAsync(
                  &in, false,
                  [got](std::shared_ptr<SocketStream>, SocketError e, DataBuffer* b) {
                      got->set_value(e == SocketError::NoError ? text(*b) : errorToString(e));
                  },
                  kNoTimeout),
              SocketError::NoError);
    ASSERT_TRUE(c.sendAll("after"));
    ASSERT_EQ(gotFuture.wait_for(5s), std::future_status::ready) << "no I/O thread delivers after start()";
    EXPECT_EQ(gotFuture.get(), "after");
}

INSTANTIATE_TEST_SUITE_P(SockixManager, StartAfterAThrownStop,
                         testing::Values(Starter::TheSameCompletion, Starter::AnotherThreadMeanwhile),
                         [](testing::TestParamInfo<Starter> const& info) {
                             return std::string(info.param == Starter::TheSameCompletion ? "FromTheSameCompletion"
                                                                                         : "FromAnotherThread");
                         });

// A completion that runs inside another thread's stop() destroys the manager: stop()
// returns, and the manager goes away afterwards without anything used after it is freed.
TEST(SockixManager, DestroyFromACompletionInsideAnotherThreadsStop)
{
    Ledger ledger;
    std::atomic<bool> destroyed{false};
    DataBuffer gate;
    gate.reserve(64);
    RawListener peer;
    ASSERT_TRUE(peer.ok());
    auto owner = makeManager(); // until the completion destroys it
    SocketManager* const manager = owner.get();
    auto stream = manager->createSocketStream();
    ASSERT_EQ(stream->connect("127.0.0.1", peer.port()), SocketError::NoError);
    RawConnection c = peer.accept();
    ASSERT_TRUE(c.valid());
    // Dropped at once: only the manager holds it, until it is freed.
    std::weak_ptr<SocketDatagram> watch = manager->createSocketDatagram();

    int const id = ledger.open();
    auto const r = stream->receiveAsync(
        &gate, false,
        [&, id](std::shared_ptr<SocketStream>, SocketError e, DataBuffer*) {
            ledger.reported(id);
            if (e == SocketError::Aborted && !destroyed.exchange(true))
                manager->destroy();
        },
        kNoTimeout);
    ledger.started(id, r);
    ASSERT_EQ(r, SocketError::NoError);
    (void)owner.release();

    EXPECT_TRUE(endsInTime([&] { manager->stop(); }, [&] { stream->close(false); }))
        << "stop() did not return within " << kEndingGuard.count() << " s";
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(ledger.faults(), std::vector<std::string>());
    EXPECT_EQ(ledger.outstanding(), 0);
    auto const end = std::chrono::steady_clock::now() + 10s;
    while (!watch.expired() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(watch.expired()) << "the manager was not freed";
    // The freed manager let go of the stream, which the test still holds.
    EXPECT_EQ(stream->send(DataBuffer(std::string("late"))), SocketError::InvalidSocket);
    stream->release();
}

// ---- stop() and start() from several threads at once ------------------------------------

// Waits until thread `tid` sits in a futex wait (a lock or a join: where a stop() or start()
// made while another one runs waits for it) or `returned` is set; false when neither
// happens within `limit`.
bool waitUntilBlockedOrReturned(pid_t tid, std::atomic<bool> const& returned, std::chrono::milliseconds limit)
{
    std::string const path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (returned)
            return true;
        std::ifstream in(path);
        long call = -1;
        if (in >> call && call == SYS_futex)
            return true;
        std::this_thread::yield();
    }
    return returned;
}

// Runs both calls at once, each on a thread of its own; false when one has not returned
// within kEndingGuard (the process then ends: a call stuck in a join leaves nothing sound
// to go on with).
bool bothEndInTime(std::function<void()> const& first, std::function<void()> const& second)
{
    std::atomic<int> ready{0};
    std::promise<void> firstDone;
    std::promise<void> secondDone;
    auto const run = [&ready](std::function<void()> const& call, std::promise<void>& done) {
        ++ready;
        while (ready < 2)
            std::this_thread::yield();
        call();
        done.set_value();
    };
    std::thread a(run, std::cref(first), std::ref(firstDone));
    std::thread b(run, std::cref(second), std::ref(secondDone));
    auto const end = std::chrono::steady_clock::now() + kEndingGuard;
    bool const inTime = firstDone.get_future().wait_until(end) == std::future_status::ready &&
                        secondDone.get_future().wait_until(end) == std::future_status::ready;
    if (!inTime) {
        ADD_FAILURE() << "a call did not return within " << kEndingGuard.count() << " s";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    a.join();
    b.join();
    return inTime;
}

enum class ManagerCall { Stop, Start };

void make(SocketManager& manager, ManagerCall call)
{
    if (call == ManagerCall::Stop)
        manager.stop();
    else
        manager.start();
}

enum class Caller { AnotherThread, TheCompletionInsideTheStop };

// A stop() runs and holds its I/O thread inside a completion (the Aborted receive of a
// socket it closed) while a second call is made: by another thread, which then waits
// for the stop() (the completion lets the stop() go on once that thread waits or has
// returned), or by that completion itself.
struct OverlapCase {
    char const* name;
    ManagerCall second;
    Caller caller;
    // Whether an I/O thread runs once both calls have returned: a start() made while the
    // stop() runs comes after it; a start() from a completion inside it comes before it.
    bool runningAfter;
};

std::vector<OverlapCase> const& overlapCases()
{
    static std::vector<OverlapCase> const table{
        {"StopWhileAnotherThreadStops", ManagerCall::Stop, Caller::AnotherThread, false},
        {"StartWhileAnotherThreadStops", ManagerCall::Start, Caller::AnotherThread, true},
        {"StartFromACompletionInsideAnotherThreadsStop", ManagerCall::Start, Caller::TheCompletionInsideTheStop, false},
    };
    return table;
}

class CallDuringStop : public testing::TestWithParam<std::size_t> {};

TEST_P(CallDuringStop, BothReturnAndTheManagerWorksAfterwards)
{
    OverlapCase const& c = overlapCases()[GetParam()];
    std::atomic<bool> secondReturned{false};
    std::atomic<bool> secondThrew{false};
    std::promise<void> stopping;
    std::atomic<pid_t> secondTid{0};
    std::atomic<pid_t> stopTid{0};
    std::atomic<bool> stopReturned{false};
    Scene s;
    ASSERT_TRUE(s.peer.ok());
    ASSERT_EQ(s.stream->connect("127.0.0.1", s.peer.port()), SocketError::NoError);
    s.accepted.push_back(s.peer.accept());
    SocketManager* const manager = s.rawManager;

    auto const second = [&] {
        try {
            make(*manager, c.second);
        } catch (std::system_error const&) {
            secondThrew = true;
        }
        secondReturned = true;
    };
    int const gate = s.ledger.open();
    s.gateBuffer.reserve(64);
    auto const r = s.stream->receiveAsync(
        &s.gateBuffer, false,
        [&](std::shared_ptr<SocketStream>, SocketError, DataBuffer*) {
            s.ledger.reported(gate);
            if (c.caller == Caller::TheCompletionInsideTheStop) {
                // Once the stop() waits for this thread (it has let the thread go).
                EXPECT_TRUE(waitUntilBlockedOrReturned(stopTid, stopReturned, 10s));
                second();
                return;
            }
            stopping.set_value();
            auto const end = std::chrono::steady_clock::now() + 10s; // hang guard
            while (secondTid == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
            EXPECT_TRUE(waitUntilBlockedOrReturned(secondTid, secondReturned, 10s));
        },
        kNoTimeout);
    s.ledger.started(gate, r);
    ASSERT_EQ(r, SocketError::NoError);

    std::thread other;
    if (c.caller == Caller::AnotherThread) {
        other = std::thread([&, stoppingFuture = stopping.get_future()]() mutable {
            if (stoppingFuture.wait_for(kEndingGuard) != std::future_status::ready)
                return;
            secondTid = udptest::threadId();
            second();
        });
    }
    bool const inTime = endsInTime(
        [&] {
            stopTid = udptest::threadId();
            manager->stop();
            stopReturned = true;
        },
        [&] { s.closeEverything(); });
    if (other.joinable()) {
        auto const end = std::chrono::steady_clock::now() + kEndingGuard;
        while (!secondReturned && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
        if (!secondReturned) {
            ADD_FAILURE() << "the second call did not return within " << kEndingGuard.count() << " s";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        other.join();
    }
    EXPECT_TRUE(inTime) << "stop() did not return within " << kEndingGuard.count() << " s";
    EXPECT_TRUE(secondReturned);
    EXPECT_FALSE(secondThrew);
    EXPECT_EQ(s.ledger.outstanding(), 0);

    if (!c.runningAfter)
        manager->start();
    expectTheManagerWorks(s);
    s.manager.reset();
    s.closeEverything();
    EXPECT_EQ(s.ledger.faults(), std::vector<std::string>());
    EXPECT_EQ(s.ledger.outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(SockixManager, CallDuringStop, testing::Range(std::size_t(0), overlapCases().size()),
                         [](testing::TestParamInfo<std::size_t> const& info) {
                             return std::string(overlapCases()[info.param].name);
                         });

// Two calls released at the same moment, round after round, on a manager that runs or is
// stopped: both return, and after a start() the manager delivers.
struct RaceCase {
    char const* name;
    bool fromStopped;
    ManagerCall first;
    ManagerCall second;
};

std::vector<RaceCase> const& raceCases()
{
    static std::vector<RaceCase> const table{
        {"TwoStarts", true, ManagerCall::Start, ManagerCall::Start},
        {"TwoStops", false, ManagerCall::Stop, ManagerCall::Stop},
        {"StopAndStart", false, ManagerCall::Stop, ManagerCall::Start},
        {"StartAndStopOfAStoppedManager", true, ManagerCall::Start, ManagerCall::Stop},
    };
    return table;
}

class CallsAtOnce : public testing::TestWithParam<std::size_t> {};

TEST_P(CallsAtOnce, BothReturnAndTheManagerDeliversAfterStart)
{
    RaceCase const& c = raceCases()[GetParam()];
    constexpr int kRounds = 100;
    auto manager = makeManager();
    auto datagram = udptest::boundSocket(*manager);
    std::uint16_t const port = udptest::localPort(*datagram);
    for (int round = 0; round < kRounds; ++round) {
        if (c.fromStopped)
            manager->stop();
        std::atomic<int> threw{0};
        auto const call = [&](ManagerCall which) {
            return [&, which] {
                try {
                    make(*manager, which);
                } catch (std::system_error const&) {
                    ++threw;
                }
            };
        };
        ASSERT_TRUE(bothEndInTime(call(c.first), call(c.second))) << "round " << round;
        ASSERT_EQ(threw.load(), 0) << "round " << round;
        manager->start();
        // Every round's stop() closed the socket: bound again, it sends to itself.
        ASSERT_EQ(datagram->bind(port, "127.0.0.1", false, false), SocketError::NoError) << "round " << round;
        auto sent = sharedPromise<SocketError>();
        auto sentFuture = sent->get_future();
        ASSERT_EQ(datagram->sendToAsync(DataBuffer(std::string("r")), "127.0.0.1", port,
                                        [sent](std::shared_ptr<SocketDatagram>, SocketError e, std::string const&,
                                               std::uint16_t) { sent->set_value(e); }),
                  SocketError::NoError)
            << "round " << round;
        ASSERT_EQ(sentFuture.wait_for(5s), std::future_status::ready) << "no I/O thread after start(), round " << round;
        EXPECT_EQ(sentFuture.get(), SocketError::NoError) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(SockixManager, CallsAtOnce, testing::Range(std::size_t(0), raceCases().size()),
                         [](testing::TestParamInfo<std::size_t> const& info) {
                             return std::string(raceCases()[info.param].name);
                         });

// ---- bounded stress ----------------------------------------------------------------------

// Four threads connect, send and receive with and without time-outs, close and reconnect
// (and their completions reconnect and receive again after an error), while another thread
// stops and starts the manager. Every stop() returns, every operation reports exactly once.
TEST(SockixManagerStress, StopAndStartWhileThreadsWork)
{
    // An echo peer, and a silent one that accepts but never sends nor reads.
    sockixtest::RawPeerServer echo(sockixtest::RawPeerServer::Mode::Echo);
    sockixtest::RawPeerServer silent(sockixtest::RawPeerServer::Mode::Silent);
    ASSERT_TRUE(echo.ok() && silent.ok());

    Ledger ledger;
    auto manager = makeManager();
    constexpr int kWorkers = 4;
    constexpr int kStreamsPerWorker = 2;
    // The work goes on until both counts are reached; the time limit is a hang guard.
    constexpr int kStops = 40;
    constexpr int kStarted = 800;
    auto const guard = 60s;
    std::atomic<bool> working{true};
    std::atomic<int> stops{0};
    std::atomic<int> slowStops{0};

    // Per stream: the bytes its sends read (never changed). Each receive has a buffer of
    // its own, held by its handler until the report.
    struct Slot {
        std::shared_ptr<SocketStream> stream;
        DataBuffer out{std::string(1024, 'o')};
    };
    std::vector<std::unique_ptr<Slot>> slots;
    for (int i = 0; i < kWorkers * kStreamsPerWorker; ++i) {
        slots.push_back(std::make_unique<Slot>());
        slots.back()->stream = manager->createSocketStream();
    }

    // A receive whose completion, after an error, reconnects and receives again (while the
    // test is working): the usual pattern of a client that keeps its link up.
    std::function<void(Slot&, bool)> receive = [&](Slot& slot, bool timed) {
        int const id = ledger.open();
        auto in = std::make_shared<DataBuffer>();
        in->reserve(1 << 14);
        auto const r = slot.stream->receiveAsync(
            in.get(), false,
            [&, id, timed, in](std::shared_ptr<SocketStream> s, SocketError e, DataBuffer*) {
                ledger.reported(id);
                if (e != SocketError::NoError && e != SocketError::TimedOut && working) {
                    if (s->connect("127.0.0.1", echo.port()) == SocketError::NoError)
                        receive(slot, !timed);
                }
            },
            timed ? 30ms : kNoTimeout);
        ledger.started(id, r);
    };

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            std::mt19937 random(static_cast<unsigned>(w) * 7919u + 17u);
            while (working) {
                Slot& slot = *slots[static_cast<std::size_t>(w * kStreamsPerWorker) + random() % kStreamsPerWorker];
                switch (random() % 7) {
                case 0: slot.stream->connect("127.0.0.1", random() % 3 ? echo.port() : silent.port()); break;
                case 1: {
                    int const id = ledger.open();
                    auto const r = slot.stream->connectAsync(
                        "127.0.0.1", echo.port(),
                        [&, id](std::shared_ptr<SocketStream>, SocketError) { ledger.reported(id); });
                    ledger.started(id, r);
                    break;
                }
                case 2:
                case 3: {
                    int const id = ledger.open();
                    auto const r = slot.stream->sendAsync(
                        slot.out,
                        [&, id](std::shared_ptr<SocketStream>, SocketError, DataBuffer const*) { ledger.reported(id); },
                        random() % 2 ? 50ms : kNoTimeout);
                    ledger.started(id, r);
                    break;
                }
                case 4:
                case 5: receive(slot, random() % 2 == 0); break;
                default: slot.stream->close(random() % 4 == 0); break;
                }
                if (random() % 16 == 0)
                    std::this_thread::sleep_for(1ms);
            }
        });
    }

    // The stopper: stop, a moment stopped, start, a moment running; each stop guarded.
    auto const end = std::chrono::steady_clock::now() + guard;
    while ((stops < kStops || ledger.started() < kStarted) && std::chrono::steady_clock::now() < end) {
        bool const inTime = endsInTime([&] { manager->stop(); },
                                       [&] {
                                           for (auto const& slot : slots)
                                               slot->stream->close(false);
                                       });
        ++stops;
        if (!inTime) {
            ++slowStops;
            break;
        }
        std::this_thread::sleep_for(2ms);
        manager->start();
        std::this_thread::sleep_for(20ms);
    }
    working = false;
    for (auto& t : workers)
        t.join();
    EXPECT_TRUE(endsInTime([&] { manager->stop(); },
                           [&] {
                               for (auto const& slot : slots)
                                   slot->stream->close(false);
                           }));
    EXPECT_EQ(slowStops.load(), 0) << "of " << stops.load() << " stops";
    // The last stop reported everything started before it; what workers started after
    // it (the manager was stopped) is delivered by destroy().
    manager.reset();
    EXPECT_EQ(ledger.faults(), std::vector<std::string>());
    EXPECT_EQ(ledger.outstanding(), 0);
    EXPECT_GE(stops.load(), kStops) << "not reached within " << guard.count() << " s";
    EXPECT_GE(ledger.started(), kStarted) << "not reached within " << guard.count() << " s";
}

} // namespace
