#include "varnlib/Discovery.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "Codec.h"
#include "Net.h"
#include "basekit/IgnoreExceptions.h"
#include "varnlib/Constants.h"

namespace tq::varn {
namespace {

using net::Clock;

constexpr std::size_t MaxRequestedObjects = 255;
constexpr std::size_t ReceiveBufferSize = 65536;
// Answers read at most in one go while probes wait to be sent.
constexpr int ReceiveBatch = 256;

std::uint32_t randomScanId()
{
    static std::atomic<std::uint32_t> counter{0};
    std::random_device rd;
    return rd() ^ (counter.fetch_add(0x9E3779B9u) + 1);
}

class DiscoveryImpl final : public Discovery {
public:
    DiscoveryImpl(net::Fd socket, net::Fd wakeFd)
        : m_socket(std::move(socket))
        , m_wake(std::move(wakeFd))
    {}

    void setPingParameters(std::uint32_t retries, std::uint32_t timeout, std::uint32_t maxIPsPerInterval,
                           std::uint32_t interval) override
    {
        std::lock_guard lock(m_stateMutex);
        if (m_scanning)
            throw Exception("A scan is running");
        m_config.retries = retries > 16 ? 16 : retries;
        m_config.timeout = timeout == 0 ? 1 : timeout;
        m_config.maxPerInterval = maxIPsPerInterval == 0 ? 1 : maxIPsPerInterval;
        m_config.interval = interval;
    }

    void setRequestedObjects(std::vector<std::uint32_t> const& objectIds, std::uint32_t maxValueLength,
                             std::uint32_t answerTimeout) override
    {
        if (objectIds.size() > MaxRequestedObjects)
            throw Exception("Too many requested objects (at most 255)");
        std::lock_guard lock(m_stateMutex);
        if (m_scanning)
            throw Exception("A scan is running");
        m_config.objectIds = objectIds;
        m_config.maxValueLength = static_cast<std::uint16_t>(maxValueLength > 0xFFFF ? 0xFFFF : maxValueLength);
        m_config.answerTimeout = answerTimeout;
    }

    void startScan(adapters::IPAddress const& first, adapters::IPAddress const& last) override
    {
        if (first.getType() != adapters::IPAddress::Type::V4 || last.getType() != adapters::IPAddress::Type::V4)
            throw Exception("Only IPv4 ranges can be scanned");
        std::uint32_t const a = first.getIPV4();
        std::uint32_t const b = last.getIPV4();
        std::uint64_t const count = a > b ? 0 : std::uint64_t{b} - a + 1;
        if (count > MaxScanAddresses)
            throw Exception("Address range too large (more than a /16)");

        std::lock_guard lock(m_stateMutex);
        if (m_scanning)
            throw Exception("A scan is running");
        if (m_thread.joinable()) {
            if (m_thread.get_id() == std::this_thread::get_id())
                throw Exception("A scan is running");
            m_thread.join();
        }
        Config config = m_config;
        config.first = a;
        config.count = static_cast<std::uint32_t>(count);
        m_scanning = true;
        try {
            m_thread = std::thread([this, config] { run(config); });
        } catch (std::system_error const& e) {
            m_scanning = false;
            throw Exception(std::string("Cannot start the scan thread: ") + e.what());
        }
    }

    bool isScanning() const override { return m_scanning.load(); }

    void destroy() noexcept override
    {
        m_stop = true;
        net::wake(m_wake.get());
        std::thread t;
        {
            std::lock_guard lock(m_stateMutex);
            t = std::move(m_thread);
        }
        if (t.joinable()) {
            if (t.get_id() == std::this_thread::get_id()) {
                // Called from inside one of our notifications: the scan thread frees
                // the discovery once the notification has returned.
                t.detach();
                m_deleteOnExit = true;
                return;
            }
            t.join();
        }
        delete this;
    }

private:
    struct Config {
        std::uint32_t retries = 0;
        std::uint32_t timeout = DefaultPingTimeout;
        std::uint32_t maxPerInterval = DefaultPingMaxIPsPerInterval;
        std::uint32_t interval = DefaultPingInterval;
        std::vector<std::uint32_t> objectIds;
        std::uint16_t maxValueLength = 0;
        std::uint32_t answerTimeout = 0;
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };

    struct Probe {
        std::uint32_t addressIndex;
        Clock::time_point sent;
    };

    // Calls fn on every observer with the subject's mutex held (basekit's loop defers
    // removals), unless the discovery is being destroyed. An observer's exception is
    // dropped: it must not end the scan or the process.
    template <typename Fn>
    void notify(Fn&& fn)
    {
        if (m_stop)
            return;
        notifyObservers([&](DiscoveryObserver* o) {
            if (m_stop)
                return;
            basekit::ignoreExceptions([&] { fn(o); });
        });
    }

    void run(Config const& config)
    {
        scan(config);
        {
            std::lock_guard lock(m_stateMutex);
            m_scanning = false;
        }
        notify([](DiscoveryObserver* o) { o->onScanFinished(); });
        if (m_deleteOnExit)
            delete this;
    }

    // The scan proper; returns when the scan is over (finished, failed or stopped).
    void scan(Config const& config)
    {
        notify([](DiscoveryObserver* o) { o->onScanStarted(); });
        if (config.count == 0 || m_stop)
            return;

        std::uint32_t const scanId = randomScanId();
        std::vector<bool> answered(config.count, false);
        std::vector<Probe> probes; // sequence s is probes[s - 1]
        probes.reserve(config.count);
        codec::Message probe;
        probe.type = codec::MsgType::Probe;
        probe.body = codec::Probe{scanId, config.maxValueLength, config.objectIds};

        auto const intervalLength = std::chrono::milliseconds(config.interval);
        for (std::uint32_t round = 0; round <= config.retries && !m_stop; ++round) {
            std::vector<std::uint32_t> pending;
            for (std::uint32_t i = 0; i < config.count; ++i)
                if (!answered[i])
                    pending.push_back(i);
            if (pending.empty())
                break;
            auto next = Clock::now();
            std::size_t pos = 0;
            while (pos < pending.size()) {
                if (!receiveUntil(next, config, scanId, probes, answered))
                    return;
                std::size_t const end = std::min(pending.size(), pos + config.maxPerInterval);
                for (; pos < end; ++pos) {
                    std::uint32_t const index = pending[pos];
                    probe.sequence = static_cast<std::uint32_t>(probes.size() + 1);
                    auto const bytes = codec::encode(probe);
                    if (!sendProbe(config.first + index, bytes, config, scanId, probes, answered))
                        return;
                    probes.push_back(Probe{index, Clock::now()});
                }
                std::uint32_t const probed = static_cast<std::uint32_t>(config.count - pending.size() + pos);
                notify([&](DiscoveryObserver* o) { o->onScanProgress(probed, config.count); });
                next += intervalLength;
            }
            if (!receiveUntil(Clock::now() + std::chrono::milliseconds(config.timeout), config, scanId, probes,
                              answered))
                return;
        }
    }

    void fail(int error, char const* what)
    {
        std::string const message = std::string(what) + ": " + net::errorText(error);
        notify([&](DiscoveryObserver* o) { o->onError(error, message); });
    }

    // Sends one probe. False when the scan must end (stopped, or a socket error,
    // already reported). While the socket cannot take the probe (its send buffer is full
    // of earlier probes that wait for address resolution) answers are still received;
    // after a few seconds the address is skipped.
    bool sendProbe(std::uint32_t ip, std::vector<std::uint8_t> const& bytes, Config const& config, std::uint32_t scanId,
                   std::vector<Probe> const& probes, std::vector<bool>& answered)
    {
        sockaddr_in const to = net::makeAddress(ip, UdpPort);
        auto const giveUp = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            if (m_stop)
                return false;
            ssize_t const n = ::sendto(m_socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                       reinterpret_cast<sockaddr const*>(&to), sizeof to);
            if (n >= 0)
                return true;
            int const e = errno;
            if (e == EINTR)
                continue;
            if (e == EHOSTUNREACH || e == ECONNREFUSED)
                return true; // a late ICMP report about an earlier probe; this one is lost
            if (e == EACCES)
                return true; // a broadcast address inside the range: no unit there
            if (e != EAGAIN && e != EWOULDBLOCK && e != ENOBUFS) {
                fail(e, "Sending a probe failed");
                return false;
            }
            if (Clock::now() >= giveUp)
                return true; // still congested: this address is skipped
            pollfd fds[2] = {{m_socket.get(), POLLOUT | POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
            if (::poll(fds, 2, 20) > 0) {
                if (fds[1].revents != 0)
                    net::drainWake(m_wake.get());
                if ((fds[0].revents & POLLIN) && !receiveAll(config, scanId, probes, answered))
                    return false;
            }
        }
    }

    // Receives and reports answers until the deadline. False when the scan must end.
    bool receiveUntil(Clock::time_point deadline, Config const& config, std::uint32_t scanId,
                      std::vector<Probe> const& probes, std::vector<bool>& answered)
    {
        for (;;) {
            if (m_stop)
                return false;
            pollfd fds[2] = {{m_socket.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
            int const timeout = net::pollTimeout(deadline);
            int const r = ::poll(fds, 2, timeout);
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                fail(errno, "Waiting for answers failed");
                return false;
            }
            if (fds[1].revents != 0)
                net::drainWake(m_wake.get());
            if (m_stop)
                return false;
            if (fds[0].revents & (POLLERR | POLLNVAL)) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(m_socket.get(), SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 && err != EHOSTUNREACH && err != ECONNREFUSED && err != ENETUNREACH) {
                    fail(err, "Socket error");
                    return false;
                }
            }
            if (fds[0].revents & POLLIN) {
                if (!receiveAll(config, scanId, probes, answered))
                    return false;
            }
            if (Clock::now() >= deadline) {
                // Everything that arrived in time counts, however far behind this thread
                // has fallen: read on until the socket is empty or an answer that came
                // after the deadline has been read.
                return receiveAll(config, scanId, probes, answered, &deadline);
            }
        }
    }

    // Reads and handles the answers waiting on the socket: at most ReceiveBatch of them
    // (probes are waiting to be sent), or, with `upTo`, all of them until one that arrived
    // after `upTo` has been handled. False when the scan must end.
    bool receiveAll(Config const& config, std::uint32_t scanId, std::vector<Probe> const& probes,
                    std::vector<bool>& answered, Clock::time_point const* upTo = nullptr)
    {
        for (int i = 0; upTo != nullptr || i < ReceiveBatch; ++i) {
            if (m_stop)
                return false;
            sockaddr_in from{};
            Clock::time_point arrival;
            ssize_t const n = receiveOne(from, arrival);
            if (n < 0) {
                int const e = errno;
                if (e == EAGAIN || e == EWOULDBLOCK)
                    return true;
                if (e == EINTR || e == EHOSTUNREACH || e == ECONNREFUSED || e == ENETUNREACH)
                    continue;
                fail(e, "Receiving an answer failed");
                return false;
            }
            handleDatagram(static_cast<std::size_t>(n), from, arrival, config, scanId, probes, answered);
            if (upTo != nullptr && arrival > *upTo)
                return true;
        }
        return true;
    }

    // Reads one datagram into m_buffer without waiting; its sender and the time it arrived:
    // the kernel's receive time stamp (SO_TIMESTAMPNS, on the system clock) carried over to
    // the steady clock, or, without one, the time it was read. -1 with errno on failure.
    ssize_t receiveOne(sockaddr_in& from, Clock::time_point& arrival)
    {
        iovec data{m_buffer.data(), m_buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t const n = ::recvmsg(m_socket.get(), &message, MSG_DONTWAIT);
        if (n < 0)
            return n;
        arrival = Clock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS ||
                c->cmsg_len < CMSG_LEN(sizeof(timespec)))
                continue;
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            auto const ago =
                std::chrono::seconds(now.tv_sec - stamp.tv_sec) + std::chrono::nanoseconds(now.tv_nsec - stamp.tv_nsec);
            // A system clock set back or forth meanwhile gives no usable age: then the
            // time of reading stands.
            if (ago > std::chrono::nanoseconds::zero() && ago < std::chrono::minutes(10))
                arrival -= std::chrono::duration_cast<Clock::duration>(ago);
        }
        return n;
    }

    void handleDatagram(std::size_t size, sockaddr_in const& from, Clock::time_point arrival, Config const& config,
                        std::uint32_t scanId, std::vector<Probe> const& probes, std::vector<bool>& answered)
    {
        if (from.sin_family != AF_INET || ntohs(from.sin_port) != UdpPort)
            return;
        auto message = codec::decode(m_buffer.data(), size);
        if (!message || message->type != codec::MsgType::Answer)
            return;
        auto* answer = std::get_if<codec::Answer>(&message->body);
        if (answer == nullptr || answer->scanId != scanId)
            return;
        std::uint32_t const seq = message->sequence;
        if (seq == 0 || seq > probes.size())
            return;
        Probe const& probe = probes[seq - 1];
        // Aged by its arrival, not by when this thread came to read it: on a busy machine an
        // answer may wait in the socket long after it came in time.
        if (config.answerTimeout != 0 && arrival - probe.sent > std::chrono::milliseconds(config.answerTimeout))
            return;
        answered[probe.addressIndex] = true;

        DiscoveredUnits units;
        for (auto& unit : answer->units) {
            ObjectValues& values = units[UnitKey{unit.mac, unit.port}];
            for (auto& [id, value] : unit.objects)
                values.emplace(id, std::move(value)); // a repeated id keeps the first
        }
        adapters::IPAddress const address(static_cast<std::uint32_t>(ntohl(from.sin_addr.s_addr)));
        notify([&](DiscoveryObserver* o) { o->onUnitsDiscovered(address, units); });
    }

    net::Fd m_socket;
    net::Fd m_wake;
    std::vector<std::uint8_t> m_buffer = std::vector<std::uint8_t>(ReceiveBufferSize);

    mutable std::mutex m_stateMutex; // m_config, m_thread
    Config m_config;
    std::thread m_thread;
    std::atomic<bool> m_scanning{false};
    std::atomic<bool> m_stop{false};
    bool m_deleteOnExit = false; // written and read on the scan thread only
};

} // namespace

Discovery* Discovery::createRawDiscovery(std::string const& adapterId, adapters::IPAddress const& localAddress)
{
    if (localAddress.getType() != adapters::IPAddress::Type::V4)
        throw Exception("The local address must be an IPv4 address");
    if (!adapterId.empty() && !net::interfaceExists(adapterId))
        throw Exception("No network adapter named '" + adapterId + "'");

    net::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s.valid())
        throw Exception("Cannot create the discovery socket: " + net::errorText(errno));
    if (int e = net::bindToDevice(s.get(), adapterId); e != 0)
        throw Exception("Cannot bind the discovery socket to '" + adapterId + "': " + net::errorText(e));
    // Room for a burst of answers, and for the probes that wait in the kernel while the
    // addresses of a sparse subnet are resolved (each holds its buffer until resolution
    // fails, about three seconds). The forced forms need CAP_NET_ADMIN; without it the
    // system's limits apply.
    int const receiveSize = 4 << 20;
    int const sendSize = 8 << 20;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receiveSize, sizeof receiveSize) != 0)
        ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize);
    if (::setsockopt(s.get(), SOL_SOCKET, SO_SNDBUFFORCE, &sendSize, sizeof sendSize) != 0)
        ::setsockopt(s.get(), SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
    // Answers are aged by the time they arrived; without the kernel's time stamp, by the
    // time they are read.
    int const on = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    sockaddr_in const local = net::makeAddress(localAddress.getIPV4(), 0);
    if (::bind(s.get(), reinterpret_cast<sockaddr const*>(&local), sizeof local) != 0)
        throw Exception("Cannot bind the discovery socket to " + localAddress.toString() + ": " +
                        net::errorText(errno));
    net::Fd wake = net::makeWakeFd();
    if (!wake.valid())
        throw Exception("Cannot create the discovery's wake-up event: " + net::errorText(errno));
    return new DiscoveryImpl(std::move(s), std::move(wake));
}

std::shared_ptr<Discovery> Discovery::create(std::string const& adapterId, adapters::IPAddress const& localAddress)
{
    return std::shared_ptr<Discovery>(createRawDiscovery(adapterId, localAddress), [](Discovery* d) { d->destroy(); });
}

} // namespace tq::varn
