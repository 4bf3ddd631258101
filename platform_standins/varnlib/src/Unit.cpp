// The unit: its operations, the subscriptions' bookkeeping with the unit's observers, and
// shutdown. The TCP session and its reader are UnitSession; the dispatch of pushes to the
// subscribers is PushDispatcher.
#include "varnlib/Unit.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "Codec.h"
#include "PushDispatcher.h"
#include "UnitSession.h"
#include "basekit/IgnoreExceptions.h"
#include "varnlib/Error.h"

namespace tq::varn {
namespace {

std::optional<std::uint32_t> parseIPv4(std::string const& text)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

class UnitImpl final : public Unit, private UnitSession::Events {
public:
    UnitImpl(std::string const& ip, std::optional<std::uint32_t> address)
        : Unit(ip)
        , m_ip(address)
        , m_session(address.value_or(0), *this, m_shutdown)
        , m_pushes([this] { delete this; })
    {}

    ~UnitImpl() override { shutdown(); }

    void setSelf(std::weak_ptr<Unit> self) { m_pushes.setUnit(std::move(self)); }

    int checkConnection() override
    {
        std::lock_guard op(m_opMutex);
        if (int r = precheck(); r != unitresult::Ok)
            return r;
        bool const fresh = !m_session.exists();
        if (int r = m_session.ensureOpen(); r != unitresult::Ok)
            return r;
        if (fresh)
            return unitresult::Ok; // the hello just went round
        codec::Message ping;
        ping.type = codec::MsgType::Ping;
        ping.body = codec::Empty{};
        auto [r, reply] = m_session.exchange(std::move(ping), codec::MsgType::Pong, DefaultTimeout);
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
        if (!m_pushes.isKnown(observer)) {
            try {
                registerObserver(observer);
            } catch (std::invalid_argument const&) {
                // registered meanwhile by another thread: fine
            }
        }
        m_pushes.start();

        std::lock_guard op(m_opMutex);
        if (int r = precheck(); r != unitresult::Ok)
            return {r, {}};
        if (int r = m_session.ensureOpen(); r != unitresult::Ok)
            return {r, {}};
        m_pushes.subscribe(objectId, observer, std::move(callback)); // in place before the unit can push
        codec::Message sub;
        sub.type = codec::MsgType::Subscribe;
        sub.body = codec::ObjectIdMsg{objectId};
        auto [r, reply] = m_session.exchange(std::move(sub), codec::MsgType::SubscribeAck, DefaultTimeout);
        if (r != unitresult::Ok) {
            m_pushes.drop(objectId, observer);
            return {r, {}};
        }
        auto& ack = std::get<codec::StatusValue>(reply->body);
        if (ack.status != unitstatus::Ok) {
            m_pushes.drop(objectId, observer);
            return {unitresult::Rejected, {}};
        }
        return {unitresult::Ok, std::move(ack.value)};
    }

    int unsubscribeAutoPush(unsigned int objectId) override
    {
        m_pushes.unsubscribe(objectId);
        std::lock_guard op(m_opMutex);
        if (int r = precheck(); r != unitresult::Ok)
            return r;
        if (!m_session.isLive())
            return unitresult::Ok; // no session, no subscription on the unit
        codec::Message unsub;
        unsub.type = codec::MsgType::Unsubscribe;
        unsub.body = codec::ObjectIdMsg{objectId};
        auto [r, reply] = m_session.exchange(std::move(unsub), codec::MsgType::UnsubscribeAck, DefaultTimeout);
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
        m_session.wakeWaiters();
        {
            std::lock_guard op(m_opMutex);
            m_session.close();
        }
        m_pushes.stop();
        // Unregister every observer (they learn it through the basekit observer side).
        // Shutting down: an observer that has left meanwhile is already where it should be.
        for (AutoPushObserver* o : m_pushes.forgetAll())
            basekit::ignoreExceptions([&] { unregisterObserver(o); });
    }

    void destroy() noexcept override
    {
        shutdown();
        // Called from inside a notification (or while one returns): the dispatcher frees
        // the unit when the notification has returned.
        if (m_pushes.deferUnitDeletion())
            return;
        delete this;
    }

protected:
    void onObserverRegistered(AutoPushObserver* observer) override { m_pushes.observerRegistered(observer); }

    void onObserverUnregistered(AutoPushObserver* observer) override { m_pushes.observerUnregistered(observer); }

private:
    // UnitSession::Events, on the session's reader thread.
    void onPush(unsigned int objectId, DataBuffer value) override { m_pushes.push(objectId, std::move(value)); }
    void onSessionEnding() override { m_pushes.endSubscriptions(); }
    void onSessionEnded() override { m_pushes.reportLost(!m_shutdown); }

    int precheck() const
    {
        if (m_shutdown)
            return unitresult::ShutDown;
        if (!m_ip)
            return unitresult::InvalidAddress;
        return unitresult::Ok;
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
        if (int r = m_session.ensureOpen(); r != unitresult::Ok)
            return {r, {}};
        auto [r, reply] = m_session.exchange(std::move(message), codec::MsgType::Response,
                                             timeoutMs == 0 ? DefaultTimeout : timeoutMs);
        if (r != unitresult::Ok)
            return {r, {}};
        auto& results = std::get<codec::ResponseList>(reply->body).results;
        if (results.size() != requests.size()) {
            m_session.close();
            return {unitresult::ProtocolError, {}};
        }
        bool allOk = true;
        for (auto const& res : results)
            allOk = allOk && res.status == unitstatus::Ok;
        return {allOk ? unitresult::Ok : unitresult::Rejected, std::move(results)};
    }

    std::optional<std::uint32_t> const m_ip;
    std::atomic<bool> m_shutdown{false};
    std::mutex m_opMutex; // one exchange at a time: open, exchange and close of m_session
    UnitSession m_session;
    PushDispatcher m_pushes;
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
