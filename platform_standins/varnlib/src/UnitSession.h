#pragma once

// One TCP session of a unit (docs/varn-protocol.md): connecting and greeting, one exchange at
// a time, and the reader thread that hands each answer to the caller waiting for it and each
// push to the unit. The unit serialises open, exchange and close (its operation mutex);
// wakeWaiters may come from any thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "Codec.h"
#include "Net.h"
#include "varnlib/DataBuffer.h"

namespace tq::varn {

class UnitSession {
public:
    // What the reader thread reports to the unit. When a session ends (end of stream, error,
    // a frame that does not parse) onSessionEnding comes first, while callers waiting for an
    // answer still wait, then onSessionEnded, once they can see that the session is gone.
    class Events {
    public:
        virtual void onPush(unsigned int objectId, DataBuffer value) = 0;
        virtual void onSessionEnding() = 0;
        virtual void onSessionEnded() = 0;

    protected:
        ~Events() = default;
    };

    // ip: the unit's IPv4 address (host order); shutdown: the unit's flag, which ends
    // connecting and waiting at once.
    UnitSession(std::uint32_t ip, Events& events, std::atomic<bool> const& shutdown);
    ~UnitSession();
    UnitSession(UnitSession const&) = delete;
    UnitSession& operator=(UnitSession const&) = delete;

    // A session exists (it may have ended since).
    bool exists();
    // A session exists and its reader has not ended.
    bool isLive();

    // A live, greeted session, or an error (unitresult::*).
    int ensureOpen();

    // Sends one message and waits for the answer of that type and sequence (timeoutMs 0:
    // Unit::DefaultTimeout). Failures other than a refused answer close the session.
    std::pair<int, std::optional<codec::Message>> exchange(codec::Message message, codec::MsgType answerType,
                                                           std::uint32_t timeoutMs);

    // Ends the session and joins its reader.
    void close();

    // Wakes a caller waiting for an answer (after the shutdown flag was set).
    void wakeWaiters();

private:
    // The socket and its reader thread, shared by the session and the reader so that
    // neither outlives what it uses.
    struct Connection {
        net::Fd fd;
        std::thread reader;

        std::mutex mutex;
        std::condition_variable cv;
        bool dead = false;                   // the reader has ended (EOF, error, malformed)
        bool malformed = false;              // it ended on a frame that did not parse
        std::uint32_t awaitedSequence = 0;   // 0: nothing awaited
        std::optional<codec::Message> reply; // the awaited answer, once it came
    };

    std::shared_ptr<Connection> current();
    int connect(net::Fd& fd);
    void readLoop(std::shared_ptr<Connection> const& c);

    std::uint32_t const m_ip;
    Events& m_events;
    std::atomic<bool> const& m_shutdown;

    std::uint32_t m_nextSequence = 1; // with the unit's operation mutex
    std::mutex m_mutex;               // m_connection
    std::shared_ptr<Connection> m_connection;
};

} // namespace tq::varn
