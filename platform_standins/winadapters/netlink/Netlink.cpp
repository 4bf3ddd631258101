// rtnetlink implementation of the Windows adapter calls.
//
// Classification of a link:
//   ARPHRD_LOOPBACK                -> address list only, software loopback (24)
//   ARPHRD_ETHER with a "wireless" or "phy80211" folder in sysfs -> Wi-Fi (71)
//   any other ARPHRD_ETHER         -> Ethernet (6)
//   anything else                  -> other (1); the back end leaves it out
// A link is virtual when it is a software link (it has a link kind: bridge, tun/tap,
// dummy, bond, vlan, macvlan, vxlan, ...), except a veth without a master: that is a
// namespace's uplink (containers, test namespaces) and counts as a real adapter.
// The id is the interface name; enabled = administratively up (IFF_UP);
// connected = operationally up.

#include "winadapters/Netlink.h"
#include "winadapters/winadapters.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

namespace tq::winadapters {

namespace {

struct Link {
    int index = 0;
    std::string name;
    unsigned type = 0;  // ARPHRD_*
    unsigned flags = 0; // IFF_*
    unsigned operState = IF_OPER_UNKNOWN;
    std::vector<std::uint8_t> address;
    std::vector<std::uint8_t> permanentAddress;
    std::string kind;
    std::string alias;
    int master = 0;
};

struct Address {
    int index;
    std::uint32_t address; // host order
    std::uint8_t prefixLength;
};

struct Gateway {
    int index;
    std::uint32_t address; // host order
};

// Owns one NETLINK_ROUTE socket for a single reading; copying is deleted so only this object ever
// closes the descriptor, and readOnce makes a new one for each reading.
class Socket {
public:
    // A socket that could not be made, or not given its receive time-out, is none
    // (fd() < 0) and error() says why.
    Socket()
        : m_fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE))
    {
        if (m_fd < 0) {
            m_error = std::string("netlink socket: ") + std::strerror(errno);
            return;
        }
        // A dump never takes long; should the kernel not answer, the cycle fails
        // instead of holding the polling thread (and every stop request) forever.
        // Without the time-out that promise does not hold: no socket then.
        timeval timeout{};
        // Two seconds is the longest one recv may wait; after that recv fails, dump reports a
        // receive error and the whole reading fails.
        timeout.tv_sec = 2;
        if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
            m_error = std::string("netlink receive time-out: ") + std::strerror(errno);
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~Socket()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Socket(Socket const&) = delete;
    Socket& operator=(Socket const&) = delete;
    int fd() const { return m_fd; }
    std::string const& error() const { return m_error; }

private:
    int m_fd;
    std::string m_error;
};

// Sends one dump request and hands every reply message to fn. False on failure;
// an interrupted (inconsistent) dump counts as a failure so that the caller retries.
template <typename Fn>
bool dump(int fd, std::uint16_t type, void const* header, std::size_t headerSize, std::uint32_t seq, Fn&& fn,
          std::string& error)
{
    // The request header and the dump header are sent as one block; headerSize must fit the
    // 64-byte payload (ifinfomsg, ifaddrmsg and rtmsg all do).
    struct {
        nlmsghdr nh;
        unsigned char payload[64];
    } request{};
    request.nh.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(headerSize));
    request.nh.nlmsg_type = type;
    request.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.nh.nlmsg_seq = seq;
    std::memcpy(NLMSG_DATA(&request.nh), header, headerSize);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // A zeroed sockaddr_nl with nl_pid 0 addresses the kernel itself.
    if (::sendto(fd, &request, request.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        error = std::string("netlink send: ") + std::strerror(errno);
        return false;
    }
    // A 64 KiB buffer is reused for every datagram of the dump; one recv may carry several netlink
    // messages, which the inner loop walks.
    std::vector<unsigned char> buffer(64 * 1024);
    bool interrupted = false;
    for (;;) {
        // With MSG_TRUNC, recv returns the datagram's real length even when it did not fit, which
        // lets the next check detect truncation instead of parsing a cut message.
        ssize_t const n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (n < 0) {
            // A signal during the wait only restarts the recv; the two-second time-out and every
            // other error end the dump.
            if (errno == EINTR) {
                continue;
            }
            error = std::string("netlink receive: ") + std::strerror(errno);
            return false;
        }
        if (static_cast<std::size_t>(n) > buffer.size()) {
            error = "netlink receive: message truncated";
            return false;
        }
        auto len = static_cast<std::uint32_t>(n);
        for (auto* nh = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
            // Replies are matched by the sequence number given to this request, so messages
            // belonging to another request on the same socket are skipped.
            if (nh->nlmsg_seq != seq) {
                continue;
            }
            // The kernel sets NLM_F_DUMP_INTR when the table changed during the dump. The flag is
            // only remembered here and the dump still runs to NLMSG_DONE, so the socket is drained
            // before the failure is reported.
            if ((nh->nlmsg_flags & NLM_F_DUMP_INTR) != 0) {
                interrupted = true;
            }
            if (nh->nlmsg_type == NLMSG_DONE) {
                if (interrupted) {
                    error = "netlink dump interrupted";
                    return false;
                }
                return true;
            }
            if (nh->nlmsg_type == NLMSG_ERROR) {
                auto const* e = static_cast<nlmsgerr const*>(NLMSG_DATA(nh));
                // The kernel puts a negative errno in nlmsgerr, so it is negated for strerror.
                error = std::string("netlink error: ") + std::strerror(-e->error);
                return false;
            }
            fn(nh);
        }
    }
}

// The kernel sends names NUL-terminated; trailing NULs are dropped so that "eth0\0" becomes the
// four-character "eth0". A payload of NULs only gives an empty string.
std::string attrString(rtattr const* a)
{
    auto const* p = static_cast<char const*>(RTA_DATA(a));
    std::size_t n = RTA_PAYLOAD(a);
    while (n > 0 && p[n - 1] == '\0') {
        --n;
    }
    return std::string(p, n);
}

std::vector<std::uint8_t> attrBytes(rtattr const* a)
{
    auto const* p = static_cast<std::uint8_t const*>(RTA_DATA(a));
    return std::vector<std::uint8_t>(p, p + RTA_PAYLOAD(a));
}

// Returns the first four bytes converted to host order, or 0 when the attribute is shorter. For
// example, network bytes C0 A8 01 01 give 0xC0A80101.
std::uint32_t attrAddress(rtattr const* a)
{
    std::uint32_t v = 0;
    if (RTA_PAYLOAD(a) >= sizeof v) {
        std::memcpy(&v, RTA_DATA(a), sizeof v);
    }
    return ntohl(v);
}

// Builds one Link per RTM_NEWLINK message and ignores other types and short messages. Attributes
// that are missing keep the defaults in Link, such as operState unknown, master 0 and an empty
// kind.
void parseLink(nlmsghdr const* nh, std::vector<Link>& links)
{
    if (nh->nlmsg_type != RTM_NEWLINK || nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return;
    }
    auto const* ifi = static_cast<ifinfomsg const*>(NLMSG_DATA(nh));
    Link link;
    link.index = ifi->ifi_index;
    link.type = ifi->ifi_type;
    link.flags = ifi->ifi_flags;
    int len = static_cast<int>(IFLA_PAYLOAD(nh));
    for (auto const* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
        case IFLA_IFNAME: link.name = attrString(a); break;
        case IFLA_ADDRESS: link.address = attrBytes(a); break;
        case IFLA_PERM_ADDRESS: link.permanentAddress = attrBytes(a); break;
        case IFLA_OPERSTATE:
            if (RTA_PAYLOAD(a) >= 1) {
                link.operState = *static_cast<std::uint8_t const*>(RTA_DATA(a));
            }
            break;
        case IFLA_IFALIAS: link.alias = attrString(a); break;
        case IFLA_MASTER:
            if (RTA_PAYLOAD(a) >= sizeof(int)) {
                std::memcpy(&link.master, RTA_DATA(a), sizeof(int));
            }
            break;
        // IFLA_LINKINFO is a nested attribute; only its IFLA_INFO_KIND, such as "bridge" or
        // "veth", is kept. A link without it is treated as hardware by readOnce.
        case IFLA_LINKINFO: {
            int inner = static_cast<int>(RTA_PAYLOAD(a));
            for (auto const* b = static_cast<rtattr const*>(RTA_DATA(a)); RTA_OK(b, inner); b = RTA_NEXT(b, inner)) {
                if (b->rta_type == IFLA_INFO_KIND) {
                    link.kind = attrString(b);
                }
            }
            break;
        }
        default: break;
        }
    }
    links.push_back(std::move(link));
}

// Keeps IPv4 addresses only. Each message yields at most one Address, tied to the interface index
// so readOnce can attach it to its link.
void parseAddress(nlmsghdr const* nh, std::vector<Address>& addresses)
{
    if (nh->nlmsg_type != RTM_NEWADDR || nh->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) {
        return;
    }
    auto const* ifa = static_cast<ifaddrmsg const*>(NLMSG_DATA(nh));
    if (ifa->ifa_family != AF_INET) {
        return;
    }
    bool haveLocal = false;
    bool haveAddress = false;
    std::uint32_t local = 0;
    std::uint32_t address = 0;
    int len = static_cast<int>(IFA_PAYLOAD(nh));
    for (auto const* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        if (a->rta_type == IFA_LOCAL) {
            local = attrAddress(a);
            haveLocal = true;
        } else if (a->rta_type == IFA_ADDRESS) {
            address = attrAddress(a);
            haveAddress = true;
        }
    }
    // Skips a message that has neither address attribute instead of recording 0.0.0.0.
    if (!haveLocal && !haveAddress) {
        return;
    }
    // IFA_LOCAL is the interface's own address (IFA_ADDRESS is the peer on
    // point-to-point links).
    addresses.push_back(Address{static_cast<int>(ifa->ifa_index), haveLocal ? local : address, ifa->ifa_prefixlen});
}

// Collects gateways of IPv4 unicast default routes (destination length 0) in the main table. All
// other routes give nothing.
void parseRoute(nlmsghdr const* nh, std::vector<Gateway>& gateways)
{
    if (nh->nlmsg_type != RTM_NEWROUTE || nh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) {
        return;
    }
    auto const* rt = static_cast<rtmsg const*>(NLMSG_DATA(nh));
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) {
        return;
    }
    // rtm_table is only eight bits; RTA_TABLE, when present, carries the full table id and
    // overrides it.
    std::uint32_t table = rt->rtm_table;
    int oif = 0;
    bool haveGateway = false;
    std::uint32_t gateway = 0;
    std::vector<Gateway> multipath;
    int len = static_cast<int>(RTM_PAYLOAD(nh));
    for (auto const* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        switch (a->rta_type) {
        case RTA_TABLE:
            if (RTA_PAYLOAD(a) >= sizeof table) {
                std::memcpy(&table, RTA_DATA(a), sizeof table);
            }
            break;
        case RTA_OIF:
            if (RTA_PAYLOAD(a) >= sizeof oif) {
                std::memcpy(&oif, RTA_DATA(a), sizeof oif);
            }
            break;
        case RTA_GATEWAY:
            gateway = attrAddress(a);
            haveGateway = true;
            break;
        // A multipath route lists its next hops inside one attribute. Each rtnexthop gives its own
        // interface index, followed by its own nested attributes that may hold a gateway.
        case RTA_MULTIPATH: {
            auto const* p = static_cast<unsigned char const*>(RTA_DATA(a));
            std::size_t remaining = RTA_PAYLOAD(a);
            while (remaining >= sizeof(rtnexthop)) {
                auto const* hop = reinterpret_cast<rtnexthop const*>(p);
                // A hop with an impossible length stops the walk, keeping hops already read rather
                // than reading past the attribute.
                if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > remaining) {
                    break;
                }
                int hopLen = static_cast<int>(hop->rtnh_len - sizeof(rtnexthop));
                for (auto const* b = RTNH_DATA(hop); RTA_OK(b, hopLen); b = RTA_NEXT(b, hopLen)) {
                    if (b->rta_type == RTA_GATEWAY) {
                        multipath.push_back(Gateway{hop->rtnh_ifindex, attrAddress(b)});
                    }
                }
                std::size_t const step = RTNH_ALIGN(hop->rtnh_len);
                // Stopping when the aligned step reaches the rest keeps remaining from wrapping
                // below zero on the last hop.
                if (step >= remaining) {
                    break;
                }
                p += step;
                remaining -= step;
            }
            break;
        }
        default: break;
        }
    }
    if (table != RT_TABLE_MAIN) {
        return;
    }
    // A single-path gateway is kept only with an output interface, because readOnce files gateways
    // by interface index.
    if (haveGateway && oif != 0) {
        gateways.push_back(Gateway{oif, gateway});
    }
    gateways.insert(gateways.end(), multipath.begin(), multipath.end());
}

// Exists for the Wi-Fi test: a link counts as wireless when sysfs has either folder under
// /sys/class/net/<name>.
bool isWireless(std::string const& name)
{
    struct stat st {};
    std::string const base = "/sys/class/net/" + name;
    return ::stat((base + "/wireless").c_str(), &st) == 0 || ::stat((base + "/phy80211").c_str(), &st) == 0;
}

// Decodes UTF-8 one sequence at a time. For example, bytes C3 A9 give extra 1 and start with 0xC3
// & 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9. An invalid lead byte, a sequence cut off by the
// end or a bad continuation byte gives '?' and advances a single byte.
std::wstring widen(std::string const& text)
{
    // Interface names and aliases are UTF-8; decode so that the back end's
    // conversion back to UTF-8 gives the same text.
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto const c = static_cast<unsigned char>(text[i]);
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
            out += L'?';
            ++i;
            continue;
        }
        std::uint32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
        bool ok = true;
        for (int k = 1; k <= extra; ++k) {
            auto const d = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((d & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (d & 0x3F);
        }
        if (!ok) {
            out += L'?';
            ++i;
            continue;
        }
        out += static_cast<wchar_t>(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// Writes two uppercase hex digits per byte with no separators, so 00 1A 2B 3C 4D 5E gives
// L"001A2B3C4D5E"; six bytes make twelve characters.
std::wstring hex12(std::vector<std::uint8_t> const& mac)
{
    static constexpr wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring out;
    for (auto b : mac) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

bool allZero(std::vector<std::uint8_t> const& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Makes three dumps in a row on one socket (links, IPv4 addresses, IPv4 routes) with sequence
// numbers 1 to 3. Any failure returns false before the outputs are cleared, so the caller's
// vectors stay as they were.
bool readOnce(std::vector<WmiObject>& objects, std::vector<AddressRecord>& records, std::string& error)
{
    Socket socket;
    if (socket.fd() < 0) {
        error = socket.error();
        return false;
    }
    std::vector<Link> links;
    std::vector<Address> addresses;
    std::vector<Gateway> gateways;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    if (!dump(
            socket.fd(), RTM_GETLINK, &ifi, sizeof ifi, 1, [&](nlmsghdr const* nh) { parseLink(nh, links); }, error)) {
        return false;
    }
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    if (!dump(
            socket.fd(), RTM_GETADDR, &ifa, sizeof ifa, 2, [&](nlmsghdr const* nh) { parseAddress(nh, addresses); },
            error)) {
        return false;
    }
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    if (!dump(
            socket.fd(), RTM_GETROUTE, &rt, sizeof rt, 3, [&](nlmsghdr const* nh) { parseRoute(nh, gateways); },
            error)) {
        return false;
    }

    // Addresses and gateways are grouped by interface index; entries whose index matches no dumped
    // link are never looked up and so are dropped.
    std::unordered_map<int, std::vector<AddressRecord::Unicast>> addressesByLink;
    for (auto const& a : addresses) {
        addressesByLink[a.index].push_back(AddressRecord::Unicast{a.address, a.prefixLength});
    }
    std::unordered_map<int, std::vector<std::uint32_t>> gatewaysByLink;
    for (auto const& g : gateways) {
        gatewaysByLink[g.index].push_back(g.address);
    }
    objects.clear();
    records.clear();
    for (auto const& link : links) {
        bool const loopback = link.type == ARPHRD_LOOPBACK;
        bool const ether = link.type == ARPHRD_ETHER;
        // Software links are never wireless: only look in sysfs for the others.
        bool const wireless = ether && link.kind.empty() && isWireless(link.name);
        // Examples: loopback, bridge or tun are virtual; a veth with no master is not; a veth
        // enslaved to a bridge (master set) is.
        bool const isVirtual = loopback || (!link.kind.empty() && !(link.kind == "veth" && link.master == 0));
        bool const enabled = (link.flags & IFF_UP) != 0;
        // Operationally up counts as connected; so does an unknown oper state when the link is
        // both IFF_UP and IFF_RUNNING, which is the usual case for loopback.
        bool const connected =
            link.operState == IF_OPER_UP ||
            (link.operState == IF_OPER_UNKNOWN && (link.flags & IFF_RUNNING) != 0 && (link.flags & IFF_UP) != 0);
        std::uint32_t const ifType = loopback ? IF_TYPE_SOFTWARE_LOOPBACK
                                     : ether  ? (wireless ? IF_TYPE_IEEE80211 : IF_TYPE_ETHERNET_CSMACD)
                                              : IF_TYPE_OTHER;
        std::wstring const name = widen(link.name);
        // The alias, when set, becomes the friendly name; otherwise the interface name is used for
        // both.
        std::wstring const friendly = link.alias.empty() ? name : widen(link.alias);
        std::wstring description;
        if (loopback) {
            description = L"Software Loopback Interface";
        } else if (!link.kind.empty()) {
            description = widen(link.kind) + L" adapter";
        } else {
            description = wireless ? L"Wireless adapter" : L"Ethernet adapter";
        }

        if (!loopback) {
            // The permanent address is preferred only when it is six bytes and not all zero;
            // otherwise the current address is used, and the property is empty unless that one has
            // six bytes.
            std::vector<std::uint8_t> const& mac = link.permanentAddress.size() == 6 && !allZero(link.permanentAddress)
                                                       ? link.permanentAddress
                                                       : link.address;
            WmiObject o;
            o[L"Hidden"] = Variant::ofBool(false);
            o[L"InterfaceType"] = Variant::ofInt(static_cast<std::int32_t>(ifType));
            o[L"DeviceID"] = Variant::ofString(name);
            o[L"PermanentAddress"] = Variant::ofString(mac.size() == 6 ? hex12(mac) : std::wstring());
            o[L"InterfaceDescription"] = Variant::ofString(description);
            o[L"Name"] = Variant::ofString(friendly);
            // Both codes follow from the flags above: State is 2 when IFF_UP is set and 3
            // otherwise; InterfaceOperationalStatus is 1 when connected and 2 otherwise.
            o[L"State"] = Variant::ofInt(enabled ? 2 : 3);
            o[L"InterfaceOperationalStatus"] = Variant::ofInt(connected ? 1 : 2);
            o[L"Virtual"] = Variant::ofBool(isVirtual);
            objects.push_back(std::move(o));
        }

        // Every link, loopback included, gets an address-list record. Its physical address is
        // always the current address, not the permanent one used for the WMI object.
        AddressRecord r;
        r.adapterName = link.name;
        r.description = description;
        r.friendlyName = friendly;
        r.physicalAddress = link.address;
        r.ifType = ifType;
        r.operStatus = connected ? IfOperStatusUp : IfOperStatusDown;
        if (auto const it = addressesByLink.find(link.index); it != addressesByLink.end()) {
            r.unicast = it->second;
        }
        if (auto const it = gatewaysByLink.find(link.index); it != gatewaysByLink.end()) {
            r.gateways = it->second;
        }
        records.push_back(std::move(r));
    }
    return true;
}

// The last reading of this thread: the query and the address-list calls of one
// polling cycle come within a few milliseconds and share it.
struct Snapshot {
    // The steady-clock time of the reading, compared against kCacheLifetime.
    std::chrono::steady_clock::time_point taken{};
    std::vector<WmiObject> objects;
    std::vector<AddressRecord> records;
};

// Each thread keeps its own reading, so polling threads never share or lock it. Handing out a
// shared_ptr keeps a snapshot alive for an enumerator even after the cache is replaced.
thread_local std::shared_ptr<Snapshot const> t_cache;
// The number of successful CoInitializeEx calls on this thread not yet matched by CoUninitialize.
thread_local int t_comJoins = 0;

constexpr auto kCacheLifetime = std::chrono::milliseconds(100);

// Returns the cached snapshot while it is younger than 100 ms. Otherwise it reads up to three
// times, which covers interrupted dumps, and returns nullptr when all three fail. A fresh snapshot
// is stamped with the time taken before the reads.
std::shared_ptr<Snapshot const> freshSnapshot()
{
    auto const now = std::chrono::steady_clock::now();
    if (t_cache && now - t_cache->taken < kCacheLifetime) {
        return t_cache;
    }
    // The stale snapshot is dropped first, so after a failed refresh later calls read again
    // instead of reusing it.
    t_cache.reset();
    std::string error;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto snapshot = std::make_shared<Snapshot>();
        if (netlink::readSnapshot(snapshot->objects, snapshot->records, error)) {
            snapshot->taken = now;
            t_cache = snapshot;
            return t_cache;
        }
    }
    return nullptr;
}

class NetlinkServices final : public WbemServices {
public:
    HRESULT ExecQuery(std::wstring const& language, std::wstring const& query, std::int32_t,
                      std::unique_ptr<EnumWbemClassObject>& result) override
    {
        // Only this exact WQL text is answered; any other language or query fails.
        if (language != L"WQL" || query != L"SELECT * FROM MSFT_NetAdapter") {
            return WBEM_E_FAILED;
        }
        auto const snapshot = freshSnapshot();
        if (!snapshot) {
            return WBEM_E_FAILED;
        }
        // The enumerator gets its own copy of the objects, so a later refresh does not change a
        // running enumeration.
        result = makeEnumerator(snapshot->objects);
        return S_OK;
    }
};

class NetlinkLocator final : public WbemLocator {
public:
    HRESULT ConnectServer(std::wstring const& resource, std::int32_t, std::unique_ptr<WbemServices>& services) override
    {
        // Only the StandardCimv2 namespace is accepted; each connection gets a new stateless
        // services object.
        if (resource != L"root\\StandardCimv2") {
            return static_cast<HRESULT>(0x8004100Eu); // WBEM_E_INVALID_NAMESPACE
        }
        services = std::make_unique<NetlinkServices>();
        return S_OK;
    }
};

} // namespace

namespace netlink {

bool readSnapshot(std::vector<WmiObject>& objects, std::vector<AddressRecord>& records, std::string& error)
{
    return readOnce(objects, records, error);
}

} // namespace netlink

HRESULT CoInitializeEx(void*, std::uint32_t coInit)
{
    // Only the apartment-threaded mode is accepted, and a refused call does not count as a join.
    if (coInit != COINIT_APARTMENTTHREADED) {
        return RPC_E_CHANGED_MODE;
    }
    // The first join gives S_OK and later ones S_FALSE, but every call is counted. Three joins
    // therefore need three CoUninitialize calls before the count is back to 0.
    return t_comJoins++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize()
{
    // Extra leaves do not drive the count below zero.
    if (t_comJoins > 0) {
        --t_comJoins;
    }
    // When the last join is left, the thread's cached snapshot is released, so a later join starts
    // with a fresh reading.
    if (t_comJoins == 0) {
        t_cache.reset();
    }
}

// Requires a prior successful CoInitializeEx on this thread, as the 0-join check shows.
HRESULT CoCreateWbemAdministrativeLocator(std::unique_ptr<WbemLocator>& locator)
{
    if (t_comJoins == 0) {
        return static_cast<HRESULT>(0x800401F0u); // CO_E_NOTINITIALIZED
    }
    locator = std::make_unique<NetlinkLocator>();
    return S_OK;
}

// Accepts and ignores every setting; the services here have no proxy to configure.
HRESULT CoSetProxyBlanket(WbemServices&, std::uint32_t, std::uint32_t, wchar_t const*, std::uint32_t, std::uint32_t,
                          void*, std::uint32_t)
{
    return S_OK;
}

std::uint32_t GetAdaptersAddresses(std::uint32_t family, std::uint32_t, void*, IP_ADAPTER_ADDRESSES* buffer,
                                   std::uint32_t* sizePointer)
{
    // Only IPv4 is served, and a size pointer is required because writeAdapterList reports the
    // needed size through it.
    if (family != AF_INET || sizePointer == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    auto const snapshot = freshSnapshot();
    if (!snapshot) {
        // A failed reading is reported as ERROR_NOT_ENOUGH_MEMORY; the back end sees it as a
        // failed fill, not as an empty list.
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Uses the same per-thread snapshot as ExecQuery, so a query and an address-list call within
    // 100 ms describe the same reading.
    return writeAdapterList(snapshot->records, buffer, sizePointer);
}

} // namespace tq::winadapters
