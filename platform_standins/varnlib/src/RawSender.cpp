/*
 * Sends a batch of requests as one UDP broadcast datagram to UdpPort, from a socket tied to a
 * chosen network adapter and local IPv4 address. createRawRawSender checks the adapter, sets up
 * the socket (device binding, broadcast, a one-second send time-out, local bind) and throws
 * Exception on any failure. create wraps the result in a shared_ptr whose deleter calls destroy.
 * send encodes each batch with a fresh sequence number and reports its outcome as a rawresult code
 * instead of throwing.
 */
#include "varnlib/RawSender.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "Codec.h"
#include "Net.h"
#include "varnlib/Constants.h"
#include "varnlib/Error.h"

namespace tq::varn {
namespace {

class RawSenderImpl final : public RawSender {
public:
    explicit RawSenderImpl(net::Fd socket)
        : m_socket(std::move(socket))
    {}

    int send(adapters::MacAddress const& mac, adapters::IPAddress const& ip, Batch const& batch) override
    {
        // Rejected before encoding. Only the encoded size is checked against MaxSendDatagram,
        // further down.
        if (batch.empty() || batch.size() > codec::MaxCount)
            return rawresult::InvalidArgument;
        codec::RawBatch body;
        body.mac = mac;
        // For a non-IPv4 address, body.ip keeps its default value.
        if (ip.getType() == adapters::IPAddress::Type::V4)
            body.ip = ip.getIPV4Bytes();
        body.requests = batch.requests();
        codec::Message message;
        message.type = codec::MsgType::RawBatch;
        // fetch_add returns the previous value, so the first message carries sequence 1. Because
        // it is atomic, concurrent senders get distinct numbers even though encoding runs outside
        // the mutex.
        message.sequence = m_sequence.fetch_add(1) + 1;
        message.body = std::move(body);
        std::vector<std::uint8_t> bytes;
        try {
            bytes = codec::encode(message);
        } catch (codec::EncodeError const&) {
            return rawresult::InvalidArgument;
        }
        if (bytes.size() > codec::MaxSendDatagram)
            return rawresult::BatchTooLarge;

        sockaddr_in const to = net::makeAddress(INADDR_BROADCAST, UdpPort);
        // Serialises the sendto calls on the shared socket.
        std::lock_guard lock(m_mutex);
        if (!m_socket.valid())
            return rawresult::NoDriver;
        for (;;) {
            // SO_SNDTIMEO bounds a blocked send to one second.
            ssize_t const n = ::sendto(m_socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL,
                                       reinterpret_cast<sockaddr const*>(&to), sizeof to);
            if (n == static_cast<ssize_t>(bytes.size()))
                return rawresult::Sent;
            // A datagram written only in part counts as a driver error and is not retried.
            if (n >= 0)
                return rawresult::DriverError;
            int const e = errno;
            if (e == EINTR)
                continue;
            // These errors mean the adapter or its network is gone; anything else, including the
            // send time-out, is DriverError.
            if (e == ENODEV || e == ENXIO || e == ENETDOWN)
                return rawresult::NoDriver;
            return rawresult::DriverError;
        }
    }

    // Pairs with the deleter that create installs; a caller of createRawRawSender must free the
    // object through destroy as well.
    void destroy() noexcept override { delete this; }

private:
    std::mutex m_mutex;
    net::Fd m_socket;
    std::atomic<std::uint32_t> m_sequence{0};
};

} // namespace

RawSender* RawSender::createRawRawSender(std::string const& adapterId, adapters::IPAddress const& localAddress)
{
    if (localAddress.getType() != adapters::IPAddress::Type::V4)
        throw Exception("the local address is not an IPv4 address");
    std::string adapter = adapterId;
    // With no adapter id given, the adapter is the one that holds the local address. If none is
    // found, the error text quotes the empty id as it was given.
    if (adapter.empty())
        adapter = net::interfaceOfAddress(localAddress.getIPV4());
    if (adapter.empty() || !net::interfaceExists(adapter))
        throw Exception("no network adapter '" + adapterId + "'");
    if (!net::interfaceUp(adapter))
        throw Exception("network adapter '" + adapter + "' is down");

    net::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid())
        throw Exception("cannot create a socket: " + net::errorText(errno));
    if (int e = net::bindToDevice(s.get(), adapter); e != 0)
        throw Exception("cannot bind to adapter '" + adapter + "': " + net::errorText(e));
    int on = 1;
    if (::setsockopt(s.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        throw Exception("cannot enable broadcasts: " + net::errorText(errno));
    timeval tv{1, 0}; // send() promises to return within a second: without the time-out, no sender
    if (::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        throw Exception("cannot set the send time-out: " + net::errorText(errno));
    // Port 0 lets the system pick the source port.
    sockaddr_in const local = net::makeAddress(localAddress.getIPV4(), 0);
    if (::bind(s.get(), reinterpret_cast<sockaddr const*>(&local), sizeof local) != 0)
        throw Exception("cannot bind to " + localAddress.toString() + ": " + net::errorText(errno));
    return new RawSenderImpl(std::move(s));
}

std::shared_ptr<RawSender> RawSender::create(std::string const& adapterId, adapters::IPAddress const& localAddress)
{
    return std::shared_ptr<RawSender>(createRawRawSender(adapterId, localAddress), [](RawSender* s) { s->destroy(); });
}

} // namespace tq::varn
