#pragma once

#include "adapters/IPAddress.h"

namespace tq::adapters {

// An interface address with its netmask (IPv4 is the working family).
struct IPAddressInfo {
    IPAddress address;
    IPAddress netmask;

    // Throws "address and netmask not of the same Type", "netmask is not contiguous",
    // "netmask cannot be empty", "IPV6 not supported yet" or "Invalid Type".
    void validate() const;
    // address AND netmask (validates first).
    IPAddress getNetworkAddress() const;
    // address OR NOT netmask (validates first).
    IPAddress getBroadcastAddress() const;
    // In 10/8, 172.16/12 or 192.168/16 with a mask at least as long (validates first).
    bool isPrivate() const;

    bool operator==(IPAddressInfo const& other) const noexcept
    {
        return address == other.address && netmask == other.netmask;
    }
    bool operator!=(IPAddressInfo const& other) const noexcept { return !(*this == other); }
    // By address, then by netmask.
    bool operator<(IPAddressInfo const& other) const;
    bool operator<=(IPAddressInfo const& other) const;
};

} // namespace tq::adapters
