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
        registered_.emplace(static_cast<Public const*>(socket.get()), socket);
        if (everyone_.size() >= pruneAt_) {
            std::erase_if(everyone_, [](std::weak_ptr<Impl> const& w) { return w.expired(); });
            pruneAt_ = std::max<std::size_t>(64, everyone_.size() * 2);
        }
        everyone_.push_back(socket);
    }

    std::shared_ptr<Impl> find(Public const* socket) const
    {
        auto const it = registered_.find(socket);
        return it == registered_.end() ? std::shared_ptr<Impl>() : it->second;
    }

    void remove(Public const* socket) { registered_.erase(socket); }

    void clear() { registered_.clear(); }
    std::size_t size() const { return registered_.size(); }

    // Every registered socket, then every released one that is still alive.
    std::vector<std::shared_ptr<Impl>> allAlive() const
    {
        std::vector<std::shared_ptr<Impl>> result;
        result.reserve(registered_.size());
        for (auto const& [key, socket] : registered_)
            result.push_back(socket);
        for (auto const& weak : everyone_) {
            auto socket = weak.lock();
            if (socket && !registered_.count(socket.get()))
                result.push_back(std::move(socket));
        }
        return result;
    }

private:
    std::unordered_map<Public const*, std::shared_ptr<Impl>> registered_;
    std::vector<std::weak_ptr<Impl>> everyone_;
    std::size_t pruneAt_ = 64;
};

} // namespace tq::sockix
