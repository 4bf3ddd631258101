#pragma once
// The scanner's rules for a unit's static IPv4 settings. Pure functions; an address that is
// not IPv4 never passes.

#include "adapters/IPAddress.h"
#include "varn_models/DiscoveredDevice.h"

class IpSettingsValidator {
public:
    IpSettingsValidator() = delete;

    // 10/8, 172.16/12, 192.168/16, 100.64/10 (shared address space) and 169.254/16.
    static bool isInAllowedRange(tq::adapters::IPAddress const& address);
    // A contiguous netmask of 8 to 24 bits; an address in an allowed range whose host part
    // is neither 0 nor all ones; a gateway that is 0.0.0.0 (none) or an allowed host of the
    // same network other than the address itself.
    static bool isValid(tq::varn::IpSettings const& settings);
    // Both settings valid, the same netmask, different networks, the same host part, and no
    // gateway equal to either address.
    static bool isValidRedundant(tq::varn::RedundantIpSettings const& settings);
};
