/*
 * Lays out, in a caller-supplied buffer, the linked adapter list of the IP_ADAPTER_ADDRESSES
 * layout built from plain AddressRecord values, and wraps WMI-style property maps as class objects
 * and enumerators. writeAdapterList first sums recordSize over all records and follows the
 * size-query protocol: it reports the needed size with ERROR_BUFFER_OVERFLOW. It then carves each
 * struct, string and address node from the buffer through Arena in the order and sizes that
 * recordSize counted, so the two must stay in step.
 */
#include "winadapters/Records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace tq::winadapters {

namespace {

// Every piece is rounded to this alignment, so a struct placed after a string stays aligned.
constexpr std::size_t kAlign = alignof(std::max_align_t);

std::size_t aligned(std::size_t n)
{
    // Rounds up to the next multiple: with an alignment of 16, 17 gives 32, 16 stays 16 and 0
    // stays 0.
    return (n + kAlign - 1) / kAlign * kAlign;
}

std::size_t recordSize(AddressRecord const& r)
{
    // Each string counts its terminator, and wide strings count sizeof(wchar_t) per character. The
    // terms must match the take calls in writeAdapterList one for one.
    return aligned(sizeof(IP_ADAPTER_ADDRESSES)) + aligned(r.adapterName.size() + 1) +
           aligned((r.description.size() + 1) * sizeof(wchar_t)) +
           aligned((r.friendlyName.size() + 1) * sizeof(wchar_t)) +
           r.unicast.size() * aligned(sizeof(IP_ADAPTER_UNICAST_ADDRESS)) +
           r.gateways.size() * aligned(sizeof(IP_ADAPTER_GATEWAY_ADDRESS));
}

sockaddr_in makeAddress(std::uint32_t hostOrder)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sockaddr_in stores the address in network order.
    a.sin_addr.s_addr = htonl(hostOrder);
    return a;
}

// Hands out aligned pieces of the caller's buffer.
class Arena {
public:
    explicit Arena(unsigned char* base)
        : m_next(base)
    {}
    template <typename T>
    T* take(std::size_t bytes)
    {
        // The end is not checked; writeAdapterList has already ensured the buffer holds the full
        // computed size.
        void* p = m_next;
        m_next += aligned(bytes);
        return static_cast<T*>(p);
    }

private:
    unsigned char* m_next;
};

class MapClassObject final : public WbemClassObject {
public:
    explicit MapClassObject(WmiObject properties)
        : m_properties(std::move(properties))
    {}
    HRESULT Get(wchar_t const* name, Variant& value) override
    {
        // A null name fails rather than being looked up.
        if (name == nullptr) {
            return E_FAIL;
        }
        auto const it = m_properties.find(name);
        if (it == m_properties.end()) {
            return WBEM_E_NOT_FOUND;
        }
        // The value is copied, so repeated Get calls see the same property.
        value = it->second;
        return S_OK;
    }

private:
    WmiObject m_properties;
};

class ListEnumerator final : public EnumWbemClassObject {
public:
    explicit ListEnumerator(std::vector<WmiObject> objects)
        : m_objects(std::move(objects))
    {}
    HRESULT Next(std::int32_t, std::unique_ptr<WbemClassObject>& object, std::uint32_t& returned) override
    {
        // Once exhausted, every further call reports WBEM_S_FALSE with a count of 0.
        if (m_next >= m_objects.size()) {
            returned = 0;
            object.reset();
            return WBEM_S_FALSE;
        }
        // Each object is moved out and handed out once; the time-out argument is ignored and at
        // most one object comes per call.
        object = makeClassObject(std::move(m_objects[m_next++]));
        returned = 1;
        return S_OK;
    }

private:
    std::vector<WmiObject> m_objects;
    std::size_t m_next = 0;
};

} // namespace

std::uint32_t writeAdapterList(std::vector<AddressRecord> const& records, IP_ADAPTER_ADDRESSES* buffer,
                               std::uint32_t* sizePointer)
{
    if (sizePointer == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    // An empty list gives ERROR_NO_DATA before any size is reported.
    if (records.empty()) {
        return ERROR_NO_DATA;
    }
    std::size_t needed = 0;
    for (auto const& r : records) {
        needed += recordSize(r);
    }
    // The size must fit the 32-bit value the caller receives.
    if (needed > 0xFFFFFFFFu) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // With no buffer or too small a buffer, only the size is reported: needing 400 bytes with 300
    // given sets *sizePointer to 400.
    if (buffer == nullptr || *sizePointer < needed) {
        *sizePointer = static_cast<std::uint32_t>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    if (reinterpret_cast<std::uintptr_t>(buffer) % alignof(IP_ADAPTER_ADDRESSES) != 0) {
        return ERROR_INVALID_PARAMETER;
    }
    Arena arena(reinterpret_cast<unsigned char*>(buffer));
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    for (auto const& r : records) {
        auto* a = arena.take<IP_ADAPTER_ADDRESSES>(sizeof(IP_ADAPTER_ADDRESSES));
        // Zeroing leaves Next and the address list heads null, so the last adapter and last node
        // end their lists.
        std::memset(a, 0, sizeof *a);
        if (previous != nullptr) {
            previous->Next = a;
        }
        previous = a;

        a->AdapterName = arena.take<char>(r.adapterName.size() + 1);
        std::memcpy(a->AdapterName, r.adapterName.c_str(), r.adapterName.size() + 1);
        a->Description = arena.take<wchar_t>((r.description.size() + 1) * sizeof(wchar_t));
        std::memcpy(a->Description, r.description.c_str(), (r.description.size() + 1) * sizeof(wchar_t));
        a->FriendlyName = arena.take<wchar_t>((r.friendlyName.size() + 1) * sizeof(wchar_t));
        std::memcpy(a->FriendlyName, r.friendlyName.c_str(), (r.friendlyName.size() + 1) * sizeof(wchar_t));

        // A longer hardware address is cut to the struct's array length.
        std::size_t const macLength = std::min<std::size_t>(r.physicalAddress.size(), sizeof a->PhysicalAddress);
        std::copy_n(r.physicalAddress.begin(), macLength, a->PhysicalAddress);
        a->PhysicalAddressLength = static_cast<std::uint32_t>(macLength);
        a->IfType = r.ifType;
        a->OperStatus = r.operStatus;

        IP_ADAPTER_UNICAST_ADDRESS* lastUnicast = nullptr;
        for (auto const& u : r.unicast) {
            auto* x = arena.take<IP_ADAPTER_UNICAST_ADDRESS>(sizeof(IP_ADAPTER_UNICAST_ADDRESS));
            std::memset(x, 0, sizeof *x);
            x->Address = makeAddress(u.address);
            x->OnLinkPrefixLength = u.prefixLength;
            (lastUnicast != nullptr ? lastUnicast->Next : a->FirstUnicastAddress) = x;
            lastUnicast = x;
        }
        IP_ADAPTER_GATEWAY_ADDRESS* lastGateway = nullptr;
        for (auto const g : r.gateways) {
            auto* x = arena.take<IP_ADAPTER_GATEWAY_ADDRESS>(sizeof(IP_ADAPTER_GATEWAY_ADDRESS));
            std::memset(x, 0, sizeof *x);
            x->Address = makeAddress(g);
            (lastGateway != nullptr ? lastGateway->Next : a->FirstGatewayAddress) = x;
            lastGateway = x;
        }
    }
    *sizePointer = static_cast<std::uint32_t>(needed);
    return ERROR_SUCCESS;
}

std::unique_ptr<WbemClassObject> makeClassObject(WmiObject properties)
{
    return std::make_unique<MapClassObject>(std::move(properties));
}

std::unique_ptr<EnumWbemClassObject> makeEnumerator(std::vector<WmiObject> objects)
{
    return std::make_unique<ListEnumerator>(std::move(objects));
}

} // namespace tq::winadapters
