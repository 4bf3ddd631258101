#include "ChildProcess.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace tqtest {

bool readFirstLine(int fd, std::chrono::steady_clock::duration timeout, std::string& line)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        int const r = poll(&p, 1, 200);
        if (r < 0 && errno != EINTR)
            return false;
        if (r <= 0)
            continue;
        char c;
        if (read(fd, &c, 1) <= 0)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
    return false;
}

} // namespace tqtest
