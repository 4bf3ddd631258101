#include "workers/LogRetriever.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "transfer/CurlHelper.h"
#include "transfer/ZipArchive.h"
#include "varn_models/DeviceType.h"

#include "WorkerThreads.h"

namespace fs = std::filesystem;

namespace {

LogRetriever::Error transferError(CurlHelper::Result r)
{
    switch (r) {
    case CurlHelper::Ok: return LogRetriever::NoError;
    case CurlHelper::NotInitialized: return LogRetriever::NoMoreResource;
    case CurlHelper::TimedOut: return LogRetriever::TimedOut;
    case CurlHelper::Aborted: return LogRetriever::Canceled; // the cancel check said so
    default: return LogRetriever::InternalError;
    }
}

// "%Y%m%d_%H%M%S" of a time, in local time.
std::string timestampOf(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return text;
}

bool exists(std::string const& path)
{
    std::error_code ec;
    return fs::exists(fs::path(path), ec) || ec; // a path that cannot be looked at counts as taken
}

} // namespace

class LogRetriever::Impl {
public:
    explicit Impl(Delegate* d)
        : delegate(d)
    {}

    Delegate* delegate;
    std::mutex delegateMutex;
    std::thread worker;

    std::function<unsigned()> hardwareConcurrency = [] { return std::thread::hardware_concurrency(); };
    std::chrono::milliseconds transferTimeout{10000};

    struct Run {
        std::map<std::string, int> units;
        std::string destinationFolder;
        unsigned hardwareThreads = 0;
        std::chrono::milliseconds transferTimeout{10000};
        std::atomic<bool> canceled{false};
        std::string tempFolder;
    };

    void start(std::map<std::string, int> const& units, std::string const& destinationFolder);
    void run(std::unique_ptr<Run> r);
    void runSteps(Run& r);
    void retrieveUnitLogsGuarded(Run& r, std::string ip, int deviceType);
    void retrieveUnitLogs(Run& r, std::string const& ip, int deviceType);
    void unitFinished(std::string const& ip, Error e);
    static std::string currentTimestamp(int secondsAhead = 0);
    Error downloadFolder(std::string const& folderUrl, std::string const& localFolder, CurlHelper const& curl,
                         int depth = 0);

    bool cancelCheck()
    {
        if (!delegate)
            return false;
        std::lock_guard lock(delegateMutex);
        return delegate->isLogCancelRequested();
    }
};

LogRetriever::LogRetriever(Delegate* delegate)
    : m_impl(std::make_unique<Impl>(delegate))
{}

LogRetriever::~LogRetriever() noexcept(false)
{
    workers_detail::joinWorker(m_impl->worker);
}

void LogRetriever::retrieveLogs(std::map<std::string, int> const& units, std::string const& destinationFolder)
{
    m_impl->start(units, destinationFolder);
}

void LogRetriever::setHardwareConcurrency(std::function<unsigned()> hardwareConcurrency)
{
    m_impl->hardwareConcurrency = std::move(hardwareConcurrency);
}

void LogRetriever::setTransferTimeout(std::chrono::milliseconds timeout)
{
    m_impl->transferTimeout = timeout;
}

char LogRetriever::logDrive(int deviceType)
{
    using namespace tq::varn;
    switch (deviceType) {
    case VR7N:
    case VR7:
    case VL6:
    case VA4:
    case VC2:
    case PX7NS:
    case PX7S: return 'C';
    default: return 'A';
    }
}

// ---------------------------------------------------------------------------------------

std::string LogRetriever::Impl::currentTimestamp(int secondsAhead)
{
    return timestampOf(std::time(nullptr) + secondsAhead);
}

void LogRetriever::Impl::start(std::map<std::string, int> const& units, std::string const& destinationFolder)
{
    if (units.empty() || destinationFolder.empty())
        return;
    workers_detail::joinWorker(worker);
    auto r = std::make_unique<Run>();
    r->units = units;
    r->destinationFolder = destinationFolder;
    r->hardwareThreads = hardwareConcurrency ? hardwareConcurrency() : 0;
    r->transferTimeout = transferTimeout;
    workers_detail::startWorker(
        worker, [this, r = std::move(r)]() mutable { run(std::move(r)); },
        [this] {
            if (delegate)
                delegate->onLogRetrievalFinished(InternalError);
        });
}

void LogRetriever::Impl::run(std::unique_ptr<Run> rp)
{
    // A throw ends the retrieval with InternalError, after the unit threads were joined.
    workers_detail::runGuarded([&] { runSteps(*rp); },
                               [this] {
                                   if (delegate)
                                       delegate->onLogRetrievalFinished(InternalError);
                               });
}

void LogRetriever::Impl::runSteps(Run& r)
{
    if (delegate)
        delegate->onLogRetrievalStarted();

    std::string base = r.destinationFolder.empty() ? "./" : r.destinationFolder;
    if (base.back() != '/' && base.back() != '\\')
        base += '/';

    // The folder must be a new one: a folder or archive of an earlier retrieval within the
    // same second is never written into, packed or removed. The next free second is taken.
    std::string timestamp;
    {
        std::error_code ec;
        fs::create_directories(fs::path(base), ec);
        bool created = false;
        for (int ahead = 0; !ec && !created && ahead < 60; ++ahead) {
            timestamp = currentTimestamp(ahead);
            if (exists(base + "TQ_LOGS_" + timestamp + ".zip"))
                continue;
            created = fs::create_directory(fs::path(base + timestamp), ec);
        }
        if (!created) {
            if (delegate)
                delegate->onLogRetrievalFinished(InternalError);
            return;
        }
    }
    r.tempFolder = base + timestamp + "/";

    workers_detail::SlotThreads slots(r.units.size(), r.hardwareThreads);
    for (auto const& [ip, type] : r.units) {
        // Once Cancel was asked for, no further unit is started (nor touched).
        slots.awaitNextSlot();
        if (r.canceled.load() || cancelCheck()) {
            r.canceled.store(true);
            break;
        }
        try {
            slots.start(&Impl::retrieveUnitLogsGuarded, this, std::ref(r), ip, type);
        } catch (std::system_error const&) {
            unitFinished(ip, InternalError); // no thread for it
        }
        if (r.canceled.load())
            break;
    }
    slots.joinAll();

    if (r.canceled.load()) {
        // What was downloaded stays in the folder.
        if (delegate)
            delegate->onLogRetrievalFinished(Canceled);
        return;
    }
    if (delegate)
        delegate->onArchiving();
    std::string const archive = base + "TQ_LOGS_" + timestamp + ".zip";
    std::size_t files = 0;
    if (!createZipArchive(r.tempFolder, archive, &files)) {
        // The downloaded logs stay in the folder: nothing is deleted.
        if (delegate)
            delegate->onLogRetrievalFinished(InternalError);
        return;
    }
    if (delegate)
        delegate->onArchiveWritten(files);
    std::error_code ec;
    fs::remove_all(fs::path(r.tempFolder), ec);
    if (delegate)
        delegate->onLogRetrievalFinished(ec ? InternalError : NoError);
}

void LogRetriever::Impl::retrieveUnitLogsGuarded(Run& r, std::string ip, int deviceType)
{
    // A throw makes the unit's result InternalError.
    workers_detail::runGuarded([&] { retrieveUnitLogs(r, ip, deviceType); }, [&] { unitFinished(ip, InternalError); });
}

void LogRetriever::Impl::unitFinished(std::string const& ip, Error e)
{
    if (delegate) {
        std::lock_guard lock(delegateMutex);
        delegate->onUnitDownloadFinished(ip, e);
    }
}

void LogRetriever::Impl::retrieveUnitLogs(Run& r, std::string const& ip, int deviceType)
{
    if (delegate) {
        std::lock_guard lock(delegateMutex);
        delegate->onUnitDownloadStarted(ip);
    }
    Error result = NoMoreResource;
    {
        CurlHelper curl;
        if (curl.isValid()) {
            CurlHelper::Timeouts timeouts;
            timeouts.transfer = r.transferTimeout;
            curl.setTimeouts(timeouts);
            // Every request, and the close of the session when the helper goes, ends at Cancel.
            curl.setCancelCheck([this] { return cancelCheck(); });
            std::string const localFolder = r.tempFolder + ip + "/";
            std::string const folderUrl = "ftp://" + ip + "/" + LogRetriever::logDrive(deviceType) + ":/log/";
            result = downloadFolder(folderUrl, localFolder, curl);
        }
    }
    // A request that failed while Cancel was pending (cut short by it, or refused or timed
    // out meanwhile) ends the unit as cancelled: the run stops and says so.
    if (result != NoError && result != Canceled && cancelCheck())
        result = Canceled;
    if (result == Canceled)
        r.canceled.store(true);
    unitFinished(ip, result);
}

LogRetriever::Error LogRetriever::Impl::downloadFolder(std::string const& folderUrl, std::string const& localFolder,
                                                       CurlHelper const& curl, int depth)
{
    auto const listing = curl.listDirectory(folderUrl);
    if (Error e = transferError(listing.result); e != NoError)
        return e;
    if (cancelCheck())
        return Canceled;
    for (auto const& name : listing.folders) {
        if (!CurlHelper::isSafeRemoteName(name.c_str()))
            continue;
        // A tree deeper than any unit writes means a server that lists a folder inside itself.
        if (depth >= maxFolderDepth)
            return InternalError;
        Error const e = downloadFolder(folderUrl + CurlHelper::escapeUrlName(name) + "/", localFolder + name + "/",
                                       curl, depth + 1);
        if (e != NoError)
            return e;
    }
    for (auto const& name : listing.files) {
        // Each name is fetched literally, never as a pattern that could match other files.
        if (Error e = transferError(curl.downloadFile(folderUrl, name, localFolder)); e != NoError)
            return e;
        if (cancelCheck())
            return Canceled;
    }
    return NoError;
}
