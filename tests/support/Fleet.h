// A simulated fleet of units for a test: brings up a fresh pair of network namespaces
// (tools/fleet/netns.sh: scanner side and fleet side joined by a veth pair, no default
// route), starts the unit simulator (tools/fleet/fleet.py) on the fleet side, and tears
// everything down when the object is destroyed (or the test process dies).
//
// The code under test runs on the scanner side: enterScannerSide() moves the calling
// thread there; threads it creates afterwards (varnlib's among them) start there too.
// Create the Fleet and enter the scanner side on the test's main thread before the code
// under test starts threads, and leave (or destroy the Fleet) after they have ended.
//
//   tqtest::Fleet fleet(tqtest::FleetOptions::json(R"({"units": [
//       {"mac": "02:54:51:00:00:01", "ip": "10.77.0.10"}]})"));
//   ASSERT_TRUE(fleet.ok()) << fleet.error();
//   tqtest::Fleet::ScannerSide side(fleet);
//   ... scan 10.77.0.0/24 from the scanner address 10.77.0.1 ...
//   auto entries = fleet.journal();   // every request the units received
//
// Needs root (CAP_SYS_ADMIN); the test suite runs as root inside `unshare --net`.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tqtest {

// One journal line of the simulator: a flat JSON object, values as text (numbers in
// decimal, strings unquoted, true/false, null as ""). Keys: see tools/fleet/README.md.
using JournalEntry = std::map<std::string, std::string>;

struct FleetOptions {
    std::string fleetFile; // a fleet file (JSON), or:
    std::string fleetJson; // the fleet file's text
    // Addresses (CIDR) of the scanner side's interface.
    std::vector<std::string> scannerAddresses{"10.77.0.1/24"};
    std::string objectList; // default: the source tree's obj_tq.eol
    // A hang guard, not a measure: the simulator reports "READY" within a few seconds even
    // on a busy machine, and a simulator that fails ends at once and says why. Only a start
    // that hangs waits this long; keep it well under the suite's CTest time-out.
    std::chrono::milliseconds startTimeout{60000};
    bool quiet = true; // no simulator log on stderr

    static FleetOptions json(std::string text)
    {
        FleetOptions o;
        o.fleetJson = std::move(text);
        return o;
    }
    static FleetOptions file(std::string path)
    {
        FleetOptions o;
        o.fleetFile = std::move(path);
        return o;
    }
};

class Fleet {
public:
    explicit Fleet(FleetOptions options);
    ~Fleet();
    Fleet(Fleet const&) = delete;
    Fleet& operator=(Fleet const&) = delete;

    bool ok() const { return m_pid > 0; }
    std::string const& error() const { return m_error; }

    std::string const& id() const { return m_id; }
    std::string const& scannerNamespace() const { return m_scannerNs; }
    std::string const& fleetNamespace() const { return m_fleetNs; }
    // The scanner side's end of the veth pair (the "adapter" the code under test uses).
    std::string const& scannerInterface() const { return m_scannerIf; }
    // The units' file-server roots are <workDir>/units/<MAC without colons>/.
    std::string const& workDir() const { return m_workDir; }
    std::string unitRoot(std::string const& mac) const;
    std::string const& journalPath() const { return m_journalPath; }

    // Moves the calling thread into the scanner-side namespace / back to where it was.
    bool enterScannerSide();
    void leaveScannerSide();

    // RAII form of enterScannerSide / leaveScannerSide.
    class ScannerSide {
    public:
        explicit ScannerSide(Fleet& f)
            : m_fleet(f)
        {
            m_entered = m_fleet.enterScannerSide();
        }
        ~ScannerSide()
        {
            if (m_entered)
                m_fleet.leaveScannerSide();
        }
        bool entered() const { return m_entered; }
        ScannerSide(ScannerSide const&) = delete;
        ScannerSide& operator=(ScannerSide const&) = delete;

    private:
        Fleet& m_fleet;
        bool m_entered = false;
    };

    // Every journal line written so far, in order.
    std::vector<JournalEntry> journal() const;
    // Waits until at least `count` journal lines match all of `match` (key -> value);
    // returns the matching lines (fewer on time-out).
    std::vector<JournalEntry> waitForJournal(JournalEntry const& match, std::size_t count,
                                             std::chrono::milliseconds timeout) const;
    // Sends one command line (a JSON object, see tools/fleet/README.md) to the simulator's
    // control socket and returns its one-line JSON answer ("" on failure).
    std::string control(std::string const& jsonCommand) const;
    // Sends a command that must succeed: a success when the answer is a JSON object with
    // "ok": true; otherwise a failure that names the command and the answer.
    //   ASSERT_TRUE(fleet.command(R"({"cmd": "set", ...})"));
    // (Defined here: the benchmarks link the fleet without GoogleTest's library.)
    ::testing::AssertionResult command(std::string const& jsonCommand) const
    {
        std::string reply;
        if (commandSucceeded(jsonCommand, reply))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "fleet command " << jsonCommand << " -> " << (reply.empty() ? std::string("no answer") : reply);
    }
    // The same without GoogleTest: true on "ok": true; `reply` gets the answer.
    bool commandSucceeded(std::string const& jsonCommand, std::string& reply) const;
    // How many discovery probes unit `mac` has received so far (journal lines with "via":
    // "probe").
    std::size_t probeCount(std::string const& mac) const;

    // Stops the simulator and removes the namespaces (the destructor does it too).
    void stop();

private:
    std::string m_error;
    std::string m_id, m_scannerNs, m_fleetNs, m_scannerIf, m_fleetIf;
    std::string m_workDir, m_journalPath, m_controlPath;
    int m_pid = -1;
    int m_stdinFd = -1;
    int m_savedNs = -1;
};

// Parses one flat JSON object line into a JournalEntry; false when it is not one.
bool parseFlatJson(std::string const& line, JournalEntry& out);

// The path of a file under tools/fleet/ in the source tree.
std::string fleetToolPath(std::string const& name);

} // namespace tqtest
