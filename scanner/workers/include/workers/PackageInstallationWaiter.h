#pragma once
// Follows, on an upload thread, a unit's installation of an uploaded compressed package
// through its HMI_UPDATE_STATUS object.
//
// Use: resetStatus() before the upload begins, wait() once the upload has ended. A unit
// may post its result as soon as the package is in place (a unit that rejects a package
// at once, one that installs quickly), before this side has subscribed: the reset comes
// first so that such a result is never written over, and wait() takes the value the
// subscription returns as well as every value pushed afterwards. A status left from an
// earlier installation is not taken for this one, since the reset replaced it before the
// new package was sent.

#include <chrono>
#include <condition_variable>
#include <functional>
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

    // Before the upload: opens the session and writes 0 ("under way") to HMI_UPDATE_STATUS.
    // NoError, ConnectionFailed (the unit does not answer) or InternalError (no such
    // object, the write refused).
    FirmwareUpdater::Error resetStatus();

    // After the upload: checks the session, subscribes to HMI_UPDATE_STATUS with the mutex
    // held, takes a decisive value the subscription returns (the unit finished before) and
    // otherwise waits for one to be pushed, at most the limit. NoError (status 2),
    // InstallationFailed (3 and above, or below 0), InstallationTimedOut, ConnectionFailed
    // or InternalError. With `cancelRequested`, the wait asks it every
    // kCancelCheckInterval (never with the mutex held) and ends with Canceled once it
    // answers true while no result has come; a result that came first is returned.
    FirmwareUpdater::Error wait(std::function<bool()> const& cancelRequested = {});

    static constexpr std::chrono::milliseconds kCancelCheckInterval{50};

    void onAutoPush(std::weak_ptr<tq::varn::Unit> unit, unsigned int objectId,
                    tq::varn::DataBuffer const& value) override;

private:
    // Stores a decisive status (2 and others); 0 and 1 mean "under way". Mutex held.
    void take(std::int32_t status);

    tq::varn::ScopedUnit m_unit;
    std::optional<FirmwareUpdater::Error> m_result;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::chrono::milliseconds m_limit;
};
