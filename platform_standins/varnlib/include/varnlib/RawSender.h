#pragma once

// RawSender: sends a batch of object writes to one unit addressed by its MAC address,
// whatever subnet the unit's IP address lies in (a link-level broadcast on the
// adapter that carries the target MAC; only that unit accepts it).

#include <memory>
#include <stdexcept>
#include <string>

#include "adapters/IPAddress.h"
#include "adapters/MacAddress.h"
#include "varnlib/Request.h"

namespace tq::varn {

class RawSender {
public:
    // The sender cannot reach the link ("packet capture driver" not usable).
    class Exception : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // adapterId: the network interface (its name on Linux) to send on; empty means the
    // interface that holds localAddress. localAddress: an IPv4 address of it.
    // Throws Exception when the interface does not exist or is down, the address is
    // not IPv4, or the socket cannot be set up.
    static RawSender* createRawRawSender(std::string const& adapterId, adapters::IPAddress const& localAddress);
    static std::shared_ptr<RawSender> create(std::string const& adapterId, adapters::IPAddress const& localAddress);

    // Sends the batch to the unit with that MAC address (ip: where the caller last saw
    // it; carried along, not used for routing). Synchronous and bounded (at most about
    // one second). Returns rawresult::Sent (0) once the datagram is written, else
    // NoDriver (4), DriverError (5), BatchTooLarge (6) or InvalidArgument (7).
    // Nothing is acknowledged. Thread-safe.
    virtual int send(adapters::MacAddress const& mac, adapters::IPAddress const& ip, Batch const& batch) = 0;

    // Closes the socket and frees the sender.
    virtual void destroy() noexcept = 0;

protected:
    RawSender() = default;
    virtual ~RawSender() = default;
};

} // namespace tq::varn
