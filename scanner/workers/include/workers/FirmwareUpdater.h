#pragma once
// Firmware update of a set of units with one package file, on a worker thread of its own.
//
// The worker reads and checks the package, uploads it to the units in parallel upload
// threads (FTP for ".pkg", SFTP for ".tgz", by device type for ".fwpkg"), waits on the
// SFTP path until the unit reports its installation, and then asks every unit whose
// upload succeeded to reboot. Progress and results go to the Delegate, from the worker
// and the upload threads: the delegate posts them to its own thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class FirmwareUpdater {
public:
    enum Error : int {
        NoError = 0,
        NoMoreResource = 1,
        Canceled = 2,
        FileOpeningError = 3,
        ExtractionError = 4,
        NoCompatibleFirmware = 5,
        WrongFile = 6,
        PrepareTimedOut = 7,
        UploadTimedOut = 8,
        AccessDenied = 9,
        InternalError = 10,
        ConnectionFailed = 11,
        InstallationTimedOut = 12,
        InstallationFailed = 13,
        CommandError = 14,
    };

    // Called from the worker and from the upload threads, several at once: see the
    // implementation notes in docs/ARCHITECTURE.md.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void onUploadStarted() {}
        virtual void onRebootStarted() {}
        virtual void onFinished(FirmwareUpdater::Error) {}
        virtual void onUnitUploadStarted(std::string const& /*ip*/) {}
        // 0 to 100; called only when the unit's percentage changed.
        virtual void onUnitUploadProgress(std::string const& /*ip*/, int /*percent*/) {}
        virtual void onUnitInstalling(std::string const& /*ip*/) {}
        virtual void onUnitUploadFinished(std::string const& /*ip*/, FirmwareUpdater::Error) {}
        virtual void onUnitRebootFinished(std::string const& /*ip*/, FirmwareUpdater::Error) {}
        // These units are dropped because the package has nothing for their types. Must
        // return only after the user answered (see awaitIncompatibleUnitsAnswer); the
        // update goes on unless isFirmwareCancelRequested() is true afterwards.
        virtual void onIncompatibleUnits(std::set<int> const& /*deviceTypes*/, std::vector<std::string> const& /*ips*/)
        {}
        virtual void onIncompatiblePackage(int /*deviceType*/) {}
        // Safe to call from any thread.
        virtual bool isFirmwareCancelRequested() { return false; }
    };

    // Time limits of one run. The defaults are the program's; tests shorten them.
    struct Limits {
        std::chrono::milliseconds upload{180000};       // one upload, whole
        std::chrono::milliseconds installation{120000}; // installation result after a .tgz upload
        std::chrono::milliseconds transfer{10000};      // listing or deleting in the update folder
    };

    explicit FirmwareUpdater(Delegate* delegate);
    // Releases a worker waiting in awaitIncompatibleUnitsAnswer (as Cancel), then joins
    // the worker. Throws std::system_error (resource_deadlock_would_occur) on the worker.
    virtual ~FirmwareUpdater() noexcept(false);
    FirmwareUpdater(FirmwareUpdater const&) = delete;
    FirmwareUpdater& operator=(FirmwareUpdater const&) = delete;

    // Starts a run (GUI thread). Nothing happens when either argument is empty. A run
    // still going is waited for first.
    void updateFirmware(std::map<std::string, int> const& units, std::string const& packagePath);

    // For a delegate's onIncompatibleUnits: blocks the worker until the GUI thread calls
    // answerIncompatibleUnits or the updater shuts down. True means go on; false (a Cancel
    // answer or a shut-down) ends the run without a further notification.
    bool awaitIncompatibleUnitsAnswer();
    void answerIncompatibleUnits(bool proceed);

    // Releases a waiting incompatible-units question as Cancel and makes every later one
    // answer Cancel at once; then joins the worker. The destructor calls it.
    void shutdown();

    // Call before updateFirmware; taken by the next run.
    void setLimits(Limits const& limits);
    // Replaces std::thread::hardware_concurrency for the number of upload threads.
    void setHardwareConcurrency(std::function<unsigned()> hardwareConcurrency);

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
