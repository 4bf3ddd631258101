// The log retriever end to end: the units' real FTP servers in the simulated fleet
// (tools/fleet), the archive unpacked and compared byte for byte with the servers' trees.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <regex>
#include <stdexcept>

#include "WorkerFleet.h"
#include "varn_models/DeviceType.h"
#include "workers/LogRetriever.h"

using namespace std::chrono_literals;
using namespace workertest;
namespace fs = std::filesystem;

namespace {

using E = LogRetriever::Error;

// Turns each delegate callback into one text line appended under `mutex`, so the test thread can
// wait for or read the run's reports while the retriever's threads are still calling in; the
// cancel check can be driven either by a call count or by a predicate.
class Recorder : public LogRetriever::Delegate {
public:
    void onLogRetrievalStarted() override { add("started"); }
    // The hook runs on the retriever's side after the line is recorded, so a test can change the
    // destination just before the archive is written, or throw from inside the callback.
    void onArchiving() override
    {
        add("archiving");
        if (beforeArchive)
            beforeArchive();
    }
    void onArchiveWritten(std::size_t files) override { add("archived " + std::to_string(files)); }
    // The error is recorded as its integer value; the tests expect "finished 0" for a run that
    // went through, so 0 is the value they treat as success.
    void onLogRetrievalFinished(E e) override { add("finished " + std::to_string(e)); }
    void onUnitDownloadStarted(std::string const& ip) override { add("unitStarted " + ip); }
    void onUnitDownloadFinished(std::string const& ip, E e) override
    {
        add("unitFinished " + ip + " " + std::to_string(e));
    }
    // Once `cancelWhen` has answered true the latch stays set, so the check keeps answering true
    // even if the predicate would later turn false again. In counted mode `checks` is only
    // incremented when `cancelFromCheck` is above zero: with 3, calls one and two answer false and
    // call three onwards true.
    bool isLogCancelRequested() override
    {
        if (cancelWhen && !cancelLatched && cancelWhen())
            cancelLatched = true;
        return cancelLatched || (cancelFromCheck > 0 && ++checks >= cancelFromCheck);
    }

    // Waits until the latest line starts with "finished"; false once `timeout` runs out, which the
    // tests turn into a failed assertion rather than a hang.
    bool waitFinished(std::chrono::milliseconds timeout = 60s)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return !events.empty() && events.back().rfind("finished", 0) == 0; });
    }
    // Returns a copy taken under the lock, so later callbacks cannot change what the test is
    // inspecting.
    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(mutex);
        return events;
    }
    // Position of the first exact match, or -1; the tests only use it as a presence check (>= 0).
    long indexOf(std::string const& line)
    {
        std::lock_guard lock(mutex);
        auto it = std::find(events.begin(), events.end(), line);
        return it == events.end() ? -1 : static_cast<long>(it - events.begin());
    }

    // Zero, the default, leaves counted cancelling off.
    int cancelFromCheck = 0; // > 0: the cancel check answers true from this call on
    // Counts only the calls made while `cancelFromCheck` is above zero, because of the
    // short-circuit in the check.
    std::atomic<int> checks{0};
    // Set: the cancel check answers true from the first call at which this is true on (the
    // check is asked throughout every transfer too, not only between them).
    std::function<bool()> cancelWhen;
    // Atomic, as the check may be asked from the retriever's threads rather than from the test
    // thread.
    std::atomic<bool> cancelLatched{false};
    // Empty by default; `onArchiving` calls it only when it is set.
    std::function<void()> beforeArchive;
    std::mutex mutex;
    std::condition_variable cv;
    // Guarded by `mutex`; `cv` is notified after every append so `waitFinished` re-evaluates its
    // predicate.
    std::vector<std::string> events;

private:
    // Taken by value and moved in, so each line is copied only once.
    void add(std::string line)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(line));
        cv.notify_all();
    }
};

// The single entry of `dir` whose name is a 15-character time stamp ("" when none).
std::vector<std::string> timestampFolders(fs::path const& dir)
{
    // Collects every subdirectory whose whole name matches, and returns an empty vector when none
    // does.
    std::vector<std::string> out;
    // Eight digits, an underscore and six digits, 15 characters in all, such as "12345678_123456";
    // built once on first use.
    static std::regex const stamp("[0-9]{8}_[0-9]{6}");
    for (auto const& e : fs::directory_iterator(dir))
        if (e.is_directory() && std::regex_match(e.path().filename().string(), stamp))
            out.push_back(e.path().filename().string());
    return out;
}

// Matches on the name prefix alone, so folders starting with "TQ_LOGS_" are counted as well as
// files.
std::vector<std::string> archives(fs::path const& dir)
{
    std::vector<std::string> out;
    for (auto const& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("TQ_LOGS_", 0) == 0)
            out.push_back(e.path().filename().string());
    return out;
}

// Unpacks `zip` into `into` with the system's Python; false on any failure.
bool unzip(fs::path const& zip, fs::path const& into)
{
    // Both paths are passed inside single quotes as the script's arguments; the result is true
    // only when the command's status is 0.
    std::string const cmd =
        "/usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" +
        zip.string() + "' '" + into.string() + "'";
    return std::system(cmd.c_str()) == 0;
}

std::vector<std::string> zipNames(fs::path const& zip)
{
    // The name list is written to a file next to the archive, read back with `readFile`, and that
    // file is removed afterwards; an empty vector means the command failed.
    fs::path const list = zip.string() + ".names";
    std::string const cmd =
        "/usr/bin/python3 -c 'import sys, zipfile; print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' '" +
        zip.string() + "' > '" + list.string() + "'";
    std::vector<std::string> names;
    if (std::system(cmd.c_str()) != 0)
        return names;
    std::istringstream in(readFile(list));
    // Empty lines are dropped, so an archive with no entries also yields an empty vector.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            names.push_back(line);
    fs::remove(list);
    return names;
}

// What a unit's log tree should arrive as: every file, minus those below folders whose
// names have fewer than three characters.
std::map<std::string, std::string> expectedTree(fs::path const& logRoot)
{
    std::map<std::string, std::string> out;
    for (auto const& [rel, content] : treeOf(logRoot)) {
        bool skipped = false;
        fs::path p(rel);
        // Stops before the last component, so only folder names are judged and a short file name
        // such as "a" never drops its file. For example, "ab/skipped.log" is dropped because "ab"
        // has two characters, "trace/2026/a.log" is kept, and a top-level "x.log" runs the loop
        // zero times.
        for (auto it = p.begin(); it != p.end() && std::next(it) != p.end(); ++it)
            skipped = skipped || it->string().size() < 3;
        if (!skipped)
            out[rel] = content;
    }
    return out;
}

// Same length and seed give the same bytes, so the expected content can be rebuilt; different
// seeds tell the two units' blobs apart.
std::string binary(std::size_t n, unsigned seed)
{
    return patternBytes(n, seed);
}

class LogRetrieverFleet : public WorkerFleet {
protected:
    // Each unit also holds a file on the drive it must not be read from, so any read from the
    // wrong drive would show up in the comparison of the unpacked trees.
    std::string fleetJson()
    {
        // Unit 1 (VS-9, drive A): nested folders, a two-character folder, dotfiles, an
        // empty folder. Unit 2 (VL-6, drive C). Unit 3 refuses its log folder. Unit 4 is
        // of an unknown type (drive A).
        return R"({"units": [
          {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "files": {"tree": {
              "A:/log/system.log": "boot ok\n",
              "A:/log/.hidden": "dot file",
              "A:/log/trace/2026/a.log": "deep a",
              "A:/log/trace/2026/nested/b.bin": "deep b",
              "A:/log/trace/top.log": "trace top",
              "A:/log/ab/skipped.log": "two-character folder",
              "A:/log/emptydir/": "",
              "C:/log/not-this-drive.log": "C of a VS-9"}}},
          {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11", "files": {"tree": {
              "C:/log/panel.log": "panel",
              "C:/log/crash/.core": "core",
              "A:/log/not-this-drive.log": "A of a VL-6"}}},
          {"mac": "02:54:5A:00:00:03", "ip": "10.77.0.12", "files": {"locked": ["A:/log"], "tree": {
              "A:/log/secret.log": "refused"}}},
          {"mac": "02:54:5A:00:00:04", "ip": "10.77.0.13", "files": {"tree": {
              "A:/log/unknown.log": "unknown type"}}}]})";
    }
    // Written straight into the unit roots after the fleet has started, so these files are served
    // next to the JSON tree; the sizes are not round numbers of bytes.
    void addBinaryFiles()
    {
        writeFile(fs::path(root("02:54:5A:00:00:01")) / "A:/log/trace/blob.bin", binary(300 * 1000 + 5, 4));
        writeFile(fs::path(root("02:54:5A:00:00:02")) / "C:/log/dump.bin", binary(70 * 1000, 8));
    }
    // Keyed by IP, which is also the folder name each unit's logs arrive under; 0x10 is not among
    // the named types used in this file, and unit 3 is a VS-9 whose "A:/log" folder is locked.
    std::map<std::string, int> units()
    {
        return {{"10.77.0.10", tq::varn::VS9},
                {"10.77.0.11", tq::varn::VL6},
                {"10.77.0.12", tq::varn::VS9},
                {"10.77.0.13", 0x10}};
    }
};

} // namespace

TEST_F(LogRetrieverFleet, LogTreesArriveInOneArchiveWithOneTimestamp)
{
    TQ_START_FLEET(fleetJson());
    addBinaryFiles();
    // Runs once with two threads and once with one, each into its own destination, so the two
    // archives cannot mix.
    for (unsigned threads : {2u, 1u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        fs::path const dest = scratch / ("dest" + std::to_string(threads));
        Recorder rec;
        {
            LogRetriever retriever(&rec);
            // Fixes the number of threads instead of using the machine's count, so the order check
            // below stays deterministic.
            retriever.setHardwareConcurrency([threads] { return threads; });
            retriever.setTransferTimeout(5s);
            retriever.retrieveLogs(units(), dest.string());
            ASSERT_TRUE(rec.waitFinished());
        }
        auto const events = rec.snapshot();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front(), "started");
        // The last three lines are "archiving", "archived N" and "finished 0", so archiving starts
        // only after every unit has reported.
        EXPECT_EQ(events[events.size() - 3], "archiving");
        EXPECT_EQ(events.back(), "finished 0");
        EXPECT_GE(rec.indexOf("unitFinished 10.77.0.10 0"), 0);
        EXPECT_GE(rec.indexOf("unitFinished 10.77.0.11 0"), 0);
        // The refused folder fails only that unit; the run as a whole still finishes with 0.
        EXPECT_GE(rec.indexOf("unitFinished 10.77.0.12 " + std::to_string(E::InternalError)), 0);
        EXPECT_GE(rec.indexOf("unitFinished 10.77.0.13 0"), 0);
        if (threads == 1) { // one unit after the other
            std::vector<std::string> const expected{"started",
                                                    "unitStarted 10.77.0.10",
                                                    "unitFinished 10.77.0.10 0",
                                                    "unitStarted 10.77.0.11",
                                                    "unitFinished 10.77.0.11 0",
                                                    "unitStarted 10.77.0.12",
                                                    "unitFinished 10.77.0.12 " + std::to_string(E::InternalError),
                                                    "unitStarted 10.77.0.13",
                                                    "unitFinished 10.77.0.13 0",
                                                    "archiving"};
            // The last two lines ("archived" and "finished") are left out; with one thread the
            // units are handled in the map's order, which sorts the IP strings.
            EXPECT_EQ(std::vector<std::string>(events.begin(), events.end() - 2), expected);
        }

        // The temporary folder is gone; the archive carries its time stamp.
        EXPECT_TRUE(timestampFolders(dest).empty());
        auto const zips = archives(dest);
        ASSERT_EQ(zips.size(), 1u);
        std::smatch m;
        // The capture group holds the time stamp, which every entry inside the archive must also
        // start with.
        ASSERT_TRUE(std::regex_match(zips[0], m, std::regex("TQ_LOGS_([0-9]{8}_[0-9]{6})\\.zip")));
        std::string const stamp = m[1];
        auto const names = zipNames(dest / zips[0]);
        ASSERT_FALSE(names.empty());
        // The report of the written archive counts its files.
        EXPECT_EQ(events[events.size() - 2], "archived " + std::to_string(names.size()));
        // Every archive entry must lie under "<stamp>/".
        for (auto const& n : names)
            EXPECT_EQ(n.rfind(stamp + "/", 0), 0u) << n;

        fs::path const out = scratch / ("unzipped" + std::to_string(threads));
        ASSERT_TRUE(unzip(dest / zips[0], out));
        fs::path const top = out / stamp;
        // The unpacked tree is compared with the server's folder on the unit's log drive, so drive
        // choice, dotfiles and the short-folder rule are all checked byte for byte.
        EXPECT_EQ(treeOf(top / "10.77.0.10"), expectedTree(fs::path(root("02:54:5A:00:00:01")) / "A:/log"));
        EXPECT_EQ(treeOf(top / "10.77.0.11"), expectedTree(fs::path(root("02:54:5A:00:00:02")) / "C:/log"));
        EXPECT_EQ(treeOf(top / "10.77.0.13"), expectedTree(fs::path(root("02:54:5A:00:00:04")) / "A:/log"));
        EXPECT_FALSE(fs::exists(top / "10.77.0.12")); // refused: nothing downloaded
        EXPECT_TRUE(fs::exists(top / "10.77.0.10/.hidden"));
        EXPECT_FALSE(fs::exists(top / "10.77.0.10/ab"));
        EXPECT_FALSE(fs::exists(top / "10.77.0.10/emptydir"));
        EXPECT_TRUE(fs::exists(top / "10.77.0.10/trace/2026/nested/b.bin"));
    }
}

TEST_F(LogRetrieverFleet, CancelKeepsThePartialFolderAndWritesNoArchive)
{
    TQ_START_FLEET(R"({"units": [{"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "files": {"tree": {
        "A:/log/a.log": "a", "A:/log/b.log": "b", "A:/log/c.log": "c", "A:/log/d.log": "d"}}}]})");
    Recorder rec;
    fs::path const dest = scratch / "dest";
    // Once two files are in and the third is begun (its local file is made before its
    // transfer starts): that one is cut short and left out.
    rec.cancelWhen = [&] {
        std::error_code ec;
        int files = 0;
        for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            files += it->is_regular_file(ec);
        // Three means two files are complete and the local file of the third already exists.
        return files >= 3;
    };
    {
        LogRetriever retriever(&rec);
        retriever.retrieveLogs({{"10.77.0.10", tq::varn::VS9}}, dest.string());
        ASSERT_TRUE(rec.waitFinished());
    }
    // No archiving lines at all: once cancelled, the run reports `Canceled` for the unit and for
    // itself.
    EXPECT_EQ(rec.snapshot(), (std::vector<std::string>{"started", "unitStarted 10.77.0.10",
                                                        "unitFinished 10.77.0.10 " + std::to_string(E::Canceled),
                                                        "finished " + std::to_string(E::Canceled)}));
    EXPECT_TRUE(archives(dest).empty());
    auto const folders = timestampFolders(dest);
    ASSERT_EQ(folders.size(), 1u);
    // The file cut short is absent, not present with partial content.
    std::map<std::string, std::string> const partial{{"10.77.0.10/a.log", "a"}, {"10.77.0.10/b.log", "b"}};
    EXPECT_EQ(treeOf(dest / folders[0]), partial);
}

TEST_F(LogRetrieverFleet, AFailedArchiveKeepsEveryDownloadedLog)
{
    TQ_START_FLEET(R"({"units": [{"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "files": {"tree": {
        "A:/log/a.log": "a", "A:/log/sub/b.log": "b"}}}]})");
    Recorder rec;
    fs::path const dest = scratch / "dest";
    // A folder in the archive's place: the archive cannot be written.
    rec.beforeArchive = [&] {
        for (auto const& f : timestampFolders(dest))
            fs::create_directories(dest / ("TQ_LOGS_" + f + ".zip") / "occupied");
    };
    {
        LogRetriever retriever(&rec);
        retriever.retrieveLogs({{"10.77.0.10", tq::varn::VS9}}, dest.string());
        ASSERT_TRUE(rec.waitFinished());
    }
    EXPECT_EQ(rec.snapshot().back(), "finished " + std::to_string(E::InternalError));
    auto const folders = timestampFolders(dest);
    ASSERT_EQ(folders.size(), 1u);
    std::map<std::string, std::string> const all{{"10.77.0.10/a.log", "a"}, {"10.77.0.10/sub/b.log", "b"}};
    // The time-stamp folder keeps every downloaded log when the archive fails.
    EXPECT_EQ(treeOf(dest / folders[0]), all);
    // The blocking folder is left as it was.
    EXPECT_TRUE(fs::exists(dest / ("TQ_LOGS_" + folders[0] + ".zip") / "occupied"));
}

// An exception on the worker or a unit's thread (here thrown by the delegate) is
// reported, as the unit's InternalError or the run's, and never ends the process.
TEST_F(LogRetrieverFleet, ExceptionsOnTheRetrieverThreadsAreReported)
{
    TQ_START_FLEET(R"({"units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "files": {"tree": {"A:/log/a.log": "a"}}},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11", "files": {"tree": {"A:/log/b.log": "b"}}}]})");
    class Throwing : public Recorder {
    public:
        void onUnitDownloadStarted(std::string const& ip) override
        {
            Recorder::onUnitDownloadStarted(ip);
            if (ip == "10.77.0.10")
                throw std::bad_alloc();
        }
    };
    Throwing rec;
    // Throwing from the archiving callback must turn the whole run into `InternalError`.
    rec.beforeArchive = [] { throw std::runtime_error("delegate failed"); };
    {
        LogRetriever retriever(&rec);
        retriever.retrieveLogs({{"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}},
                               (scratch / "dest").string());
        ASSERT_TRUE(rec.waitFinished());
    }
    EXPECT_GE(rec.indexOf("unitFinished 10.77.0.10 " + std::to_string(E::InternalError)), 0);
    // The other unit is unaffected by the exception on 10.77.0.10.
    EXPECT_GE(rec.indexOf("unitFinished 10.77.0.11 0"), 0);
    EXPECT_EQ(rec.snapshot().back(), "finished " + std::to_string(E::InternalError));
}

TEST_F(LogRetrieverFleet, DeepTreesStopAtTheDepthLimitAndEarlierRunsAreNeverTouched)
{
    // Each level is named "lvl", three characters, so only the depth limit and not the
    // short-folder rule can stop at "bottom.log", which lies two levels beyond `maxFolderDepth`.
    std::string deep = "A:/log";
    for (int i = 0; i < LogRetriever::maxFolderDepth + 2; ++i)
        deep += "/lvl";
    TQ_START_FLEET(R"({"units": [
        {"mac": "02:54:5A:00:00:01", "ip": "10.77.0.10", "files": {"tree": {"A:/log/top.log": "t", ")" +
                   deep +
                   R"(/bottom.log": "b"}}},
        {"mac": "02:54:5A:00:00:02", "ip": "10.77.0.11", "files": {"tree": {"A:/log/x.log": "x"}}}]})");
    fs::path const dest = scratch / "dest";
    std::map<std::string, int> const units{{"10.77.0.10", tq::varn::VS9}, {"10.77.0.11", tq::varn::VS9}};
    Recorder rec;
    {
        LogRetriever retriever(&rec);
        retriever.setHardwareConcurrency([] { return 2u; });
        retriever.retrieveLogs(units, dest.string());
        // At once again: within the same second, the second run gets a time stamp of its own.
        retriever.retrieveLogs(units, dest.string() + "/");
    }
    auto const events = rec.snapshot();
    auto const count = [&](std::string const& line) { return std::count(events.begin(), events.end(), line); };
    EXPECT_EQ(count("unitFinished 10.77.0.10 " + std::to_string(E::InternalError)), 2);
    EXPECT_EQ(count("unitFinished 10.77.0.11 0"), 2);
    EXPECT_EQ(count("finished 0"), 2);
    auto const zips = archives(dest);
    ASSERT_EQ(zips.size(), 2u);
    // Two distinct archive names in the same folder, and no time-stamp folder left behind by
    // either run.
    EXPECT_NE(zips[0], zips[1]);
    EXPECT_TRUE(timestampFolders(dest).empty());
}

TEST(LogRetrieverRules, DrivesAndEmptyArguments)
{
    // Only VL-6, VR-7 and PX-7S read their logs from drive C; the other types checked here,
    // including the unnamed 0x10 and 0, read from drive A.
    EXPECT_EQ(LogRetriever::logDrive(tq::varn::VL6), 'C');
    EXPECT_EQ(LogRetriever::logDrive(tq::varn::VR7), 'C');
    EXPECT_EQ(LogRetriever::logDrive(tq::varn::PX7S), 'C');
    EXPECT_EQ(LogRetriever::logDrive(tq::varn::VS9), 'A');
    EXPECT_EQ(LogRetriever::logDrive(tq::varn::VP8), 'A');
    EXPECT_EQ(LogRetriever::logDrive(0x10), 'A');
    EXPECT_EQ(LogRetriever::logDrive(0), 'A');

    Recorder rec;
    {
        LogRetriever retriever(&rec);
        // Neither an empty unit map nor an empty destination reaches the delegate: not even
        // "started" is reported.
        retriever.retrieveLogs({}, "/tmp");
        retriever.retrieveLogs({{"127.0.0.1", tq::varn::VS9}}, "");
    }
    EXPECT_TRUE(rec.snapshot().empty());
}
