#pragma once

// Small POSIX socket helpers of varnlib.

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace tq::varn::net {

// A file descriptor closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd)
        : m_fd(fd)
    {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept
        : m_fd(o.release())
    {}
    Fd& operator=(Fd&& o) noexcept
    {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release()
    {
        int f = m_fd;
        m_fd = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int m_fd = -1;
};

sockaddr_in makeAddress(std::uint32_t hostOrderIp, std::uint16_t port);

// "errno text" for messages.
std::string errorText(int error);

// Binds the socket to the named interface (SO_BINDTODEVICE). Returns errno or 0.
int bindToDevice(int fd, std::string const& ifname);

// True when an interface of that name exists in this network namespace.
bool interfaceExists(std::string const& ifname);
// True when the interface is administratively up.
bool interfaceUp(std::string const& ifname);
// The name of the interface holding this IPv4 address (host order), or "".
std::string interfaceOfAddress(std::uint32_t hostOrderIp);

// An eventfd used to wake a poll.
Fd makeWakeFd();
void wake(int fd);
void drainWake(int fd);

using Clock = std::chrono::steady_clock;

// Milliseconds from now until the deadline, clamped to [0, 1000] for poll.
int pollTimeout(Clock::time_point deadline);

} // namespace tq::varn::net
