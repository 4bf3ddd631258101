#include "workers/PackageInstallationWaiter.h"

#include <cstring>
#include <optional>

#include "varnlib/ObjectList.h"
#include "varnlib/Request.h"

namespace {

// The status is the first 32-bit integer of the value, whatever type the unit gave it;
// a value shorter than that carries none.
std::optional<std::int32_t> statusOf(tq::varn::DataBuffer const& value)
{
    if (value.size() < 4)
        return std::nullopt;
    std::int32_t status;
    std::memcpy(&status, value.data(), sizeof status);
    return status;
}

} // namespace

PackageInstallationWaiter::PackageInstallationWaiter(std::string const& ip, std::chrono::milliseconds limit_)
    : unit(ip)
    , limit(limit_)
{}

PackageInstallationWaiter::~PackageInstallationWaiter()
{
    if (unit)
        unit->shutdown();
}

void PackageInstallationWaiter::take(std::int32_t status)
{
    if (status == 0 || status == 1)
        return; // installation under way
    result = status == 2 ? FirmwareUpdater::NoError : FirmwareUpdater::InstallationFailed;
    condition.notify_all();
}

FirmwareUpdater::Error PackageInstallationWaiter::wait()
{
    if (!unit || unit->checkConnection() != 0)
        return FirmwareUpdater::ConnectionFailed;
    auto const [idError, id] = tq::varn::objectlist::mnemonicToId("HMI_UPDATE_STATUS");
    if (idError != tq::varn::Error::Ok)
        return FirmwareUpdater::InternalError;

    tq::varn::DataBuffer zero(tq::varn::DataType::Int32);
    zero.push_back(0);
    if (unit->sendRequest(tq::varn::Request{tq::varn::Request::Set, 0, id, zero, 0}, 0).first != 0)
        return FirmwareUpdater::InternalError;

    std::unique_lock lock(mutex);
    auto const subscribed = unit->subscribeAutoPush(id, this, {});
    if (subscribed.first != 0)
        return FirmwareUpdater::InternalError;
    // The status was reset to 0 just before: a decisive value here came from the unit
    // between the reset and the subscription, and no push for it will follow.
    if (auto const current = statusOf(subscribed.second); current && !result)
        take(*current);
    auto const deadline = std::chrono::steady_clock::now() + limit;
    if (!condition.wait_until(lock, deadline, [this] { return result.has_value(); }))
        return FirmwareUpdater::InstallationTimedOut;
    return *result;
}

void PackageInstallationWaiter::onAutoPush(std::weak_ptr<tq::varn::Unit> weakUnit, unsigned int /*objectId*/,
                                           tq::varn::DataBuffer const& value)
{
    weakUnit.reset();
    auto const status = statusOf(value);
    if (!status)
        return;
    std::lock_guard lock(mutex);
    take(*status);
}
