// Units played inside a varnlib test process, on loopback of a network namespace the
// test made for itself (enterPrivateNetns). They answer probes, take raw batches and
// serve sessions like the fleet simulator, with switches for misbehaviour.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Codec.h"
#include "Net.h"
#include "adapters/MacAddress.h"
#include "varnlib/DataBuffer.h"

namespace varntest {

// Moves the calling thread (and the threads it starts later) into a new, empty network
// namespace with loopback up. False (with the reason) when that is not possible: the
// test must then skip, never send anything.
bool enterPrivateNetns(std::string& error);

std::uint32_t ip(char const* text); // host order

struct FakeUnit {
    tq::adapters::MacAddress mac;
    std::map<std::uint32_t, tq::varn::DataBuffer> objects;
    int answerCopies = 1;            // discovery answers per probe
    bool garbageFirst = false;       // send malformed datagrams before each answer
    bool wrongScanIdFirst = false;   // and an answer with another scan id
    bool silent = false;             // never answers anything
    bool sessionSilent = false;      // accepts sessions, never answers on them
    bool sessionGarbage = false;     // answers session requests with a malformed frame
    std::set<std::uint32_t> refused; // objects whose writes are refused (status 3)
};

struct RawRecord {
    tq::adapters::MacAddress target;
    std::uint32_t receivedBy = 0; // unit address that applied it (0 = none)
    std::vector<tq::varn::Request> requests;
};

class FakeUnits {
public:
    FakeUnits();
    ~FakeUnits();
    FakeUnits(FakeUnits const&) = delete;
    FakeUnits& operator=(FakeUnits const&) = delete;

    bool ok() const { return m_ok; }

    // Adds or replaces the unit at that address (host order); thread-safe.
    void setUnit(std::uint32_t address, FakeUnit unit);

    std::uint64_t probesReceived() const { return m_probes.load(); }
    std::vector<RawRecord> rawBatches() const;
    tq::varn::DataBuffer objectValue(std::uint32_t address, std::uint32_t id) const;

    // Sends PUSH (object, value) on every session of that unit subscribed to it.
    // Returns the number of sessions it went to.
    int push(std::uint32_t address, std::uint32_t objectId, tq::varn::DataBuffer const& value);
    // Waits until some session of that unit has subscribed to the object.
    bool waitForSubscription(std::uint32_t address, std::uint32_t objectId, int timeoutMs);
    // Closes every session of every unit.
    void dropSessions();
    // Waits until the server side holds no session of that unit any more (it has seen
    // every session's end).
    bool waitForNoSessions(std::uint32_t address, int timeoutMs);

private:
    struct Session {
        tq::varn::net::Fd fd;
        std::uint32_t unit = 0;
        std::vector<std::uint8_t> in;
        std::set<std::uint32_t> subscriptions;
        bool greeted = false;
    };

    void run();
    void onDatagram();
    void onAccept();
    bool onSessionData(Session& s); // false: close it
    bool handleFrame(Session& s, tq::varn::codec::Message const& m);
    void applyRequests(std::uint32_t unit, std::vector<tq::varn::Request> const& requests,
                       std::vector<tq::varn::codec::Result>* results);
    void sendFrom(std::uint32_t from, sockaddr_in const& to, std::vector<std::uint8_t> const& bytes);

    bool m_ok = false;
    tq::varn::net::Fd m_udp, m_tcp, m_wake;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_probes{0};

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::uint32_t, FakeUnit> m_units;
    std::vector<RawRecord> m_raw;
    std::vector<Session> m_sessions;
};

} // namespace varntest
