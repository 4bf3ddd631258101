#pragma once

#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

namespace tq::sockix {

class SocketManagerImpl;

// How a socket reaches its manager from any thread: finding a listener in the registry,
// release(), registering a connection a blocking accept took. Shared by the manager and
// its sockets, so it outlives the manager. The manager cuts it at the start of destroy():
// from then on a call through it does not reach the manager, and the cut waits for the
// calls already inside.
//
// Completions and Delegate notifications do not go through it: they run on the I/O
// thread, which the manager joins before it is freed.
class ManagerLink {
public:
    explicit ManagerLink(SocketManagerImpl* manager)
        : m_manager(manager)
    {}
    ManagerLink(ManagerLink const&) = delete;
    ManagerLink& operator=(ManagerLink const&) = delete;

    // use(manager) under the link's lock; once cut, nothing is called and the result is
    // a value-initialised one.
    template <class Use>
    auto with(Use&& use) -> std::invoke_result_t<Use, SocketManagerImpl&>
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        if (!m_manager) {
            if constexpr (std::is_void_v<std::invoke_result_t<Use, SocketManagerImpl&>>)
                return;
            else
                return {};
        }
        return std::forward<Use>(use)(*m_manager);
    }

    // Whether the manager has cut the link (it is going away or gone).
    bool isCut()
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        return m_manager == nullptr;
    }

    // Called by the manager as it goes; waits for the calls inside.
    void cut()
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        m_manager = nullptr;
    }

private:
    std::shared_mutex m_mutex;
    SocketManagerImpl* m_manager;
};

} // namespace tq::sockix
