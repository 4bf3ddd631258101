// The firmware updater end to end: real FTP and SFTP servers and real varnlib unit
// sessions of the simulated fleet (tools/fleet), in namespaces each test brings up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>

#include "WorkerFleet.h"
#include "varn_models/DeviceType.h"
#include "workers/FirmwareUpdater.h"
#include "workers/ObjectIds.h"
#include "workers/PackageInstallationWaiter.h"

using namespace std::chrono_literals;
using namespace workertest;
namespace fs = std::filesystem;

namespace {

using E = FirmwareUpdater::Error;

// Everything the updater reports, as lines such as "finished 0", in order of arrival.
class Recorder : public FirmwareUpdater::Delegate {
public:
    void onUploadStarted() override { add("uploadStarted"); }
    void onRebootStarted() override { add("rebootStarted"); }
    void onFinished(E e) override { add("finished " + std::to_string(e)); }
    void onUnitUploadStarted(std::string const& ip) override { add("unitStarted " + ip); }
    void onUnitUploadProgress(std::string const& ip, int percent) override
    {
        std::lock_guard lock(mutex);
        progress[ip].push_back(percent);
        if (progress[ip].size() == 1)
            events.push_back("firstProgress " + ip);
        cv.notify_all();
        if (onProgress)
            onProgress(ip, percent);
    }
    void onUnitInstalling(std::string const& ip) override { add("installing " + ip); }
    void onUnitUploadFinished(std::string const& ip, E e) override { add("uploaded " + ip + " " + std::to_string(e)); }
    void onUnitRebootFinished(std::string const& ip, E e) override
    {
        add("rebooted " + ip + " " + std::to_string(e));
        if (cancelAfterFirstReboot)
            cancel = true;
    }
    void onIncompatibleUnits(std::set<int> const& types, std::vector<std::string> const& ips) override
    {
        std::string line = "incompatible";
        for (int t : types)
            line += " " + std::to_string(t);
        line += " |";
        for (auto const& ip : ips)
            line += " " + ip;
        add(line);
        // The GUI's answer: the test thread gives it through answerIncompatibleUnits.
        if (updater && !updater->awaitIncompatibleUnitsAnswer())
            cancel = true;
    }
    void onIncompatiblePackage(int type) override { add("incompatiblePackage " + std::to_string(type)); }
    bool isFirmwareCancelRequested() override { return cancel.load(); }

    bool waitFor(std::string const& prefix, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] {
            return std::any_of(events.begin(), events.end(),
                               [&](std::string const& e) { return e.rfind(prefix, 0) == 0; });
        });
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    // Index of the first event starting with `prefix`, -1 when none.
    long indexOf(std::string const& prefix)
    {
        std::lock_guard lock(mutex);
        for (std::size_t i = 0; i < events.size(); ++i)
            if (events[i].rfind(prefix, 0) == 0)
                return static_cast<long>(i);
        return -1;
    }
    bool has(std::string const& line) { return indexOf(line) >= 0; }

    std::atomic<bool> cancel{false};
    bool cancelAfterFirstReboot = false;
    FirmwareUpdater* updater = nullptr;
    std::function<void(std::string const&, int)> onProgress;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::map<std::string, std::vector<int>> progress;

private:
    void add(std::string line)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(line));
        cv.notify_all();
    }
};

void put(std::string& out, std::string const& text, std::size_t width)
{
    std::string f = text.substr(0, width);
    f.resize(width, '\0');
    out += f;
}

// A single ".pkg" package for `model`.
std::string singlePackage(std::string const& model, std::size_t bodySize)
{
    std::string out = "PKGHEAD!INFO....";
    put(out, model, 32);
    return out + patternBytes(bodySize, 3);
}

struct Record {
    std::string model, tag, payload;
};

// A ".fwpkg" file with one record per entry.
std::string multiPackage(std::vector<Record> const& records)
{
    std::string out = "TQ-FWPKG-HEADER!";
    for (auto const& r : records) {
        out += "recordhd";
        put(out, r.model, 8);
        out += "....";
        put(out, r.tag, 4);
        out += "....";
        auto const size = static_cast<std::uint32_t>(r.payload.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>((size >> shift) & 0xFF);
        out += r.payload;
    }
    return out;
}

std::string mac(int i)
{
    char text[32];
    std::snprintf(text, sizeof text, "02:54:5A:00:00:%02X", i);
    return text;
}

// The session writes of one unit's reboot batches, as "MNEMONIC=hex/status,..." per batch
// (a batch's first request starts a new one).
std::vector<std::string> rebootBatches(std::vector<tqtest::JournalEntry> const& journal, std::string const& ip)
{
    std::vector<std::string> out;
    for (auto const& e : journal) {
        auto get = [&](char const* k) { return e.count(k) ? e.at(k) : std::string(); };
        if (get("via") != "session" || get("op") != "set" || get("unit_ip") != ip)
            continue;
        auto const m = get("mnemonic");
        if (m != "SYS_RESET_WAIT" && m != "SYS_RESET")
            continue;
        if (get("index") == "0" || out.empty())
            out.emplace_back();
        out.back() += (out.back().empty() ? "" : ",") + m + "=" + get("data") + "/" + get("status");
    }
    return out;
}

std::size_t countEvents(std::vector<tqtest::JournalEntry> const& journal, std::string const& event,
                        std::string const& ip = "")
{
    return static_cast<std::size_t>(std::count_if(journal.begin(), journal.end(), [&](auto const& e) {
        return e.count("event") && e.at("event") == event &&
               (ip.empty() || (e.count("unit_ip") && e.at("unit_ip") == ip));
    }));
}

class FirmwareUpdaterFleet : public WorkerFleet {
protected:
    FirmwareUpdater::Limits quickLimits()
    {
        FirmwareUpdater::Limits l;
        l.upload = 20s;
        l.installation = 4s;
        l.transfer = 5s;
        return l;
    }
    // Runs one update and waits for its end (the worker joined).
    void runUpdate(FirmwareUpdater& updater, Recorder& rec, std::map<std::string, int> const& units,
                   std::string const& path)
    {
        updater.updateFirmware(units, path);
        EXPECT_TRUE(rec.waitFor("finished", 60s));
    }
    std::string file(std::string const& name, std::string const& bytes)
    {
        auto p = scratch / name;
        writeFile(p, bytes);
        return p.string();
    }
};

} // namespace

TEST_F(FirmwareUpdaterFleet, PkgOverFtpToSeveralUnitsKeepsReportAndRebootsEachOnce)
{
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10"},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11"},
        {"mac": "02:54:5A:00:00:03", "ip": "10.77.0.12",
         "files": {"tree": {"A:/update/.report": "last result", "A:/update/old.pkg": "old",
                            "A:/update/notes.txt": "n", "A:/update/keepdir/inner.txt": "stays"}}}]})");
    std::string const pkg = singlePackage("VS-9", 300 * 1000 + 17);
    Recorder rec;
    FirmwareUpdater updater(&rec);
    updater.setLimits(quickLimits());
    std::map<std::string, int> const units{
        {"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}, {"10.77.0.12", tq::varn::VS9}};
    runUpdate(updater, rec, units, file("fw.pkg", pkg));
    updater.shutdown();

    auto const events = rec.snapshot();
    EXPECT_EQ(events.front(), "uploadStarted");
    EXPECT_EQ(events.back(), "finished 0");
    for (auto const& [ip, type] : units) {
        EXPECT_TRUE(rec.has("uploaded " + ip + " 0")) << ip;
        EXPECT_TRUE(rec.has("rebooted " + ip + " 0")) << ip;
        EXPECT_LT(rec.indexOf("unitStarted " + ip), rec.indexOf("uploaded " + ip));
        EXPECT_LT(rec.indexOf("uploaded " + ip), rec.indexOf("rebootStarted"));
        auto const& p = rec.progress[ip];
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(p.back(), 100);
        EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
        EXPECT_EQ(std::adjacent_find(p.begin(), p.end()), p.end()) << "a percentage reported twice";
        EXPECT_LE(p.size(), 101u);
    }
    EXPECT_LT(rec.indexOf("rebootStarted"), rec.indexOf("finished"));

    // The upload arrived whole; the old files went, ".report" and the sub-folder stayed.
    for (int i = 1; i <= 3; ++i) {
        auto const update = root(mac(i)) + "/A:/update";
        EXPECT_EQ(readFile(update + "/tqupdate.pkg"), pkg) << mac(i);
    }
    auto const third = root(mac(3)) + "/A:/update";
    std::map<std::string, std::string> const expected{
        {".report", "last result"}, {"keepdir/inner.txt", "stays"}, {"tqupdate.pkg", pkg}};
    EXPECT_EQ(treeOf(third), expected);

    // One reboot batch per unit: SYS_RESET_WAIT = 3, then SYS_RESET = the guard.
    auto const journal = fleet->waitForJournal({{"event", "reboot-start"}}, 3, 10s);
    EXPECT_EQ(journal.size(), 3u);
    char guardHex[16];
    std::snprintf(guardHex, sizeof guardHex, "%08x", static_cast<unsigned>(tq::varn::SysResetGuard));
    for (auto const& [ip, type] : units) {
        auto const batches = rebootBatches(fleet->journal(), ip);
        ASSERT_EQ(batches.size(), 1u) << ip;
        EXPECT_EQ(batches[0], std::string("SYS_RESET_WAIT=00000003/ok,SYS_RESET=") + guardHex + "/ok") << ip;
    }
}

TEST_F(FirmwareUpdaterFleet, TgzOverSftpWaitsForTheInstallationResult)
{
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3, "install_interval": 0.4}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "install_status": [1, 2]},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11", "install_status": [0, 5]},
        {"mac": "02:54:5A:00:00:03", "ip": "10.77.0.12", "install_status": [1]},
        {"mac": "02:54:5A:00:00:04", "ip": "10.77.0.13", "install_status": [1, 2], "install_status_type": 1}]})");
    std::string const tgz = patternBytes(200 * 1000 + 3, 9);
    Recorder rec;
    FirmwareUpdater updater(&rec);
    updater.setLimits(quickLimits());
    // The fourth unit pushes its status typed as four bytes: read all the same.
    std::map<std::string, int> const units{{"10.77.0.10", tq::varn::VS9},
                                           {"10.77.0.11", tq::varn::VL6},
                                           {"10.77.0.12", tq::varn::VP8},
                                           {"10.77.0.13", tq::varn::VS9}};
    runUpdate(updater, rec, units, file("fw.tgz", tgz));
    updater.shutdown();

    EXPECT_TRUE(rec.has("uploaded 10.77.0.10 0"));
    EXPECT_TRUE(rec.has("uploaded 10.77.0.11 " + std::to_string(E::InstallationFailed)));
    EXPECT_TRUE(rec.has("uploaded 10.77.0.12 " + std::to_string(E::InstallationTimedOut)));
    EXPECT_TRUE(rec.has("uploaded 10.77.0.13 0"));
    for (auto const& [ip, type] : units)
        EXPECT_LT(rec.indexOf("installing " + ip), rec.indexOf("uploaded " + ip));
    // Only the installed units are rebooted.
    EXPECT_TRUE(rec.has("rebooted 10.77.0.10 0"));
    EXPECT_FALSE(rec.has("rebooted 10.77.0.11"));
    EXPECT_FALSE(rec.has("rebooted 10.77.0.12"));
    EXPECT_TRUE(rec.has("rebooted 10.77.0.13 0"));
    EXPECT_EQ(rec.snapshot().back(), "finished 0");

    auto const journal = fleet->journal();
    for (int i = 1; i <= 4; ++i) {
        std::vector<std::string> uploads;
        for (auto const& e : journal)
            if (e.count("event") && e.at("event") == "sftp-upload" && e.at("unit") == mac(i))
                uploads.push_back(e.at("path"));
        EXPECT_EQ(uploads, (std::vector<std::string>{"/update/lock", "/update/tqupdate.tgz"})) << mac(i);
        auto const update = fs::path(root(mac(i))) / "update";
        EXPECT_EQ(fs::file_size(update / "lock"), 0u);
        EXPECT_EQ(readFile(update / "tqupdate.tgz"), tgz);
    }
    EXPECT_EQ(countEvents(fleet->journal(), "reboot-start"), 2u);
    EXPECT_EQ(rebootBatches(fleet->journal(), "10.77.0.11").size(), 0u);
}

// Units that post their result the moment the package is in place (no pause before the
// first status): one installs, one rejects the package at once, one passes through "under
// way" first. No result is lost, and a status left by an earlier installation is not taken
// for the new one.
TEST_F(FirmwareUpdaterFleet, ResultsPostedAtOnceAreTaken)
{
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3, "install_interval": 0}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "install_status": [2]},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11", "install_status": [5]},
        {"mac": "02:54:5A:00:00:03", "ip": "10.77.0.12", "install_status": [1, 0, 2]}]})");
    std::map<std::string, int> const units{
        {"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}, {"10.77.0.12", tq::varn::VP8}};
    auto const path = file("fw.tgz", patternBytes(30 * 1000 + 1, 5));
    {
        Recorder rec;
        FirmwareUpdater updater(&rec);
        updater.setLimits(quickLimits());
        runUpdate(updater, rec, units, path);
        updater.shutdown();
        EXPECT_TRUE(rec.has("uploaded 10.77.0.10 0"));
        EXPECT_TRUE(rec.has("uploaded 10.77.0.11 " + std::to_string(E::InstallationFailed)));
        EXPECT_TRUE(rec.has("uploaded 10.77.0.12 0"));
        EXPECT_TRUE(rec.has("rebooted 10.77.0.10 0"));
        EXPECT_FALSE(rec.has("rebooted 10.77.0.11"));
        EXPECT_TRUE(rec.has("rebooted 10.77.0.12 0"));
        EXPECT_EQ(rec.snapshot().back(), "finished 0") << ::testing::PrintToString(rec.snapshot());
    }
    // The two installed units are back from their reboots before the next run begins.
    for (char const* ip : {"10.77.0.10", "10.77.0.12"})
        ASSERT_GE(fleet->waitForJournal({{"event", "reboot-done"}, {"unit_ip", ip}}, 1, 30s).size(), 1u) << ip;

    // Every status was reset before the upload began, and each unit's result came after it.
    auto const journal = fleet->journal();
    for (auto const& [ip, type] : units) {
        long reset = -1, upload = -1, result = -1;
        for (std::size_t i = 0; i < journal.size(); ++i) {
            auto const& e = journal[i];
            auto get = [&](char const* k) { return e.count(k) ? e.at(k) : std::string(); };
            if (get("unit_ip") != ip)
                continue;
            if (reset < 0 && get("op") == "set" && get("mnemonic") == "HMI_UPDATE_STATUS")
                reset = static_cast<long>(i);
            if (upload < 0 && get("event") == "sftp-upload")
                upload = static_cast<long>(i);
            if (get("event") == "install-status")
                result = static_cast<long>(i);
        }
        EXPECT_GE(reset, 0) << ip;
        EXPECT_LT(reset, upload) << ip;
        EXPECT_LT(upload, result) << ip;
    }

    // The unit that rejected its package (and so was not rebooted) now holds 2 as if from an
    // earlier installation; its next package is rejected after a pause. The old 2 must not
    // be taken for the new result.
    ASSERT_TRUE(fleet->command(R"({"cmd": "set", "unit": "02:54:5A:00:00:02", )"
                               R"("behaviour": {"install_status": [7], "install_interval": 0.5}, )"
                               R"("objects": {"HMI_UPDATE_STATUS": 2}})"));
    Recorder rec;
    FirmwareUpdater updater(&rec);
    updater.setLimits(quickLimits());
    runUpdate(updater, rec, {{"10.77.0.11", tq::varn::VS9}}, path);
    updater.shutdown();
    EXPECT_TRUE(rec.has("uploaded 10.77.0.11 " + std::to_string(E::InstallationFailed)))
        << ::testing::PrintToString(rec.snapshot());
    EXPECT_FALSE(rec.has("rebooted"));
    if (::testing::Test::HasFailure()) { // what the units saw, for the failure's reader
        for (auto const& e : fleet->journal())
            std::printf("journal: %s\n", ::testing::PrintToString(e).c_str());
    }
}

TEST_F(FirmwareUpdaterFleet, UnitJustBackFromItsRebootIsUpdatedAgain)
{
    // Each run starts as soon as the fleet says the unit is back: its file server must take
    // the next package as the first one.
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3, "install_interval": 0}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "install_status": [2]}]})");
    auto const path = file("fw.tgz", patternBytes(30 * 1000 + 1, 5));
    for (int run = 1; run <= 3; ++run) {
        Recorder rec;
        FirmwareUpdater updater(&rec);
        updater.setLimits(quickLimits());
        runUpdate(updater, rec, {{"10.77.0.10", tq::varn::VP8}}, path);
        updater.shutdown();
        EXPECT_TRUE(rec.has("uploaded 10.77.0.10 0"))
            << "run " << run << ": " << ::testing::PrintToString(rec.snapshot());
        EXPECT_TRUE(rec.has("rebooted 10.77.0.10 0")) << "run " << run;
        auto const back = fleet->waitForJournal({{"event", "reboot-done"}}, run, 30s);
        EXPECT_GE(back.size(), static_cast<std::size_t>(run));
        for (auto const& e : back) // the unit came back with its file servers
            EXPECT_EQ(e.count("error") ? e.at("error") : "", "") << "run " << run;
        if (::testing::Test::HasFailure())
            break;
    }
    if (::testing::Test::HasFailure()) { // what the unit saw, for the failure's reader
        for (auto const& e : fleet->journal())
            std::printf("journal: %s\n", ::testing::PrintToString(e).c_str());
    }
}

// Units whose SFTP server never answers the package's close, or answers it with a failure:
// no upload, so no installation is waited for. The first is UploadTimedOut at the upload
// time-out (not InstallationTimedOut after the installation limit), the second InternalError,
// neither is rebooted; a third unit is updated as usual.
TEST_F(FirmwareUpdaterFleet, TgzWhoseCloseHangsOrFailsIsNoUpload)
{
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3, "install_interval": 0.2, "install_status": [2]}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "files": {"hang_at_close": ["tqupdate.tgz"]}},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11", "files": {"fail_close": ["tqupdate.tgz"]}},
        {"mac": "02:54:5A:00:00:03", "ip": "10.77.0.12"}]})");
    Recorder rec;
    FirmwareUpdater updater(&rec);
    FirmwareUpdater::Limits limits = quickLimits();
    limits.upload = 5s;
    limits.installation = 30s; // what a unit taken for updated would be waited for
    updater.setLimits(limits);
    std::map<std::string, int> const units{
        {"10.77.0.10", tq::varn::VP8}, {"10.77.0.11", tq::varn::VP8}, {"10.77.0.12", tq::varn::VP8}};
    std::string const tgz = patternBytes(200 * 1000 + 3, 4);
    runUpdate(updater, rec, units, file("fw.tgz", tgz));
    updater.shutdown();

    EXPECT_TRUE(rec.has("uploaded 10.77.0.10 " + std::to_string(E::UploadTimedOut)))
        << ::testing::PrintToString(rec.snapshot());
    EXPECT_TRUE(rec.has("uploaded 10.77.0.11 " + std::to_string(E::InternalError)))
        << ::testing::PrintToString(rec.snapshot());
    EXPECT_TRUE(rec.has("uploaded 10.77.0.12 0")) << ::testing::PrintToString(rec.snapshot());
    EXPECT_FALSE(rec.has("installing 10.77.0.10"));
    EXPECT_FALSE(rec.has("installing 10.77.0.11"));
    EXPECT_FALSE(rec.has("rebooted 10.77.0.10"));
    EXPECT_FALSE(rec.has("rebooted 10.77.0.11"));
    EXPECT_TRUE(rec.has("rebooted 10.77.0.12 0"));
    EXPECT_EQ(rec.snapshot().back(), "finished 0");
    auto const journal = fleet->journal();
    for (int i = 1; i <= 3; ++i) {
        std::vector<std::string> uploads;
        for (auto const& e : journal)
            if (e.count("event") && e.at("event") == "sftp-upload" && e.at("unit") == mac(i))
                uploads.push_back(e.at("path"));
        std::vector<std::string> expected{"/update/lock"};
        if (i == 3)
            expected.push_back("/update/tqupdate.tgz");
        EXPECT_EQ(uploads, expected) << mac(i);
    }
}

TEST_F(FirmwareUpdaterFleet, EmptyTgzIsUploadedAndReportsFullProgress)
{
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3, "install_interval": 0.3},
        "units": [{"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "install_status": [2]}]})");
    Recorder rec;
    FirmwareUpdater updater(&rec);
    updater.setLimits(quickLimits());
    runUpdate(updater, rec, {{"10.77.0.10", tq::varn::VP8}}, file("empty.tgz", ""));
    updater.shutdown();
    EXPECT_TRUE(rec.has("uploaded 10.77.0.10 0"));
    EXPECT_EQ(rec.progress["10.77.0.10"], std::vector<int>{100});
    EXPECT_TRUE(fs::exists(fs::path(root(mac(1))) / "update" / "tqupdate.tgz"));
    EXPECT_EQ(fs::file_size(fs::path(root(mac(1))) / "update" / "tqupdate.tgz"), 0u);
    EXPECT_EQ(rec.snapshot().back(), "finished 0");
}

TEST_F(FirmwareUpdaterFleet, MultiPackageAsksAboutIncompatibleUnits)
{
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3, "install_interval": 0.3, "install_status": [2]}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10"},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11"},
        {"mac": "02:54:5A:00:00:03", "ip": "10.77.0.12"},
        {"mac": "02:54:5A:00:00:04", "ip": "10.77.0.13"}]})");
    std::string const vs9 = patternBytes(5000, 1), vp8 = patternBytes(7000, 2);
    auto const path = file("fw.fwpkg", multiPackage({{"VS-9", "PKG", vs9}, {"VP-8", "TGZ", vp8}}));
    std::map<std::string, int> const units{{"10.77.0.10", tq::varn::VS9},
                                           {"10.77.0.11", tq::varn::VL6},
                                           {"10.77.0.12", tq::varn::VP8},
                                           {"10.77.0.13", tq::varn::VA4}};
    std::string const question = "incompatible " + std::to_string(tq::varn::VL6) + " " + std::to_string(tq::varn::VA4) +
                                 " | 10.77.0.11 10.77.0.13";

    { // Cancel: nothing is contacted and nothing more is reported.
        Recorder rec;
        FirmwareUpdater updater(&rec);
        rec.updater = &updater;
        updater.updateFirmware(units, path);
        ASSERT_TRUE(rec.waitFor("incompatible"));
        updater.answerIncompatibleUnits(false);
        updater.shutdown();
        EXPECT_EQ(rec.snapshot(), std::vector<std::string>{question});
        for (int i = 1; i <= 4; ++i) {
            EXPECT_TRUE(treeOf(fs::path(root(mac(i))) / "A:/update").empty());
            EXPECT_TRUE(treeOf(fs::path(root(mac(i))) / "update").empty());
        }
        for (auto const& e : fleet->journal())
            EXPECT_EQ(e.count("via") ? e.at("via") : "", "") << "the fleet was contacted";
    }
    { // Shutting down while the question is open releases the worker as a Cancel.
        Recorder rec;
        auto updater = std::make_unique<FirmwareUpdater>(&rec);
        rec.updater = updater.get();
        updater->updateFirmware(units, path);
        ASSERT_TRUE(rec.waitFor("incompatible"));
        updater.reset(); // must not hang
        EXPECT_EQ(rec.snapshot(), std::vector<std::string>{question});
    }
    { // Ok: the incompatible units are dropped; VS-9 over FTP, VP-8 over SFTP.
        Recorder rec;
        FirmwareUpdater updater(&rec);
        updater.setLimits(quickLimits());
        rec.updater = &updater;
        updater.updateFirmware(units, path);
        ASSERT_TRUE(rec.waitFor("incompatible"));
        updater.answerIncompatibleUnits(true);
        EXPECT_TRUE(rec.waitFor("finished", 60s));
        updater.shutdown();
        auto const events = rec.snapshot();
        EXPECT_EQ(events.front(), question);
        EXPECT_EQ(events[1], "uploadStarted");
        EXPECT_EQ(events.back(), "finished 0");
        EXPECT_TRUE(rec.has("uploaded 10.77.0.10 0"));
        EXPECT_TRUE(rec.has("installing 10.77.0.12"));
        EXPECT_TRUE(rec.has("uploaded 10.77.0.12 0"));
        EXPECT_FALSE(rec.has("unitStarted 10.77.0.11"));
        EXPECT_FALSE(rec.has("unitStarted 10.77.0.13"));
        EXPECT_EQ(readFile(fs::path(root(mac(1))) / "A:/update/tqupdate.pkg"), vs9);
        EXPECT_EQ(readFile(fs::path(root(mac(3))) / "update/tqupdate.tgz"), vp8);
        EXPECT_TRUE(treeOf(fs::path(root(mac(2))) / "A:/update").empty());
        EXPECT_TRUE(treeOf(fs::path(root(mac(4))) / "update").empty());
        EXPECT_EQ(rebootBatches(fleet->journal(), "10.77.0.11").size(), 0u);
        EXPECT_EQ(fleet->waitForJournal({{"event", "reboot-start"}}, 2, 10s).size(), 2u);
    }
    { // No payload for any of the units: no question, NoCompatibleFirmware.
        Recorder rec;
        FirmwareUpdater updater(&rec);
        rec.updater = &updater;
        runUpdate(updater, rec, {{"10.77.0.11", tq::varn::VL6}}, path);
        updater.shutdown();
        EXPECT_EQ(rec.snapshot(), std::vector<std::string>{"finished " + std::to_string(E::NoCompatibleFirmware)});
    }
}

TEST_F(FirmwareUpdaterFleet, CancelDuringAThrottledUploadStopsDispatchAndSkipsReboots)
{
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3, "files": {"rate": 100000}}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10"},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11"},
        {"mac": "02:54:5A:00:00:03", "ip": "10.77.0.12"}]})");
    Recorder rec;
    rec.onProgress = [&](std::string const&, int percent) {
        if (percent >= 5)
            rec.cancel = true;
    };
    FirmwareUpdater updater(&rec);
    updater.setLimits(quickLimits());
    updater.setHardwareConcurrency([] { return 1u; });
    std::map<std::string, int> const units{
        {"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}, {"10.77.0.12", tq::varn::VS9}};
    auto const started = std::chrono::steady_clock::now();
    runUpdate(updater, rec, units, file("fw.pkg", singlePackage("VS-9", 2 * 1000 * 1000)));
    updater.shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s); // not the 20 s of the whole upload
    auto const events = rec.snapshot();
    EXPECT_TRUE(rec.has("uploaded 10.77.0.10 " + std::to_string(E::Canceled)));
    EXPECT_FALSE(rec.has("rebootStarted"));
    EXPECT_EQ(events.back(), "finished " + std::to_string(E::Canceled));
    // One slot: the second unit was dispatched while the first ran; the third never was.
    EXPECT_FALSE(rec.has("unitStarted 10.77.0.12"));
    EXPECT_EQ(countEvents(fleet->journal(), "reboot-start"), 0u);
}

// A Cancel while a unit installs a .tgz package: the wait for its result ends at the Cancel
// (not when the unit finishes, 30 s later, nor at the installation limit), the unit ends
// Canceled and no unit is asked to reboot.
TEST_F(FirmwareUpdaterFleet, CancelDuringTheInstallationEndsTheWait)
{
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3, "install_interval": 30, "install_status": [2]}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10"}]})");
    Recorder rec;
    FirmwareUpdater updater(&rec);
    auto limits = quickLimits();
    limits.installation = 60s; // longer than the installation: only the Cancel can end the wait
    updater.setLimits(limits);
    updater.updateFirmware({{"10.77.0.10", tq::varn::VP8}}, file("fw.tgz", patternBytes(20 * 1000 + 7, 3)));
    ASSERT_TRUE(rec.waitFor("installing 10.77.0.10", 30s)) << ::testing::PrintToString(rec.snapshot());
    auto const cancelled = std::chrono::steady_clock::now();
    rec.cancel = true;
    bool const finished = rec.waitFor("finished", 20s); // hang guard, well below the unit's 30 s
    double const after = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelled).count();
    std::printf("updater, .tgz installation under way: ended %.2f s after the Cancel\n", after);
    updater.shutdown();
    EXPECT_TRUE(finished) << ::testing::PrintToString(rec.snapshot());
    EXPECT_TRUE(rec.has("uploaded 10.77.0.10 " + std::to_string(E::Canceled)))
        << ::testing::PrintToString(rec.snapshot());
    EXPECT_FALSE(rec.has("rebootStarted"));
    EXPECT_EQ(rec.snapshot().back(), "finished " + std::to_string(E::Canceled));
    EXPECT_EQ(countEvents(fleet->journal(), "reboot-start"), 0u);
    EXPECT_EQ(rebootBatches(fleet->journal(), "10.77.0.10").size(), 0u);
}

TEST_F(FirmwareUpdaterFleet, RebootPhaseCancelAndUnreachableUnit)
{
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "silent": true},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11"},
        {"mac": "02:54:5A:00:00:03", "ip": "10.77.0.12"}]})");
    std::string const pkg = singlePackage("VS-9", 1000);
    std::map<std::string, int> const units{
        {"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}, {"10.77.0.12", tq::varn::VS9}};
    { // The first unit does not answer at reboot: reported, and the others are still rebooted.
        Recorder rec;
        FirmwareUpdater updater(&rec);
        updater.setLimits(quickLimits());
        updater.setHardwareConcurrency([] { return 1u; }); // uploads end in map order
        runUpdate(updater, rec, units, file("fw.pkg", pkg));
        updater.shutdown();
        EXPECT_TRUE(rec.has("uploaded 10.77.0.10 0"));
        EXPECT_LT(rec.indexOf("rebooted 10.77.0.10 " + std::to_string(E::ConnectionFailed)),
                  rec.indexOf("rebooted 10.77.0.11 0"));
        EXPECT_LT(rec.indexOf("rebooted 10.77.0.11 0"), rec.indexOf("rebooted 10.77.0.12 0"));
        EXPECT_EQ(rec.snapshot().back(), "finished 0");
        EXPECT_EQ(fleet->waitForJournal({{"event", "reboot-start"}}, 2, 10s).size(), 2u);
    }
    fleet->waitForJournal({{"event", "reboot-done"}}, 2, 10s);
    { // A cancel during the reboots: the unit in hand is rebooted, the rest is skipped.
        Recorder rec;
        rec.cancelAfterFirstReboot = true;
        FirmwareUpdater updater(&rec);
        updater.setLimits(quickLimits());
        updater.setHardwareConcurrency([] { return 1u; });
        runUpdate(updater, rec, {{"10.77.0.11", tq::varn::VS9}, {"10.77.0.12", tq::varn::VS9}}, file("fw2.pkg", pkg));
        updater.shutdown();
        EXPECT_TRUE(rec.has("rebooted 10.77.0.11 0"));
        EXPECT_FALSE(rec.has("rebooted 10.77.0.12"));
        EXPECT_EQ(rec.snapshot().back(), "finished " + std::to_string(E::Canceled));
        EXPECT_EQ(rebootBatches(fleet->journal(), "10.77.0.11").size(), 2u);
        EXPECT_EQ(rebootBatches(fleet->journal(), "10.77.0.12").size(), 1u);
    }
}

// Two units and one upload thread; three units on two threads, where the third waits for
// the first unit's slot although the second unit's slot is already free.
TEST_F(FirmwareUpdaterFleet, UploadSlotsAreReusedRoundRobin)
{
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10"},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11"},
        {"mac": "02:54:5A:00:00:03", "ip": "10.77.0.12"}]})");
    auto const path = file("fw.pkg", singlePackage("VS-9", 150 * 1000));
    // The first unit's upload is held at its first progress report until the events named
    // have been reported: the order below follows from the slots, not from timing.
    class Gated : public Recorder {
    public:
        explicit Gated(std::set<std::string> until)
            : m_waitingFor(std::move(until))
        {}
        void onUnitUploadStarted(std::string const& ip) override
        {
            Recorder::onUnitUploadStarted(ip);
            seen("unitStarted " + ip);
        }
        void onUnitUploadFinished(std::string const& ip, E e) override
        {
            Recorder::onUnitUploadFinished(ip, e);
            seen("uploaded " + ip);
        }
        void onUnitUploadProgress(std::string const& ip, int percent) override
        {
            if (ip == "10.77.0.10") {
                std::unique_lock lock(m_gateMutex);
                EXPECT_TRUE(m_gate.wait_for(lock, 30s, [&] { return m_waitingFor.empty(); }));
            }
            Recorder::onUnitUploadProgress(ip, percent);
        }

    private:
        void seen(std::string const& event)
        {
            std::lock_guard lock(m_gateMutex);
            m_waitingFor.erase(event);
            m_gate.notify_all();
        }
        std::mutex m_gateMutex;
        std::condition_variable m_gate;
        std::set<std::string> m_waitingFor;
    };
    {
        Gated rec({"unitStarted 10.77.0.11"});
        FirmwareUpdater updater(&rec);
        updater.setLimits(quickLimits());
        updater.setHardwareConcurrency([] { return 1u; });
        runUpdate(updater, rec, {{"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}}, path);
        updater.shutdown();
        EXPECT_LT(rec.indexOf("uploaded 10.77.0.10 0"), rec.indexOf("firstProgress 10.77.0.11"));
        EXPECT_LT(rec.indexOf("unitStarted 10.77.0.11"), rec.indexOf("uploaded 10.77.0.10"));
    }
    fleet->waitForJournal({{"event", "reboot-done"}}, 2, 10s);
    {
        // Held until the second slot's unit has ended and the third unit is in line.
        Gated rec({"uploaded 10.77.0.11", "unitStarted 10.77.0.12"});
        FirmwareUpdater updater(&rec);
        updater.setLimits(quickLimits());
        updater.setHardwareConcurrency([] { return 2u; });
        runUpdate(updater, rec,
                  {{"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}, {"10.77.0.12", tq::varn::VS9}}, path);
        updater.shutdown();
        auto const events = rec.snapshot();
        EXPECT_LT(rec.indexOf("unitStarted 10.77.0.12"), rec.indexOf("uploaded 10.77.0.10"));
        EXPECT_LT(rec.indexOf("uploaded 10.77.0.11"), rec.indexOf("uploaded 10.77.0.10"));
        EXPECT_LT(rec.indexOf("uploaded 10.77.0.10"), rec.indexOf("firstProgress 10.77.0.12"))
            << "the third unit waits for its slot's previous unit although the other slot is free";
        EXPECT_EQ(events.back(), "finished 0");
    }
}

// An exception on the worker or an upload thread (here thrown by the delegate) is
// reported, as the unit's InternalError or the run's, and never ends the process.
TEST_F(FirmwareUpdaterFleet, ExceptionsOnTheUpdaterThreadsAreReported)
{
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3, "install_interval": 0.2, "install_status": [2]}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10"},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11"},
        {"mac": "02:54:5A:00:00:03", "ip": "10.77.0.12"}]})");
    class Throwing : public Recorder {
    public:
        // Called inside libcurl: the exception must not cross it.
        void onUnitUploadProgress(std::string const& ip, int percent) override
        {
            Recorder::onUnitUploadProgress(ip, percent);
            if (ip == "10.77.0.12")
                throw std::runtime_error("delegate failed");
        }
        void onUnitInstalling(std::string const& ip) override
        {
            Recorder::onUnitInstalling(ip);
            if (ip == "10.77.0.10")
                throw std::bad_alloc();
        }
        void onRebootStarted() override
        {
            Recorder::onRebootStarted();
            throw std::runtime_error("delegate failed");
        }
    };
    Throwing rec;
    FirmwareUpdater updater(&rec);
    updater.setLimits(quickLimits());
    runUpdate(updater, rec,
              {{"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}, {"10.77.0.12", tq::varn::VS9}},
              file("fw.tgz", patternBytes(1000)));
    updater.shutdown();
    EXPECT_TRUE(rec.has("uploaded 10.77.0.10 " + std::to_string(E::InternalError)));
    EXPECT_TRUE(rec.has("uploaded 10.77.0.11 0"));
    EXPECT_TRUE(rec.has("uploaded 10.77.0.12 " + std::to_string(E::InternalError)));
    EXPECT_TRUE(rec.has("rebootStarted"));
    EXPECT_FALSE(rec.has("rebooted"));
    EXPECT_EQ(rec.snapshot().back(), "finished " + std::to_string(E::InternalError));
}

// Package problems end the run before any unit is contacted (no network needed).
TEST(FirmwareUpdaterPackage, BadPackagesEndTheRunAtOnce)
{
    char tmpl[] = "/tmp/tq-workers-pkg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path const dir = tmpl;
    writeFile(dir / "other.pkg", singlePackage("VL-6", 100));
    fs::create_directories(dir / "folder.tgz"); // exists, cannot be read as a file
    // Multi-packages are read under the same rules as the other kinds: a FIFO (which a
    // blocking open would wait on for good), a folder and a device are not files.
    ASSERT_EQ(::mkfifo((dir / "pipe.fwpkg").c_str(), 0600), 0);
    fs::create_directories(dir / "folder.fwpkg");
    fs::create_symlink("/dev/null", dir / "null.fwpkg");
    // Larger than an upload can be (sparse files: nothing is written): refused before
    // anything is allocated or read.
    {
        std::string header = multiPackage({{"VS-9", "PKG", ""}});
        header[header.size() - 4] = '\xFF';
        header[header.size() - 3] = '\xFF';
        header[header.size() - 2] = '\xFF';
        header[header.size() - 1] = '\xF0';
        writeFile(dir / "huge.fwpkg", header);
        fs::resize_file(dir / "huge.fwpkg", header.size() + 0xFFFFFFF0ull);
        writeFile(dir / "huge.pkg", singlePackage("VS-9", 100));
        fs::resize_file(dir / "huge.pkg", 5ull << 29); // 2.5 GiB
    }
    struct Case {
        std::string name, path;
        std::vector<std::string> expected;
    };
    std::vector<Case> const cases{
        {"not a package", (dir / "fw.zip").string(), {"finished " + std::to_string(E::WrongFile)}},
        {"missing .pkg", (dir / "none.pkg").string(), {"finished " + std::to_string(E::FileOpeningError)}},
        {"missing .fwpkg", (dir / "none.fwpkg").string(), {"finished " + std::to_string(E::FileOpeningError)}},
        {"unreadable .tgz", (dir / "folder.tgz").string(), {"finished " + std::to_string(E::FileOpeningError)}},
        {"FIFO .fwpkg", (dir / "pipe.fwpkg").string(), {"finished " + std::to_string(E::FileOpeningError)}},
        {"folder .fwpkg", (dir / "folder.fwpkg").string(), {"finished " + std::to_string(E::FileOpeningError)}},
        {"device .fwpkg", (dir / "null.fwpkg").string(), {"finished " + std::to_string(E::FileOpeningError)}},
        {"record of 4 GiB", (dir / "huge.fwpkg").string(), {"finished " + std::to_string(E::FileOpeningError)}},
        {"package of 2.5 GiB", (dir / "huge.pkg").string(), {"finished " + std::to_string(E::FileOpeningError)}},
        {"package for another model",
         (dir / "other.pkg").string(),
         {"incompatiblePackage " + std::to_string(tq::varn::VS9)}},
    };
    for (auto const& c : cases) {
        Recorder rec;
        {
            FirmwareUpdater updater(&rec);
            // The smaller IP text ("127.0.0.10") decides the type checked.
            updater.updateFirmware({{"127.0.0.2", tq::varn::VL6}, {"127.0.0.10", tq::varn::VS9}}, c.path);
        }
        EXPECT_EQ(rec.snapshot(), c.expected) << c.name;
    }
    { // Empty arguments start nothing.
        Recorder rec;
        FirmwareUpdater updater(&rec);
        updater.updateFirmware({}, (dir / "fw.zip").string());
        updater.updateFirmware({{"127.0.0.2", tq::varn::VS9}}, "");
        updater.shutdown();
        EXPECT_TRUE(rec.snapshot().empty());
    }
    fs::remove_all(dir);
}

// Pushed values shorter than a 32-bit integer are ignored, whatever their type; the
// unit's later decisive value ends the wait.
TEST_F(FirmwareUpdaterFleet, InstallationWaiterIgnoresShortOrUntypedValues)
{
    TQ_START_FLEET(R"({"units": [{"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10"}]})");
    PackageInstallationWaiter waiter("10.77.0.10", 10s);
    std::atomic<int> result{-1};
    std::thread t([&] { result = waiter.wait(); });
    ASSERT_TRUE(fleet->waitForJournal({{"op", "subscribe"}}, 1, 10s).size() == 1u);
    std::uint8_t const two[] = {2, 0, 0, 0};
    waiter.onAutoPush({}, 0, tq::varn::DataBuffer(two, 2, tq::varn::DataType::Int32)); // too short
    waiter.onAutoPush({}, 0, tq::varn::DataBuffer(two, 3, tq::varn::DataType::Byte));  // too short
    waiter.onAutoPush({}, 0, tq::varn::DataBuffer(tq::varn::DataType::Int32));         // empty
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(result.load(), -1) << "a short value ended the wait";
    EXPECT_NE(
        fleet->control(R"({"cmd": "push", "unit": "02:54:5A:00:00:01", "object": "HMI_UPDATE_STATUS", "value": 7})"),
        "");
    t.join();
    EXPECT_EQ(result.load(), E::InstallationFailed);
}

// The waiter's cancel check: a Cancel while no result has come ends the wait with
// Canceled; a result that came while the check ran (the check is asked without the
// waiter's mutex, so a push can be stored meanwhile) is taken instead.
TEST_F(FirmwareUpdaterFleet, InstallationWaiterEndsAtCancelUnlessAResultCameFirst)
{
    TQ_START_FLEET(R"({"units": [{"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10"}]})");
    struct Case {
        char const* what;
        std::optional<std::int32_t> pushedDuringCheck;
        E expected;
    };
    for (auto const& c : {Case{"Cancel, no result", std::nullopt, E::Canceled},
                          Case{"Cancel, result 2 stored meanwhile", 2, E::NoError},
                          Case{"Cancel, result 5 stored meanwhile", 5, E::InstallationFailed}}) {
        PackageInstallationWaiter waiter("10.77.0.10", 30s); // the limit is never reached
        int checks = 0;
        auto const result = waiter.wait([&] {
            if (++checks < 3)
                return false; // a few slices pass first
            if (c.pushedDuringCheck)
                waiter.onAutoPush({}, 0, tq::varn::int32Value(*c.pushedDuringCheck));
            return true;
        });
        EXPECT_EQ(result, c.expected) << c.what;
        EXPECT_EQ(checks, 3) << c.what;
    }
}

// A unit's failure stays with that unit: the others are updated and rebooted.
TEST_F(FirmwareUpdaterFleet, FailingUnitsDoNotStopTheOthers)
{
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.3, "install_interval": 0.3, "install_status": [2]}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10"},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11", "files": {"read_only": true}}]})");
    Recorder rec;
    FirmwareUpdater updater(&rec);
    auto limits = quickLimits();
    limits.upload = 4s;
    updater.setLimits(limits);
    // 10.77.0.99: nobody there. Its session, opened to reset the installation status
    // before anything is sent, fails: nothing is uploaded to it.
    runUpdate(updater, rec,
              {{"10.77.0.10", tq::varn::VP8}, {"10.77.0.11", tq::varn::VP8}, {"10.77.0.99", tq::varn::VP8}},
              file("fw.tgz", patternBytes(10000)));
    updater.shutdown();
    EXPECT_TRUE(rec.has("uploaded 10.77.0.10 0"));
    EXPECT_TRUE(rec.has("uploaded 10.77.0.11 " + std::to_string(E::AccessDenied)));
    EXPECT_TRUE(rec.has("uploaded 10.77.0.99 " + std::to_string(E::ConnectionFailed)))
        << ::testing::PrintToString(rec.snapshot());
    EXPECT_FALSE(rec.has("firstProgress 10.77.0.99"));
    EXPECT_FALSE(rec.has("installing 10.77.0.99"));
    EXPECT_TRUE(rec.has("rebooted 10.77.0.10 0"));
    EXPECT_FALSE(rec.has("rebooted 10.77.0.11"));
    EXPECT_FALSE(rec.has("rebooted 10.77.0.99"));
    EXPECT_EQ(rec.snapshot().back(), "finished 0");
}
