#pragma once
// Waits, on an upload thread, for a unit to report the installation of an uploaded
// compressed package through its HMI_UPDATE_STATUS object.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "varnlib/Unit.h"
#include "workers/FirmwareUpdater.h"
#include "workers/ScopedUnit.h"

class PackageInstallationWaiter : public tq::varn::Unit::AutoPushObserver {
public:
    explicit PackageInstallationWaiter(std::string const& ip,
                                       std::chrono::milliseconds limit = std::chrono::milliseconds(120000));
    // Shuts the unit down first (no notification runs or comes afterwards), so that the
    // mutex and condition are never used while they are destroyed.
    ~PackageInstallationWaiter() override;

    // NoError (status 2), InstallationFailed (3 and above, or below 0), InstallationTimedOut,
    // ConnectionFailed or InternalError.
    FirmwareUpdater::Error wait();

    void onAutoPush(std::weak_ptr<tq::varn::Unit> unit, unsigned int objectId,
                    tq::varn::DataBuffer const& value) override;

private:
    // Stores a decisive status (2 and others); 0 and 1 mean "under way". Mutex held.
    void take(std::int32_t status);

    tq::varn::ScopedUnit unit;
    std::optional<FirmwareUpdater::Error> result;
    std::mutex mutex;
    std::condition_variable condition;
    std::chrono::milliseconds limit;
};
