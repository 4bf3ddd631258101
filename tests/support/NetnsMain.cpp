/*
 * Puts a test process into a network namespace of its own: enterTestNetworkNamespace scans the
 * arguments and calls enterPrivateNetworkNamespace, which unshares the network namespace and then
 * raises loopback, since a new namespace starts with lo down.
 */
#include "NetnsMain.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tqtest {

bool enterPrivateNetworkNamespace()
{
    if (unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "cannot create a network namespace: %s\n", std::strerror(errno));
        return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first and written back with IFF_UP added, so lo's other flags stay as
    // they were.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    close(fd);
    return ok;
}

bool enterTestNetworkNamespace(int argc, char** argv, char const* suite)
{
    bool listing = false;
    // The flag is found at any position among the arguments.
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strcmp(argv[i], "--gtest_list_tests") == 0;
    if (!listing && !enterPrivateNetworkNamespace()) {
        std::fprintf(stderr, "%s need a private network namespace (run as root)\n", suite);
        return false;
    }
    return true;
}

} // namespace tqtest
