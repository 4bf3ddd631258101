/*
 * Stands in for the COM, WMI and address-list calls with one process-wide State that tests fill
 * and inspect through the fake namespace: the objects and records to return, failure switches,
 * counters and hooks. CoInitializeEx and CoUninitialize track a per-thread join count and a global
 * balance, and the locator call needs a join on the calling thread. Locator, services and
 * ExecQuery then yield an enumerator over a copy of the objects. GetAdaptersAddresses answers the
 * two-call size protocol through writeAdapterList, with injectable failures. Every entry point
 * takes State's mutex, and hooks run with it released.
 */
#include "winadapters/Fake.h"

#include <mutex>

namespace tq::winadapters {

namespace {

struct State {
    std::mutex mutex;
    std::vector<WmiObject> objects;
    std::vector<AddressRecord> records;
    fake::Failures failures;
    fake::Counters counters;
    std::function<void()> queryHook;
    std::function<void()> addressListHook;
};

State& state()
{
    // A function-local static, built once on first use, so every caller shares one State.
    static State s;
    return s;
}

// Per thread: successful joins not yet matched by CoUninitialize.
thread_local int t_comJoins = 0;

class FakeServices final : public WbemServices {
public:
    HRESULT ExecQuery(std::wstring const& language, std::wstring const& query, std::int32_t flags,
                      std::unique_ptr<EnumWbemClassObject>& result) override
    {
        // The hook is copied under the lock and run after releasing it, so a hook may call the
        // fake setters, which lock the same mutex.
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            hook = state().queryHook;
        }
        if (hook) {
            hook();
        }
        std::lock_guard<std::mutex> lock(state().mutex);
        State& s = state();
        // Counted before the checks, so rejected queries count too.
        ++s.counters.queries;
        // Only this exact query, in WQL and with the forward-only flag, succeeds.
        if (language != L"WQL" || query != L"SELECT * FROM MSFT_NetAdapter" || (flags & WBEM_FLAG_FORWARD_ONLY) == 0) {
            return WBEM_E_FAILED;
        }
        if (s.failures.queryAlways) {
            return WBEM_E_FAILED;
        }
        // Each call consumes one: queryOnce 2 makes two queries fail and the third succeed.
        if (s.failures.queryOnce > 0) {
            --s.failures.queryOnce;
            return WBEM_E_FAILED;
        }
        // A copy, so later setWmiObjects calls do not change an enumerator already handed out.
        std::vector<WmiObject> objects = s.objects;
        if (s.failures.nextFailsAfter >= 0) {
            // A short enumerator whose next fetch after the last object fails.
            class Failing final : public EnumWbemClassObject {
            public:
                explicit Failing(std::vector<WmiObject> o)
                    : m_inner(makeEnumerator(std::move(o)))
                {}
                HRESULT Next(std::int32_t t, std::unique_ptr<WbemClassObject>& obj, std::uint32_t& n) override
                {
                    HRESULT const hr = m_inner->Next(t, obj, n);
                    // Where the plain enumerator would report the end, this one reports a failure
                    // instead.
                    if (hr == WBEM_S_FALSE) {
                        n = 0;
                        return WBEM_E_FAILED;
                    }
                    return hr;
                }

            private:
                std::unique_ptr<EnumWbemClassObject> m_inner;
            };
            // With nextFailsAfter 2 and five objects, two are delivered and the third Next fails.
            // With one object, it is delivered and the second Next fails. A negative value
            // disables this.
            if (objects.size() > static_cast<std::size_t>(s.failures.nextFailsAfter)) {
                objects.resize(static_cast<std::size_t>(s.failures.nextFailsAfter));
            }
            result = std::make_unique<Failing>(std::move(objects));
            return S_OK;
        }
        result = makeEnumerator(std::move(objects));
        return S_OK;
    }
};

class FakeLocator final : public WbemLocator {
public:
    HRESULT ConnectServer(std::wstring const& resource, std::int32_t flags,
                          std::unique_ptr<WbemServices>& services) override
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        if (state().failures.connectAlways || resource != L"root\\StandardCimv2" ||
            flags != WBEM_FLAG_CONNECT_USE_MAX_WAIT) {
            return WBEM_E_FAILED;
        }
        services = std::make_unique<FakeServices>();
        return S_OK;
    }
};

} // namespace

HRESULT CoInitializeEx(void*, std::uint32_t coInit)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    State& s = state();
    ++s.counters.coInitialize;
    // Any other mode is refused without a join and without consulting the injected result.
    if (coInit != COINIT_APARTMENTTHREADED) {
        return RPC_E_CHANGED_MODE;
    }
    // The injected result is returned as is; only success codes count as a join.
    HRESULT hr = s.failures.coInitialize;
    if (SUCCEEDED(hr)) {
        // Later joins on the same thread turn S_OK into S_FALSE: the first call gives S_OK with
        // t_comJoins 1, and the second gives S_FALSE with 2.
        if (t_comJoins > 0 && hr == S_OK) {
            hr = S_FALSE;
        }
        ++t_comJoins;
        ++s.counters.comBalance;
    }
    return hr;
}

void CoUninitialize()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    ++state().counters.coUninitialize;
    // An unmatched call is counted but never takes the join count below zero.
    if (t_comJoins > 0) {
        --t_comJoins;
        --state().counters.comBalance;
    }
}

HRESULT CoCreateWbemAdministrativeLocator(std::unique_ptr<WbemLocator>& locator)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    // Joins are per thread: a thread that has not joined is refused even if others have.
    if (t_comJoins == 0) {
        return static_cast<HRESULT>(0x800401F0u); // CO_E_NOTINITIALIZED
    }
    if (state().failures.locatorAlways) {
        return E_FAIL;
    }
    locator = std::make_unique<FakeLocator>();
    return S_OK;
}

HRESULT CoSetProxyBlanket(WbemServices&, std::uint32_t, std::uint32_t, wchar_t const*, std::uint32_t,
                          std::uint32_t impLevel, void*, std::uint32_t)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    if (state().failures.blanketAlways || impLevel != RPC_C_IMP_LEVEL_IMPERSONATE) {
        return E_FAIL;
    }
    return S_OK;
}

std::uint32_t GetAdaptersAddresses(std::uint32_t family, std::uint32_t, void*, IP_ADAPTER_ADDRESSES* buffer,
                                   std::uint32_t* sizePointer)
{
    // Only the IPv4 family is accepted.
    if (family != AF_INET) {
        return ERROR_INVALID_PARAMETER;
    }
    // The hook runs only on the fetch with a buffer, not on the size query.
    if (buffer != nullptr) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            hook = state().addressListHook;
        }
        if (hook) {
            hook();
        }
    }
    std::lock_guard<std::mutex> lock(state().mutex);
    State& s = state();
    if (buffer == nullptr) {
        // Size queries are counted apart and never fail by injection.
        ++s.counters.sizeQueries;
        return writeAdapterList(s.records, nullptr, sizePointer);
    }
    ++s.counters.addressListCalls;
    if (s.failures.addressListAlways) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Each call consumes one: addressListFailures 1 fails one fetch, and the next proceeds.
    if (s.failures.addressListFailures > 0) {
        --s.failures.addressListFailures;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Each call consumes one and simulates an adapter appearing between the size query and the
    // fetch. Sizing runs on a list with one extra entry and no buffer, so nothing is written and
    // the caller is asked to retry.
    if (s.failures.addressListGrows > 0) {
        --s.failures.addressListGrows;
        // Another adapter appeared since the size query: the buffer is too small.
        std::vector<AddressRecord> grown = s.records;
        grown.push_back(fake::addressEntry("grown-between-calls", IF_TYPE_OTHER));
        // With a null sizePointer, writeAdapterList returns ERROR_INVALID_PARAMETER.
        std::uint32_t const given = sizePointer != nullptr ? *sizePointer : 0;
        std::uint32_t const r = writeAdapterList(grown, nullptr, sizePointer);
        if (r == ERROR_BUFFER_OVERFLOW && sizePointer != nullptr && *sizePointer > given) {
            return ERROR_BUFFER_OVERFLOW;
        }
        return r;
    }
    return writeAdapterList(s.records, buffer, sizePointer);
}

namespace fake {

void setWmiObjects(std::vector<WmiObject> objects)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().objects = std::move(objects);
}

void setAddressList(std::vector<AddressRecord> records)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().records = std::move(records);
}

void setFailures(Failures const& failures)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().failures = failures;
}

Failures failures()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().failures;
}

Counters counters()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().counters;
}

// Per-thread join counts are thread_local and stay as they are.
void reset()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    State& s = state();
    s.objects.clear();
    s.records.clear();
    s.failures = Failures{};
    s.counters = Counters{};
    s.queryHook = nullptr;
    s.addressListHook = nullptr;
}

void setQueryHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().queryHook = std::move(hook);
}

void setAddressListHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().addressListHook = std::move(hook);
}

WmiObject netAdapter(std::wstring const& deviceId, std::int32_t interfaceType, std::wstring const& mac12,
                     std::wstring const& name, std::int32_t stateValue, std::int32_t operStatus, bool isVirtual)
{
    WmiObject o;
    o[L"Hidden"] = Variant::ofBool(false);
    o[L"InterfaceType"] = Variant::ofInt(interfaceType);
    o[L"DeviceID"] = Variant::ofString(deviceId);
    o[L"PermanentAddress"] = Variant::ofString(mac12);
    o[L"InterfaceDescription"] = Variant::ofString(L"Adapter " + deviceId);
    o[L"Name"] = Variant::ofString(name);
    o[L"State"] = Variant::ofInt(stateValue);
    o[L"InterfaceOperationalStatus"] = Variant::ofInt(operStatus);
    o[L"Virtual"] = Variant::ofBool(isVirtual);
    return o;
}

AddressRecord addressEntry(std::string const& name, std::uint32_t ifType, std::vector<AddressRecord::Unicast> unicast,
                           std::vector<std::uint32_t> gateways, std::uint32_t operStatus)
{
    AddressRecord r;
    r.adapterName = name;
    // Each char is widened unchanged to one wchar_t.
    r.description = L"Address list " + std::wstring(name.begin(), name.end());
    r.friendlyName = std::wstring(name.begin(), name.end());
    // The last byte is the name's length cut to 8 bits: "eth0" gives 02-00-00-00-00-04.
    r.physicalAddress = {0x02, 0x00, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(name.size())};
    r.ifType = ifType;
    r.operStatus = operStatus;
    r.unicast = std::move(unicast);
    r.gateways = std::move(gateways);
    return r;
}

} // namespace fake

} // namespace tq::winadapters
