#include "varnlib/Unit.h"

#include <new>

#include "varnlib/Error.h"

namespace tq::varn {
namespace {

class StubUnit final : public Unit {
public:
    explicit StubUnit(std::string ip) : Unit(std::move(ip)) {}
    int checkConnection() override { return unitresult::ConnectFailed; }
    std::pair<int, DataBuffer> sendRequest(Request const&, std::uint32_t) override { return {unitresult::ConnectFailed, {}}; }
    std::pair<int, std::vector<int>> sendBatch(Batch const&, std::uint32_t) override { return {unitresult::ConnectFailed, {}}; }
    std::pair<int, DataBuffer> subscribeAutoPush(unsigned int, AutoPushObserver*, AutoPushCallback) override
    {
        return {unitresult::ConnectFailed, {}};
    }
    int unsubscribeAutoPush(unsigned int) override { return unitresult::ConnectFailed; }
    void shutdown() noexcept override {}
    void destroy() noexcept override { delete this; }
};

} // namespace

Unit* Unit::createRawUnit(std::string const& ip) noexcept
{
    try {
        return new StubUnit(ip);
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<Unit> Unit::create(std::string const& ip) noexcept
{
    Unit* raw = createRawUnit(ip);
    if (raw == nullptr)
        return {};
    try {
        return std::shared_ptr<Unit>(raw, [](Unit* u) { u->destroy(); });
    } catch (...) {
        raw->destroy();
        return {};
    }
}

} // namespace tq::varn
