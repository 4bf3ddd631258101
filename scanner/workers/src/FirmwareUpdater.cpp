/*
 * Runs a firmware update of several units on one worker thread and reports each step to a
 * delegate. start() copies the units, package path and settings into a Run owned by the worker.
 * The worker reads the package (a multi-package's records by device type, or one snapshot of a
 * single or compressed package), then starts each unit's upload on slot threads and joins them. It
 * reboots the units whose upload ended NoError, unless Cancel was asked for, and ends with
 * onFinished. Upload threads share Run::canceled and updatedUnits, and per-unit delegate calls go
 * through delegateMutex; answerMutex guards the incompatible-units answer and the shut-down flag.
 */
#include "workers/FirmwareUpdater.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "basekit/DataBuffer.h"
#include "basekit/File.h"
#include "basekit/FileSnapshot.h"
#include "transfer/CurlHelper.h"
#include "transfer/FirmwarePackage.h"
#include "varn_models/DeviceType.h"

#include "FtpUpload.h"
#include "UploadProgress.h"
#include "WorkerThreads.h"
#include "varnlib/Constants.h"
#include "varnlib/Request.h"
#include "workers/ObjectIds.h"
#include "workers/PackageInstallationWaiter.h"
#include "workers/ScopedUnit.h"

using tq::basekit::DataBuffer;

namespace {

// The bytes of one upload: the run's package snapshot or a multi-package's record.
using Payload = CurlHelper::UploadSource;

// The snapshot is read with pread into libcurl's buffer (FileSnapshot::read): one copy per
// upload, from the kernel's pages, by every unit's slot thread at once.
Payload payloadOf(tq::basekit::FileSnapshot const& snapshot)
{
    // The function holds the snapshot by reference, so the snapshot must outlive the upload;
    // Impl::package is only replaced by a later run, after start() has joined the worker, and each
    // run joins its upload threads first.
    return {snapshot.size(), [&snapshot](std::size_t offset, std::uint8_t* dest, std::size_t n) {
                return snapshot.read(offset, dest, n);
            }};
}

// A record is read in place.
Payload payloadOf(DataBuffer const& record)
{
    // The record is already in memory, so the copy always reports success.
    return {record.size(), [&record](std::size_t offset, std::uint8_t* dest, std::size_t n) {
                std::memcpy(dest, record.data() + offset, n);
                return true;
            }};
}

// Results not listed here, such as a refused connection, become InternalError; a time-out here
// counts as the upload's.
FirmwareUpdater::Error uploadError(CurlHelper::Result r)
{
    switch (r) {
    case CurlHelper::Ok: return FirmwareUpdater::NoError;
    case CurlHelper::NotInitialized: return FirmwareUpdater::NoMoreResource;
    case CurlHelper::TimedOut: return FirmwareUpdater::UploadTimedOut;
    case CurlHelper::Aborted: return FirmwareUpdater::Canceled;
    case CurlHelper::AccessDenied: return FirmwareUpdater::AccessDenied;
    default: return FirmwareUpdater::InternalError;
    }
}

// Unlike uploadError, AccessDenied is not listed and so becomes InternalError, and a time-out
// counts as PrepareTimedOut.
FirmwareUpdater::Error prepareError(CurlHelper::Result r)
{
    switch (r) {
    case CurlHelper::Ok: return FirmwareUpdater::NoError;
    case CurlHelper::NotInitialized: return FirmwareUpdater::NoMoreResource;
    case CurlHelper::TimedOut: return FirmwareUpdater::PrepareTimedOut;
    case CurlHelper::Aborted: return FirmwareUpdater::Canceled; // the cancel check said so
    default: return FirmwareUpdater::InternalError;
    }
}

// Lists the unit's FTP update folder and deletes every file in it but ".report".
FirmwareUpdater::Error prepareUpdateFolder(std::string const& folderUrl, CurlHelper const& curl,
                                           std::function<bool()> const& lockedCancel)
{
    // A failed listing returns before anything is deleted.
    auto const listing = curl.listDirectory(folderUrl);
    if (FirmwareUpdater::Error e = prepareError(listing.result); e != FirmwareUpdater::NoError)
        return e;
    if (lockedCancel())
        return FirmwareUpdater::Canceled;
    // Only `listing.files` is walked, so sub-folders are left as they are.
    for (auto const& name : listing.files) {
        if (name == ".report")
            continue;
        // The first deletion that fails ends the clearing; files deleted before it stay deleted.
        if (FirmwareUpdater::Error e = prepareError(curl.deleteFile(folderUrl, name)); e != FirmwareUpdater::NoError)
            return e;
        if (lockedCancel())
            return FirmwareUpdater::Canceled;
    }
    return FirmwareUpdater::NoError;
}

} // namespace

void workers_detail::setUpUnitHelper(CurlHelper& curl, FirmwareUpdater::Limits const& limits,
                                     std::function<bool()> cancel)
{
    // Only the transfer and upload time-outs are set; other fields keep CurlHelper's defaults.
    CurlHelper::Timeouts timeouts;
    timeouts.transfer = limits.transfer;
    timeouts.upload = limits.upload;
    curl.setTimeouts(timeouts);
    curl.setCancelCheck(std::move(cancel));
}

FirmwareUpdater::Error workers_detail::uploadPackageByFtp(CurlHelper const& curl, std::string const& folderUrl,
                                                          CurlHelper::UploadSource const& payload,
                                                          std::function<bool()> const& lockedCancel,
                                                          std::function<bool()> cancel,
                                                          std::function<void(int)> progress)
{
    // The package is uploaded only into a folder that was cleared; if clearing fails or is
    // cancelled, nothing is uploaded.
    if (FirmwareUpdater::Error e = prepareUpdateFolder(folderUrl, curl, lockedCancel); e != FirmwareUpdater::NoError)
        return e;
    return uploadError(curl.uploadFrom(folderUrl, "tqupdate.pkg", payload, std::move(cancel), std::move(progress)));
}

// State shared by the GUI thread (settings, answers), the worker thread and the upload threads of
// the current run.
class FirmwareUpdater::Impl {
public:
    explicit Impl(Delegate* d)
        : delegate(d)
    {}

    Delegate* delegate;
    std::mutex delegateMutex;
    std::thread worker;
    // The single or compressed package of the run: one copy in memory, shared by every unit's
    // upload (a snapshot: a change to the file during the run reaches no unit).
    tq::basekit::FileSnapshot package;
    // Keyed by device type, the value each entry of the units map carries; filled by
    // readMultiPackageFile and looked up per unit.
    std::unordered_map<int, DataBuffer> firmwareStore;

    // Settings taken by the next run (GUI thread only).
    Limits limits;
    // std::thread::hardware_concurrency may return 0; an empty function set through
    // setHardwareConcurrency also makes start() pass 0.
    std::function<unsigned()> hardwareConcurrency = [] { return std::thread::hardware_concurrency(); };

    // The incompatible-units answer.
    std::mutex answerMutex;
    std::condition_variable answerCondition;
    std::optional<bool> answer;
    // Set only by shutdown() and never cleared in the code shown, so every later
    // awaitIncompatibleUnitsAnswer returns false at once.
    bool shuttingDown = false;

    // One run's own copy of its inputs: settings changed during a run reach only the next one.
    struct Run {
        std::map<std::string, int> units;
        std::string packagePath;
        firmware::PackageKind kind = firmware::PackageKind::NotAPackage;
        Limits limits;
        unsigned hardwareThreads = 0;
        // Set by the worker loop, by any upload thread that ends Canceled, or by reboot(); once
        // true, no further unit is started.
        std::atomic<bool> canceled{false};
        std::vector<std::string> updatedUnits;
        std::mutex updatedUnitsMutex;
    };

    void start(std::map<std::string, int> const& units, std::string const& packagePath);
    void run(std::unique_ptr<Run> r);
    void runSteps(Run& r);
    bool readPackage(Run& r);
    void uploadToUnitGuarded(Run& r, std::string ip, int deviceType);
    void uploadToUnit(Run& r, std::string const& ip, int deviceType);
    Error uploadFirmware_PKG(Run& r, std::string const& ip, Payload const& payload, CurlHelper const& curl);
    Error uploadFirmware_TGZ(Run& r, std::string const& ip, Payload const& payload, CurlHelper const& curl);
    void reboot(Run& r);

    // Asked without the mutex: this is the check given to curl, asked while a transfer is in
    // progress.
    bool uploadCancelCallback() { return delegate && delegate->isFirmwareCancelRequested(); }
    bool lockedCancelCheck()
    {
        if (!delegate)
            return false;
        std::lock_guard lock(delegateMutex);
        return delegate->isFirmwareCancelRequested();
    }
    // A progress function for one upload of `size` bytes to `ip`: reports only changes.
    std::function<void(int)> uploadProgressCallback(std::string const& ip, std::size_t size)
    {
        if (!delegate)
            return {};
        // The returned function refers to `ip`, so it may only be called while the caller's string
        // lives; each caller passes its unit thread's own ip.
        return workers_detail::percentProgress(
            size, [this, &ip](int percent) { delegate->onUnitUploadProgress(ip, percent); });
    }
    // Called from every upload thread, so delegate calls are serialized by delegateMutex.
    void unitFinished(std::string const& ip, Error e)
    {
        if (!delegate)
            return;
        std::lock_guard lock(delegateMutex);
        delegate->onUnitUploadFinished(ip, e);
    }
};

// ---------------------------------------------------------------------------------------

FirmwareUpdater::FirmwareUpdater(Delegate* delegate)
    : m_impl(std::make_unique<Impl>(delegate))
{}

// shutdown() joins the worker, so no run uses Impl once it is destroyed.
FirmwareUpdater::~FirmwareUpdater() noexcept(false)
{
    shutdown();
}

// The flag is set under the mutex before the notify, so a waiter that checks it cannot miss the
// wake-up; the join follows.
void FirmwareUpdater::shutdown()
{
    {
        std::lock_guard lock(m_impl->answerMutex);
        m_impl->shuttingDown = true;
    }
    m_impl->answerCondition.notify_all();
    workers_detail::joinWorker(m_impl->worker);
}

void FirmwareUpdater::updateFirmware(std::map<std::string, int> const& units, std::string const& packagePath)
{
    m_impl->start(units, packagePath);
}

// Blocks until an answer or a shut-down; the answer is consumed, so the next question waits for a
// new one. E.g. answerIncompatibleUnits(true) then shutdown() before the wake-up returns false.
bool FirmwareUpdater::awaitIncompatibleUnitsAnswer()
{
    std::unique_lock lock(m_impl->answerMutex);
    m_impl->answerCondition.wait(lock, [this] { return m_impl->answer.has_value() || m_impl->shuttingDown; });
    bool const proceed = !m_impl->shuttingDown && m_impl->answer.value_or(false);
    m_impl->answer.reset();
    return proceed;
}

void FirmwareUpdater::answerIncompatibleUnits(bool proceed)
{
    {
        std::lock_guard lock(m_impl->answerMutex);
        m_impl->answer = proceed;
    }
    m_impl->answerCondition.notify_all();
}

// Not locked: to be called from the GUI thread only; start() copies it into the next Run.
void FirmwareUpdater::setLimits(Limits const& limits)
{
    m_impl->limits = limits;
}

void FirmwareUpdater::setHardwareConcurrency(std::function<unsigned()> hardwareConcurrency)
{
    m_impl->hardwareConcurrency = std::move(hardwareConcurrency);
}

// ---------------------------------------------------------------------------------------

void FirmwareUpdater::Impl::start(std::map<std::string, int> const& units, std::string const& packagePath)
{
    // Empty input starts nothing and reports nothing to the delegate.
    if (units.empty() || packagePath.empty())
        return;
    // The previous run is joined before its worker, package and store are reused.
    workers_detail::joinWorker(worker);
    auto r = std::make_unique<Run>();
    r->units = units;
    r->packagePath = packagePath;
    r->limits = limits;
    r->hardwareThreads = hardwareConcurrency ? hardwareConcurrency() : 0;
    {
        std::lock_guard lock(answerMutex);
        // An answer left from an earlier run must not answer this run's question.
        answer.reset();
    }
    workers_detail::startWorker(
        worker, [this, r = std::move(r)]() mutable { run(std::move(r)); },
        [this] {
            if (delegate)
                delegate->onFinished(InternalError);
        });
}

// Step 1 of a run: the package. False ends the run (everything reported).
bool FirmwareUpdater::Impl::readPackage(Run& r)
{
    // The kind is taken from the path alone; the content is checked per kind below.
    r.kind = firmware::packageKindOfPath(r.packagePath);
    switch (r.kind) {
    case firmware::PackageKind::MultiPackage: {
        if (!firmware::readMultiPackageFile(r.packagePath, firmwareStore)) {
            if (delegate)
                delegate->onFinished(FileOpeningError);
            return false;
        }
        std::set<int> incompatibleTypes;
        std::vector<std::string> incompatibleIps;
        // Units with no record are removed from the run. E.g. units {a: 1, b: 2} with a record for
        // type 1 only: b is erased, types {2}, ips {b}.
        for (auto it = r.units.begin(); it != r.units.end();) {
            if (firmwareStore.count(it->second) == 0) {
                incompatibleTypes.insert(it->second);
                incompatibleIps.push_back(it->first);
                it = r.units.erase(it);
            } else {
                ++it;
            }
        }
        if (incompatibleIps.empty())
            return true;
        // Every unit was removed: the run ends with NoCompatibleFirmware.
        if (r.units.empty()) {
            if (delegate)
                delegate->onFinished(NoCompatibleFirmware);
            return false;
        }
        // Without a delegate nobody can be asked; the run goes on with the compatible units.
        if (!delegate)
            return true;
        // After the delegate returns, the run goes on only if no shut-down was flagged and the
        // delegate reports no cancel request.
        delegate->onIncompatibleUnits(incompatibleTypes, incompatibleIps);
        bool stopping = false;
        {
            std::lock_guard lock(answerMutex);
            stopping = shuttingDown;
        }
        // A shut-down released the question: that is a Cancel answer.
        return !stopping && !delegate->isFirmwareCancelRequested();
    }
    case firmware::PackageKind::SinglePackage:
    case firmware::PackageKind::CompressedPackage: {
        try {
            // A package larger than an upload may be is refused before it is read whole.
            std::error_code ec;
            // A size that cannot be read is not refused here; the snapshot's size is checked after
            // reading instead.
            auto const size = std::filesystem::file_size(r.packagePath, ec);
            if (!ec && size > CurlHelper::maxUploadSize)
                throw std::length_error("package too large");
            package = tq::basekit::FileSnapshot::take(r.packagePath);
            if (package.size() > CurlHelper::maxUploadSize)
                throw std::length_error("package too large"); // it grew meanwhile
        } catch (...) {
            package = tq::basekit::FileSnapshot();
            if (delegate)
                delegate->onFinished(FileOpeningError);
            return false;
        }
        // A compressed package is not matched to a device type here.
        if (r.kind == firmware::PackageKind::CompressedPackage)
            return true;
        // Only the first unit's type, in the map's ip order, is checked; start() guarantees at
        // least one unit.
        int const type = r.units.begin()->second;
        if (firmware::singlePackageMatchesType(package, type))
            return true;
        // A mismatch is reported through onIncompatiblePackage, not onFinished.
        if (delegate)
            delegate->onIncompatiblePackage(type);
        return false;
    }
    case firmware::PackageKind::NotAPackage: break;
    }
    // NotAPackage leaves the switch and ends the run with WrongFile.
    if (delegate)
        delegate->onFinished(WrongFile);
    return false;
}

void FirmwareUpdater::Impl::run(std::unique_ptr<Run> rp)
{
    // A throw ends the run with InternalError, after the upload threads were joined.
    workers_detail::runGuarded([&] { runSteps(*rp); },
                               [this] {
                                   if (delegate)
                                       delegate->onFinished(InternalError);
                               });
}

void FirmwareUpdater::Impl::runSteps(Run& r)
{
    // readPackage has already reported the end of the run when it returns false.
    if (!readPackage(r))
        return;

    if (delegate)
        delegate->onUploadStarted();
    // The slots are sized from the unit count and the hardware thread count taken at start().
    workers_detail::SlotThreads uploadThreads(r.units.size(), r.hardwareThreads);
    for (auto const& [ip, type] : r.units) {
        if (delegate) {
            std::lock_guard lock(delegateMutex);
            delegate->onUnitUploadStarted(ip);
        }
        if (r.kind == firmware::PackageKind::MultiPackage && firmwareStore.count(type) == 0) {
            unitFinished(ip, ExtractionError);
            continue;
        }
        // Once Cancel was asked for, no further unit is started (nor touched); this one,
        // already announced, ends as cancelled.
        uploadThreads.awaitNextSlot();
        // Checked after the slot is free, so a Cancel asked during that wait stops this unit too.
        if (r.canceled.load() || lockedCancelCheck()) {
            r.canceled.store(true);
            unitFinished(ip, Canceled);
            break;
        }
        try {
            // The Run is passed by reference, valid because joinAll runs before runSteps returns;
            // the ip is copied into the thread.
            uploadThreads.start(&Impl::uploadToUnitGuarded, this, std::ref(r), ip, type);
        } catch (std::system_error const&) {
            // std::system_error here means the thread could not be created; the loop goes on with
            // the next unit.
            unitFinished(ip, InternalError); // no thread for it
        }
        // A unit already running may have ended Canceled and set the flag.
        if (r.canceled.load())
            break;
    }
    // Every upload ends before the reboot and onFinished, and before the Run is released.
    uploadThreads.joinAll();

    // reboot() may set canceled itself, so the final state is read again below.
    if (!r.canceled.load())
        reboot(r);
    if (delegate)
        delegate->onFinished(r.canceled.load() ? Canceled : NoError);
}

void FirmwareUpdater::Impl::uploadToUnitGuarded(Run& r, std::string ip, int deviceType)
{
    // A throw makes the unit's result InternalError.
    workers_detail::runGuarded([&] { uploadToUnit(r, ip, deviceType); }, [&] { unitFinished(ip, InternalError); });
}

void FirmwareUpdater::Impl::uploadToUnit(Run& r, std::string const& ip, int deviceType)
{
    // Each unit thread uses its own helper, with its own session.
    CurlHelper curl;
    if (!curl.isValid()) {
        unitFinished(ip, NoMoreResource);
        return;
    }
    // Every request (listing, deletions, uploads), and the close of a session, ends at Cancel.
    workers_detail::setUpUnitHelper(curl, r.limits, [this] { return uploadCancelCallback(); });

    // Stays InternalError for NotAPackage, which readPackage never lets through.
    Error result = InternalError;
    switch (r.kind) {
    case firmware::PackageKind::MultiPackage: {
        // VP8 and VR7 records take the SFTP path with an installation wait; every other type takes
        // the FTP path.
        auto const found = firmwareStore.find(deviceType);
        if (found == firmwareStore.end())
            result = ExtractionError;
        else if (deviceType == tq::varn::DeviceType::VP8 || deviceType == tq::varn::DeviceType::VR7)
            result = uploadFirmware_TGZ(r, ip, payloadOf(found->second), curl);
        else
            result = uploadFirmware_PKG(r, ip, payloadOf(found->second), curl);
        break;
    }
    case firmware::PackageKind::SinglePackage: result = uploadFirmware_PKG(r, ip, payloadOf(package), curl); break;
    case firmware::PackageKind::CompressedPackage: result = uploadFirmware_TGZ(r, ip, payloadOf(package), curl); break;
    case firmware::PackageKind::NotAPackage: break;
    }
    // A transfer that failed while Cancel was pending (cut short by it, or refused or timed
    // out meanwhile) ends the unit as cancelled: the run stops and says so. The unit's own
    // verdict on an installation stays as it is.
    bool const unitVerdict = result == InstallationFailed || result == InstallationTimedOut ||
                             result == ConnectionFailed || result == ExtractionError;
    // E.g. an upload that timed out (UploadTimedOut) while Cancel was pending ends Canceled, but
    // InstallationFailed stays as the unit reported it.
    if (result != NoError && result != Canceled && !unitVerdict && uploadCancelCallback())
        result = Canceled;
    if (result == Canceled)
        r.canceled.store(true);
    // Only these units are rebooted by reboot().
    if (result == NoError) {
        std::lock_guard lock(r.updatedUnitsMutex);
        r.updatedUnits.push_back(ip);
    }
    unitFinished(ip, result);
}

FirmwareUpdater::Error FirmwareUpdater::Impl::uploadFirmware_PKG(Run&, std::string const& ip, Payload const& payload,
                                                                 CurlHelper const& curl)
{
    // Between the folder steps Cancel is asked with the delegate mutex held, and during the
    // transfer without it.
    return workers_detail::uploadPackageByFtp(
        curl, "ftp://" + ip + "/A:/update/", payload, [this] { return lockedCancelCheck(); },
        [this] { return uploadCancelCallback(); }, uploadProgressCallback(ip, payload.size));
}

FirmwareUpdater::Error FirmwareUpdater::Impl::uploadFirmware_TGZ(Run& r, std::string const& ip, Payload const& payload,
                                                                 CurlHelper const& curl)
{
    std::string const folderUrl = "sftp://" + ip + "/update/";
    // The installation status is reset before anything is uploaded: a unit may post its
    // result as soon as the package is in place, and a reset after the upload would write
    // over it (the wait would then run out although the unit had answered).
    PackageInstallationWaiter waiter(ip, r.limits.installation);
    // A failed reset ends the unit before anything is sent.
    if (Error e = waiter.resetStatus(); e != NoError)
        return e;
    auto const cancel = [this] { return uploadCancelCallback(); };
    DataBuffer const empty;
    // An empty "lock" file is uploaded before the package, with no progress function.
    if (Error e = uploadError(curl.uploadData(folderUrl, "lock", empty, cancel, {})); e != NoError)
        return e;
    if (Error e = uploadError(
            curl.uploadFrom(folderUrl, "tqupdate.tgz", payload, cancel, uploadProgressCallback(ip, payload.size)));
        e != NoError)
        return e;
    // Announced only after the whole package was uploaded.
    if (delegate) {
        std::lock_guard lock(delegateMutex);
        delegate->onUnitInstalling(ip);
    }
    // Cancel ends the wait too (the unit then ends Canceled and nothing is rebooted); the
    // check is made as between the other steps, with the delegate mutex held.
    return waiter.wait([this] { return lockedCancelCheck(); });
}

// Sends each updated unit, one after the other on the worker thread, a batch of two Set requests
// and reports the result per unit.
void FirmwareUpdater::Impl::reboot(Run& r)
{
    if (delegate)
        delegate->onRebootStarted();
    for (auto const& ip : r.updatedUnits) {
        {
            // The session lives only for this unit, so it is shut down before the next unit or the
            // cancel check.
            tq::varn::ScopedUnit unit(ip);
            // A failed session or a non-zero checkConnection() is reported as ConnectionFailed and
            // nothing is sent.
            if (!unit || unit->checkConnection() != 0) {
                if (delegate)
                    delegate->onUnitRebootFinished(ip, ConnectionFailed);
                continue;
            }
            {
                // The ids are kept once found.
                tq::varn::ObjectId const waitId = tq::varn::lookUpObject("SYS_RESET_WAIT", true);
                tq::varn::ObjectId const resetId = tq::varn::lookUpObject("SYS_RESET", true);
                // The deleter calls destroy() and accepts a null batch, so a failed creation is
                // only reported below.
                std::shared_ptr<tq::varn::Batch> batch(tq::varn::createRawBatch(), [](tq::varn::Batch* b) {
                    if (b)
                        b->destroy();
                });
                // CommandError stays when the batch or either id is missing, and nothing is sent.
                Error e = CommandError;
                if (batch && waitId.ok() && resetId.ok()) {
                    // SYS_RESET_WAIT is set before SYS_RESET, in the order the requests are added.
                    batch->addRequests(
                        {tq::varn::Request{tq::varn::Request::Set, 0, waitId.id, tq::varn::int32Value(3), 0},
                         tq::varn::Request{tq::varn::Request::Set, 0, resetId.id,
                                           tq::varn::int32Value(tq::varn::SysResetGuard), 0}});
                    // A zero first member of sendBatch's result counts as success.
                    e = unit->sendBatch(*batch, 0).first == 0 ? NoError : CommandError;
                }
                if (delegate)
                    delegate->onUnitRebootFinished(ip, e);
            }
        }
        // Cancel is asked after each unit; the remaining units are not rebooted, and the run
        // reports Canceled.
        if (delegate && delegate->isFirmwareCancelRequested()) {
            r.canceled.store(true);
            break;
        }
    }
}
