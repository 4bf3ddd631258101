#pragma once
// Collects the log folders of a set of units into one ZIP archive, on a worker thread of
// its own: a time-stamped folder in the destination receives every unit's log tree (FTP,
// units in parallel), is packed into "TQ_LOGS_<time stamp>.zip" next to it and removed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

class LogRetriever {
public:
    enum Error : int {
        NoError = 0,
        NoMoreResource = 1,
        Canceled = 2,
        TimedOut = 3,
        InternalError = 4,
    };

    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void onLogRetrievalStarted() {}
        virtual void onArchiving() {}
        virtual void onLogRetrievalFinished(LogRetriever::Error) {}
        virtual void onUnitDownloadStarted(std::string const& /*ip*/) {}
        virtual void onUnitDownloadFinished(std::string const& /*ip*/, LogRetriever::Error) {}
        // Safe to call from any thread.
        virtual bool isLogCancelRequested() { return false; }
        // The archive was written and holds this many files (0: no unit gave a file). Comes
        // after onArchiving and before onLogRetrievalFinished; not after a failed archive.
        // Last, so that the operations above keep their places.
        virtual void onArchiveWritten(std::size_t /*fileCount*/) {}
    };

    // Folder levels below a unit's log folder that are fetched; deeper trees (or a server
    // listing a folder inside itself) end the unit's download with InternalError.
    static constexpr int maxFolderDepth = 32;

    explicit LogRetriever(Delegate* delegate);
    // Joins the worker; throws std::system_error (resource_deadlock_would_occur) on it.
    virtual ~LogRetriever() noexcept(false);
    LogRetriever(LogRetriever const&) = delete;
    LogRetriever& operator=(LogRetriever const&) = delete;

    // Starts a run (GUI thread). Nothing happens when either argument is empty. A run
    // still going is waited for first.
    void retrieveLogs(std::map<std::string, int> const& units, std::string const& destinationFolder);

    // Replaces std::thread::hardware_concurrency for the number of unit threads.
    void setHardwareConcurrency(std::function<unsigned()> hardwareConcurrency);
    // Time-out of each listing and download (10 s by default).
    void setTransferTimeout(std::chrono::milliseconds timeout);

    // The log drive letter of a device type: 'C' or 'A'.
    static char logDrive(int deviceType);

    class Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
