// The firmware updater and the log retriever against units whose FTP server is hung or
// refuses (tools/fileservers/ftp_server.py with its fault options, one process serving
// every unit address on port 21 of this test's namespace): a run cancelled mid-way ends
// at once, reports Canceled and touches no further unit. The limits are hang guards; each
// case prints the times it measured (a close that waited for a QUIT reply took 120 s, a
// refused unit was asked again until its 10 s time-out). The process runs in a network
// namespace of its own (port 21 of 127.0.0.x is then free for each test process).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FileContents.h"
#include "FileServers.h"
#include "NetnsMain.h"
#include "ReportLines.h"
#include "TempDir.h"
#include "transfer/CurlHelper.h"
#include "varn_models/DeviceType.h"
#include "workers/FirmwareUpdater.h"
#include "workers/LogRetriever.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tqtest::FileServer;
using tqtest::FileServerOptions;
using tqtest::patternBytes;
using tqtest::writeFile;

namespace {

constexpr int kRuns = 3;
constexpr auto kCancelAt = 1500ms;

// What both workers' delegates share: the reports as lines, and a Cancel the test asks for.
class Reports : public workertest::ReportLines {
public:
    bool waitForFinish(std::chrono::seconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return m_finishedAt.has_value(); });
    }
    void cancel()
    {
        std::lock_guard lock(m_mutex);
        m_cancelAt = Clock::now();
        m_cancel = true;
    }
    bool cancelRequested() const { return m_cancel.load(); }
    // Seconds from the Cancel to the end of the run.
    double endAfterCancel()
    {
        std::lock_guard lock(m_mutex);
        return m_finishedAt && m_cancelAt ? std::chrono::duration<double>(*m_finishedAt - *m_cancelAt).count() : -1;
    }

protected:
    void noted(std::string const& line) override
    {
        if (line.rfind("finished", 0) == 0)
            m_finishedAt = Clock::now();
    }

private:
    std::atomic<bool> m_cancel{false};
    std::optional<Clock::time_point> m_cancelAt, m_finishedAt;
};

class UpdaterReports : public FirmwareUpdater::Delegate, public Reports {
public:
    void onFinished(FirmwareUpdater::Error e) override { add("finished " + std::to_string(e)); }
    void onUnitUploadStarted(std::string const& ip) override { add("started " + ip); }
    void onUnitUploadFinished(std::string const& ip, FirmwareUpdater::Error e) override
    {
        add("unit " + ip + " " + std::to_string(e));
    }
    void onUnitRebootFinished(std::string const& ip, FirmwareUpdater::Error e) override
    {
        add("rebooted " + ip + " " + std::to_string(e));
    }
    bool isFirmwareCancelRequested() override { return cancelRequested(); }
};

class RetrieverReports : public LogRetriever::Delegate, public Reports {
public:
    void onLogRetrievalFinished(LogRetriever::Error e) override { add("finished " + std::to_string(e)); }
    void onUnitDownloadStarted(std::string const& ip) override { add("started " + ip); }
    void onUnitDownloadFinished(std::string const& ip, LogRetriever::Error e) override
    {
        add("unit " + ip + " " + std::to_string(e));
    }
    bool isLogCancelRequested() override { return cancelRequested(); }
};

// A single ".pkg" package for VS-9 units.
std::string vs9Package(std::size_t bodySize)
{
    std::string name = "VS-9";
    name.resize(32, '\0');
    return "PKGHEAD!INFO...." + name + patternBytes(bodySize, 7);
}

class FaultyUnits : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CurlHelper::globalInit(), 0); }

    // Units 127.0.0.11, .12, ... on port 21, one server process for all of them.
    void serve(int units, FileServerOptions o)
    {
        fs::create_directories(root() / "A:" / "update");
        fs::create_directories(root() / "A:" / "log");
        writeFile(root() / "A:" / "update" / "old.pkg", "old");
        writeFile(root() / "A:" / "log" / "sys.log", patternBytes(2 * 1024 * 1024, 3));
        o.host = ip(0);
        o.port = 21;
        o.commandLog = (m_dir.path() / "commands.log").string();
        for (int i = 1; i < units; ++i)
            o.alsoHosts.push_back(ip(i));
        ASSERT_TRUE(m_server.start(FileServer::Kind::Ftp, root().string(), o)) << m_server.error();
        for (int i = 0; i < units; ++i)
            m_units[ip(i)] = tq::varn::VS9;
    }
    static std::string ip(int i) { return "127.0.0." + std::to_string(11 + i); }
    fs::path root() const { return m_dir.path() / "unit"; }

    // The unit addresses that had a session (or were asked for one) since the last call.
    std::set<std::string> contacted()
    {
        std::set<std::string> out;
        std::ifstream in(m_dir.path() / "commands.log");
        for (std::string line; std::getline(in, line);)
            out.insert(line.substr(0, line.find(' ')));
        fs::remove(m_dir.path() / "commands.log");
        return out;
    }

    // One firmware update with Cancel at kCancelAt: the run ends Canceled at once.
    void cancelledUpdate(char const* what, std::size_t packageSize, unsigned slots, std::size_t unitsTouched)
    {
        fs::path const path = m_dir.path() / "fw.pkg";
        writeFile(path, vs9Package(packageSize));
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE(run);
            contacted();
            UpdaterReports reports;
            {
                FirmwareUpdater updater(&reports);
                updater.setHardwareConcurrency([slots] { return slots; });
                updater.updateFirmware(m_units, path.string());
                std::this_thread::sleep_for(kCancelAt);
                reports.cancel();
                EXPECT_TRUE(reports.waitForFinish(60s)) << reports.all();
            }
            double const after = reports.endAfterCancel();
            std::printf("updater, %s, run %d: ended %.2f s after the Cancel\n", what, run, after);
            EXPECT_LT(after, 5.0);
            EXPECT_TRUE(reports.has("finished " + std::to_string(FirmwareUpdater::Canceled))) << reports.all();
            for (auto const& line : reports.lines())
                EXPECT_EQ(line.rfind("rebooted", 0), std::string::npos) << line;
            EXPECT_LE(contacted().size(), unitsTouched);
        }
    }

    void cancelledRetrieval(char const* what, unsigned slots, std::size_t unitsTouched)
    {
        for (int run = 0; run < kRuns; ++run) {
            SCOPED_TRACE(run);
            contacted();
            RetrieverReports reports;
            fs::path const dest = m_dir.path() / ("logs" + std::to_string(run));
            {
                LogRetriever retriever(&reports);
                retriever.setHardwareConcurrency([slots] { return slots; });
                retriever.retrieveLogs(m_units, dest.string());
                std::this_thread::sleep_for(kCancelAt);
                reports.cancel();
                EXPECT_TRUE(reports.waitForFinish(60s)) << reports.all();
            }
            double const after = reports.endAfterCancel();
            std::printf("log retriever, %s, run %d: ended %.2f s after the Cancel\n", what, run, after);
            EXPECT_LT(after, 5.0);
            EXPECT_TRUE(reports.has("finished " + std::to_string(LogRetriever::Canceled))) << reports.all();
            EXPECT_LE(contacted().size(), unitsTouched);
            std::error_code ec;
            fs::remove_all(dest, ec);
        }
    }

    tqtest::TempDir m_dir{"tq-faulty-units"};
    FileServer m_server;
    std::map<std::string, int> m_units;
};

// A unit that never answers QUIT, cancelled mid-upload (updater) and mid-download
// (retriever; the log file takes about 8 s at the server's pace).
TEST_F(FaultyUnits, UnitThatNeverAnswersQuitIsCancelledAtOnce)
{
    FileServerOptions o;
    o.noQuitReply = true;
    o.rate = 256 * 1024;
    serve(1, o);
    ASSERT_FALSE(HasFatalFailure());
    cancelledUpdate("unit without QUIT reply", 4 * 1024 * 1024, 1, 1);
    cancelledRetrieval("unit without QUIT reply", 1, 1);
}

// A unit that stops answering after a listing: the deletion (updater) or the download
// (retriever) that follows hangs until the Cancel. A fresh server per worker: it stays hung.
TEST_F(FaultyUnits, UnitHungAfterAListingIsCancelledAtOnce)
{
    FileServerOptions o;
    o.hangAfterListing = true;
    serve(1, o);
    ASSERT_FALSE(HasFatalFailure());
    cancelledUpdate("unit hung after a listing", 1000, 1, 1);
    m_server.stop();
    serve(1, o);
    ASSERT_FALSE(HasFatalFailure());
    cancelledRetrieval("unit hung after a listing", 1, 1);
}

// Every unit refuses its sessions with 421: one unit, and six units on two slots. The run
// ends Canceled at once and no unit past the two in progress is asked.
TEST_F(FaultyUnits, RefusingUnitsAreCancelledAtOnceAndNoFurtherUnitIsTouched)
{
    FileServerOptions o;
    o.refuseSessions = true;
    serve(1, o);
    ASSERT_FALSE(HasFatalFailure());
    cancelledUpdate("1 refusing unit", 1000, 1, 1);
    cancelledRetrieval("1 refusing unit", 1, 1);
    m_server.stop();
    serve(6, o);
    ASSERT_FALSE(HasFatalFailure());
    cancelledUpdate("6 refusing units on 2 slots", 1000, 2, 2);
    cancelledRetrieval("6 refusing units on 2 slots", 2, 2);
}

} // namespace

int main(int argc, char** argv)
{
    if (!tqtest::enterTestNetworkNamespace(argc, argv, "the faulty-unit tests"))
        return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
