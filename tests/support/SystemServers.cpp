/*
 * Gives tests real FTP and SFTP servers as child processes. SystemUser makes a throwaway login
 * with useradd and chpasswd, after removing logins of dead test processes. SystemServer::start
 * writes a vsftpd or sshd configuration into a fresh folder, forks and execs the server, and polls
 * the child's TCP table until it listens. stop() ends the child and removes that folder, and
 * start() calls it first, so one object can be started again.
 */
#include "SystemServers.h"

#include "ChildProcess.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace tqtest {

namespace {

// Each test login is this prefix, the creating process's id, "x" and a counter; removeStaleUsers
// reads the id back.
constexpr char kUserPrefix[] = "tqsrv";

ProcessRun run(std::vector<std::string> argv)
{
    return runProcess(std::move(argv), environmentWith({}), 30s);
}

// useradd, userdel and chpasswd refuse while another program holds the password files'
// lock (other suites make users at the same time): try again for a while, but only then.
// Their status for a busy lock is 1 ("cannot lock/update the password file") or 10 (the
// group file); any other one is final (userdel's 6: the user is gone already).
ProcessRun runLocked(std::vector<std::string> const& argv)
{
    ProcessRun r;
    // At most 100 tries 50 ms apart, about five seconds of waiting besides the runs; the last
    // result is returned when the lock never frees.
    for (int attempt = 0; attempt < 100; ++attempt) {
        r = run(argv);
        if (r.exitCode != 1 && r.exitCode != 10)
            return r;
        std::this_thread::sleep_for(50ms);
    }
    return r;
}

std::string randomText(std::size_t n)
{
    // 56 characters without l, o, I, O, 0 and 1; sizeof counts the terminating zero, so 1 is
    // subtracted.
    static char const chars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::random_device rd;
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += chars[rd() % (sizeof chars - 1)];
    return s;
}

// Logins of test processes that are gone (killed before their clean-up ran).
void removeStaleUsers()
{
    std::ifstream in("/etc/passwd");
    std::string line;
    std::vector<std::string> stale;
    while (std::getline(in, line)) {
        std::string const name = line.substr(0, line.find(':'));
        if (name.rfind(kUserPrefix, 0) != 0)
            continue;
        std::string const rest = name.substr(sizeof kUserPrefix - 1);
        // strtol stops at the "x" before the counter: tqsrv4321x0 gives pid 4321.
        long const pid = std::strtol(rest.c_str(), nullptr, 10);
        // Signal 0 only checks the process; ESRCH means no process has that id, so a login whose
        // process lives, or cannot be checked, stays.
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            stale.push_back(name);
    }
    for (auto const& name : stale)
        runLocked({"/usr/sbin/userdel", name});
}

int freeLoopbackPort(std::string const& address)
{
    // Binding port 0 makes the kernel pick a free port, which getsockname reports; 0 comes back
    // when the socket or the bind fails.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Whether process `pid` has a TCP socket listening on address:port (its own namespace's
// table, /proc/<pid>/net/tcp).
bool listening(int pid, std::string const& address, int port)
{
    in_addr a{};
    inet_pton(AF_INET, address.c_str(), &a);
    char want[32];
    // The table shows the address as the hex of its 32-bit value in host order.
    std::snprintf(want, sizeof want, "%08X:%04X", a.s_addr, port);
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is the kernel's TCP_LISTEN; the four fields are slot, local address, remote
        // address and state.
        if (local == want && state == "0A")
            return true;
    }
    return false;
}

std::string tail(std::string const& path)
{
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // Only the last 600 characters are kept, the end of a log to quote in an error.
    return all.size() > 600 ? all.substr(all.size() - 600) : all;
}

} // namespace

// ---------------------------------------------------------------------------------------

SystemUser::SystemUser()
{
    if (geteuid() != 0) {
        m_error = "making a login for the test server needs root (run the suite as root)";
        return;
    }
    removeStaleUsers();
    static int counter = 0;
    // The counter keeps logins of one process distinct: the second one of process 4321 is
    // tqsrv4321x1.
    std::string const name = kUserPrefix + std::to_string(getpid()) + "x" + std::to_string(counter++);
    std::string const password = randomText(16);
    // Home "/" (vsftpd enters it before its local_root), no group of its own; a shell from /etc/shells (PAM's pam_shells).
    auto r = runLocked({"/usr/sbin/useradd", "-M", "-N", "-d", "/", "-s", "/bin/sh", name});
    if (r.exitCode != 0) {
        m_error = "useradd " + name + " failed (" + std::to_string(r.exitCode) + ")";
        return;
    }
    // A quick hash: every login of the test checks it (Debian's default, yescrypt, is slow on purpose).
    r = runLocked(
        {"/bin/sh", "-c", "printf '%s\\n' \"$1\" | /usr/sbin/chpasswd -c SHA512 -s 1000", "sh", name + ":" + password});
    // The name:password pair reached chpasswd as the shell's $1 through printf, so its characters
    // are not parsed as shell text.
    if (r.exitCode != 0) {
        m_error = "chpasswd failed (" + std::to_string(r.exitCode) + ")";
        // The login exists but m_name is still empty, so the destructor would not remove it;
        // userdel runs here.
        runLocked({"/usr/sbin/userdel", name});
        return;
    }
    r = run({"/usr/bin/id", "-u", name});
    // atoi reads the digits of id's output and stops at its newline; output without digits gives
    // 0.
    m_uid = std::atoi(r.output.c_str());
    // m_name is set only here, so ok() stays false after every earlier return.
    m_name = name;
    m_password = password;
}

SystemUser::~SystemUser()
{
    if (!m_name.empty())
        runLocked({"/usr/sbin/userdel", m_name});
    std::fill(m_password.begin(), m_password.end(), '\0');
}

bool SystemUser::own(std::string const& path) const
{
    return ok() && run({"/bin/chown", "-R", m_name, path}).exitCode == 0;
}

// ---------------------------------------------------------------------------------------

SftpRootDir::SftpRootDir()
{
    char tmpl[] = "/run/tq-sftp-XXXXXX";
    // mkdtemp makes the folder 0700; 0755 lets others enter it while only root writes. On failure
    // path() stays empty.
    if (mkdtemp(tmpl) && chmod(tmpl, 0755) == 0)
        m_path = tmpl;
}

SftpRootDir::~SftpRootDir()
{
    std::error_code ec;
    if (!m_path.empty())
        fs::remove_all(m_path, ec);
}

// ---------------------------------------------------------------------------------------

SystemServer::~SystemServer()
{
    stop();
}

std::string SystemServer::baseUrl() const
{
    return std::string(m_kind == Kind::Vsftpd ? "ftp://" : "sftp://") + m_address + ":" + std::to_string(m_port);
}

std::string SystemServer::logText() const
{
    // The log lives in the configuration folder, so once stop() removes it this returns an empty
    // text.
    std::ifstream in(m_configDir + "/server.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool SystemServer::start(Kind kind, SystemUser const& user, SystemServerOptions const& o)
{
    // Ends any server this object still runs and removes its folder, so one object can be started
    // again.
    stop();
    m_kind = kind;
    m_address = o.address;
    m_error.clear();
    char const* const program = kind == Kind::Vsftpd ? "/usr/sbin/vsftpd" : "/usr/sbin/sshd";
    char const* const package = kind == Kind::Vsftpd ? "vsftpd" : "openssh-server";
    // Each failure sets the message and calls stop(), which kills a child already forked and
    // removes the configuration folder.
    auto fail = [&](std::string const& why) {
        m_error = std::string(program) + ": " + why;
        stop();
        return false;
    };
    if (geteuid() != 0)
        return fail("the test server needs root (run the suite as root)");
    if (access(program, X_OK) != 0)
        return fail(std::string("not installed (Debian package ") + package + "; scripts/install-deps.sh installs it)");
    if (!user.ok())
        return fail("no login: " + user.error());
    m_port = o.port > 0 ? o.port : freeLoopbackPort(o.address);
    if (m_port <= 0)
        return fail("no free port on " + o.address);

    char tmpl[] = "/tmp/tq-sysserver-XXXXXX";
    if (!mkdtemp(tmpl))
        return fail("no temporary folder");
    m_configDir = tmpl;
    // mkdtemp gives 0700; 0755 lets processes other than root read into the folder.
    chmod(tmpl, 0755);
    std::string const config = m_configDir + "/server.conf";
    std::string const log = m_configDir + "/server.log";
    std::vector<std::string> argv;
    {
        std::ofstream c(config);
        if (kind == Kind::Vsftpd) {
            std::string const empty = m_configDir + "/empty";
            fs::create_directories(empty);
            // As the units run it: one session per client address, a local user with write
            // rights chrooted to the root, passive mode.
            c << "listen=YES\nlisten_ipv6=NO\nbackground=NO\n"
              << "listen_address=" << o.address << "\nlisten_port=" << m_port << "\n"
              << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
              << "chroot_local_user=YES\nallow_writeable_chroot=YES\nlocal_root=" << o.root << "\n"
              << "max_per_ip=" << o.maxPerIp << "\nmax_clients=0\n"
              << "pasv_enable=YES\npasv_min_port=40000\npasv_max_port=60000\n"
              << "secure_chroot_dir=" << empty << "\npam_service_name=vsftpd\n"
              << "userlist_enable=NO\nseccomp_sandbox=NO\n"
              << "xferlog_enable=NO\ndirmessage_enable=NO\nuse_localtime=NO\n"
              << "vsftpd_log_file=" << log << "\n";
            argv = {program, config};
        } else {
            std::string const key = m_configDir + "/host_key";
            // Writes a new ed25519 host key with an empty passphrase into the configuration
            // folder.
            if (run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).exitCode != 0)
                return fail("ssh-keygen failed");
            // sshd's privilege separation folder (made by the package's service otherwise).
            mkdir("/run/sshd", 0755);
            c << "ListenAddress " << o.address << "\nPort " << m_port << "\nHostKey " << key << "\n"
              << "PidFile none\nUsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
              << "PubkeyAuthentication no\nPermitRootLogin no\nAuthorizedKeysFile none\n"
              << "AllowUsers " << user.name() << "\nChrootDirectory " << o.root << "\n"
              << "ForceCommand internal-sftp\nSubsystem sftp internal-sftp\n"
              << "X11Forwarding no\nAllowTcpForwarding no\nPrintMotd no\n"
              << "MaxSessions 1\nMaxStartups 1\n";
            // -D keeps sshd in the foreground so the forked child is the server itself; -e sends
            // its log to stderr, which the child points at server.log.
            argv = {program, "-D", "-e", "-f", config};
        }
        if (!c)
            return fail("cannot write " + config);
    }

    // Built before fork so the child needs no allocation; the pointers point into argv, which
    // lives past execv.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    int nsFd = -1;
    if (!o.netns.empty() && (nsFd = open(o.netns.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        return fail("cannot open the namespace " + o.netns);
    // O_CLOEXEC drops this copy at exec while the dup2 copy on fd 2 stays; a failed open leaves
    // stderr as it was.
    int const logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // Taken before fork: if the parent dies before prctl, getppid already differs and the child
    // exits.
    pid_t const parent = getpid();
    pid_t const pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0)
            _exit(126);
        int const devNull = open("/dev/null", O_RDWR);
        dup2(devNull, 0);
        dup2(devNull, 1);
        if (logFd >= 0)
            dup2(logFd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    if (nsFd >= 0)
        close(nsFd);
    if (logFd >= 0)
        close(logFd);
    if (pid < 0)
        return fail("fork failed");
    m_pid = pid;
    // A hang guard: a stock server listens within milliseconds on an idle machine, much
    // later on a busy one.
    auto const deadline = std::chrono::steady_clock::now() + 30s;
    // listening reads /proc/<pid>/net/tcp, the table of the child's own namespace, so this also
    // works when the server runs in options.netns.
    while (!listening(m_pid, o.address, m_port)) {
        int status = 0;
        // The pid comes back only once the child has ended; m_pid is cleared so that fail()'s
        // stop() does not signal an id already reaped.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return fail("ended at start (status " + std::to_string(status) + "): " + tail(log));
        }
        if (std::chrono::steady_clock::now() > deadline)
            return fail("does not listen on " + o.address + ":" + std::to_string(m_port) + ": " + tail(log));
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void SystemServer::stop()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        auto const deadline = std::chrono::steady_clock::now() + 5s;
        int status = 0;
        // waitpid returns 0 while the child runs; any other value, an error included, ends the
        // loop, and each path reaps the child.
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        m_pid = -1;
    }
    if (!m_configDir.empty()) {
        std::error_code ec;
        fs::remove_all(m_configDir, ec);
        m_configDir.clear();
    }
}

} // namespace tqtest
