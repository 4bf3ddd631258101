#pragma once

// The scripted fake of the Windows adapter calls, for tests. Everything here is
// thread-safe: tests change the script while the back end polls.

#include "winadapters/Records.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tq::winadapters::fake {

// Failure points. A "Once" value fails the next matching call only; "Always" every call.
struct Failures {
    HRESULT coInitialize = S_OK;    // result of CoInitializeEx (may be S_FALSE)
    bool locatorAlways = false;     // CoCreateInstance fails
    bool connectAlways = false;     // ConnectServer fails
    bool blanketAlways = false;     // CoSetProxyBlanket fails
    bool queryAlways = false;       // ExecQuery fails
    int queryOnce = 0;              // that many next ExecQuery calls fail
    int nextFailsAfter = -1;        // Next fails after that many objects (-1: never)
    int addressListFailures = 0;    // that many next filling calls fail (ERROR_NOT_ENOUGH_MEMORY)
    bool addressListAlways = false; // every filling call fails
    int addressListGrows = 0;       // that many next filling calls find the list grown
};

struct Counters {
    int coInitialize = 0;
    int coUninitialize = 0;
    int queries = 0;          // ExecQuery calls
    int addressListCalls = 0; // GetAdaptersAddresses calls with a buffer
    int sizeQueries = 0;      // GetAdaptersAddresses calls without one
    int comBalance = 0;       // joins minus leaves (successful joins only)
};

// Replaces the WMI objects and the address list answered from now on.
void setWmiObjects(std::vector<WmiObject> objects);
void setAddressList(std::vector<AddressRecord> records);
void setFailures(Failures const& failures);
Failures failures();
Counters counters();
// Back to no objects, no records, no failures, zero counters, no hooks.
void reset();

// Called at the start of every ExecQuery and every filling GetAdaptersAddresses,
// outside the fake's lock, on the calling (polling) thread. Tests use it to hold a
// cycle or to throw from inside one.
void setQueryHook(std::function<void()> hook);
void setAddressListHook(std::function<void()> hook);

// Helpers that build typical records.
WmiObject netAdapter(std::wstring const& deviceId, std::int32_t interfaceType, std::wstring const& mac12,
                     std::wstring const& name, std::int32_t state = 2, std::int32_t operStatus = 1,
                     bool isVirtual = false);
AddressRecord addressEntry(std::string const& name, std::uint32_t ifType,
                           std::vector<AddressRecord::Unicast> unicast = {}, std::vector<std::uint32_t> gateways = {},
                           std::uint32_t operStatus = IfOperStatusUp);

} // namespace tq::winadapters::fake
