#pragma once

#include <atomic>
#include <memory>

#include <asio/io_context.hpp>

#include "IoContextRunner.h"

namespace tq::sockix {

// The library core: at most one per process, held by a function-local static that
// getInstance() makes on first use. Its I/O thread runs an io_context without work
// but its work guard; no manager or socket uses it.
class Core {
public:
    Core();
    ~Core();
    Core(Core const&) = delete;
    Core& operator=(Core const&) = delete;

    static std::shared_ptr<Core> getInstance();
    static bool isCreated();

    void restartIfStopped();
    void shutdown();
    bool isRunning() const { return !m_ioContext->stopped(); }

private:
    std::shared_ptr<asio::io_context> m_ioContext;
    IoContextRunner m_runner;
};

} // namespace tq::sockix
