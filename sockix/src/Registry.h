#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

namespace tq::sockix {

// The sockets of one kind that a manager keeps registered, keyed by the address of
// their public object: one hashed lookup per operation. Not locked: the manager's
// mutex guards it.
//
// It also remembers, weakly, every socket it ever registered, so that the manager can
// close sockets that were released while operations of theirs were still pending
// (such an operation would otherwise keep the I/O thread from ever running out of
// work).
template <class Impl, class Public>
class SocketRegistry {
public:
    void add(std::shared_ptr<Impl> const& socket)
    {
        m_registered.emplace(static_cast<Public const*>(socket.get()), socket);
        if (m_everyone.size() >= m_pruneAt) {
            std::erase_if(m_everyone, [](std::weak_ptr<Impl> const& w) { return w.expired(); });
            m_pruneAt = std::max<std::size_t>(64, m_everyone.size() * 2);
        }
        m_everyone.push_back(socket);
    }

    std::shared_ptr<Impl> find(Public const* socket) const
    {
        auto const it = m_registered.find(socket);
        return it == m_registered.end() ? std::shared_ptr<Impl>() : it->second;
    }

    void remove(Public const* socket) { m_registered.erase(socket); }

    void clear() { m_registered.clear(); }
    std::size_t size() const { return m_registered.size(); }

    // Every registered socket, then every released one that is still alive.
    std::vector<std::shared_ptr<Impl>> allAlive() const
    {
        std::vector<std::shared_ptr<Impl>> result;
        result.reserve(m_registered.size());
        for (auto const& [key, socket] : m_registered)
            result.push_back(socket);
        for (auto const& weak : m_everyone) {
            auto socket = weak.lock();
            if (socket && !m_registered.count(socket.get()))
                result.push_back(std::move(socket));
        }
        return result;
    }

private:
    std::unordered_map<Public const*, std::shared_ptr<Impl>> m_registered;
    std::vector<std::weak_ptr<Impl>> m_everyone;
    std::size_t m_pruneAt = 64;
};

} // namespace tq::sockix
