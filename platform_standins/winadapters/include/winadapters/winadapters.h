#pragma once

// Stand-in for the Windows calls that the adapter back end makes: COM start-up,
// the WMI query of MSFT_NetAdapter (with typed properties) and GetAdaptersAddresses.
// The shapes follow the Windows ones closely enough that the back end reads like
// its Windows self; the objects are plain C++ (owned through unique_ptr instead of
// reference counts). Two implementations exist and exactly one is linked:
//   tq_winadapters_netlink  this machine's real adapters, read over rtnetlink
//   tq_winadapters_fake     a scripted fake for tests (winadapters/Fake.h)

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tq::winadapters {

// ---- COM ----
using HRESULT = std::int32_t;
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT WBEM_E_FAILED = static_cast<HRESULT>(0x80041001u);
inline constexpr HRESULT WBEM_E_NOT_FOUND = static_cast<HRESULT>(0x80041002u);
inline constexpr HRESULT WBEM_S_FALSE = 1;
inline bool SUCCEEDED(HRESULT hr)
{
    return hr >= 0;
}
inline bool FAILED(HRESULT hr)
{
    return hr < 0;
}

inline constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;
inline constexpr std::int32_t WBEM_FLAG_CONNECT_USE_MAX_WAIT = 0x80;
inline constexpr std::int32_t WBEM_FLAG_FORWARD_ONLY = 0x20;
inline constexpr std::int32_t WBEM_INFINITE = -1;
inline constexpr std::uint32_t RPC_C_AUTHN_DEFAULT = 0xFFFFFFFFu;
inline constexpr std::uint32_t RPC_C_AUTHZ_DEFAULT = 0xFFFFFFFFu;
inline constexpr std::uint32_t RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr std::uint32_t RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr std::uint32_t EOAC_DEFAULT = 0x800;

// A typed property value (the VARIANT kinds the back end looks at).
struct Variant {
    enum class Type { Empty, Bool, Int32, String };
    Type type = Type::Empty;
    bool boolValue = false;
    std::int32_t intValue = 0;
    std::wstring stringValue;

    static Variant ofBool(bool v)
    {
        Variant x;
        x.type = Type::Bool;
        x.boolValue = v;
        return x;
    }
    static Variant ofInt(std::int32_t v)
    {
        Variant x;
        x.type = Type::Int32;
        x.intValue = v;
        return x;
    }
    static Variant ofString(std::wstring v)
    {
        Variant x;
        x.type = Type::String;
        x.stringValue = std::move(v);
        return x;
    }
};

class WbemClassObject {
public:
    virtual ~WbemClassObject() = default;
    // WBEM_E_NOT_FOUND when the object has no such property.
    virtual HRESULT Get(wchar_t const* name, Variant& value) = 0;
};

class EnumWbemClassObject {
public:
    virtual ~EnumWbemClassObject() = default;
    // Fetches at most one object: S_OK with returned 1, or WBEM_S_FALSE with
    // returned 0 at the end, or a failure.
    virtual HRESULT Next(std::int32_t timeout, std::unique_ptr<WbemClassObject>& object, std::uint32_t& returned) = 0;
};

class WbemServices {
public:
    virtual ~WbemServices() = default;
    virtual HRESULT ExecQuery(std::wstring const& language, std::wstring const& query, std::int32_t flags,
                              std::unique_ptr<EnumWbemClassObject>& result) = 0;
};

class WbemLocator {
public:
    virtual ~WbemLocator() = default;
    virtual HRESULT ConnectServer(std::wstring const& networkResource, std::int32_t securityFlags,
                                  std::unique_ptr<WbemServices>& services) = 0;
};

// Joins the calling thread to a COM apartment: S_OK, S_FALSE (already joined) or a failure.
HRESULT CoInitializeEx(void* reserved, std::uint32_t coInit);
// Leaves COM once on the calling thread.
void CoUninitialize();
// CoCreateInstance of CLSID_WbemAdministrativeLocator, in-process, IID_IWbemLocator.
HRESULT CoCreateWbemAdministrativeLocator(std::unique_ptr<WbemLocator>& locator);
HRESULT CoSetProxyBlanket(WbemServices& services, std::uint32_t authnService, std::uint32_t authzService,
                          wchar_t const* serverPrincipal, std::uint32_t authnLevel, std::uint32_t impLevel,
                          void* authInfo, std::uint32_t capabilities);

// ---- IP Helper: the adapter-address list ----
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_BUFFER_OVERFLOW = 111;
inline constexpr std::uint32_t ERROR_NO_DATA = 232;

inline constexpr std::uint32_t GAA_FLAG_INCLUDE_PREFIX = 0x10;
inline constexpr std::uint32_t GAA_FLAG_INCLUDE_GATEWAYS = 0x80;

inline constexpr std::uint32_t IF_TYPE_OTHER = 1;
inline constexpr std::uint32_t IF_TYPE_ETHERNET_CSMACD = 6;
inline constexpr std::uint32_t IF_TYPE_SOFTWARE_LOOPBACK = 24;
inline constexpr std::uint32_t IF_TYPE_IEEE80211 = 71;
inline constexpr std::uint32_t IF_TYPE_TUNNEL = 131;

inline constexpr std::uint32_t IfOperStatusUp = 1;
inline constexpr std::uint32_t IfOperStatusDown = 2;

struct IP_ADAPTER_UNICAST_ADDRESS {
    IP_ADAPTER_UNICAST_ADDRESS* Next;
    sockaddr_in Address;
    std::uint8_t OnLinkPrefixLength;
};

struct IP_ADAPTER_GATEWAY_ADDRESS {
    IP_ADAPTER_GATEWAY_ADDRESS* Next;
    sockaddr_in Address;
};

struct IP_ADAPTER_ADDRESSES {
    IP_ADAPTER_ADDRESSES* Next;
    char* AdapterName; // the id
    IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
    IP_ADAPTER_GATEWAY_ADDRESS* FirstGatewayAddress;
    wchar_t* Description;
    wchar_t* FriendlyName;
    std::uint8_t PhysicalAddress[8];
    std::uint32_t PhysicalAddressLength;
    std::uint32_t IfType;
    std::uint32_t OperStatus;
};

// Fills the caller's buffer with a linked list of records (all pointers point into
// the buffer). A too small buffer (or none) gives ERROR_BUFFER_OVERFLOW with the
// size needed in *sizePointer; no adapter at all gives ERROR_NO_DATA. Only AF_INET
// is supported.
std::uint32_t GetAdaptersAddresses(std::uint32_t family, std::uint32_t flags, void* reserved,
                                   IP_ADAPTER_ADDRESSES* adapterAddresses, std::uint32_t* sizePointer);

} // namespace tq::winadapters
