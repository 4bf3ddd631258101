// CurlHelper against real FTP and SFTP servers on loopback (tools/fileservers), started by
// the test. Each case runs in its own process (CTest), so servers start lazily, per need, and
// a case that needs several starts them at once.
#include "transfer/CurlHelper.h"
#include "FileContents.h"
#include "FileServers.h"
#include "TempDir.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using tqtest::FileServer;
using tqtest::FileServerOptions;
using R = CurlHelper::Result;

using tqtest::readFile;
using tqtest::writeFile;

namespace {

using tqtest::TempDir;

// A listening socket that never accepts: connections complete in the kernel and then hear
// nothing, as with a hung unit.
struct SilentListener {
    int fd = -1;
    int port = 0;
    SilentListener()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 16);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { close(fd); }
};

// A loopback port with nothing listening.
int closedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class CurlHelperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CurlHelper::globalInit(), 0); }

    // Unit file system: root/A:/update, root/A:/log, root/update, plus a locked folder.
    void SetUp() override
    {
        fs::create_directories(root() / "A:" / "update");
        fs::create_directories(root() / "A:" / "log");
        fs::create_directories(root() / "A:" / "locked");
        fs::create_directories(root() / "update");
        fs::create_directories(root() / "locked");
    }

    fs::path root() const { return m_dir.path() / "root"; }
    fs::path local() const { return m_dir.path() / "local"; }

    FileServerOptions optionsFor(std::string const& which) const
    {
        FileServerOptions o;
        o.locked = {"A:/locked", "locked"};
        if (which == "ftp-ro" || which == "sftp-ro")
            o.readOnly = true;
        if (which == "ftp-slow" || which == "sftp-slow")
            o.rate = 256 * 1024;
        if (which == "ftp-one")
            o.sessionsPerClient = 1;
        return o;
    }
    static FileServer::Kind kindOf(std::string const& which)
    {
        return which.rfind("sftp", 0) == 0 ? FileServer::Kind::Sftp : FileServer::Kind::Ftp;
    }
    // Starts the servers named at once (each Python server takes a while to start).
    void startServers(std::vector<std::string> const& which)
    {
        for (auto const& w : which) {
            auto& s = m_servers[w];
            if (s)
                continue;
            s = std::make_unique<FileServer>();
            EXPECT_TRUE(s->launch(kindOf(w), root().string(), optionsFor(w))) << s->error();
        }
        for (auto const& w : which)
            EXPECT_TRUE(m_servers[w]->awaitPort()) << w << ": " << m_servers[w]->error();
    }
    FileServer& server(std::string const& which)
    {
        startServers({which});
        return *m_servers[which];
    }
    std::string url(std::string const& which, std::string const& path) { return server(which).baseUrl() + path; }

    static CurlHelper::Timeouts quick()
    {
        CurlHelper::Timeouts t;
        t.transfer = std::chrono::milliseconds(500);
        t.upload = std::chrono::milliseconds(500);
        return t;
    }

    TempDir m_dir;
    std::map<std::string, std::unique_ptr<FileServer>> m_servers;
};

// ---------------------------------------------------------------------------------------
// Outcomes of failed and edge-case requests, as the users see them.

TEST_F(CurlHelperTest, OutcomeTable)
{
    SilentListener silent;
    std::string const refused = "ftp://127.0.0.1:" + std::to_string(closedPort());
    std::string const hung = "ftp://127.0.0.1:" + std::to_string(silent.port);
    std::string const hungSftp = "sftp://127.0.0.1:" + std::to_string(silent.port);
    std::string const payload(1000, 'x');
    startServers({"ftp", "ftp-one", "sftp", "ftp-ro", "sftp-ro"});

    enum Op { List, Upload, Delete, Download };
    struct Case {
        char const* what;
        Op op;
        std::string folder;
        char const* login; // nullptr: the default
        R expected;
    };
    std::vector<Case> const cases{
        {"refused connection, listing", List, refused + "/A:/log/", nullptr, R::Failed},
        {"refused connection, upload", Upload, refused + "/A:/update/", nullptr, R::Failed},
        {"missing folder, listing", List, url("ftp", "/A:/nothing/"), nullptr, R::Failed},
        // FTP answers 550 to the change into a missing folder: libcurl calls it access denied.
        {"missing folder, upload", Upload, url("ftp", "/A:/nothing/"), nullptr, R::AccessDenied},
        {"missing folder, download", Download, url("ftp", "/A:/nothing/"), nullptr, R::Failed},
        {"wrong password, listing", List, url("ftp-one", "/A:/log/"), "vax:wrong", R::Failed},
        {"wrong password, upload", Upload, url("ftp-one", "/A:/update/"), "vax:wrong", R::Failed},
        {"wrong password, sftp upload", Upload, url("sftp", "/update/"), "vax:wrong", R::Failed},
        {"silent listener, listing", List, hung + "/A:/log/", nullptr, R::TimedOut},
        {"silent listener, upload", Upload, hung + "/A:/update/", nullptr, R::TimedOut},
        {"silent listener, delete", Delete, hung + "/A:/update/", nullptr, R::TimedOut},
        {"silent listener, download", Download, hung + "/A:/log/", nullptr, R::TimedOut},
        {"silent listener, sftp upload", Upload, hungSftp + "/update/", nullptr, R::TimedOut},
        {"ftp folder refused, upload", Upload, url("ftp", "/A:/locked/"), nullptr, R::AccessDenied},
        {"ftp folder refused, listing", List, url("ftp", "/A:/locked/"), nullptr, R::Failed},
        {"ftp write refused (550 to STOR), upload", Upload, url("ftp-ro", "/A:/update/"), nullptr, R::Failed},
        {"sftp write refused, upload", Upload, url("sftp-ro", "/update/"), nullptr, R::AccessDenied},
        {"sftp folder refused, upload", Upload, url("sftp", "/locked/"), nullptr, R::AccessDenied},
        {"ftp delete refused", Delete, url("ftp-ro", "/A:/update/"), nullptr, R::Failed},
    };
    writeFile(root() / "A:" / "update" / "victim.bin", "v");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        CurlHelper curl = c.login ? CurlHelper(std::string(c.login)) : CurlHelper();
        ASSERT_TRUE(curl.isValid());
        if (c.expected == R::TimedOut)
            curl.setTimeouts(quick());
        switch (c.op) {
        case List: {
            auto r = curl.listDirectory(c.folder);
            EXPECT_EQ(r.result, c.expected);
            EXPECT_TRUE(r.files.empty() && r.folders.empty());
            break;
        }
        case Upload: EXPECT_EQ(curl.uploadData(c.folder, "tqupdate.pkg", payload, {}, {}), c.expected); break;
        case Delete: EXPECT_EQ(curl.deleteFile(c.folder, "victim.bin"), c.expected); break;
        case Download:
            EXPECT_EQ(curl.downloadFile(c.folder, "x.log", local().string() + "/"), c.expected);
            EXPECT_FALSE(fs::exists(local() / "x.log"));
            break;
        }
    }
    EXPECT_TRUE(fs::exists(root() / "A:" / "update" / "victim.bin"));
    EXPECT_FALSE(fs::exists(root() / "A:" / "update" / "tqupdate.pkg"));
}

TEST_F(CurlHelperTest, UploadsOverFtpAndSftpIncludingEmptyFiles)
{
    std::string payload(300 * 1000 + 7, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 251);
    std::string const empty;
    CurlHelper curl;
    for (auto [base, folder] : {std::pair{url("ftp-one", "/A:/update/"), root() / "A:" / "update"},
                                std::pair{url("sftp", "/update/"), root() / "update"}}) {
        SCOPED_TRACE(base);
        int lastProgress = -1, calls = 0;
        EXPECT_EQ(curl.uploadData(
                      base, "tqupdate.bin", payload, [] { return false; },
                      [&](int sent) {
                          EXPECT_GT(sent, lastProgress);
                          lastProgress = sent;
                          ++calls;
                      }),
                  R::Ok);
        EXPECT_EQ(lastProgress, static_cast<int>(payload.size()));
        EXPECT_GT(calls, 0);
        EXPECT_EQ(readFile(folder / "tqupdate.bin"), payload);

        int emptyCalls = 0;
        EXPECT_EQ(curl.uploadData(base, "lock", empty, {},
                                  [&](int sent) {
                                      EXPECT_EQ(sent, 0);
                                      ++emptyCalls;
                                  }),
                  R::Ok);
        ASSERT_TRUE(fs::exists(folder / "lock"));
        EXPECT_EQ(fs::file_size(folder / "lock"), 0u);
    }
}

// A buffer that offers read(offset, dest, n) (as basekit::FileSnapshot does) is read through
// it, piece by piece straight into libcurl's buffer, never through data(); the pieces follow
// each other from the start to the end.
struct PieceSource {
    std::string bytes;
    mutable std::vector<std::pair<std::size_t, std::size_t>> reads; // offset, count
    std::size_t size() const { return bytes.size(); }
    bool read(std::size_t offset, std::uint8_t* dest, std::size_t n) const
    {
        reads.emplace_back(offset, n);
        std::memcpy(dest, bytes.data() + offset, n);
        return true;
    }
};

TEST_F(CurlHelperTest, UploadsASourceReadInPieces)
{
    PieceSource source;
    source.bytes.resize(5 * 65536 + 99);
    for (std::size_t i = 0; i < source.bytes.size(); ++i)
        source.bytes[i] = static_cast<char>(i * 11 + i / 509);
    CurlHelper curl;
    for (auto [base, folder] : {std::pair{url("ftp", "/A:/update/"), root() / "A:" / "update"},
                                std::pair{url("sftp", "/update/"), root() / "update"}}) {
        SCOPED_TRACE(base);
        source.reads.clear();
        int lastProgress = -1;
        EXPECT_EQ(curl.uploadData(base, "pieces.pkg", source, {}, [&](int sent) { lastProgress = sent; }), R::Ok);
        EXPECT_EQ(readFile(folder / "pieces.pkg"), source.bytes);
        EXPECT_EQ(lastProgress, static_cast<int>(source.bytes.size()));
        ASSERT_FALSE(source.reads.empty());
        std::size_t next = 0;
        for (auto [offset, n] : source.reads) {
            EXPECT_EQ(offset, next);
            EXPECT_GT(n, 0u);
            EXPECT_LE(n, 65536u);
            next = offset + n;
        }
        EXPECT_EQ(next, source.bytes.size());
    }
}

TEST_F(CurlHelperTest, CancelDuringUploadAborts)
{
    std::string const payload(4 * 1024 * 1024, 'c'); // ~16 s at the server's pace
    for (char const* which : {"ftp-slow", "sftp-slow"}) {
        SCOPED_TRACE(which);
        std::string const base = std::string(which) == "ftp-slow" ? url(which, "/A:/update/") : url(which, "/update/");
        CurlHelper curl;
        int sent = 0;
        auto start = std::chrono::steady_clock::now();
        R r = curl.uploadData(
            base, "tqupdate.pkg", payload, [&] { return sent > 200 * 1024; }, [&](int s) { sent = s; });
        EXPECT_EQ(r, R::Aborted);
        // A hang guard well under the 16 s the whole upload takes at the server's pace.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
        EXPECT_LT(sent, static_cast<int>(payload.size()));
    }
}

// A progress or cancel function that throws, or a source whose read fails or throws, ends
// its upload as Failed: nothing is thrown through libcurl, and the helper serves the next
// upload as usual.
TEST_F(CurlHelperTest, ThrowingUploadFunctionsFailTheUploadOnly)
{
    std::string const payload(256 * 1024, 'p');
    // Reads the payload until `offset` is reached, then fails (false) or throws.
    auto const sourceFailingAt = [&](std::size_t at, bool throws) {
        return CurlHelper::UploadSource{payload.size(),
                                        [&payload, at, throws](std::size_t offset, std::uint8_t* dest, std::size_t n) {
                                            if (offset + n > at) {
                                                if (throws)
                                                    throw std::runtime_error("read failed");
                                                return false;
                                            }
                                            std::memcpy(dest, payload.data() + offset, n);
                                            return true;
                                        }};
    };
    for (char const* which : {"ftp", "sftp"}) {
        SCOPED_TRACE(which);
        std::string const base = std::string(which) == "ftp" ? url(which, "/A:/update/") : url(which, "/update/");
        CurlHelper curl;
        R r = R::Ok;
        EXPECT_NO_THROW(
            r = curl.uploadData(base, "a.pkg", payload, {}, [](int) { throw std::runtime_error("progress failed"); }));
        EXPECT_EQ(r, R::Failed);
        EXPECT_NO_THROW(r = curl.uploadData(base, "b.pkg", payload,
                                            []() -> bool { throw std::runtime_error("cancel failed"); }, {}));
        EXPECT_EQ(r, R::Failed);
        for (bool throws : {false, true}) {
            EXPECT_NO_THROW(r = curl.uploadFrom(base, "d.pkg", sourceFailingAt(100 * 1024, throws), {}, {}));
            EXPECT_EQ(r, R::Failed) << (throws ? "read throws" : "read fails");
        }
        EXPECT_EQ(curl.uploadData(base, "c.pkg", payload, {}, {}), R::Ok);
    }
    EXPECT_EQ(readFile(root() / "A:" / "update" / "c.pkg"), payload);
    EXPECT_EQ(readFile(root() / "update" / "c.pkg"), payload);
}

TEST_F(CurlHelperTest, UploadOf2GiBOrMoreIsRefusedBeforeConnecting)
{
    // Refused on the size alone: the bytes are never read.
    static std::uint8_t const one = 0;
    SilentListener silent; // a request would hang here until its time-out
    CurlHelper curl;
    EXPECT_EQ(curl.uploadBytes("ftp://127.0.0.1:" + std::to_string(silent.port) + "/A:/update/", "big.pkg", &one,
                               std::size_t(1) << 31, {}, {}),
              R::Failed);
    // No connection was even opened: nothing waits in the listener's queue.
    pollfd pending{silent.fd, POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 0), 0);
}

// ---------------------------------------------------------------------------------------
// Deletions

TEST_F(CurlHelperTest, DeleteRunsInTheNamedFolderOnAFreshConnection)
{
    writeFile(root() / "old.bin", "login folder copy");
    writeFile(root() / "A:" / "update" / "old.bin", "update folder copy");
    CurlHelper curl;
    EXPECT_EQ(curl.deleteFile(url("ftp-one", "/A:/update/"), "old.bin"), R::Ok);
    EXPECT_FALSE(fs::exists(root() / "A:" / "update" / "old.bin"));
    EXPECT_EQ(readFile(root() / "old.bin"), "login folder copy");

    // After a listing on the same handle (connection reused) too; then a missing file fails.
    writeFile(root() / "A:" / "update" / "second.bin", "x");
    auto list = curl.listDirectory(url("ftp-one", "/A:/update/"));
    ASSERT_EQ(list.result, R::Ok);
    EXPECT_EQ(curl.deleteFile(url("ftp-one", "/A:/update/"), "second.bin"), R::Ok);
    EXPECT_FALSE(fs::exists(root() / "A:" / "update" / "second.bin"));
    EXPECT_EQ(curl.deleteFile(url("ftp-one", "/A:/update/"), "second.bin"), R::Failed);
    EXPECT_EQ(curl.deleteFile(url("ftp-one", "/A:/update/"), "a\r\nDELE old.bin"), R::Failed);
    EXPECT_TRUE(fs::exists(root() / "old.bin"));
}

// A unit whose server takes one session per client: a helper never holds a second
// connection, whatever mix of listings, downloads, deletions and uploads it runs.
TEST_F(CurlHelperTest, OneSessionPerClientServesEveryOperationInTurn)
{
    auto update = root() / "A:" / "update";
    auto log = root() / "A:" / "log";
    writeFile(log / "sys.log", "system");
    writeFile(log / "app.log", "application");
    writeFile(update / "old.bin", "old");
    CurlHelper curl;
    // A second session would wait for good: bound every request.
    CurlHelper::Timeouts limits;
    limits.transfer = limits.upload = std::chrono::seconds(3);
    curl.setTimeouts(limits);
    std::string const logUrl = url("ftp-one", "/A:/log/");
    std::string const updateUrl = url("ftp-one", "/A:/update/");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto logs = curl.listDirectory(logUrl);
        ASSERT_EQ(logs.result, R::Ok);
        EXPECT_EQ(logs.files.size(), 2u);
        EXPECT_EQ(curl.downloadFile(logUrl, "sys.log", (local() / "one").string() + "/"), R::Ok);
        EXPECT_EQ(curl.downloadFiles(logUrl + "*.log", (local() / "all").string() + "/"), R::Ok);
        EXPECT_EQ(curl.downloadFile(logUrl, "app.log", (local() / "one").string() + "/"), R::Ok);
        auto before = curl.listDirectory(updateUrl);
        ASSERT_EQ(before.result, R::Ok);
        for (auto const& f : before.files)
            EXPECT_EQ(curl.deleteFile(updateUrl, f), R::Ok) << f;
        std::string const payload = "package " + std::to_string(round);
        EXPECT_EQ(curl.uploadData(updateUrl, "tqupdate.pkg", payload, {}, {}), R::Ok);
        EXPECT_EQ(readFile(update / "tqupdate.pkg"), payload);
    }
    EXPECT_FALSE(fs::exists(update / "old.bin"));
    EXPECT_EQ(readFile(local() / "one" / "sys.log"), "system");
    EXPECT_EQ(readFile(local() / "one" / "app.log"), "application");
    EXPECT_EQ(readFile(local() / "all" / "app.log"), "application");
    auto after = curl.listDirectory(updateUrl);
    ASSERT_EQ(after.result, R::Ok);
    EXPECT_EQ(after.files, std::vector<std::string>{"tqupdate.pkg"});
}

// ---------------------------------------------------------------------------------------
// Listings

TEST_F(CurlHelperTest, ListingKeepsFilesAndLongFolderNames)
{
    auto log = root() / "A:" / "log";
    writeFile(log / ".report", "r");
    writeFile(log / "sys.log", "s");
    fs::create_directories(log / "ab");
    fs::create_directories(log / "abc");
    writeFile(log / "back\\slash.log", "hostile name");
    CurlHelper curl;
    auto r = curl.listDirectory(url("ftp-one", "/A:/log/"));
    ASSERT_EQ(r.result, R::Ok);
    std::sort(r.files.begin(), r.files.end());
    EXPECT_EQ(r.files, (std::vector<std::string>{".report", "sys.log"}));
    EXPECT_EQ(r.folders, std::vector<std::string>{"abc"});
}

TEST_F(CurlHelperTest, EmptyFolderListsOkMissingFolderFails)
{
    fs::create_directories(root() / "A:" / "log" / "empty");
    CurlHelper curl;
    auto empty = curl.listDirectory(url("ftp", "/A:/log/empty/"));
    EXPECT_EQ(empty.result, R::Ok);
    EXPECT_TRUE(empty.files.empty());
    EXPECT_TRUE(empty.folders.empty());
    EXPECT_EQ(curl.listDirectory(url("ftp-one", "/A:/update/")).result, R::Ok);
    EXPECT_EQ(curl.listDirectory(url("ftp", "/A:/log/missing/")).result, R::Failed);
    // A file is not a folder.
    writeFile(root() / "A:" / "log" / "plain", "p");
    EXPECT_EQ(curl.listDirectory(url("ftp", "/A:/log/plain/")).result, R::Failed);
}

TEST_F(CurlHelperTest, ListingDoesNotFetchFileContents)
{
    // 8 MiB at 256 KiB/s would take 32 s, past the listing's time-out: the listing must only
    // read the names, and the server is never asked for the file (its command log).
    writeFile(root() / "A:" / "log" / "big.log", std::string(8 << 20, 'b'));
    auto const log = m_dir.path() / "commands.log";
    FileServerOptions o = optionsFor("ftp-slow");
    o.commandLog = log.string();
    FileServer slow;
    ASSERT_TRUE(slow.start(FileServer::Kind::Ftp, root().string(), o)) << slow.error();
    CurlHelper curl;
    auto r = curl.listDirectory(slow.baseUrl() + "/A:/log/");
    EXPECT_EQ(r.result, R::Ok);
    EXPECT_EQ(r.files, std::vector<std::string>{"big.log"});
    std::ifstream in(log);
    std::string const commands((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(commands.find(" LIST"), std::string::npos) << commands;
    EXPECT_EQ(commands.find(" RETR"), std::string::npos) << commands;
}

// ---------------------------------------------------------------------------------------
// Downloads

TEST_F(CurlHelperTest, NamesWithUrlAndPatternCharactersAreEscaped)
{
    auto log = root() / "A:" / "log";
    std::map<std::string, std::string> const files{
        {"a[1].log", "bracket"},  {"a1.log", "plain"},  {"p%41.log", "percent"},          {"pA.log", "decoded"},
        {"sp ace#x?.log", "odd"}, {"st*r.log", "star"}, {"\xc3\xa9t\xc3\xa9.log", "utf8"}};
    for (auto const& [name, text] : files)
        writeFile(log / name, text);
    fs::create_directories(log / "p%41");
    writeFile(log / "p%41" / "inner.log", "inner");

    CurlHelper curl;
    auto dest = local() / "one";
    for (auto const& [name, text] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(curl.downloadFile(url("ftp-one", "/A:/log/"), name, dest.string() + "/"), R::Ok);
        EXPECT_EQ(readFile(dest / name), text);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), {}), static_cast<long>(files.size()));

    // A folder name in a URL.
    auto sub = curl.listDirectory(url("ftp", "/A:/log/" + CurlHelper::escapeUrlName("p%41") + "/"));
    EXPECT_EQ(sub.result, R::Ok);
    EXPECT_EQ(sub.files, std::vector<std::string>{"inner.log"});

    // A literal name as a wildcard pattern fetches that one file only.
    auto pattern = local() / "pattern";
    for (std::string name : {"a[1].log", "st*r.log"}) {
        std::string p = CurlHelper::escapePatternName(name);
        ASSERT_FALSE(p.empty());
        EXPECT_EQ(curl.downloadFiles(url("ftp-one", "/A:/log/") + p, pattern.string() + "/"), R::Ok);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(pattern), {}), 2);
    EXPECT_EQ(readFile(pattern / "a[1].log"), "bracket");
    EXPECT_TRUE(CurlHelper::escapePatternName("sp ace#x?.log").empty());
}

TEST_F(CurlHelperTest, WildcardDownloadCreatesFolderAndSkipsHostileNames)
{
    auto log = root() / "A:" / "log";
    writeFile(log / "one.log", "1");
    writeFile(log / "two.log", std::string(100000, '2'));
    writeFile(log / "..\\evil.log", "must not leave the folder");
    fs::create_directories(log / "sub");
    auto dest = local() / "deep" / "er";
    CurlHelper curl;
    EXPECT_EQ(curl.downloadFiles(url("ftp", "/A:/log/*"), dest.string() + "/"), R::Ok);
    EXPECT_EQ(readFile(dest / "one.log"), "1");
    EXPECT_EQ(readFile(dest / "two.log"), std::string(100000, '2'));
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), {}), 2); // no "sub", no evil
    EXPECT_FALSE(fs::exists(local() / "deep" / "evil.log"));
}

TEST(CurlHelperCallbacks, HostileNamesNeverReachTheListsOrTheDisk)
{
    TempDir dir;
    std::string folder = (dir.path() / "dest").string() + "/";
    for (char const* name : {".", "..", "../x", "a/b", "a\\b", "", "line\nbreak", "tab\there"}) {
        SCOPED_TRACE(name);
        curl_fileinfo info{};
        info.filename = const_cast<char*>(name);
        info.filetype = CURLFILETYPE_FILE;
        std::vector<std::string> files, folders;
        CurlHelper::ListContext lists{&files, &folders};
        CurlHelper::listChunkBegin(&info, &lists, 0);
        info.filetype = CURLFILETYPE_DIRECTORY;
        CurlHelper::listChunkBegin(&info, &lists, 0);
        EXPECT_TRUE(files.empty());
        EXPECT_TRUE(folders.empty());
        EXPECT_FALSE(CurlHelper::isSafeRemoteName(name));
    }
    EXPECT_TRUE(CurlHelper::isSafeRemoteName("..."));
    EXPECT_TRUE(CurlHelper::isSafeRemoteName(".report"));
    EXPECT_FALSE(fs::exists(dir.path() / "dest"));
}

TEST_F(CurlHelperTest, DownloadWriteErrorFailsTheTransfer)
{
    writeFile(root() / "A:" / "log" / "big.log", std::string(256 * 1024, 'z'));
    std::string const folder = url("ftp-one", "/A:/log/"); // server started before the limit
    CurlHelper curl;
    // Files of this process may not grow past 64 KiB: writes fail as on a full disk.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small{64 * 1024, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &small);
    R wildcard = curl.downloadFiles(folder + "*", local().string() + "/w/");
    R single = curl.downloadFile(folder, "big.log", local().string() + "/s/");
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(wildcard, R::Failed);
    EXPECT_EQ(single, R::Failed);
    EXPECT_FALSE(fs::exists(local() / "w" / "big.log"));
    EXPECT_FALSE(fs::exists(local() / "s" / "big.log"));
}

// A pattern download that times out inside a file leaves no part of that file behind; the
// file before it, downloaded whole, stays, and the one after it is never begun.
TEST_F(CurlHelperTest, WildcardDownloadTimedOutMidwayLeavesNoPartialFile)
{
    auto const log = root() / "A:" / "log";
    writeFile(log / "a.log", "first");
    writeFile(log / "b.log", tqtest::patternBytes(4 * 1024 * 1024)); // 16 s at the server's pace
    writeFile(log / "c.log", "never begun");
    FileServerOptions o;
    o.rate = 256 * 1024;
    o.commandLog = (m_dir.path() / "commands.log").string();
    FileServer slow;
    ASSERT_TRUE(slow.start(FileServer::Kind::Ftp, root().string(), o)) << slow.error();
    CurlHelper curl;
    CurlHelper::Timeouts t;
    t.transfer = std::chrono::seconds(3);
    curl.setTimeouts(t);
    auto const dest = local() / "logs";
    EXPECT_EQ(curl.downloadFiles(slow.baseUrl() + "/A:/log/*", dest.string() + "/"), R::TimedOut);
    auto const commands = readFile(o.commandLog);
    EXPECT_NE(commands.find("RETR b.log\n"), std::string::npos) << commands; // the time-out came inside b.log
    EXPECT_EQ(commands.find("RETR c.log"), std::string::npos) << commands;
    std::vector<std::string> left; // names and sizes: a partial file shows its size
    std::error_code ec;
    for (auto const& e : fs::directory_iterator(dest, ec))
        left.push_back(e.path().filename().string() + " " + std::to_string(e.file_size()));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>{"a.log 5"});
    EXPECT_EQ(readFile(dest / "a.log"), "first");
}

// ---------------------------------------------------------------------------------------
// Process-wide state and threads

TEST_F(CurlHelperTest, LoginComesFromTheSettingAndGlobalInitRunsOnce)
{
    EXPECT_EQ(CurlHelper::globalInit(), 0);
    EXPECT_EQ(CurlHelper::defaultCredentials(), "vax:plimbo");
    CurlHelper::setCredentials("vax:changed");
    {
        CurlHelper curl;
        EXPECT_EQ(curl.listDirectory(url("ftp-one", "/A:/log/")).result, R::Failed);
    }
    CurlHelper::setCredentials(CurlHelper::defaultCredentials());
    CurlHelper curl;
    EXPECT_EQ(curl.listDirectory(url("ftp-one", "/A:/log/")).result, R::Ok);
}

TEST_F(CurlHelperTest, OneHelperPerThreadRunsConcurrently)
{
    auto& ftp = server("ftp");
    auto& sftp = server("sftp");
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            CurlHelper curl;
            std::string const data(50000 + t, static_cast<char>('a' + t));
            std::string const name = "t" + std::to_string(t) + ".bin";
            bool good = curl.uploadData(ftp.baseUrl() + "/A:/log/", name, data, {}, {}) == R::Ok &&
                        curl.uploadData(sftp.baseUrl() + "/update/", name, data, {}, {}) == R::Ok &&
                        curl.listDirectory(ftp.baseUrl() + "/A:/log/").result == R::Ok &&
                        curl.downloadFile(ftp.baseUrl() + "/A:/log/", name,
                                          (local() / std::to_string(t)).string() + "/") == R::Ok &&
                        readFile(local() / std::to_string(t) / name) == data;
            ok += good;
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(ok, 4);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Hung and refusing servers: every request ends within its time-out, the closing of its
// connection included, and at once when it is cancelled. The limits below are hang guards
// (a close that waits for a QUIT reply took 120 s); each case prints what it measured.

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A cancel request that comes after `delay`, from another thread, as the user's Cancel does.
class CancelLater {
public:
    explicit CancelLater(std::chrono::milliseconds delay)
        : m_thread([this, delay] {
            std::unique_lock lock(m_mutex);
            if (!m_cv.wait_for(lock, delay, [this] { return m_stop; })) {
                m_at = Clock::now();
                m_flag = true;
            }
        })
    {}
    ~CancelLater()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }
    bool operator()() const { return m_flag.load(); }
    std::function<bool()> function() const
    {
        return [this] { return m_flag.load(); };
    }
    // Seconds from the cancel request to now (0 when it did not come).
    double secondsSinceCancel() const { return m_flag ? secondsSince(m_at) : 0.0; }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::atomic<bool> m_flag{false};
    Clock::time_point m_at;
    std::thread m_thread;
};

constexpr int kFaultRuns = 3;

} // namespace

// A server that never answers QUIT: the listing, the upload (which closes the kept session
// and then its own) and the helper's end each within their time-out plus the close bound.
TEST_F(CurlHelperTest, ServerThatNeverAnswersQuitHoldsNoRequestPastItsTimeOut)
{
    FileServerOptions o;
    o.noQuitReply = true;
    FileServer server;
    ASSERT_TRUE(server.start(FileServer::Kind::Ftp, root().string(), o)) << server.error();
    writeFile(root() / "A:" / "update" / "old.bin", "old");
    std::string const folder = server.baseUrl() + "/A:/update/";
    for (int run = 0; run < kFaultRuns; ++run) {
        SCOPED_TRACE(run);
        auto curl = std::make_unique<CurlHelper>();
        CurlHelper::Timeouts t;
        t.transfer = t.upload = std::chrono::seconds(3);
        curl->setTimeouts(t);
        auto start = Clock::now();
        EXPECT_EQ(curl->listDirectory(folder).result, R::Ok);
        double const list = secondsSince(start);
        start = Clock::now();
        EXPECT_EQ(curl->uploadData(folder, "tqupdate.pkg", std::string(1000, 'u'), {}, {}), R::Ok);
        double const upload = secondsSince(start);
        EXPECT_EQ(curl->listDirectory(folder).result, R::Ok);
        start = Clock::now();
        curl.reset();
        double const end = secondsSince(start);
        std::printf("no QUIT reply, run %d: listing %.2f s, upload %.2f s, helper's end %.2f s (time-outs 3 s)\n", run,
                    list, upload, end);
        EXPECT_LT(list, 10.0);
        EXPECT_LT(upload, 10.0);
        EXPECT_LT(end, 10.0);
    }
}

// Closes whose QUIT is never answered, with time-outs of 6 s (libcurl alone waits that long
// for the reply): every close is ended by the process's one close watch, whichever way it
// comes. Closes in a row on one helper (an upload closes the kept session and then its own),
// each soon after a close that the server answered (the watch's thread may still be waiting
// for that close's deadline), and helpers on four threads whose destruction hangs at once
// (several deadlines watched together; the later ones do not wake the thread, which waits for
// the first). The limit of 4 s is a hang guard (the bound is 0.5 s, an upload closes twice; a
// close left to libcurl takes 6 s). Two runs: with closes left to libcurl the case still ends
// well within the suite's limit, with its messages.
TEST_F(CurlHelperTest, ClosesOfSessionsWhoseQuitIsNeverAnsweredEndAtTheCloseBound)
{
    FileServerOptions o;
    o.noQuitReply = true;
    FileServer hung;
    ASSERT_TRUE(hung.launch(FileServer::Kind::Ftp, root().string(), o)) << hung.error();
    startServers({"ftp"});
    ASSERT_TRUE(hung.awaitPort()) << hung.error();
    writeFile(root() / "A:" / "update" / "old.bin", "old");
    std::string const folder = hung.baseUrl() + "/A:/update/";
    std::string const answering = url("ftp", "/A:/update/");
    CurlHelper::Timeouts t;
    t.transfer = t.upload = std::chrono::seconds(6);
    constexpr double kGuard = 4.0;
    // A close that the server answers, just before.
    auto const answeredClose = [&] {
        CurlHelper quick;
        quick.setTimeouts(t);
        EXPECT_EQ(quick.listDirectory(answering).result, R::Ok);
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto curl = std::make_unique<CurlHelper>();
        curl->setTimeouts(t);
        EXPECT_EQ(curl->listDirectory(folder).result, R::Ok);
        answeredClose();
        auto start = Clock::now();
        EXPECT_EQ(curl->uploadData(folder, "tqupdate.pkg", std::string(1000, 'u'), {}, {}), R::Ok);
        double const upload = secondsSince(start); // two closes
        EXPECT_EQ(curl->listDirectory(folder).result, R::Ok);
        answeredClose();
        start = Clock::now();
        EXPECT_EQ(curl->uploadData(folder, "tqupdate.pkg", std::string(1000, 'v'), {}, {}), R::Ok);
        double const again = secondsSince(start);
        EXPECT_EQ(curl->listDirectory(folder).result, R::Ok);
        answeredClose();
        start = Clock::now();
        curl.reset();
        double const end = secondsSince(start);
        std::printf("no QUIT reply, closes in a row, run %d: upload %.2f s, upload again %.2f s, helper's end %.2f s "
                    "(time-outs 6 s)\n",
                    run, upload, again, end);
        EXPECT_LT(upload, kGuard);
        EXPECT_LT(again, kGuard);
        EXPECT_LT(end, kGuard);
        EXPECT_EQ(readFile(root() / "A:" / "update" / "tqupdate.pkg"), std::string(1000, 'v'));

        // Four helpers, each on a thread of its own, whose ends hang at the same time.
        constexpr int kHelpers = 4;
        double ends[kHelpers] = {};
        R listed[kHelpers] = {};
        std::vector<std::thread> threads;
        for (int i = 0; i < kHelpers; ++i) {
            threads.emplace_back([&, i] {
                auto helper = std::make_unique<CurlHelper>();
                helper->setTimeouts(t);
                listed[i] = helper->listDirectory(folder).result;
                auto const at = Clock::now();
                helper.reset();
                ends[i] = secondsSince(at);
            });
        }
        for (auto& th : threads)
            th.join();
        for (int i = 0; i < kHelpers; ++i) {
            std::printf("no QUIT reply, four helpers at once, run %d: helper %d's end %.2f s\n", run, i, ends[i]);
            EXPECT_EQ(listed[i], R::Ok);
            EXPECT_LT(ends[i], kGuard);
        }
    }
}

// A unit that stops answering after a listing: the helper that listed ends within the close
// bound (its QUIT is not answered), the next request is TimedOut within its time-out (the
// server greets no new session), and a cancelled upload ends at once.
TEST_F(CurlHelperTest, ServerHungAfterAListingEndsTheNextRequestsInTime)
{
    writeFile(root() / "A:" / "log" / "sys.log", "system");
    for (int run = 0; run < kFaultRuns; ++run) {
        SCOPED_TRACE(run);
        FileServerOptions o;
        o.hangAfterListing = true;
        FileServer server;
        ASSERT_TRUE(server.start(FileServer::Kind::Ftp, root().string(), o)) << server.error();
        std::string const folder = server.baseUrl() + "/A:/log/";
        CurlHelper::Timeouts t;
        t.transfer = std::chrono::seconds(3);
        t.upload = std::chrono::seconds(10);
        auto lister = std::make_unique<CurlHelper>();
        lister->setTimeouts(t);
        auto listing = lister->listDirectory(folder);
        EXPECT_EQ(listing.result, R::Ok);
        EXPECT_EQ(listing.files, std::vector<std::string>{"sys.log"});
        auto start = Clock::now();
        lister.reset();
        double const end = secondsSince(start);

        CurlHelper curl;
        curl.setTimeouts(t);
        start = Clock::now();
        EXPECT_EQ(curl.downloadFile(folder, "sys.log", local().string() + "/"), R::TimedOut);
        double const download = secondsSince(start);
        double upload = 0;
        {
            CancelLater cancel(std::chrono::milliseconds(1000));
            EXPECT_EQ(curl.uploadData(folder, "x.pkg", std::string(1000, 'x'), cancel.function(), {}), R::Aborted);
            upload = cancel.secondsSinceCancel();
        }
        std::printf("hung after a listing, run %d: helper's end after the listing %.2f s, download %.2f s "
                    "(time-out 3 s), upload cancelled after 1 s ended %.2f s after the cancel\n",
                    run, end, download, upload);
        EXPECT_LT(end, 5.0);
        EXPECT_LT(download, 10.0);
        EXPECT_LT(upload, 5.0);
    }
}

// Cancel reaches every request: a listing, a download and a deletion of a helper whose
// cancel check says so end Aborted, during the pauses between sessions refused with 421
// too, and at once; a helper cancelled before a request sends nothing.
TEST_F(CurlHelperTest, CancelCheckEndsEveryRequestAlsoWhileRefused)
{
    FileServerOptions o;
    o.refuseSessions = true;
    FileServer server;
    ASSERT_TRUE(server.start(FileServer::Kind::Ftp, root().string(), o)) << server.error();
    std::string const folder = server.baseUrl() + "/A:/log/";
    enum Op { List, Download, Delete };
    for (int run = 0; run < kFaultRuns; ++run) {
        for (Op op : {List, Download, Delete}) {
            SCOPED_TRACE(std::to_string(run) + " " + std::to_string(op));
            CurlHelper curl;
            CancelLater cancel(std::chrono::milliseconds(1500));
            curl.setCancelCheck(cancel.function());
            R r = R::Ok;
            switch (op) {
            case List: r = curl.listDirectory(folder).result; break;
            case Download: r = curl.downloadFile(folder, "sys.log", local().string() + "/"); break;
            case Delete: r = curl.deleteFile(folder, "sys.log"); break;
            }
            double const after = cancel.secondsSinceCancel();
            std::printf("refused with 421, run %d, request %d: ended %.2f s after the cancel (time-out 10 s)\n", run,
                        op, after);
            EXPECT_EQ(r, R::Aborted);
            EXPECT_LT(after, 5.0);
            EXPECT_GT(after, 0.0); // it waited for the cancel
            auto start = Clock::now();
            EXPECT_EQ(curl.listDirectory(folder).result, R::Aborted);
            EXPECT_LT(secondsSince(start), 1.0);
        }
    }
}

// A server that deletes the file and then answers the DELE with 421: the DELE is sent once
// (a command that may have run is never sent again) and the deletion is reported Failed.
TEST_F(CurlHelperTest, DeletionAnswered421IsNotSentAgain)
{
    auto const log = m_dir.path() / "commands.log";
    FileServerOptions o;
    o.answer421After = {"DELE"};
    o.commandLog = log.string();
    FileServer server;
    ASSERT_TRUE(server.start(FileServer::Kind::Ftp, root().string(), o)) << server.error();
    std::string const folder = server.baseUrl() + "/A:/update/";
    for (int run = 0; run < kFaultRuns; ++run) {
        SCOPED_TRACE(run);
        std::string const name = "old" + std::to_string(run) + ".bin";
        writeFile(root() / "A:" / "update" / name, "old");
        CurlHelper curl;
        auto start = Clock::now();
        EXPECT_EQ(curl.deleteFile(folder, name), R::Failed);
        std::printf("DELE answered 421, run %d: %.2f s\n", run, secondsSince(start));
        EXPECT_FALSE(fs::exists(root() / "A:" / "update" / name));
        std::ifstream in(log);
        int deletions = 0;
        for (std::string line; std::getline(in, line);)
            deletions += line.find(" DELE " + name) != std::string::npos;
        EXPECT_EQ(deletions, 1);
    }
}

// An SFTP upload whose time-out runs out ends within its time-out and twice the close bound,
// its session's end included (libcurl ends an SFTP session inside the failed request): into a
// server that stops answering in the middle of the upload, one that takes every byte and then
// answers nothing, one that takes the bytes too slowly to finish, and a listener that never
// greets. A cancelled upload into the hung server ends at once, and no case leaves libcurl's
// SSH session allocated (the leak check of the sanitizer build).
TEST_F(CurlHelperTest, TimedOutSftpUploadEndsWithinTwiceTheCloseBound)
{
    // 8 s at the slow server's pace, yet small enough that a loaded sanitizer build still hands
    // the server that takes every byte all of them well within the time-out.
    std::string const payload(2 << 20, 's');
    FileServerOptions midway, atTheEnd;
    midway.hangAfterBytes = 256 * 1024;
    atTheEnd.hangAfterBytes = static_cast<long>(payload.size());
    FileServerOptions const slow = optionsFor("sftp-slow");
    FileServer servers[3];
    FileServerOptions const* options[3] = {&midway, &atTheEnd, &slow};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(servers[i].launch(FileServer::Kind::Sftp, root().string(), *options[i])) << servers[i].error();
    for (auto& s : servers)
        ASSERT_TRUE(s.awaitPort()) << s.error();
    SilentListener silent;
    struct Case {
        char const* what;
        std::string folder;
        bool begun;                // whether the upload reads bytes before its time-out
        std::uintmax_t heldAtHang; // what the hung server holds of the file (0: not hung)
    };
    Case const cases[] = {
        {"server stops answering midway", servers[0].baseUrl() + "/update/", true, 256 * 1024},
        {"server takes every byte, then answers nothing", servers[1].baseUrl() + "/update/", true, payload.size()},
        {"server too slow to finish", servers[2].baseUrl() + "/update/", true, 0},
        {"listener that never greets", "sftp://127.0.0.1:" + std::to_string(silent.port) + "/update/", false, 0},
    };
    CurlHelper::Timeouts t;
    t.upload = std::chrono::seconds(2);
    double const bound = std::chrono::duration<double>(t.upload + 2 * CurlHelper::closeBound).count();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Case const& c = cases[i];
        std::string const name = "tqupdate" + std::to_string(i) + ".pkg";
        for (int run = 0; run < kFaultRuns; ++run) {
            SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(run));
            CurlHelper curl;
            curl.setTimeouts(t);
            int sent = 0;
            auto const start = Clock::now();
            EXPECT_EQ(curl.uploadData(c.folder, name, payload, {}, [&](int s) { sent = s; }), R::TimedOut);
            double const took = secondsSince(start);
            std::printf("sftp upload, %s, run %d: ended %.2f s after its time-out of 2 s (%d bytes read)\n", c.what,
                        run, took - 2.0, sent);
            EXPECT_EQ(sent > 0, c.begun);
            EXPECT_LT(took, bound);
            if (c.heldAtHang > 0) { // the server hung where it was told to
                std::error_code ec;
                auto const held = fs::file_size(root() / "update" / name, ec);
                EXPECT_GE(held, c.heldAtHang);
                EXPECT_LE(held, payload.size());
            }
        }
    }
    // The cancel reaches the request through its loop or through libcurl's progress function,
    // whichever asks first: the k-th question after the cancel is the first answered yes
    // (k = 1 to 4 covers both ways).
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE("cancelled, answered at question " + std::to_string(k));
        CurlHelper curl;
        curl.setTimeouts(t);
        CancelLater cancel(std::chrono::milliseconds(1000));
        int questions = 0;
        auto const cancelled = [&] { return cancel() && ++questions >= k; };
        EXPECT_EQ(curl.uploadData(cases[0].folder, "tqupdate.pkg", payload, cancelled, {}), R::Aborted);
        double const after = cancel.secondsSinceCancel();
        std::printf("sftp upload into the hung server, cancelled after 1 s, yes at question %d: ended %.2f s after "
                    "the cancel\n",
                    k, after);
        EXPECT_GT(after, 0.0);
        EXPECT_LT(after, 2 * std::chrono::duration<double>(CurlHelper::closeBound).count());
    }
}

// ---------------------------------------------------------------------------------------
// SFTP uploads that the server did not store whole, or never confirmed, are never Ok.

// A server that takes every byte of the file and then never answers its close (nor anything
// else): the upload is TimedOut, every time. libcurl only logs the close that the time-out's
// shutdown made fail and reports success while its own timer, started a little after the
// helper's, has not run out; a cancel function whose first call takes a while (20 ms) starts
// libcurl's timer later still. Both run side by side, each on a file of its own.
TEST_F(CurlHelperTest, SftpCloseNeverAnsweredIsTimedOutEveryTime)
{
    struct Case {
        char const* what;
        char const* file;
        std::chrono::milliseconds firstCancelCall;
    };
    Case const cases[] = {
        {"quick cancel function", "quick.tgz", std::chrono::milliseconds(0)},
        {"cancel function slow on its first call", "slow.tgz", std::chrono::milliseconds(20)},
    };
    FileServerOptions o;
    for (Case const& c : cases)
        o.hangAtClose.push_back(c.file);
    FileServer server;
    ASSERT_TRUE(server.start(FileServer::Kind::Sftp, root().string(), o)) << server.error();
    std::string const payload = tqtest::patternBytes(64 * 1024, 5);
    CurlHelper::Timeouts t;
    t.upload = std::chrono::milliseconds(1000);
    double const bound = std::chrono::duration<double>(t.upload + 2 * CurlHelper::closeBound).count();
    constexpr int kRuns = 20;
    std::vector<std::thread> threads;
    for (Case const& c : cases)
        threads.emplace_back([&, c] {
            int timedOut = 0;
            double longest = 0;
            for (int run = 0; run < kRuns; ++run) {
                CurlHelper curl;
                curl.setTimeouts(t);
                bool first = true;
                auto const cancel = [&] {
                    if (std::exchange(first, false))
                        std::this_thread::sleep_for(c.firstCancelCall);
                    return false;
                };
                auto const start = Clock::now();
                R const r = curl.uploadData(server.baseUrl() + "/update/", c.file, payload, cancel, {});
                double const took = secondsSince(start);
                longest = std::max(longest, took);
                EXPECT_EQ(r, R::TimedOut) << c.what << ", run " << run;
                EXPECT_LT(took, bound) << c.what << ", run " << run;
                timedOut += r == R::TimedOut;
            }
            std::printf("sftp upload, close never answered, %s: %d of %d TimedOut, longest %.2f s (time-out 1 s)\n",
                        c.what, timedOut, kRuns, longest);
        });
    for (auto& th : threads)
        th.join();
    // The server hung at the close, with every byte taken.
    for (Case const& c : cases)
        EXPECT_EQ(fs::file_size(root() / "update" / c.file), payload.size()) << c.file;
}

// Uploads the server did not store whole: a close answered with a failure (the bytes
// stored), a server that drops the file's tail and answers OK (the helper finds the remote
// file shorter), and a full disk (a small tmpfs only the server sees: the write that finds no
// more room is answered with the error, and the unit holds a cut file). Each is Failed; an
// upload of another file to the same server, or one that fits on the disk, is Ok.
TEST_F(CurlHelperTest, SftpUploadNotStoredWholeIsFailed)
{
    FileServerOptions failClose, loseTail, fullDisk;
    failClose.failClose = {"tqupdate.tgz"};
    loseTail.loseTail = {"tqupdate.tgz"};
    fullDisk.smallDiskFolder = "update";
    fullDisk.smallDiskBytes = 64 * 1024;
    FileServer servers[3];
    FileServerOptions const* options[3] = {&failClose, &loseTail, &fullDisk};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(servers[i].launch(FileServer::Kind::Sftp, root().string(), *options[i])) << servers[i].error();
    for (auto& s : servers)
        ASSERT_TRUE(s.awaitPort()) << s.error();
    // The disk (16 pages) keeps 14 pages free once "small.bin" (2 pages) is on it: the last of
    // the upload's writes (libssh2 writes 30,000 bytes at a time) finds room for only part of
    // its bytes, which a server that ignores a short write count answers OK.
    std::string const payload = tqtest::patternBytes(60 * 1000, 11);
    std::string const small = tqtest::patternBytes(8 * 1000, 12);
    struct Case {
        char const* what;
        FileServer const& server;
        std::uintmax_t minHeld, maxHeld; // what the server holds of the failed file
    };
    Case const cases[] = {
        {"close answered with a failure", servers[0], payload.size(), payload.size()},
        {"tail dropped, close answered OK", servers[1], payload.size() - 4096, payload.size() - 4096},
        {"full disk", servers[2], 0, payload.size() - 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        std::string const folder = c.server.baseUrl() + "/update/";
        CurlHelper curl;
        EXPECT_EQ(curl.uploadData(folder, "lock", std::string(), {}, {}), R::Ok);
        EXPECT_EQ(curl.uploadData(folder, "small.bin", small, {}, {}), R::Ok);
        int sent = 0;
        R const r = curl.uploadData(folder, "tqupdate.tgz", payload, {}, [&](int s) { sent = s; });
        EXPECT_EQ(r, R::Failed);
        std::error_code ec;
        auto const held = fs::file_size(c.server.serverView("update/tqupdate.tgz"), ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_GE(held, c.minHeld);
        EXPECT_LE(held, c.maxHeld);
        EXPECT_EQ(readFile(c.server.serverView("update/small.bin")), small);
        std::printf("sftp upload, %s: result %d (Failed: %d) with %d bytes handed over, the server holds %ju of %zu\n",
                    c.what, static_cast<int>(r), static_cast<int>(R::Failed), sent, held, payload.size());
    }
}
