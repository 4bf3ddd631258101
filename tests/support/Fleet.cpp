/*
 * Brings up and tears down a simulated fleet for tests. The constructor runs netns.sh to make a
 * namespace pair, then forks fleet.py into the fleet-side namespace and waits for its first output
 * line, READY or an error. While the simulator runs, journal() rereads the JSONL journal it
 * writes, parsing each line with parseFlatJson, and control() sends one-line commands over the
 * Unix control socket. enterScannerSide() and leaveScannerSide() switch the calling thread's
 * network namespace and share m_savedNs. stop() leaves the scanner side, ends the simulator, then
 * removes the namespaces and the work folder, in that order.
 */
#include "Fleet.h"

#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tqtest {

namespace {

std::string sourceDir()
{
    // A non-empty TQ_SOURCE_DIR in the environment overrides the path built in at compile time; an
    // empty one is ignored.
    char const* src = std::getenv("TQ_SOURCE_DIR");
    return src && *src ? src : TQ_SOURCE_DIR;
}

// Runs argv, returns (exit status, standard output). Standard error goes to ours.
std::pair<int, std::string> runCapture(std::vector<std::string> args)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return {-1, ""};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return {-1, ""};
    }
    if (pid == 0) {
        dup2(out[1], 1);
        // Standard input comes from /dev/null, so a script that reads it gets end-of-file at once
        // instead of waiting on the test's own input.
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        execve(argv[0], argv.data(), environ);
        // 127 is what the caller sees when execve fails, for example on a missing interpreter
        // path.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or read() would never see end-of-file after
    // the child exits.
    close(out[1]);
    std::string text;
    char buf[4096];
    // The pipe is drained before waitpid: a child that filled the pipe would block on its write
    // while we blocked in waitpid.
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// Returns the rest of the first line that starts with "KEY=", or "" when none does; the "=" keeps
// key TQ_NETNS_ID from matching a line "TQ_NETNS_IDX=...". Example: text "A=1\nB=2\n" with key "B"
// gives "2".
std::string valueOf(std::string const& text, std::string const& key)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return {};
}

// True when every key of match is present in e with the same value; extra keys in e are ignored,
// so an empty match accepts every entry.
bool matches(JournalEntry const& e, JournalEntry const& match)
{
    for (auto const& [k, v] : match) {
        auto it = e.find(k);
        if (it == e.end() || it->second != v)
            return false;
    }
    return true;
}

} // namespace

std::string fleetToolPath(std::string const& name)
{
    return sourceDir() + "/tools/fleet/" + name;
}

// Handles one flat object only: values are quoted strings or unquoted tokens (numbers, true,
// false, null), never nested objects or arrays; out is cleared first and may hold some pairs when
// false is returned.
bool parseFlatJson(std::string const& line, JournalEntry& out)
{
    out.clear();
    std::size_t i = 0, n = line.size();
    auto ws = [&] {
        while (i < n && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            ++i;
    };
    auto str = [&](std::string& s) -> bool {
        if (i >= n || line[i] != '"')
            return false;
        ++i;
        s.clear();
        while (i < n && line[i] != '"') {
            char c = line[i++];
            if (c == '\\') {
                if (i >= n)
                    return false;
                char e = line[i++];
                switch (e) {
                case 'n': s += '\n'; break;
                case 't': s += '\t'; break;
                case 'r': s += '\r'; break;
                case 'b': s += '\b'; break;
                case 'f': s += '\f'; break;
                case 'u': {
                    if (i + 4 > n)
                        return false;
                    unsigned v = static_cast<unsigned>(std::strtoul(line.substr(i, 4).c_str(), nullptr, 16));
                    i += 4;
                    if (v < 0x80) {
                        s += static_cast<char>(v);
                    } else if (v < 0x800) {
                        s += static_cast<char>(0xC0 | (v >> 6));
                        s += static_cast<char>(0x80 | (v & 0x3F));
                    } else {
                        s += static_cast<char>(0xE0 | (v >> 12));
                        s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
                        s += static_cast<char>(0x80 | (v & 0x3F));
                    }
                    break;
                }
                default: s += e; break;
                }
            } else {
                s += c;
            }
        }
        if (i >= n)
            return false;
        ++i;
        return true;
    };
    ws();
    if (i >= n || line[i] != '{')
        return false;
    ++i;
    ws();
    if (i < n && line[i] == '}')
        return true;
    for (;;) {
        ws();
        std::string key, value;
        if (!str(key))
            return false;
        ws();
        if (i >= n || line[i] != ':')
            return false;
        ++i;
        ws();
        if (i < n && line[i] == '"') {
            if (!str(value))
                return false;
        } else {
            std::size_t start = i;
            // An unquoted token ends at a comma, a closing brace or a space, so {"n": 12 } yields
            // "12" and ws() skips the trailing space.
            while (i < n && line[i] != ',' && line[i] != '}' && line[i] != ' ')
                ++i;
            value = line.substr(start, i - start);
            if (value == "null")
                value.clear();
            // null is stored as ""; any other empty token, as in {"a": ,}, makes the line invalid.
            if (value.empty() && line.compare(start, 4, "null") != 0)
                return false;
        }
        out[key] = value;
        ws();
        if (i < n && line[i] == ',') {
            ++i;
            continue;
        }
        if (i < n && line[i] == '}')
            return true;
        // Anything other than a comma or closing brace after a value rejects the line, for example
        // a last line still being written that lacks its brace.
        return false;
    }
}

Fleet::Fleet(FleetOptions o)
{
    // Namespaces left behind by test processes that died.
    runCapture({"/bin/bash", fleetToolPath("netns.sh"), "gc"});

    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the new folder's name.
    char tmpl[] = "/tmp/tqfleet-XXXXXX";
    if (!mkdtemp(tmpl)) {
        m_error = "mkdtemp failed";
        return;
    }
    m_workDir = tmpl;
    m_journalPath = m_workDir + "/journal.jsonl";
    m_controlPath = m_workDir + "/control.sock";
    std::string fleetFile = o.fleetFile;
    if (fleetFile.empty()) {
        fleetFile = m_workDir + "/fleet.json";
        // Without a fleet file, the JSON text is written into the work folder and that path is
        // passed on.
        std::ofstream(fleetFile) << o.fleetJson;
    }
    std::string objectList = o.objectList;
    if (objectList.empty())
        objectList = sourceDir() + "/platform_standins/varnlib/resources/obj_tq.eol";

    std::vector<std::string> up{"/bin/bash", fleetToolPath("netns.sh"), "up", "--owner", std::to_string(getpid())};
    for (auto const& a : o.scannerAddresses) {
        up.push_back("--scanner-addr");
        up.push_back(a);
    }
    // netns.sh prints its results as KEY=value lines, which valueOf picks out below.
    auto [rc, text] = runCapture(up);
    if (rc != 0) {
        m_error = "cannot make the namespace pair: netns.sh up ended with " + std::to_string(rc) +
                  " (it needs root; its message is on standard error)";
        return;
    }
    m_id = valueOf(text, "TQ_NETNS_ID");
    m_scannerNs = valueOf(text, "TQ_NETNS_SCANNER");
    m_fleetNs = valueOf(text, "TQ_NETNS_FLEET");
    m_scannerIf = valueOf(text, "TQ_VETH_SCANNER");
    m_fleetIf = valueOf(text, "TQ_VETH_FLEET");
    // The scanner namespace may still be empty here; enterScannerSide() then refuses.
    if (m_id.empty() || m_fleetNs.empty()) {
        m_error = "netns.sh up gave no namespace";
        return;
    }

    std::vector<std::string> args{"/usr/bin/python3",
                                  fleetToolPath("fleet.py"),
                                  "--fleet",
                                  fleetFile,
                                  "--dev",
                                  m_fleetIf,
                                  "--objects",
                                  objectList,
                                  "--journal",
                                  m_journalPath,
                                  "--control",
                                  m_controlPath,
                                  "--workdir",
                                  m_workDir,
                                  "--exit-on-stdin-eof"};
    if (o.quiet)
        args.push_back("--quiet");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string nsPath = "/run/netns/" + m_fleetNs;

    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        stop();
        return;
    }
    // The parent's pid is taken before fork so the child can tell whether it was orphaned before
    // PR_SET_PDEATHSIG took effect.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        m_error = "fork failed";
        for (int fd : {out[0], out[1], in[0], in[1]})
            close(fd);
        stop();
        return;
    }
    if (pid == 0) {
        // The death signal is tied to the thread that forked, so the simulator gets SIGTERM when
        // that thread ends; if the parent had already gone, getppid differs and the child leaves
        // at once.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        // setns runs in the child before execve, so only the simulator moves into the fleet
        // namespace; exit code 126 marks a failure there, 127 a failed exec or a lost parent.
        int fd = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            _exit(126);
        // dup2 clears close-on-exec on fds 0 and 1. The simulator's stdin reaches end-of-file when
        // m_stdinFd closes or this process dies, and --exit-on-stdin-eof turns that into its exit.
        dup2(in[0], 0);
        dup2(out[1], 1);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    // Closing our copies of the child's ends lets the read on out[0] see end-of-file if the
    // simulator exits early.
    close(out[1]);
    close(in[0]);
    m_pid = pid;
    m_stdinFd = in[1];

    // The simulator prints "READY" once every unit answers (or "ERROR <text>").
    std::string line;
    auto const started = std::chrono::steady_clock::now();
    // When no line came, elapsed time tells a hang from an early exit: with the default 60000 ms,
    // no line after 60 s is reported as the hang guard, and no line sooner as the simulator having
    // ended.
    bool const gotLine = readFirstLine(out[0], o.startTimeout, line);
    close(out[0]);
    if (!gotLine || line.rfind("READY", 0) != 0) {
        if (gotLine)
            m_error = "the simulator did not start: '" + line + "'";
        else if (std::chrono::steady_clock::now() - started >= o.startTimeout)
            m_error = "the simulator was not ready after " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o.startTimeout).count()) +
                      " s (hang guard); it printed '" + line + "'";
        else
            m_error = "the simulator ended before it was ready; it printed '" + line + "'";
        // Afterwards ok() is false, since stop() sets m_pid to -1.
        stop();
    }
}

Fleet::~Fleet()
{
    stop();
}

void Fleet::stop()
{
    // The thread returns to its own namespace before the namespaces are removed, and the simulator
    // is stopped before netns.sh down; these steps reset their fields, so a later call (the
    // destructor after stop()) skips them.
    leaveScannerSide();
    if (m_pid > 0) {
        stopChildProcess(m_pid);
        m_pid = -1;
    }
    if (m_stdinFd >= 0)
        close(m_stdinFd);
    m_stdinFd = -1;
    if (!m_id.empty()) {
        runCapture({"/bin/bash", fleetToolPath("netns.sh"), "down", m_id});
        m_id.clear();
    }
    // The work folder (journal, unit roots) stays only when the test asks to keep it.
    if (!m_workDir.empty() && !std::getenv("TQ_KEEP_FLEET_DIR"))
        runCapture({"/bin/rm", "-rf", "--", m_workDir});
}

// Separators are dropped and letters upper-cased: "02:54:51:00:00:0a" gives
// <workDir>/units/02545100000A.
std::string Fleet::unitRoot(std::string const& mac) const
{
    std::string m;
    for (char c : mac)
        if (c != ':' && c != '-')
            m += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return m_workDir + "/units/" + m;
}

bool Fleet::enterScannerSide()
{
    // False when there is no scanner namespace or a saved namespace is already held; entering
    // twice needs a leave in between.
    if (m_scannerNs.empty() || m_savedNs >= 0)
        return false;
    // /proc/thread-self saves the calling thread's own namespace, because setns moves only the
    // calling thread; leaveScannerSide() must run on the same thread to bring that thread back.
    int saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved < 0)
        return false;
    int fd = open(("/run/netns/" + m_scannerNs).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0)
            close(fd);
        close(saved);
        return false;
    }
    close(fd);
    m_savedNs = saved;
    return true;
}

void Fleet::leaveScannerSide()
{
    if (m_savedNs < 0)
        return;
    // The saved descriptor is closed and cleared whatever setns returns, so a later
    // enterScannerSide() can save again.
    setns(m_savedNs, CLONE_NEWNET);
    close(m_savedNs);
    m_savedNs = -1;
}

std::vector<JournalEntry> Fleet::journal() const
{
    std::vector<JournalEntry> entries;
    // The file is reread from the start on each call; a missing file gives an empty list, and
    // lines that do not parse are skipped.
    std::ifstream in(m_journalPath);
    std::string line;
    while (std::getline(in, line)) {
        JournalEntry e;
        if (parseFlatJson(line, e))
            entries.push_back(std::move(e));
    }
    return entries;
}

std::vector<JournalEntry> Fleet::waitForJournal(JournalEntry const& match, std::size_t count,
                                                std::chrono::milliseconds timeout) const
{
    // Polls every 20 ms, rereading the whole journal each turn; the result may hold more than
    // count entries, and a count of 0 returns at once.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<JournalEntry> found;
    for (;;) {
        found.clear();
        for (auto& e : journal())
            if (matches(e, match))
                found.push_back(std::move(e));
        if (found.size() >= count || std::chrono::steady_clock::now() >= deadline)
            return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool Fleet::commandSucceeded(std::string const& jsonCommand, std::string& reply) const
{
    reply = control(jsonCommand);
    JournalEntry answer;
    // An empty reply fails to parse and gives false; "ok" must read exactly true after parsing.
    return parseFlatJson(reply, answer) && answer.count("ok") != 0 && answer.at("ok") == "true";
}

std::size_t Fleet::probeCount(std::string const& mac) const
{
    std::size_t n = 0;
    for (auto const& e : journal()) {
        auto const via = e.find("via");
        auto const unit = e.find("unit");
        // The MAC is compared as text, so it must be given in the form the journal uses.
        if (via != e.end() && via->second == "probe" && unit != e.end() && unit->second == mac)
            ++n;
    }
    return n;
}

// Uses one connection per command: connect, send the line, read one reply line, close; any failure
// before the reply gives "".
std::string Fleet::control(std::string const& jsonCommand) const
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return {};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL copied below, hence the >= test.
    if (m_controlPath.size() >= sizeof addr.sun_path) {
        close(s);
        return {};
    }
    std::memcpy(addr.sun_path, m_controlPath.c_str(), m_controlPath.size() + 1);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(s);
        return {};
    }
    // A 10 s receive timeout bounds the wait; on timeout the text read so far is returned.
    timeval tv{10, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string msg = jsonCommand + "\n";
    std::size_t off = 0;
    while (off < msg.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
        ssize_t n = send(s, msg.data() + off, msg.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            close(s);
            return {};
        }
        off += static_cast<std::size_t>(n);
    }
    std::string reply;
    char c;
    // Reads one byte at a time so nothing past the newline is consumed; the newline itself is not
    // kept.
    while (recv(s, &c, 1, 0) == 1 && c != '\n')
        reply += c;
    close(s);
    return reply;
}

} // namespace tqtest
