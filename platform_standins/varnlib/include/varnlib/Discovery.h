#pragma once

// Discovery: probes a range of IPv4 addresses for units and reports what they answer.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "adapters/IPAddress.h"
#include "adapters/MacAddress.h"
#include "basekit/Observer.h"
#include "varnlib/DataBuffer.h"

namespace tq::varn {

// A unit in a discovery answer: its MAC address and the number of the unit's network
// port that answered (0 = primary, 1 = secondary in redundant mode).
using UnitKey = std::pair<adapters::MacAddress, std::uint32_t>;
// Object id -> value. Objects the unit does not have are missing.
using ObjectValues = std::map<std::uint32_t, DataBuffer>;
using DiscoveredUnits = std::map<UnitKey, ObjectValues>;

class DiscoveryObserver;

// One discovery on one adapter and local address. A basekit Subject of
// Discovery::Observer. Create with createRawDiscovery (free with destroy) or create
// (a shared pointer whose deleter calls destroy).
//
// startScan(first, last) probes every address of the range, at most
// maxIPsPerInterval addresses every interval milliseconds, then waits `timeout`
// milliseconds for late answers. All notifications of a discovery come on one
// library thread (never the caller's), in this order: onScanStarted, then
// onUnitsDiscovered per answer (and onScanProgress), then onScanFinished. A socket
// error gives onError, then still onScanFinished. The notification loop holds the
// subject's mutex: an observer that unregisters (from any thread) is never called
// again once unregisterObserver has returned, and destroy() waits for the scan thread.
class Discovery : public basekit::Subject<DiscoveryObserver, std::recursive_mutex> {
public:
    using Observer = DiscoveryObserver;

    class Exception : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Pacing defaults (milliseconds, addresses).
    static constexpr std::uint32_t DefaultPingTimeout = 1000;
    static constexpr std::uint32_t DefaultPingMaxIPsPerInterval = 64;
    static constexpr std::uint32_t DefaultPingInterval = 10;
    // The largest range startScan accepts (a /16).
    static constexpr std::uint32_t MaxScanAddresses = 65536;

    // adapterId: the network interface (its name on Linux) the probes leave by; empty
    // means any. localAddress: an IPv4 address of that interface, the probes' source.
    // Throws Exception when the address is not IPv4, the adapter does not exist or
    // the socket cannot be set up.
    static Discovery* createRawDiscovery(std::string const& adapterId, adapters::IPAddress const& localAddress);
    static std::shared_ptr<Discovery> create(std::string const& adapterId, adapters::IPAddress const& localAddress);

    // retries: extra probes of each silent address (0 = one probe each);
    // timeout: wait for answers after the last probe (ms, at least 1);
    // maxIPsPerInterval, interval: pacing (at least 1 address; interval 0 = no pause).
    // Throws Exception while a scan runs.
    virtual void setPingParameters(std::uint32_t retries, std::uint32_t timeout, std::uint32_t maxIPsPerInterval,
                                   std::uint32_t interval) = 0;

    // The objects every probe asks for (at most 255 ids, in this order);
    // maxValueLength: a unit cuts longer values to this many bytes (0 = no cut);
    // answerTimeout: an answer that comes later than this after its probe (ms) is
    // dropped (0 = no limit). Throws Exception while a scan runs or for too many ids.
    virtual void setRequestedObjects(std::vector<std::uint32_t> const& objectIds, std::uint32_t maxValueLength,
                                     std::uint32_t answerTimeout) = 0;

    // Starts scanning first..last (both included) on the discovery's thread and
    // returns at once. first > last is an empty scan (started, then finished).
    // Throws Exception for non-IPv4 bounds, a range of more than MaxScanAddresses
    // addresses, or while a scan runs.
    virtual void startScan(adapters::IPAddress const& first, adapters::IPAddress const& last) = 0;

    // True from startScan until the scan has ended (set back just before onScanFinished).
    virtual bool isScanning() const = 0;

    // Stops any scan (no further notification), waits for the scan thread and frees
    // the discovery. May be called from inside a notification of this discovery.
    virtual void destroy() noexcept = 0;

protected:
    Discovery() = default;
    ~Discovery() override = default;
};

// The notifications of a Discovery, all on the discovery's thread. Empty defaults.
class DiscoveryObserver : public basekit::Observer<basekit::Subject<DiscoveryObserver, std::recursive_mutex>> {
public:
    ~DiscoveryObserver() override = default;

    // A socket error ended the scan (onScanFinished follows). code: errno value.
    virtual void onError(int /*code*/, std::string const& /*message*/) {}
    virtual void onScanStarted() {}
    // After each pacing round: addresses probed so far of the range's total.
    virtual void onScanProgress(std::uint32_t /*probed*/, std::uint32_t /*total*/) {}
    virtual void onScanFinished() {}
    // One answer: the address it came from and the unit(s) it describes.
    virtual void onUnitsDiscovered(adapters::IPAddress const& /*address*/, DiscoveredUnits const& /*units*/) {}
};

} // namespace tq::varn
