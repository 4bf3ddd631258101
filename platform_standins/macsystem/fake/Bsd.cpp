/*
 * Fakes the BSD interface list, IPv4 datagram sockets and the media ioctl against the shared
 * in-memory state, with every call taking the state mutex first. getifaddrs builds one link-layer
 * node per configured interface and a second inet node when that interface is flagged for one,
 * chaining them in a single block that the state owns until freeifaddrs is given the head pointer.
 * socket hands out the descriptors that ioctl requires and close removes. ioctl records the name
 * of each media query it receives in counters.
 */
#include "State.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tq::macsystem {

using namespace detail;

// ---- BSD ----

int getifaddrs(ifaddrs** list)
{
    Lock lock(state().mutex);
    State& s = state();
    // A configured failure ends the call with ENOMEM before anything is built.
    if (s.failures.getifaddrs) {
        errno = ENOMEM;
        return -1;
    }
    auto block = std::make_unique<IfaddrsBlock>();
    // Nodes are counted first so the nodes vector is sized once; the ifa_next pointers into it
    // stay valid because it never grows afterwards.
    std::size_t count = 0;
    for (auto const& i : s.bsd) {
        count += i.hasInetEntry ? 2 : 1;
    }
    block->nodes.resize(count);
    // Reserving keeps push_back from reallocating, so the pointers stored in ifa_name and ifa_addr
    // keep pointing at live strings and buffers.
    block->names.reserve(count);
    block->addresses.reserve(count);
    std::size_t n = 0;
    for (auto const& i : s.bsd) {
        for (int entry = 0; entry < (i.hasInetEntry ? 2 : 1); ++entry) {
            block->names.push_back(i.name);
            std::vector<unsigned char> addr;
            if (entry == 0) {
                // For name "en0" and a 6-byte link address, len is the sdl_data offset plus 9; the
                // buffer is never smaller than sizeof(sockaddr_dl).
                std::size_t const len = offsetof(sockaddr_dl, sdl_data) + i.name.size() + i.linkAddress.size();
                addr.assign(std::max(len, sizeof(sockaddr_dl)), 0);
                auto* dl = reinterpret_cast<sockaddr_dl*>(addr.data());
                dl->sdl_len = static_cast<std::uint8_t>(addr.size());
                dl->sdl_family = AF_LINK;
                dl->sdl_nlen = static_cast<std::uint8_t>(i.name.size());
                dl->sdl_alen = static_cast<std::uint8_t>(i.linkAddress.size());
                // The name bytes come first with no terminator, followed by the link address;
                // sdl_nlen and sdl_alen say where each one ends.
                unsigned char* data = addr.data() + offsetof(sockaddr_dl, sdl_data);
                std::copy(i.name.begin(), i.name.end(), data);
                std::copy(i.linkAddress.begin(), i.linkAddress.end(), data + i.name.size());
            } else {
                // The inet entry is a zeroed 16-byte sockaddr in which only the length and family
                // are set.
                addr.assign(16, 0);
                auto* sa = reinterpret_cast<sockaddr*>(addr.data());
                sa->sa_len = 16;
                sa->sa_family = MAC_AF_INET;
            }
            block->addresses.push_back(std::move(addr));
            ifaddrs& node = block->nodes[n];
            node = ifaddrs{};
            node.ifa_name = block->names.back().data();
            node.ifa_addr = reinterpret_cast<sockaddr*>(block->addresses.back().data());
            node.ifa_next = n + 1 < count ? &block->nodes[n + 1] : nullptr;
            ++n;
        }
    }
    // With no interfaces the empty block is dropped and nothing is registered, matching the null
    // early return in freeifaddrs.
    if (count == 0) {
        *list = nullptr;
        return 0;
    }
    *list = block->nodes.data();
    s.ifaddrsLists.emplace(*list, std::move(block));
    return 0;
}

void freeifaddrs(ifaddrs* list)
{
    if (list == nullptr) {
        return;
    }
    Lock lock(state().mutex);
    // Only a head pointer from getifaddrs is accepted, so any other pointer or a second free
    // throws.
    if (state().ifaddrsLists.erase(list) == 0) {
        throw std::logic_error("freeifaddrs: not a list of getifaddrs");
    }
}

int socket(int domain, int type, int)
{
    Lock lock(state().mutex);
    State& s = state();
    // Only IPv4 datagram sockets are served and the protocol is ignored.
    if (s.failures.socket || domain != MAC_AF_INET || type != MAC_SOCK_DGRAM) {
        errno = EMFILE;
        return -1;
    }
    // Descriptors come from a counter and are not handed out again after close.
    int const fd = s.nextSocket++;
    s.sockets.insert(fd);
    return fd;
}

int ioctl(int fd, unsigned long request, void* argument)
{
    Lock lock(state().mutex);
    State& s = state();
    if (s.sockets.count(fd) == 0 || request != SIOCGIFMEDIA || argument == nullptr) {
        errno = EBADF;
        return -1;
    }
    // As the kernel does: copy in exactly the bytes the request number encodes, answer
    // in that copy and copy it back out.
    ifmediareq req;
    std::memcpy(&req, argument, ioctlParameterLength(request));
    // The name is bounded by IFNAMSIZ because the caller's buffer need not be terminated.
    std::string const name(req.ifm_name, strnlen(req.ifm_name, IFNAMSIZ));
    // The query is counted before the lookup, so failed queries are recorded too.
    ++s.counters.mediaRequests;
    s.counters.mediaNames.push_back(name);
    for (auto const& i : s.bsd) {
        // The first interface with this name that answers media wins; if none does, the call fails
        // with EINVAL.
        if (i.name == name && i.answersMedia) {
            req.ifm_count = 1;
            req.ifm_active = 0x20;
            req.ifm_status = 0x3;
            std::memcpy(argument, &req, ioctlParameterLength(request));
            return 0;
        }
    }
    errno = EINVAL;
    return -1;
}

int close(int fd)
{
    Lock lock(state().mutex);
    // An unknown or already-closed descriptor gives -1 without setting errno.
    return state().sockets.erase(fd) != 0 ? 0 : -1;
}

} // namespace tq::macsystem
