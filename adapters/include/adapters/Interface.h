#pragma once

#include "adapters/IPAddress.h"
#include "adapters/IPAddressInfo.h"
#include "adapters/MacAddress.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tq::adapters {

// One network adapter of this host.
struct Interface {
    enum class Type : std::uint32_t { Other = 0, Loopback = 1, Ethernet = 2, WiFi = 3 };

    std::string id;                            // the key
    std::string description;                   // the system's description
    std::string alias;                         // the name shown to the user
    MacAddress macAddress;                     // all zero when unknown
    std::vector<IPAddressInfo> ipAddressInfos; // IPv4 addresses with netmasks, system order
    std::vector<IPAddress> gateways;           // default gateways
    Type type = Type::Other;
    bool isEnabled = false;   // administratively enabled
    bool isConnected = false; // link up
    bool isVirtual = false;
};

// Adapters by id; the key always equals the record's id.
using InterfaceMap = std::unordered_map<std::string, Interface>;

} // namespace tq::adapters
