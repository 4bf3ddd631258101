// The firmware updater and the log retriever against units whose file servers are stock
// ones from Debian: vsftpd set up as the units run theirs (one session per client address:
// max_per_ip=1), and OpenSSH's sshd for SFTP. The simulated fleet (tools/fleet) keeps the
// units' own varn protocol; its own FTP or SFTP server is off ("files": {"ftp": false}) and
// the test runs one server per unit on the unit's address, port 21 or 22, in the fleet's
// namespace. vsftpd serves the unit's root; sshd a root-owned folder of its own, which the
// simulator watches ("upload_watch") to install what is uploaded there.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include <sys/stat.h>

#include "ChildProcess.h"
#include "ReportLines.h"
#include "SystemServers.h"
#include "WorkerFleet.h"
#include "varn_models/DeviceType.h"
#include "workers/FirmwareUpdater.h"
#include "workers/LogRetriever.h"

using namespace std::chrono_literals;
using namespace workertest;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 20;

class UpdaterEvents : public FirmwareUpdater::Delegate, public ReportLines {
public:
    void onFinished(FirmwareUpdater::Error e) override { add("finished " + std::to_string(e)); }
    void onUnitUploadFinished(std::string const& ip, FirmwareUpdater::Error e) override
    {
        add("uploaded " + ip + " " + std::to_string(e));
    }
    void onUnitRebootFinished(std::string const& ip, FirmwareUpdater::Error e) override
    {
        add("rebooted " + ip + " " + std::to_string(e));
    }
};

class RetrieverEvents : public LogRetriever::Delegate, public ReportLines {
public:
    void onLogRetrievalFinished(LogRetriever::Error e) override { add("finished " + std::to_string(e)); }
    void onUnitDownloadFinished(std::string const& ip, LogRetriever::Error e) override
    {
        add("unitFinished " + ip + " " + std::to_string(e));
    }
};

// A single ".pkg" package for `model`.
std::string singlePackage(std::string const& model, std::size_t bodySize, unsigned seed)
{
    std::string out = "PKGHEAD!INFO....";
    std::string name = model;
    name.resize(32, '\0');
    return out + name + patternBytes(bodySize, seed);
}

class SystemServerUnits : public WorkerFleet {
protected:
    void SetUp() override
    {
        WorkerFleet::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(m_user.ok()) << m_user.error();
        CurlHelper::setCredentials(m_user.login());
    }
    void TearDown() override
    {
        m_servers.clear(); // before the fleet's namespace goes
        WorkerFleet::TearDown();
        CurlHelper::setCredentials(CurlHelper::defaultCredentials());
    }

    // Starts vsftpd for the unit `mac` on `ip`:21 with the unit's root.
    void serveWithVsftpd(std::string const& mac, std::string const& ip, int maxPerIp = 1)
    {
        startServer(tqtest::SystemServer::Kind::Vsftpd, root(mac), ip, 21, maxPerIp);
    }
    void startServer(tqtest::SystemServer::Kind kind, std::string const& unitRoot, std::string const& ip, int port,
                     int maxPerIp = 1)
    {
        if (kind == tqtest::SystemServer::Kind::Vsftpd) {
            // The server's user reaches the root (the fleet's folders are the test's own).
            for (fs::path p = unitRoot; p != p.root_path() && p != "/tmp"; p = p.parent_path())
                chmod(p.c_str(), 0755);
            ASSERT_TRUE(m_user.own(unitRoot));
        }
        tqtest::SystemServerOptions o;
        o.root = unitRoot;
        o.address = ip;
        o.port = port;
        o.maxPerIp = maxPerIp;
        o.netns = "/run/netns/" + fleet->fleetNamespace();
        auto server = std::make_unique<tqtest::SystemServer>();
        ASSERT_TRUE(server->start(kind, m_user, o)) << server->error();
        m_servers.push_back(std::move(server));
    }

    // One firmware update of `units` with `path`, to its end, with limits that leave room for
    // a server slow to let a session go.
    static void runUpdate(UpdaterEvents& events, std::map<std::string, int> const& units, fs::path const& path)
    {
        FirmwareUpdater updater(&events);
        FirmwareUpdater::Limits l;
        l.upload = 20s;
        l.installation = 4s;
        l.transfer = 5s;
        updater.setLimits(l);
        updater.updateFirmware(units, path.string());
        EXPECT_TRUE(events.waitFor("finished"));
        updater.shutdown();
    }

    tqtest::SystemUser m_user;
    std::vector<std::unique_ptr<tqtest::SystemServer>> m_servers;
};

std::string const kUnits = R"({"defaults": {"reboot_time": 0.1, "files": {"ftp": false}}, "units": [
    {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "files": {"tree": {
        "A:/update/.report": "last result", "A:/update/old.pkg": "old",
        "A:/log/system.log": "boot ok\n", "A:/log/trace/2026/a.log": "deep a", "A:/log/ab/skipped.log": "two"}}},
    {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11", "files": {"tree": {
        "A:/update/notes.txt": "n", "A:/log/panel.log": "panel"}}}]})";

} // namespace

// Upload (after the old files are deleted), installation and reboot of both units, again
// and again: every run ends Ok with the package in place and one reboot per unit.
TEST_F(SystemServerUnits, PkgFirmwareUpdateOfTwoUnits)
{
    TQ_START_FLEET(kUnits);
    serveWithVsftpd("02:54:5A:00:00:01", "10.77.0.10");
    serveWithVsftpd("02:54:5A:00:00:02", "10.77.0.11");
    std::map<std::string, int> const units{{"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}};
    int ok = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::string const pkg = singlePackage("VS-9", 200 * 1000 + static_cast<std::size_t>(run), run);
        fs::path const path = scratch / "fw.pkg";
        writeFile(path, pkg);
        UpdaterEvents events;
        runUpdate(events, units, path);
        EXPECT_TRUE(events.has("finished 0")) << events.all();
        for (auto const& [ip, type] : units) {
            EXPECT_TRUE(events.has("uploaded " + ip + " 0")) << events.all();
            EXPECT_TRUE(events.has("rebooted " + ip + " 0")) << events.all();
        }
        std::map<std::string, std::string> const first{{".report", "last result"}, {"tqupdate.pkg", pkg}};
        std::map<std::string, std::string> const second{{"tqupdate.pkg", pkg}};
        EXPECT_EQ(treeOf(root("02:54:5A:00:00:01") + "/A:/update"), first);
        EXPECT_EQ(treeOf(root("02:54:5A:00:00:02") + "/A:/update"), second);
        auto const reboots = fleet->waitForJournal({{"event", "reboot-done"}}, 2u * (run + 1), 10s);
        EXPECT_EQ(reboots.size(), 2u * (run + 1));
        if (!HasFailure())
            ++ok;
    }
    EXPECT_EQ(ok, kRuns);
    std::printf("vsftpd units, .pkg firmware update of two units: %d of %d runs Ok\n", ok, kRuns);
}

// The log tree of a unit served by vsftpd arrives whole in the archive (checked by unzip).
TEST_F(SystemServerUnits, LogRetrievalIntoTheArchive)
{
    TQ_START_FLEET(kUnits);
    serveWithVsftpd("02:54:5A:00:00:01", "10.77.0.10");
    serveWithVsftpd("02:54:5A:00:00:02", "10.77.0.11");
    writeFile(fs::path(root("02:54:5A:00:00:01")) / "A:/log/trace/blob.bin", patternBytes(300 * 1000 + 5, 4));
    ASSERT_TRUE(m_user.own(root("02:54:5A:00:00:01")));
    std::map<std::string, int> const units{{"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}};
    std::map<std::string, std::map<std::string, std::string>> expected;
    for (auto const& [ip, mac] : {std::pair<std::string, std::string>{"10.77.0.10", "02:54:5A:00:00:01"},
                                  std::pair<std::string, std::string>{"10.77.0.11", "02:54:5A:00:00:02"}}) {
        for (auto const& [rel, content] : treeOf(fs::path(root(mac)) / "A:/log"))
            if (rel.rfind("ab/", 0) != 0) // two-character folders are left out
                expected[ip][rel] = content;
    }
    int ok = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::path const dest = scratch / ("dest" + std::to_string(run));
        RetrieverEvents events;
        {
            LogRetriever retriever(&events);
            retriever.setTransferTimeout(5s);
            retriever.retrieveLogs(units, dest.string());
            ASSERT_TRUE(events.waitFor("finished"));
        }
        EXPECT_TRUE(events.has("finished 0")) << events.all();
        EXPECT_TRUE(events.has("unitFinished 10.77.0.10 0")) << events.all();
        EXPECT_TRUE(events.has("unitFinished 10.77.0.11 0")) << events.all();
        fs::path zip;
        for (auto const& e : fs::directory_iterator(dest))
            if (e.path().extension() == ".zip")
                zip = e.path();
        ASSERT_FALSE(zip.empty());
        fs::path const out = scratch / ("unzipped" + std::to_string(run));
        fs::create_directories(out);
        std::string const cmd = "/usr/bin/unzip -q '" + zip.string() + "' -d '" + out.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        fs::path top;
        for (auto const& e : fs::directory_iterator(out))
            top = e.path(); // the one time-stamp folder
        for (auto const& [ip, tree] : expected)
            EXPECT_EQ(treeOf(top / ip), tree) << ip;
        if (!HasFailure())
            ++ok;
    }
    EXPECT_EQ(ok, kRuns);
    std::printf("vsftpd units, log retrieval of two units: %d of %d runs Ok\n", ok, kRuns);
}

// The compressed-package path over SFTP to a unit served by sshd: "lock", then
// "tqupdate.tgz", the installation results the unit pushes once the upload is closed, and
// the reboot.
TEST_F(SystemServerUnits, TgzFirmwareUpdateThroughSshd)
{
    tqtest::SftpRootDir sftpRoot;
    ASSERT_FALSE(sftpRoot.path().empty());
    fs::path const update = fs::path(sftpRoot.path()) / "update";
    fs::create_directories(update);
    ASSERT_TRUE(m_user.own(update.string()));
    TQ_START_FLEET(R"({"defaults": {"reboot_time": 0.1, "install_interval": 0.2}, "units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "install_status": [1, 2],
         "files": {"sftp": false, "upload_watch": ")" +
                   sftpRoot.path() + R"("}}]})");
    startServer(tqtest::SystemServer::Kind::Sshd, sftpRoot.path(), "10.77.0.10", 22);
    std::map<std::string, int> const units{{"10.77.0.10", tq::varn::VP8}};
    constexpr int kTgzRuns = 5;
    int ok = 0;
    for (int run = 0; run < kTgzRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::string const tgz = patternBytes(200 * 1000 + static_cast<std::size_t>(run), 9 + run);
        fs::path const path = scratch / "fw.tgz";
        writeFile(path, tgz);
        UpdaterEvents events;
        runUpdate(events, units, path);
        EXPECT_TRUE(events.has("finished 0")) << events.all();
        EXPECT_TRUE(events.has("uploaded 10.77.0.10 0")) << events.all();
        EXPECT_TRUE(events.has("rebooted 10.77.0.10 0")) << events.all();
        EXPECT_EQ(fs::file_size(update / "lock"), 0u);
        EXPECT_EQ(readFile(update / "tqupdate.tgz"), tgz);
        auto const installs = fleet->waitForJournal({{"event", "install-status"}, {"value", "2"}}, run + 1u, 5s);
        EXPECT_EQ(installs.size(), run + 1u);
        // The next run opens its session before anything is uploaded: the unit must be
        // back from this run's reboot by then.
        EXPECT_EQ(fleet->waitForJournal({{"event", "reboot-done"}}, run + 1u, 10s).size(), run + 1u);
        if (!HasFailure())
            ++ok;
    }
    std::vector<std::string> uploads;
    for (auto const& e : fleet->journal())
        if (e.count("event") && e.at("event") == "sftp-upload" && uploads.size() < 2)
            uploads.push_back(e.at("path"));
    EXPECT_EQ(uploads, (std::vector<std::string>{"/update/lock", "/update/tqupdate.tgz"}));
    EXPECT_EQ(ok, kTgzRuns);
    std::printf("sshd unit, .tgz firmware update: %d of %d runs Ok\n", ok, kTgzRuns);
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Sets the scanner side's end of the link up or down (this thread is on the scanner side).
bool setLink(std::string const& interface, bool up)
{
    return tqtest::runProcess({"/usr/sbin/ip", "link", "set", "dev", interface, up ? "up" : "down"},
                              {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, 20s)
               .exitCode == 0;
}

} // namespace

// vsftpd whose link drops right after a listing (the scanner side's veth set down): the
// next request ends within its time-out, an upload cancelled after 1 s at once (it closes
// the kept session first), and the helper's end (which closes the kept session) within the
// close bound. The limits are hang guards (a close that waited for the QUIT reply took
// 120 s); the times measured are printed.
TEST_F(SystemServerUnits, LinkDroppedAfterAListingEndsEveryRequestInTime)
{
    TQ_START_FLEET(kUnits);
    // Sessions cut off by the dropped link stay open on the server's side: any number of
    // sessions per client, or the next run would be refused.
    serveWithVsftpd("02:54:5A:00:00:01", "10.77.0.10", 0);
    std::string const folder = "ftp://10.77.0.10/A:/update/";
    std::string const link = fleet->scannerInterface();
    // A helper with a session kept after a listing, and the link down.
    auto const listedThenDropped = [&] {
        auto curl = std::make_unique<CurlHelper>();
        CurlHelper::Timeouts t;
        t.transfer = 3s;
        t.upload = 10s;
        curl->setTimeouts(t);
        EXPECT_TRUE(setLink(link, true));
        // The link may take a moment to carry traffic again: asked until Ok.
        CurlHelper::ListResult listing;
        for (int attempt = 0; attempt < 50 && listing.result != CurlHelper::Ok; ++attempt)
            listing = curl->listDirectory(folder);
        EXPECT_EQ(listing.result, CurlHelper::Ok);
        EXPECT_TRUE(setLink(link, false));
        return curl;
    };
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        auto curl = listedThenDropped();
        std::atomic<bool> cancel{false};
        std::thread canceller([&] {
            std::this_thread::sleep_for(1s);
            cancel = true;
        });
        auto start = std::chrono::steady_clock::now();
        CurlHelper::Result const upload =
            curl->uploadData(folder, "tqupdate.pkg", std::string(1000, 'u'), [&] { return cancel.load(); }, {});
        double const uploadTime = secondsSince(start);
        canceller.join();
        // The upload never reached the unit: the link is down (Failed, or Aborted once cancelled).
        EXPECT_NE(upload, CurlHelper::Ok);

        curl = listedThenDropped();
        start = std::chrono::steady_clock::now();
        EXPECT_EQ(curl->deleteFile(folder, "none.bin"), CurlHelper::TimedOut);
        double const deletion = secondsSince(start);

        curl = listedThenDropped();
        start = std::chrono::steady_clock::now();
        curl.reset();
        double const end = secondsSince(start);
        std::printf("vsftpd, link dropped after a listing, run %d: upload cancelled at 1 s ended after %.2f s "
                    "(result %d), deletion %.2f s (time-out 3 s), helper's end %.2f s\n",
                    run, uploadTime, static_cast<int>(upload), deletion, end);
        EXPECT_LT(uploadTime, 6.0);
        EXPECT_LT(deletion, 10.0);
        EXPECT_LT(end, 5.0);
    }
    EXPECT_TRUE(setLink(link, true));
}
