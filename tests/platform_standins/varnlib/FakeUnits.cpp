/*
 * Plays a set of fake units inside a test process, all served from one UDP socket and one TCP
 * listener bound to every address, with each request routed to a unit by the local address it
 * arrived on. A single background thread started by the constructor polls both sockets, a wake
 * descriptor and every open session, answering probes, applying raw batches and handling session
 * frames. The unit table, raw records and sessions are shared under m_mutex with the test thread,
 * whose setters, queries and waits use the same mutex and m_cv. The destructor stops the thread
 * through m_stop and the wake descriptor.
 */
#include "FakeUnits.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "varnlib/Constants.h"
#include "varnlib/Error.h"

namespace codec = tq::varn::codec;
using tq::varn::DataBuffer;
using tq::varn::net::Fd;

namespace varntest {

bool enterPrivateNetns(std::string& error)
{
    // Creating a network namespace needs administrative rights, so an ordinary user gets the
    // failure text here and the caller can skip.
    if (::unshare(CLONE_NEWNET) != 0) {
        error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno) + " (needs root)";
        return false;
    }
    // Any socket serves for the interface ioctls; the flags are read first so that only IFF_UP is
    // added and the other loopback flags are kept.
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq req{};
    std::strcpy(req.ifr_name, "lo");
    if (!s.valid() || ::ioctl(s.get(), SIOCGIFFLAGS, &req) != 0) {
        error = "cannot read the loopback flags";
        return false;
    }
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(s.get(), SIOCSIFFLAGS, &req) != 0) {
        error = "cannot bring loopback up";
        return false;
    }
    return true;
}

std::uint32_t ip(char const* text)
{
    // The return of inet_pton is not checked, so text it cannot parse leaves the zeroed address
    // and yields 0.
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

FakeUnits::FakeUnits()
{
    // Both sockets are non-blocking so the handlers can drain them in loops that end on the first
    // error, such as EAGAIN.
    m_udp = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    m_tcp = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    m_wake = tq::varn::net::makeWakeFd();
    if (!m_udp.valid() || !m_tcp.valid() || !m_wake.valid())
        return;
    // IP_PKTINFO makes recvmsg report the destination address of each datagram, which onDatagram
    // uses to pick the unit.
    int on = 1;
    ::setsockopt(m_udp.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    ::setsockopt(m_udp.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(m_tcp.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Asks for a 1 MiB (1 << 20 = 1048576 bytes) receive buffer on the UDP socket.
    int size = 1 << 20;
    ::setsockopt(m_udp.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Binding to INADDR_ANY lets one socket answer for every unit address set later with setUnit.
    sockaddr_in const u = tq::varn::net::makeAddress(INADDR_ANY, tq::varn::UdpPort);
    sockaddr_in const t = tq::varn::net::makeAddress(INADDR_ANY, tq::varn::TcpPort);
    // On any failure the constructor returns with m_ok still false and no thread started, so ok()
    // reports it and the destructor has nothing to join.
    if (::bind(m_udp.get(), reinterpret_cast<sockaddr const*>(&u), sizeof u) != 0)
        return;
    if (::bind(m_tcp.get(), reinterpret_cast<sockaddr const*>(&t), sizeof t) != 0 || ::listen(m_tcp.get(), 64) != 0)
        return;
    m_thread = std::thread([this] { run(); });
    m_ok = true;
}

FakeUnits::~FakeUnits()
{
    // The flag alone would only be seen after the 200 ms poll timeout; the wake write makes poll
    // return at once.
    m_stop = true;
    tq::varn::net::wake(m_wake.get());
    if (m_thread.joinable())
        m_thread.join();
}

void FakeUnits::setUnit(std::uint32_t address, FakeUnit unit)
{
    std::lock_guard lock(m_mutex);
    // Replacing a unit keeps its open sessions, since they refer to it only by address.
    m_units[address] = std::move(unit);
}

std::vector<RawRecord> FakeUnits::rawBatches() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy so the caller can read it without holding the mutex.
    return m_raw;
}

DataBuffer FakeUnits::objectValue(std::uint32_t address, std::uint32_t id) const
{
    std::lock_guard lock(m_mutex);
    auto u = m_units.find(address);
    if (u == m_units.end())
        return {};
    auto o = u->second.objects.find(id);
    // A missing unit and a missing object both give an empty buffer.
    return o == u->second.objects.end() ? DataBuffer{} : o->second;
}

int FakeUnits::push(std::uint32_t address, std::uint32_t objectId, DataBuffer const& value)
{
    // The frame is encoded before taking the lock; sequence 0 since a push answers no request.
    codec::Message m;
    m.type = codec::MsgType::Push;
    m.sequence = 0;
    m.body = codec::Push{objectId, value};
    auto const bytes = codec::encode(m);
    std::lock_guard lock(m_mutex);
    int sent = 0;
    for (auto& s : m_sessions) {
        if (s.unit == address && s.subscriptions.count(objectId) != 0) {
            // The count includes sessions whose send failed, so it tells how many subscribers were
            // found, not how many received the frame.
            [[maybe_unused]] auto n = ::send(s.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ++sent;
        }
    }
    return sent;
}

bool FakeUnits::waitForSubscription(std::uint32_t address, std::uint32_t objectId, int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    // Woken by handleFrame on each Subscribe; with the predicate, wait_for returns its value at
    // the deadline, so a late match still counts.
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (auto const& s : m_sessions)
            if (s.unit == address && s.subscriptions.count(objectId) != 0)
                return true;
        return false;
    });
}

void FakeUnits::dropSessions()
{
    std::lock_guard lock(m_mutex);
    // Destroying the sessions closes their sockets; no notify is made, so a waitForNoSessions
    // blocked at that moment sees the change only at its next wake-up or its deadline.
    m_sessions.clear();
}

bool FakeUnits::waitForNoSessions(std::uint32_t address, int timeoutMs)
{
    std::unique_lock lock(m_mutex);
    // Notified when run erases a session whose peer closed or sent bad frames.
    return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (auto const& s : m_sessions)
            if (s.unit == address)
                return false;
        return true;
    });
}

void FakeUnits::run()
{
    while (!m_stop) {
        // Slots 0, 1 and 2 are fixed; sessions follow from index 3. The list is rebuilt each round
        // because sessions come and go.
        std::vector<pollfd> fds{{m_udp.get(), POLLIN, 0}, {m_tcp.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
        {
            std::lock_guard lock(m_mutex);
            for (auto const& s : m_sessions)
                fds.push_back({s.fd.get(), POLLIN, 0});
        }
        // The 200 ms timeout bounds how long a stop request can go unseen; timeouts and errors
        // just start a new round.
        if (::poll(fds.data(), fds.size(), 200) <= 0)
            continue;
        // Any event on the wake descriptor is drained so it does not keep poll returning.
        if (fds[2].revents)
            tq::varn::net::drainWake(m_wake.get());
        if (fds[0].revents & POLLIN)
            onDatagram();
        if (fds[1].revents & POLLIN)
            onAccept();
        // handleFrame and applyRequests rely on this lock being held while session data is
        // processed.
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 3; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            // Sessions are found by descriptor because m_sessions may have changed since the poll
            // list was built; one with no match is skipped.
            for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
                if (it->fd.get() != fds[i].fd)
                    continue;
                if (!onSessionData(*it)) {
                    // The iterator is invalid after erase, hence the break right after.
                    m_sessions.erase(it);
                    m_cv.notify_all();
                }
                break;
            }
        }
    }
}

void FakeUnits::sendFrom(std::uint32_t from, sockaddr_in const& to, std::vector<std::uint8_t> const& bytes)
{
    // Room for exactly one IP_PKTINFO control message.
    char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    // ipi_spec_dst sets the source address of the reply, so it appears to come from the unit that
    // was probed and not from whichever address the kernel would choose.
    info.ipi_spec_dst.s_addr = htonl(from);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    [[maybe_unused]] auto n = ::sendmsg(m_udp.get(), &msg, MSG_NOSIGNAL);
}

void FakeUnits::onDatagram()
{
    // Reads until recvmsg fails (EAGAIN once drained), so one poll event handles every queued
    // datagram.
    for (;;) {
        std::uint8_t buf[65536];
        sockaddr_in from{};
        char control[256];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t const n = ::recvmsg(m_udp.get(), &msg, MSG_DONTWAIT);
        if (n < 0)
            return;
        // Stays 0 when no IP_PKTINFO message came; no unit is then found for a probe.
        std::uint32_t dest = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                dest = ntohl(info.ipi_addr.s_addr);
            }
        // Undecodable datagrams are skipped silently and the loop reads the next.
        auto m = codec::decode(buf, static_cast<std::size_t>(n));
        if (!m)
            continue;
        if (m->type == codec::MsgType::Probe) {
            ++m_probes;
            auto const& probe = std::get<codec::Probe>(m->body);
            std::unique_lock lock(m_mutex);
            auto u = m_units.find(dest);
            // Leaving by continue releases the lock through the unique_lock; unknown and silent
            // units get no reply.
            if (u == m_units.end() || u->second.silent)
                continue;
            // The unit is copied and the lock dropped so that encoding and sending do not block
            // the test thread.
            FakeUnit const unit = u->second;
            lock.unlock();
            codec::Answer answer;
            answer.scanId = probe.scanId;
            codec::AnswerUnit au;
            au.mac = unit.mac;
            // Only the requested objects the unit has go into the answer; others are left out, not
            // reported as missing.
            for (auto id : probe.objectIds)
                if (auto o = unit.objects.find(id); o != unit.objects.end())
                    au.objects.emplace_back(id, o->second);
            answer.units.push_back(au);
            codec::Message reply;
            reply.type = codec::MsgType::Answer;
            reply.sequence = m->sequence;
            // This mode sends a malformed datagram and then an otherwise valid answer with one
            // extra trailing byte, both before the regular answers.
            if (unit.garbageFirst) {
                std::vector<std::uint8_t> garbage{'V', 'N', 1, 2, 0, 0, 0, 1, 0, 0, 0, 200, 1, 2, 3};
                sendFrom(dest, from, garbage);
                reply.body = answer;
                auto bytes = codec::encode(reply);
                bytes.push_back(0); // trailing byte
                sendFrom(dest, from, bytes);
            }
            if (unit.wrongScanIdFirst) {
                codec::Answer other = answer;
                // Flipping bits changes the scan id, so this answer carries a scan id other than
                // the probe's.
                other.scanId ^= 0x5A5A5A5A;
                reply.body = other;
                sendFrom(dest, from, codec::encode(reply));
            }
            reply.body = answer;
            auto const bytes = codec::encode(reply);
            // answerCopies of 0 sends no regular answer at all; 3 sends the same bytes three
            // times.
            for (int i = 0; i < unit.answerCopies; ++i)
                sendFrom(dest, from, bytes);
        } else if (m->type == codec::MsgType::RawBatch) {
            auto const& batch = std::get<codec::RawBatch>(m->body);
            std::lock_guard lock(m_mutex);
            // One record is kept per batch even when no unit matches, leaving receivedBy at 0;
            // with several matching units it ends as the last one's address in map order.
            RawRecord rec{batch.mac, 0, batch.requests};
            for (auto& [addr, unit] : m_units)
                if (unit.mac == batch.mac && !unit.silent) {
                    rec.receivedBy = addr;
                    for (auto const& r : batch.requests)
                        if (r.operation == tq::varn::Request::Set && unit.refused.count(r.objectId) == 0)
                            unit.objects[r.objectId] = r.value;
                }
            m_raw.push_back(rec);
            m_cv.notify_all();
        }
    }
}

void FakeUnits::onAccept()
{
    for (;;) {
        int const fd = ::accept4(m_tcp.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
        Session s;
        s.fd = Fd(fd);
        s.unit = ntohl(local.sin_addr.s_addr);
        std::lock_guard lock(m_mutex);
        if (m_units.count(s.unit) == 0 || m_units[s.unit].silent)
            continue; // nobody there: closed at once
        m_sessions.push_back(std::move(s));
    }
}

bool FakeUnits::onSessionData(Session& s)
{
    std::uint8_t buf[4096];
    ssize_t const n = ::recv(s.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    // Zero means the peer closed; errors other than EAGAIN and EINTR also close the session.
    if (n == 0)
        return false;
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    s.in.insert(s.in.end(), buf, buf + n);
    // Frames are reassembled from a stream: with header size H and a header length of 10, a buffer
    // of H + 4 bytes waits for more, while H + 25 bytes yields one frame, keeps 15 bytes and
    // loops.
    while (s.in.size() >= codec::HeaderSize) {
        auto h = codec::decodeHeader(s.in.data(), s.in.size());
        // A header that cannot be decoded leaves no way to find the next frame, so the session is
        // closed.
        if (!h)
            return false;
        if (s.in.size() < codec::HeaderSize + h->length)
            return true;
        auto m = codec::decode(s.in.data(), codec::HeaderSize + h->length);
        s.in.erase(s.in.begin(), s.in.begin() + static_cast<std::ptrdiff_t>(codec::HeaderSize + h->length));
        if (!m || !handleFrame(s, *m))
            return false;
    }
    return true;
}

bool FakeUnits::handleFrame(Session& s, codec::Message const& m)
{
    // With m_mutex held.
    FakeUnit& unit = m_units[s.unit];
    // Checked before the greeting rule, so a silent session is never closed for frames sent before
    // Hello.
    if (unit.sessionSilent)
        return true;
    codec::Message reply;
    reply.sequence = m.sequence;
    // Every session must start with Hello; any other first frame closes it.
    if (!s.greeted && m.type != codec::MsgType::Hello)
        return false;
    switch (m.type) {
    case codec::MsgType::Hello:
        s.greeted = true;
        reply.type = codec::MsgType::HelloAck;
        reply.body = codec::HelloAck{0, unit.mac};
        break;
    case codec::MsgType::Ping:
        reply.type = codec::MsgType::Pong;
        reply.body = codec::Empty{};
        break;
    case codec::MsgType::Request: {
        if (unit.sessionGarbage) {
            // Sent instead of a Response; the session stays open.
            std::uint8_t const junk[] = {'V', 'N', 1, 0x23, 0, 0, 0, 2, 0, 0, 0, 1, 9};
            [[maybe_unused]] auto n = ::send(s.fd.get(), junk, sizeof junk, MSG_NOSIGNAL);
            return true;
        }
        codec::ResponseList list;
        applyRequests(s.unit, std::get<codec::RequestList>(m.body).requests, &list.results);
        reply.type = codec::MsgType::Response;
        reply.body = list;
        break;
    }
    case codec::MsgType::Subscribe: {
        auto const id = std::get<codec::ObjectIdMsg>(m.body).objectId;
        s.subscriptions.insert(id);
        reply.type = codec::MsgType::SubscribeAck;
        auto o = unit.objects.find(id);
        // Status 1 with no value when the object is missing, else status 0 with its current value.
        reply.body = o == unit.objects.end() ? codec::StatusValue{1, {}} : codec::StatusValue{0, o->second};
        // Wakes waitForSubscription.
        m_cv.notify_all();
        break;
    }
    case codec::MsgType::Unsubscribe:
        s.subscriptions.erase(std::get<codec::ObjectIdMsg>(m.body).objectId);
        reply.type = codec::MsgType::UnsubscribeAck;
        reply.body = codec::StatusOnly{0};
        break;
    // Unknown frame types close the session.
    default: return false;
    }
    auto const bytes = codec::encode(reply);
    [[maybe_unused]] auto n = ::send(s.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return true;
}

void FakeUnits::applyRequests(std::uint32_t address, std::vector<tq::varn::Request> const& requests,
                              std::vector<codec::Result>* results)
{
    // operator[] creates an empty unit for an unknown address, so requests to it find no objects.
    FakeUnit& unit = m_units[address];
    for (auto const& r : requests) {
        codec::Result res;
        // Object id 0 is answered as unknown for Get and Set alike.
        if (r.objectId == 0) {
            res.status = tq::varn::unitstatus::UnknownObject;
        } else if (r.operation == tq::varn::Request::Get) {
            auto o = unit.objects.find(r.objectId);
            if (o == unit.objects.end())
                res.status = tq::varn::unitstatus::UnknownObject;
            else
                res.value = o->second;
        } else if (unit.refused.count(r.objectId) != 0) {
            res.status = tq::varn::unitstatus::Refused;
        } else {
            unit.objects[r.objectId] = r.value;
            res.value = r.value;
        }
        // A null results pointer applies the requests without collecting statuses.
        if (results)
            results->push_back(std::move(res));
    }
}

} // namespace varntest
