#pragma once

// Plain records from which both implementations of the stand-in layer answer:
// one WMI object per adapter and one address-list entry per adapter.

#include "winadapters/winadapters.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tq::winadapters {

// One MSFT_NetAdapter object: its properties by name.
using WmiObject = std::map<std::wstring, Variant>;

// One entry of the adapter-address list. Addresses are host-order IPv4 values.
struct AddressRecord {
    std::string adapterName;
    std::wstring description;
    std::wstring friendlyName;
    std::vector<std::uint8_t> physicalAddress; // at most 8 bytes are kept
    std::uint32_t ifType = IF_TYPE_OTHER;
    std::uint32_t operStatus = IfOperStatusDown;
    struct Unicast {
        std::uint32_t address;
        std::uint8_t prefixLength;
    };
    std::vector<Unicast> unicast;
    std::vector<std::uint32_t> gateways;
};

// Lays records out in the caller's buffer as GetAdaptersAddresses does.
std::uint32_t writeAdapterList(std::vector<AddressRecord> const& records, IP_ADAPTER_ADDRESSES* buffer,
                               std::uint32_t* sizePointer);

// A WMI object that answers Get from a property map.
std::unique_ptr<WbemClassObject> makeClassObject(WmiObject properties);
// An enumerator over a fixed list of objects.
std::unique_ptr<EnumWbemClassObject> makeEnumerator(std::vector<WmiObject> objects);

} // namespace tq::winadapters
