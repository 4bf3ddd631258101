#pragma once

// The real Linux implementation of the stand-in layer reads rtnetlink: links,
// IPv4 addresses and IPv4 default routes of the calling thread's network
// namespace. Exposed for tests and the benchmark; the back end only uses the
// Windows-shaped calls of winadapters.h.

#include "winadapters/Records.h"

#include <string>
#include <vector>

namespace tq::winadapters::netlink {

// One consistent reading of the namespace, in the two shapes the back end asks for:
// MSFT_NetAdapter objects (no loopback: Windows does not list it there) and the
// address list (every link). False when a dump failed.
bool readSnapshot(std::vector<WmiObject>& objects, std::vector<AddressRecord>& records, std::string& error);

} // namespace tq::winadapters::netlink
