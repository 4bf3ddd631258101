// CurlHelper against stock third-party servers from Debian packages, set up as the units
// run theirs: vsftpd taking one session per client address (max_per_ip=1), and OpenSSH's
// sshd with internal-sftp. Each case repeats its sequence: a second session of one helper,
// or a new one opened while the server still counts the last, shows up as a failed run.
#include "SystemServers.h"
#include "FileContents.h"
#include "TempDir.h"
#include "transfer/CurlHelper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;
using R = CurlHelper::Result;
using tqtest::SystemServer;

using tqtest::readFile;
using tqtest::writeFile;

namespace {

constexpr int kRuns = 20;

class SystemServersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CurlHelper::globalInit(), 0); }

    void SetUp() override
    {
        ASSERT_TRUE(m_user.ok()) << m_user.error();
        chmod(m_dir.path().c_str(), 0755); // the server's user reaches the root below it
    }

    // A vsftpd serving `root` with one session per client address.
    void startVsftpd(fs::path const& root)
    {
        ASSERT_TRUE(m_user.own(root.string()));
        tqtest::SystemServerOptions o;
        o.root = root.string();
        o.maxPerIp = 1;
        ASSERT_TRUE(m_server.start(SystemServer::Kind::Vsftpd, m_user, o)) << m_server.error();
    }

    std::string url(std::string const& path) const { return m_server.baseUrl() + path; }

    tqtest::TempDir m_dir{"tq-system-servers"};
    tqtest::SystemUser m_user;
    SystemServer m_server;
};

// The firmware updater's and log retriever's sequence on one helper: list, download each
// file, list again, delete, upload; every run Ok, and each one sees what the last left.
TEST_F(SystemServersTest, VsftpdOneSessionPerClientListDownloadDeleteUpload)
{
    fs::path const root = m_dir.path() / "unit";
    writeFile(root / "A:" / "log" / "sys.log", "system");
    writeFile(root / "A:" / "log" / "app.log", std::string(100000, 'a'));
    fs::create_directories(root / "A:" / "log" / "archive");
    writeFile(root / "A:" / "update" / ".report", "report");
    writeFile(root / "A:" / "update" / "old.pkg", "old");
    startVsftpd(root);
    std::string const logUrl = url("/A:/log/");
    std::string const updateUrl = url("/A:/update/");
    int ok = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        CurlHelper curl(m_user.login());
        ASSERT_TRUE(curl.isValid());
        fs::path const local = m_dir.path() / ("local" + std::to_string(run));
        auto logs = curl.listDirectory(logUrl);
        ASSERT_EQ(logs.result, R::Ok);
        std::sort(logs.files.begin(), logs.files.end());
        EXPECT_EQ(logs.files, (std::vector<std::string>{"app.log", "sys.log"}));
        EXPECT_EQ(logs.folders, std::vector<std::string>{"archive"});
        bool downloads = true;
        for (auto const& f : logs.files)
            downloads = curl.downloadFile(logUrl, f, local.string() + "/") == R::Ok && downloads;
        EXPECT_TRUE(downloads);
        EXPECT_EQ(readFile(local / "sys.log"), "system");
        EXPECT_EQ(readFile(local / "app.log").size(), 100000u);
        auto update = curl.listDirectory(updateUrl);
        ASSERT_EQ(update.result, R::Ok);
        bool deletions = true;
        for (auto const& f : update.files)
            if (f != ".report")
                deletions = curl.deleteFile(updateUrl, f) == R::Ok && deletions;
        EXPECT_TRUE(deletions);
        std::string const package = "package " + std::to_string(run);
        EXPECT_EQ(curl.uploadData(updateUrl, "tqupdate.pkg", package, {}, {}), R::Ok);
        EXPECT_EQ(readFile(root / "A:" / "update" / "tqupdate.pkg"), package);
        EXPECT_TRUE(fs::exists(root / "A:" / "update" / ".report"));
        EXPECT_FALSE(fs::exists(root / "A:" / "update" / "old.pkg"));
        if (!HasFailure())
            ++ok;
    }
    EXPECT_EQ(ok, kRuns);
    std::printf("vsftpd max_per_ip=1, list/download/list/delete/upload: %d of %d runs Ok\n", ok, kRuns);
}

// An empty folder lists as Ok with nothing in it, a missing one fails; then a helper that
// just uploaded (and closed its session) lists at once.
TEST_F(SystemServersTest, VsftpdEmptyFolderAndListingRightAfterAnUpload)
{
    fs::path const root = m_dir.path() / "unit";
    fs::create_directories(root / "A:" / "log");
    fs::create_directories(root / "A:" / "update");
    startVsftpd(root);
    int ok = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        CurlHelper curl(m_user.login());
        auto empty = curl.listDirectory(url("/A:/log/"));
        EXPECT_EQ(empty.result, R::Ok);
        EXPECT_TRUE(empty.files.empty() && empty.folders.empty());
        EXPECT_EQ(curl.listDirectory(url("/A:/nothing/")).result, R::Failed);
        EXPECT_EQ(curl.uploadData(url("/A:/update/"), "lock", std::string(), {}, {}), R::Ok);
        auto after = curl.listDirectory(url("/A:/update/"));
        EXPECT_EQ(after.result, R::Ok);
        EXPECT_EQ(after.files, std::vector<std::string>{"lock"});
        EXPECT_EQ(curl.deleteFile(url("/A:/update/"), "lock"), R::Ok);
        if (!HasFailure())
            ++ok;
    }
    EXPECT_EQ(ok, kRuns);
    std::printf("vsftpd max_per_ip=1, empty folder: %d of %d runs Ok\n", ok, kRuns);
}

// The compressed-package path over SFTP: an empty "lock", then "tqupdate.tgz", each upload
// on a fresh session, with progress reported in bytes. The check of the uploaded file's size
// runs on the upload's session: sshd (one session per connection, one login at a time) lets
// in exactly one session per upload.
TEST_F(SystemServersTest, SshdTgzUploadAfterLock)
{
    tqtest::SftpRootDir root;
    ASSERT_FALSE(root.path().empty());
    fs::path const update = fs::path(root.path()) / "update";
    fs::create_directories(update);
    ASSERT_TRUE(m_user.own(update.string()));
    tqtest::SystemServerOptions o;
    o.root = root.path();
    ASSERT_TRUE(m_server.start(SystemServer::Kind::Sshd, m_user, o)) << m_server.error();
    std::string payload(300 * 1000 + 7, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 251);
    int ok = 0;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        CurlHelper curl(m_user.login());
        int last = -1;
        EXPECT_EQ(curl.uploadData(url("/update/"), "lock", std::string(), {}, {}), R::Ok);
        EXPECT_EQ(curl.uploadData(url("/update/"), "tqupdate.tgz", payload, {}, [&](int sent) { last = sent; }), R::Ok);
        EXPECT_EQ(last, static_cast<int>(payload.size()));
        EXPECT_EQ(readFile(update / "lock"), "");
        EXPECT_EQ(readFile(update / "tqupdate.tgz"), payload);
        fs::remove(update / "tqupdate.tgz");
        if (!HasFailure())
            ++ok;
    }
    EXPECT_EQ(ok, kRuns);
    std::string const log = m_server.logText();
    std::size_t logins = 0;
    for (std::size_t at = log.find("Accepted password for "); at != std::string::npos;
         at = log.find("Accepted password for ", at + 1))
        ++logins;
    EXPECT_EQ(logins, 2u * kRuns) << log;
    std::printf("sshd, lock + tqupdate.tgz: %d of %d runs Ok\n", ok, kRuns);
}

} // namespace
