#include "varnlib/Unit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "Codec.h"
#include "Net.h"
#include "basekit/IgnoreExceptions.h"
#include "varnlib/Constants.h"
#include "varnlib/Error.h"

namespace tq::varn {
namespace {

using net::Clock;

std::optional<std::uint32_t> parseIPv4(std::string const& text)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

// Reads exactly n bytes; false on end of stream or error.
bool readExactly(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        ssize_t const r = ::recv(fd, p, n, 0);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

bool writeAll(int fd, std::vector<std::uint8_t> const& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t const r = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r > 0) {
            done += static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        return false;
    }
    return true;
}

// One TCP session: the socket and its reader thread. Shared by the unit and the
// reader, so that neither outlives what it uses.
struct Session {
    net::Fd fd;
    std::thread reader;

    std::mutex mutex;
    std::condition_variable cv;
    bool dead = false;                   // the reader has ended (EOF, error, malformed)
    bool malformed = false;              // it ended on a frame that did not parse
    std::uint32_t awaitedSequence = 0;   // 0: nothing awaited
    std::optional<codec::Message> reply; // the awaited answer, once it came
};

class UnitImpl final : public Unit {
public:
    UnitImpl(std::string const& ip, std::optional<std::uint32_t> address)
        : Unit(ip)
        , m_ip(address)
    {}

    ~UnitImpl() override { shutdown(); }

    void setSelf(std::weak_ptr<Unit> self) { m_self = std::move(self); }

    int checkConnection() override
    {
        std::lock_guard op(m_opMutex);
        if (int r = precheck(); r != unitresult::Ok)
            return r;
        bool const fresh = !m_session;
        if (int r = ensureSession(); r != unitresult::Ok)
            return r;
        if (fresh)
            return unitresult::Ok; // the hello just went round
        codec::Message ping;
        ping.type = codec::MsgType::Ping;
        ping.body = codec::Empty{};
        auto [r, reply] = exchange(std::move(ping), codec::MsgType::Pong, DefaultTimeout);
        return r;
    }

    std::pair<int, DataBuffer> sendRequest(Request const& request, std::uint32_t timeoutMs) override
    {
        std::vector<Request> requests{request};
        auto [r, results] = sendRequests(requests, timeoutMs);
        if (results.empty())
            return {r, {}};
        return {r, std::move(results.front().value)};
    }

    std::pair<int, std::vector<int>> sendBatch(Batch const& batch, std::uint32_t timeoutMs) override
    {
        auto [r, results] = sendRequests(batch.requests(), timeoutMs);
        std::vector<int> statuses;
        statuses.reserve(results.size());
        for (auto const& res : results)
            statuses.push_back(res.status);
        return {r, std::move(statuses)};
    }

    std::pair<int, DataBuffer> subscribeAutoPush(unsigned int objectId, AutoPushObserver* observer,
                                                 AutoPushCallback callback) override
    {
        if (observer == nullptr)
            return {unitresult::InvalidArgument, {}};
        if (m_shutdown)
            return {unitresult::ShutDown, {}};
        if (!m_ip)
            return {unitresult::InvalidAddress, {}};

        // Register with the subject unless the observer already is: an observer that is
        // receiving pushes may subscribe again without waiting for the subject's mutex.
        bool known;
        {
            std::lock_guard lock(m_subMutex);
            known = m_known.count(observer) != 0;
        }
        if (!known) {
            try {
                registerObserver(observer);
            } catch (std::invalid_argument const&) {
                // registered meanwhile by another thread: fine
            }
        }
        startDispatcher();

        std::lock_guard op(m_opMutex);
        if (int r = precheck(); r != unitresult::Ok)
            return {r, {}};
        if (int r = ensureSession(); r != unitresult::Ok)
            return {r, {}};
        {
            // In place before the unit can push.
            std::lock_guard lock(m_subMutex);
            m_subscribers[objectId].insert(observer);
            if (callback)
                m_callbacks[objectId].push_back(std::move(callback));
        }
        codec::Message sub;
        sub.type = codec::MsgType::Subscribe;
        sub.body = codec::ObjectIdMsg{objectId};
        auto [r, reply] = exchange(std::move(sub), codec::MsgType::SubscribeAck, DefaultTimeout);
        if (r != unitresult::Ok) {
            dropSubscription(objectId, observer);
            return {r, {}};
        }
        auto& ack = std::get<codec::StatusValue>(reply->body);
        if (ack.status != unitstatus::Ok) {
            dropSubscription(objectId, observer);
            return {unitresult::Rejected, {}};
        }
        return {unitresult::Ok, std::move(ack.value)};
    }

    int unsubscribeAutoPush(unsigned int objectId) override
    {
        {
            std::lock_guard lock(m_subMutex);
            m_subscribers.erase(objectId);
            m_callbacks.erase(objectId);
        }
        std::lock_guard op(m_opMutex);
        if (int r = precheck(); r != unitresult::Ok)
            return r;
        if (!m_session || sessionDead())
            return unitresult::Ok; // no session, no subscription on the unit
        codec::Message unsub;
        unsub.type = codec::MsgType::Unsubscribe;
        unsub.body = codec::ObjectIdMsg{objectId};
        auto [r, reply] = exchange(std::move(unsub), codec::MsgType::UnsubscribeAck, DefaultTimeout);
        if (r != unitresult::Ok)
            return r;
        return std::get<codec::StatusOnly>(reply->body).status == unitstatus::Ok ? unitresult::Ok
                                                                                 : unitresult::Rejected;
    }

    void shutdown() noexcept override
    {
        if (m_shutdown.exchange(true))
            return;
        // Wake a caller waiting for an answer; it returns ShutDown.
        if (auto s = currentSession()) {
            std::lock_guard lock(s->mutex);
            s->cv.notify_all();
        }
        {
            std::lock_guard op(m_opMutex);
            closeSession();
        }
        stopDispatcher();
        // Unregister every observer (they learn it through the basekit observer side).
        std::set<AutoPushObserver*> observers;
        {
            std::lock_guard lock(m_subMutex);
            observers = m_known;
            m_subscribers.clear();
            m_callbacks.clear();
        }
        // Shutting down: an observer that has left meanwhile is already where it should be.
        for (AutoPushObserver* o : observers)
            basekit::ignoreExceptions([&] { unregisterObserver(o); });
    }

    void destroy() noexcept override
    {
        shutdown();
        {
            std::lock_guard lock(m_queueMutex);
            if (m_dispatcherDetached && !m_dispatcherExited) {
                // Called from inside a notification (or while one returns): the
                // dispatcher frees the unit when the notification has returned.
                m_deleteOnDispatcherExit = true;
                return;
            }
        }
        delete this;
    }

protected:
    void onObserverRegistered(AutoPushObserver* observer) override
    {
        std::lock_guard lock(m_subMutex);
        m_known.insert(observer);
    }

    void onObserverUnregistered(AutoPushObserver* observer) override
    {
        std::unique_lock lock(m_subMutex);
        m_known.erase(observer);
        // A call to it in progress on the dispatch thread ends before it is gone
        // (unless it is leaving from inside that very call).
        if (std::this_thread::get_id() != m_dispatcherId)
            m_deliveredCv.wait(lock, [&] { return m_delivering != observer; });
        for (auto it = m_subscribers.begin(); it != m_subscribers.end();) {
            it->second.erase(observer);
            if (it->second.empty()) {
                m_callbacks.erase(it->first);
                it = m_subscribers.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    struct Event {
        bool lost = false; // the session ended: tell `lostTargets`
        unsigned int objectId = 0;
        DataBuffer value;
        std::set<AutoPushObserver*> lostTargets;
    };

    // A subscription that did not come about.
    void dropSubscription(unsigned int objectId, AutoPushObserver* observer)
    {
        std::lock_guard lock(m_subMutex);
        auto it = m_subscribers.find(objectId);
        if (it == m_subscribers.end())
            return;
        it->second.erase(observer);
        if (it->second.empty()) {
            m_subscribers.erase(it);
            m_callbacks.erase(objectId);
        }
    }

    int precheck() const
    {
        if (m_shutdown)
            return unitresult::ShutDown;
        if (!m_ip)
            return unitresult::InvalidAddress;
        return unitresult::Ok;
    }

    std::shared_ptr<Session> currentSession()
    {
        std::lock_guard lock(m_sessionMutex);
        return m_session;
    }

    bool sessionDead()
    {
        std::lock_guard lock(m_session->mutex);
        return m_session->dead;
    }

    std::pair<int, std::vector<codec::Result>> sendRequests(std::vector<Request> const& requests,
                                                            std::uint32_t timeoutMs)
    {
        if (requests.empty() || requests.size() > MaxBatchRequests)
            return {unitresult::InvalidArgument, {}};
        codec::Message message;
        message.type = codec::MsgType::Request;
        message.body = codec::RequestList{requests};

        std::lock_guard op(m_opMutex);
        if (int r = precheck(); r != unitresult::Ok)
            return {r, {}};
        if (int r = ensureSession(); r != unitresult::Ok)
            return {r, {}};
        auto [r, reply] =
            exchange(std::move(message), codec::MsgType::Response, timeoutMs == 0 ? DefaultTimeout : timeoutMs);
        if (r != unitresult::Ok)
            return {r, {}};
        auto& results = std::get<codec::ResponseList>(reply->body).results;
        if (results.size() != requests.size()) {
            closeSession();
            return {unitresult::ProtocolError, {}};
        }
        bool allOk = true;
        for (auto const& res : results)
            allOk = allOk && res.status == unitstatus::Ok;
        return {allOk ? unitresult::Ok : unitresult::Rejected, std::move(results)};
    }

    // With m_opMutex held: a live, greeted session, or an error.
    int ensureSession()
    {
        if (m_session && !sessionDead())
            return unitresult::Ok;
        closeSession();

        net::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid())
            return unitresult::ConnectFailed;
        sockaddr_in const to = net::makeAddress(*m_ip, TcpPort);
        if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&to), sizeof to) != 0) {
            if (errno != EINPROGRESS)
                return unitresult::ConnectFailed;
            auto const deadline = Clock::now() + std::chrono::milliseconds(ConnectTimeout);
            for (;;) {
                if (m_shutdown)
                    return unitresult::ShutDown;
                pollfd p{fd.get(), POLLOUT, 0};
                int const timeout = std::min(net::pollTimeout(deadline), 100);
                int const r = ::poll(&p, 1, timeout);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0)
                    return unitresult::ConnectFailed;
                if (r > 0)
                    break;
                if (Clock::now() >= deadline)
                    return unitresult::ConnectFailed;
            }
            int err = 0;
            socklen_t len = sizeof err;
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
                return unitresult::ConnectFailed;
        }
        // Blocking from here on; a stalled peer cannot hold a send for long. A socket that
        // cannot be made so would break that bound: no session then.
        int const flags = ::fcntl(fd.get(), F_GETFL);
        timeval tv{3, 0};
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
            return unitresult::ConnectFailed;
        int on = 1;
        // Latency only: without it requests still go out, a little later.
        (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

        auto session = std::make_shared<Session>();
        session->fd = std::move(fd);
        try {
            session->reader = std::thread([this, session] { readLoop(session); });
        } catch (...) {
            return unitresult::ConnectFailed;
        }
        {
            std::lock_guard lock(m_sessionMutex);
            m_session = session;
        }
        m_nextSequence = 1;

        codec::Message hello;
        hello.type = codec::MsgType::Hello;
        hello.body = codec::Empty{};
        auto [r, reply] = exchange(std::move(hello), codec::MsgType::HelloAck, ConnectTimeout);
        if (r != unitresult::Ok) {
            closeSession();
            // No greeting (closed, silent or garbled): no session could be set up.
            return r == unitresult::ShutDown ? r : unitresult::ConnectFailed;
        }
        if (std::get<codec::HelloAck>(reply->body).status != unitstatus::Ok) {
            closeSession();
            return unitresult::ProtocolError;
        }
        return unitresult::Ok;
    }

    // With m_opMutex held: sends one message and waits for the answer of that type and
    // sequence. Failures other than Rejected close the session.
    std::pair<int, std::optional<codec::Message>> exchange(codec::Message message, codec::MsgType answerType,
                                                           std::uint32_t timeoutMs)
    {
        std::shared_ptr<Session> s = m_session;
        if (!s)
            return {unitresult::ConnectionLost, std::nullopt};
        message.sequence = m_nextSequence++;
        if (m_nextSequence == 0)
            m_nextSequence = 1;
        std::vector<std::uint8_t> bytes;
        try {
            bytes = codec::encode(message);
        } catch (codec::EncodeError const&) {
            return {unitresult::InvalidArgument, std::nullopt};
        }
        {
            std::lock_guard lock(s->mutex);
            s->awaitedSequence = message.sequence;
            s->reply.reset();
        }
        if (!writeAll(s->fd.get(), bytes)) {
            closeSession();
            return {m_shutdown ? unitresult::ShutDown : unitresult::ConnectionLost, std::nullopt};
        }
        auto const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == 0 ? DefaultTimeout : timeoutMs);
        std::unique_lock lock(s->mutex);
        bool const done = s->cv.wait_until(lock, deadline, [&] { return s->reply || s->dead || m_shutdown; });
        std::optional<codec::Message> reply = std::move(s->reply);
        s->reply.reset();
        s->awaitedSequence = 0;
        bool const malformed = s->malformed;
        lock.unlock();

        if (m_shutdown)
            return {unitresult::ShutDown, std::nullopt};
        if (!done) {
            closeSession();
            return {unitresult::TimedOut, std::nullopt};
        }
        if (!reply) {
            closeSession();
            return {malformed ? unitresult::ProtocolError : unitresult::ConnectionLost, std::nullopt};
        }
        if (reply->type != answerType) {
            closeSession();
            return {unitresult::ProtocolError, std::nullopt};
        }
        return {unitresult::Ok, std::move(reply)};
    }

    // With m_opMutex held (or from the destructor path): ends the session and joins its
    // reader.
    void closeSession()
    {
        std::shared_ptr<Session> s;
        {
            std::lock_guard lock(m_sessionMutex);
            s = std::move(m_session);
        }
        if (!s)
            return;
        ::shutdown(s->fd.get(), SHUT_RDWR);
        if (s->reader.joinable())
            s->reader.join();
    }

    void readLoop(std::shared_ptr<Session> const& s)
    {
        std::vector<std::uint8_t> payload;
        bool malformed = false;
        for (;;) {
            std::uint8_t head[codec::HeaderSize];
            if (!readExactly(s->fd.get(), head, sizeof head))
                break;
            auto const header = codec::decodeHeader(head, sizeof head);
            if (!header) {
                malformed = true;
                break;
            }
            payload.resize(header->length);
            if (header->length > 0 && !readExactly(s->fd.get(), payload.data(), payload.size()))
                break;
            auto message = codec::decodePayload(*header, payload.data(), payload.size());
            if (!message) {
                malformed = true;
                break;
            }
            if (message->type == codec::MsgType::Push) {
                auto& push = std::get<codec::Push>(message->body);
                Event event;
                event.objectId = push.objectId;
                event.value = std::move(push.value);
                enqueue(std::move(event));
                continue;
            }
            std::lock_guard lock(s->mutex);
            if (s->awaitedSequence != 0 && message->sequence == s->awaitedSequence) {
                s->reply = std::move(message);
                s->cv.notify_all();
            }
            // anything else: an answer nobody waits for any more; dropped
        }
        // The unit forgot this session's subscriptions with it; a later session starts
        // afresh, and the subscribers hear that pushes have ended.
        Event lost;
        lost.lost = true;
        {
            std::lock_guard lock(m_subMutex);
            for (auto const& [id, set] : m_subscribers)
                lost.lostTargets.insert(set.begin(), set.end());
            m_subscribers.clear();
            m_callbacks.clear();
        }
        {
            std::lock_guard lock(s->mutex);
            s->dead = true;
            s->malformed = malformed;
            s->cv.notify_all();
        }
        if (!lost.lostTargets.empty() && !m_shutdown)
            enqueue(std::move(lost));
    }

    void startDispatcher()
    {
        std::lock_guard lock(m_queueMutex);
        if (m_dispatcher.joinable() || m_dispatcherStop)
            return;
        try {
            m_dispatcher = std::thread([this] { dispatchLoop(); });
        } catch (std::system_error const& e) {
            // Pushes queue up (bounded) until a later subscribe starts the thread.
            std::fprintf(stderr, "varnlib: cannot start the auto-push dispatcher: %s\n", e.what());
        }
    }

    void enqueue(Event event)
    {
        std::lock_guard lock(m_queueMutex);
        if (m_dispatcherStop)
            return;
        if (m_queue.size() >= 4096)
            m_queue.pop_front(); // a unit flooding pushes loses the oldest, never memory
        m_queue.push_back(std::move(event));
        m_queueCv.notify_one();
    }

    void stopDispatcher()
    {
        std::thread t;
        {
            std::lock_guard lock(m_queueMutex);
            m_dispatcherStop = true;
            m_queue.clear();
            m_queueCv.notify_all();
            t = std::move(m_dispatcher);
        }
        if (!t.joinable())
            return;
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
            std::lock_guard lock(m_queueMutex);
            m_dispatcherDetached = true;
            return;
        }
        t.join();
    }

    void dispatchLoop()
    {
        m_dispatcherId = std::this_thread::get_id();
        for (;;) {
            Event event;
            {
                std::unique_lock lock(m_queueMutex);
                m_queueCv.wait(lock, [&] { return m_dispatcherStop || !m_queue.empty(); });
                if (m_dispatcherStop)
                    break;
                event = std::move(m_queue.front());
                m_queue.pop_front();
            }
            deliver(event);
        }
        bool deleteNow;
        {
            std::lock_guard lock(m_queueMutex);
            m_dispatcherExited = true;
            deleteNow = m_deleteOnDispatcherExit;
        }
        // Once m_dispatcherExited is set another thread may free the unit: nothing of
        // it is touched after this point unless this thread is the one to free it.
        if (deleteNow)
            delete this;
    }

    // Calls the subscribers of the event on this (the dispatch) thread, with no lock of
    // the library held: a subscriber may hold its own mutex while it subscribes, and take
    // it in onAutoPush, without any lock-order problem. An observer that leaves (from
    // another thread) waits in onObserverUnregistered until a call to it in progress
    // has returned, so it is never called once it has left.
    void deliver(Event const& event)
    {
        std::vector<AutoPushObserver*> targets;
        std::vector<AutoPushCallback> callbacks;
        {
            std::lock_guard lock(m_subMutex);
            if (event.lost) {
                targets.assign(event.lostTargets.begin(), event.lostTargets.end());
            } else {
                auto it = m_subscribers.find(event.objectId);
                if (it == m_subscribers.end())
                    return;
                targets.assign(it->second.begin(), it->second.end());
                if (auto c = m_callbacks.find(event.objectId); c != m_callbacks.end())
                    callbacks = c->second;
            }
        }
        for (auto const& cb : callbacks) {
            if (stopRequested())
                return;
            // A subscriber's callback must not end the dispatcher or the other deliveries.
            basekit::ignoreExceptions([&] { cb(event.objectId, event.value); });
        }
        for (AutoPushObserver* o : targets) {
            {
                std::lock_guard lock(m_subMutex);
                if (m_known.count(o) == 0)
                    continue; // left meanwhile
                m_delivering = o;
            }
            if (!stopRequested()) {
                // As for the callbacks: one observer's failure stops no delivery.
                basekit::ignoreExceptions([&] {
                    if (event.lost)
                        o->onConnectionLost(m_self);
                    else
                        o->onAutoPush(m_self, event.objectId, event.value);
                });
            }
            std::lock_guard lock(m_subMutex);
            m_delivering = nullptr;
            m_deliveredCv.notify_all();
        }
    }

    bool stopRequested()
    {
        std::lock_guard lock(m_queueMutex);
        return m_dispatcherStop;
    }

    std::optional<std::uint32_t> const m_ip;
    std::weak_ptr<Unit> m_self;
    std::atomic<bool> m_shutdown{false};

    std::mutex m_opMutex;             // one exchange at a time
    std::uint32_t m_nextSequence = 1; // with m_opMutex
    std::mutex m_sessionMutex;        // m_session
    std::shared_ptr<Session> m_session;

    std::mutex m_subMutex;               // the three below
    std::set<AutoPushObserver*> m_known; // observers registered with the subject
    std::map<unsigned int, std::set<AutoPushObserver*>> m_subscribers;
    std::map<unsigned int, std::vector<AutoPushCallback>> m_callbacks;
    AutoPushObserver* m_delivering = nullptr; // being called on the dispatch thread
    std::condition_variable m_deliveredCv;
    std::atomic<std::thread::id> m_dispatcherId{};

    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::deque<Event> m_queue;
    std::thread m_dispatcher;
    bool m_dispatcherStop = false;
    bool m_dispatcherDetached = false;     // shutdown ran on the dispatcher thread
    bool m_dispatcherExited = false;       // the detached dispatcher has finished
    bool m_deleteOnDispatcherExit = false; // destroy came while it had not
};

} // namespace

Unit* Unit::createRawUnit(std::string const& ip) noexcept
{
    try {
        return new UnitImpl(ip, parseIPv4(ip));
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<Unit> Unit::create(std::string const& ip) noexcept
{
    Unit* raw = createRawUnit(ip);
    if (raw == nullptr)
        return {};
    try {
        std::shared_ptr<Unit> unit(raw, [](Unit* u) { u->destroy(); });
        static_cast<UnitImpl*>(raw)->setSelf(unit);
        return unit;
    } catch (...) {
        return {}; // the shared pointer's constructor destroyed the unit
    }
}

} // namespace tq::varn
