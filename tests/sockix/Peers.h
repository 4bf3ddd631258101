#pragma once

// Raw POSIX peers and small helpers for the listener and datagram suites.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "sockix/sockix.h"

namespace udptest {

using namespace std::chrono_literals;

struct ManagerDeleter {
    void operator()(tq::sockix::SocketManager* m) const
    {
        if (m)
            m->destroy();
    }
};
using ManagerPtr = std::unique_ptr<tq::sockix::SocketManager, ManagerDeleter>;

inline ManagerPtr makeManager(tq::sockix::SocketManager::Delegate* delegate = nullptr)
{
    return ManagerPtr(tq::sockix::SocketManager::createRawSocketManager(delegate));
}

template <class T>
T waitFor(std::future<T>& f, std::chrono::milliseconds limit = 5000ms)
{
    if (f.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("no completion in time");
    return f.get();
}

// The calling thread's id as the system knows it.
inline pid_t threadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Waits until thread `tid` of this process sits in the system call in which a blocking
// receive or accept waits for its socket: poll(), or the receive itself (a UDP socket
// outside the reactor); false when that does not happen in time.
inline bool waitUntilWaiting(pid_t tid, std::chrono::milliseconds limit = 5000ms)
{
    std::string const path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    auto const end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream in(path);
        long call = -1;
        if (in >> call && (call == SYS_poll || call == SYS_ppoll || call == SYS_recvfrom || call == SYS_recvmsg))
            return true;
        std::this_thread::yield();
    }
    return false;
}

inline sockaddr_in loopback(std::uint16_t port, char const* address = "127.0.0.1")
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A raw UDP socket bound to 127.0.0.1 on a port the system picks.
class RawUdp {
public:
    explicit RawUdp(char const* address = "127.0.0.1")
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0, address);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~RawUdp() { ::close(m_fd); }
    RawUdp(RawUdp const&) = delete;
    RawUdp& operator=(RawUdp const&) = delete;

    int fd() const { return m_fd; }
    std::uint16_t port() const { return m_port; }

    bool sendTo(std::string const& bytes, std::uint16_t port, char const* address = "127.0.0.1")
    {
        sockaddr_in a = loopback(port, address);
        return ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
               static_cast<ssize_t>(bytes.size());
    }

    // One datagram, or "<none>" when nothing came within timeoutMs.
    std::string receive(int timeoutMs = 5000, std::uint16_t* fromPort = nullptr)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return "<none>";
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t const n = ::recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return "<error>";
        if (fromPort)
            *fromPort = ntohs(from.sin_port);
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

inline std::string text(tq::basekit::DataBuffer const& b)
{
    return std::string(reinterpret_cast<char const*>(b.data()), b.size());
}

} // namespace udptest
