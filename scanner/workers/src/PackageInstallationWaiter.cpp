#include "workers/PackageInstallationWaiter.h"

#include <algorithm>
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

PackageInstallationWaiter::PackageInstallationWaiter(std::string const& ip, std::chrono::milliseconds limit)
    : m_unit(ip)
    , m_limit(limit)
{}

PackageInstallationWaiter::~PackageInstallationWaiter()
{
    if (m_unit)
        m_unit->shutdown();
}

void PackageInstallationWaiter::take(std::int32_t status)
{
    if (status == 0 || status == 1)
        return; // installation under way
    m_result = status == 2 ? FirmwareUpdater::NoError : FirmwareUpdater::InstallationFailed;
    m_condition.notify_all();
}

FirmwareUpdater::Error PackageInstallationWaiter::resetStatus()
{
    if (!m_unit || m_unit->checkConnection() != 0)
        return FirmwareUpdater::ConnectionFailed;
    auto const [idError, id] = tq::varn::objectlist::mnemonicToId("HMI_UPDATE_STATUS");
    if (idError != tq::varn::Error::Ok)
        return FirmwareUpdater::InternalError;
    tq::varn::DataBuffer zero(tq::varn::DataType::Int32);
    zero.push_back(0);
    if (m_unit->sendRequest(tq::varn::Request{tq::varn::Request::Set, 0, id, zero, 0}, 0).first != 0)
        return FirmwareUpdater::InternalError;
    return FirmwareUpdater::NoError;
}

FirmwareUpdater::Error PackageInstallationWaiter::wait(std::function<bool()> const& cancelRequested)
{
    // The session was opened before the upload; checking it again sets it up anew when the
    // unit dropped it meanwhile.
    if (!m_unit || m_unit->checkConnection() != 0)
        return FirmwareUpdater::ConnectionFailed;
    auto const [idError, id] = tq::varn::objectlist::mnemonicToId("HMI_UPDATE_STATUS");
    if (idError != tq::varn::Error::Ok)
        return FirmwareUpdater::InternalError;

    std::unique_lock lock(m_mutex);
    auto const subscribed = m_unit->subscribeAutoPush(id, this, {});
    if (subscribed.first != 0)
        return FirmwareUpdater::InternalError;
    // The value as the unit holds it when the subscription began: a decisive one was posted
    // after the reset that preceded the upload, so it is this installation's result, and
    // no push for it will follow. Later changes come as pushes.
    if (auto const current = statusOf(subscribed.second); current && !m_result)
        take(*current);
    auto const deadline = std::chrono::steady_clock::now() + m_limit;
    auto const decided = [this] { return m_result.has_value(); };
    if (!cancelRequested) {
        if (!m_condition.wait_until(lock, deadline, decided))
            return FirmwareUpdater::InstallationTimedOut;
        return *m_result;
    }
    // With a cancel check: the wait runs in short slices and asks it between them, without
    // the mutex (the check may take the caller's own locks; pushes are stored meanwhile).
    while (!decided()) {
        auto const now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return FirmwareUpdater::InstallationTimedOut;
        if (m_condition.wait_until(lock, std::min(deadline, now + kCancelCheckInterval), decided))
            break;
        lock.unlock();
        bool const cancel = cancelRequested();
        lock.lock();
        // A result stored before the Cancel was seen is still this installation's result.
        if (cancel && !decided())
            return FirmwareUpdater::Canceled;
    }
    return *m_result;
}

void PackageInstallationWaiter::onAutoPush(std::weak_ptr<tq::varn::Unit> weakUnit, unsigned int /*objectId*/,
                                           tq::varn::DataBuffer const& value)
{
    weakUnit.reset();
    auto const status = statusOf(value);
    if (!status)
        return;
    std::lock_guard lock(m_mutex);
    take(*status);
}
