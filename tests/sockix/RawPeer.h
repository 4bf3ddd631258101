#pragma once

// Raw POSIX peers for the sockix suites: the library is never tested against itself.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sockixtest {

// Descriptors open in this process.
inline int openDescriptors()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n - 3; // ".", ".." and the directory's own descriptor
}

// Waits until the descriptor count drops to at most target (closing is asynchronous
// on the peer side only; sockix closes synchronously), at most two seconds.
inline int descriptorsSettle(int target)
{
    int n = openDescriptors();
    for (int i = 0; i < 200 && n > target; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = openDescriptors();
    }
    return n;
}

class RawConnection {
public:
    RawConnection() = default;
    explicit RawConnection(int fd)
        : m_fd(fd)
    {}
    RawConnection(RawConnection&& o) noexcept
        : m_fd(o.m_fd)
    {
        o.m_fd = -1;
    }
    RawConnection& operator=(RawConnection&& o) noexcept
    {
        if (this != &o) {
            close();
            m_fd = o.m_fd;
            o.m_fd = -1;
        }
        return *this;
    }
    ~RawConnection() { close(); }

    bool valid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Closes with linger 0: the peer sees a connection reset.
    void reset()
    {
        if (m_fd < 0)
            return;
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close();
    }

    bool sendAll(void const* data, std::size_t size)
    {
        auto const* p = static_cast<char const*>(data);
        while (size > 0) {
            ssize_t const n = ::send(m_fd, p, size, MSG_NOSIGNAL);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                return false;
            }
            p += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool sendAll(std::string const& s) { return sendAll(s.data(), s.size()); }

    // Reads exactly size bytes (or until end of stream / time-out); returns what came.
    std::string readExactly(std::size_t size, int timeoutMs = 5000)
    {
        std::string out;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buf[65536];
        while (out.size() < size) {
            int const left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0)
                break;
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0)
                break;
            ssize_t const n = ::recv(m_fd, buf, std::min(sizeof(buf), size - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

    // True when the peer closed (end of stream or reset) within timeoutMs.
    bool peerClosed(int timeoutMs = 5000)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char c;
        ssize_t const n = ::recv(m_fd, &c, 1, MSG_PEEK);
        return n <= 0;
    }

private:
    int m_fd = -1;
};

class RawListener {
public:
    explicit RawListener(int backlog = 64, std::string const& address = "127.0.0.1")
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        a.sin_port = 0;
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(m_fd, backlog) == 0;
        socklen_t len = sizeof(a);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~RawListener() { close(); }
    RawListener(RawListener const&) = delete;
    RawListener& operator=(RawListener const&) = delete;

    bool ok() const { return m_ok; }
    std::uint16_t port() const { return m_port; }
    int fd() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    RawConnection accept(int timeoutMs = 5000)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return RawConnection();
        return RawConnection(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int m_fd = -1;
    bool m_ok = false;
    std::uint16_t m_port = 0;
};

// A loopback server that accepts every connection on a thread of its own and, for each,
// echoes what it receives (Echo, one thread per connection) or keeps it open without
// reading or sending (Silent). The destructor stops and joins everything.
class RawPeerServer {
public:
    enum class Mode { Echo, Silent };

    explicit RawPeerServer(Mode mode, int backlog = 64)
        : m_listener(backlog)
        , m_acceptor([this, mode] { acceptLoop(mode); })
    {}
    ~RawPeerServer()
    {
        m_running = false;
        m_acceptor.join();
        for (auto& t : m_echoes)
            t.join();
    }
    RawPeerServer(RawPeerServer const&) = delete;
    RawPeerServer& operator=(RawPeerServer const&) = delete;

    bool ok() const { return m_listener.ok(); }
    std::uint16_t port() const { return m_listener.port(); }

private:
    void acceptLoop(Mode mode)
    {
        while (m_running) {
            RawConnection c = m_listener.accept(50);
            if (!c.valid())
                continue;
            std::lock_guard<std::mutex> lock(m_mutex);
            if (mode == Mode::Silent) {
                m_kept.push_back(std::move(c));
                continue;
            }
            m_echoes.emplace_back([this, conn = std::move(c)]() mutable {
                char buf[8192];
                while (m_running) {
                    pollfd p{conn.fd(), POLLIN, 0};
                    if (::poll(&p, 1, 50) <= 0)
                        continue;
                    ssize_t const n = ::recv(conn.fd(), buf, sizeof(buf), 0);
                    if (n <= 0 || !conn.sendAll(buf, static_cast<std::size_t>(n)))
                        return;
                }
            });
        }
    }

    RawListener m_listener;
    std::atomic<bool> m_running{true};
    std::mutex m_mutex;
    std::vector<std::thread> m_echoes;
    std::vector<RawConnection> m_kept;
    std::thread m_acceptor; // last: it starts once everything it uses is there
};

// A free loopback port with nobody listening on it (bound and closed again).
inline std::uint16_t closedPort()
{
    RawListener l;
    std::uint16_t const p = l.port();
    l.close();
    return p;
}

} // namespace sockixtest
