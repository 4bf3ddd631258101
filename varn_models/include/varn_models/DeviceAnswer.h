#pragma once
// Reading a unit's discovery answer into a record: the objects asked of every unit, their ids,
// and the field rules (defaults for missing or mistyped objects, -1024 as no value, the
// firmware cut-offs). Plain C++ over varnlib's values; answers are outside input, so nothing
// here throws on their content.

#include "varn_models/DiscoveredDevice.h"
#include "varnlib/Discovery.h"

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tq::varn::answers {

inline constexpr std::size_t ObjectCount = 21;
using ObjectIds = std::array<std::uint32_t, ObjectCount>;

// The mnemonics asked of every unit, in this order.
extern std::array<std::string_view, ObjectCount> const RequestedMnemonics;

// The ids of RequestedMnemonics in the loaded object list (0 for unknown ones); allResolved
// tells whether every mnemonic was known.
ObjectIds resolveIds(bool* allResolved = nullptr);

// The process-wide list of requested ids, resolved once (a list resolved before the object
// list was loaded is not kept).
std::vector<std::uint32_t> requestedObjectIds();

// The record of a unit's answer: every field but the MAC address comes from `values`, the
// address from `ip`; the serial number only when `newRecord`.
DiscoveredDevice readDevice(ObjectIds const& ids, ObjectValues const& values, adapters::MacAddress const& mac,
                            adapters::IPAddress const& ip, bool newRecord);
// The same into an existing record, every field rewritten (the serial number cleared when not
// `newRecord`); its strings and byte vector keep their storage, so reading an answer into a
// record kept for the purpose allocates nothing once that storage is large enough.
void readDeviceInto(ObjectIds const& ids, ObjectValues const& values, adapters::MacAddress const& mac,
                    adapters::IPAddress const& ip, bool newRecord, DiscoveredDevice& into);

} // namespace tq::varn::answers
