/*
 * Starts a Python FTP or SFTP test server as a child process and owns it. `launch` builds the
 * command line from the options and forks with pipes on the child's stdin and stdout. `awaitPort`
 * reads the first line, "PORT n", to learn the port. `stop` ends and reaps the child and closes
 * both descriptors. A moved-from object keeps pid -1 and descriptors -1, so its `stop` does
 * nothing. The stdin write end held here ties the server's life to this process through
 * `--exit-on-stdin-eof`.
 */
#include "FileServers.h"

#include "ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tqtest {

std::string fileServerScript(FileServer::Kind kind)
{
    // A non-empty `TQ_SOURCE_DIR` in the environment takes precedence over the compile-time value.
    char const* src = std::getenv("TQ_SOURCE_DIR");
    std::string root = src && *src ? src : TQ_SOURCE_DIR;
    return root +
           (kind == FileServer::Kind::Ftp ? "/tools/fileservers/ftp_server.py" : "/tools/fileservers/sftp_server.py");
}

FileServer::FileServer(Kind kind, std::string const& root, FileServerOptions const& options)
{
    start(kind, root, options);
}

FileServer::~FileServer()
{
    stop();
}

FileServer::FileServer(FileServer&& other) noexcept
{
    *this = std::move(other);
}

FileServer& FileServer::operator=(FileServer&& other) noexcept
{
    if (this != &other) {
        // Stopping first ends and reaps any server this object already owns before its pid and
        // descriptors are overwritten.
        stop();
        m_kind = other.m_kind;
        m_host = std::move(other.m_host);
        m_root = std::move(other.m_root);
        m_pid = other.m_pid;
        m_port = other.m_port;
        m_stdinFd = other.m_stdinFd;
        // The source is left with pid -1, port 0 and descriptors -1, so its later `stop` neither
        // kills the server nor closes descriptors now owned here.
        other.m_stdinFd = -1;
        m_stdoutFd = other.m_stdoutFd;
        other.m_stdoutFd = -1;
        m_error = std::move(other.m_error);
        other.m_pid = -1;
        other.m_port = 0;
    }
    return *this;
}

std::string FileServer::serverView(std::string const& pathBelowRoot) const
{
    // This goes through the server's own root view, where its private tmpfs mount is visible. For
    // example, pid 4242, root "/tmp/r" and "a.txt" give "/proc/4242/root/tmp/r/a.txt".
    return "/proc/" + std::to_string(m_pid) + "/root" + m_root + "/" + pathBelowRoot;
}

std::string FileServer::baseUrl() const
{
    std::string h = m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host;
    return std::string(m_kind == Kind::Ftp ? "ftp://" : "sftp://") + h + ":" + std::to_string(m_port);
}

// A hang guard, not a budget: Python with pyftpdlib or asyncssh starts in well under a
// second on an idle machine, but much later on one that runs several suites at once. Kept
// under the suites' ctest limits, so a server that never starts fails the test with a
// message instead of getting it killed.
constexpr auto kStartLimit = std::chrono::seconds(40);

bool FileServer::start(Kind kind, std::string const& root, FileServerOptions const& o)
{
    // `awaitPort` runs only after a successful launch. On failure, `m_error` says why.
    return launch(kind, root, o) && awaitPort();
}

bool FileServer::launch(Kind kind, std::string const& root, FileServerOptions const& o)
{
    // Stopping first keeps a restart from leaving an earlier child running.
    stop();
    m_kind = kind;
    m_host = o.host;
    m_root = root;
    m_error.clear();

    std::vector<std::string> args{"/usr/bin/python3",
                                  fileServerScript(kind),
                                  "--root",
                                  root,
                                  "--host",
                                  o.host,
                                  "--port",
                                  std::to_string(o.port),
                                  "--user",
                                  o.user,
                                  "--password-env",
                                  "TQ_FILESERVER_PASSWORD",
                                  "--exit-on-stdin-eof",
                                  "--quiet"};
    if (o.rate > 0) {
        args.push_back("--rate");
        args.push_back(std::to_string(o.rate));
    }
    if (o.readOnly)
        args.push_back("--read-only");
    for (auto const& l : o.locked) {
        args.push_back("--locked");
        args.push_back(l);
    }
    if (o.sessionsPerClient > 0) {
        args.push_back("--sessions-per-client");
        args.push_back(std::to_string(o.sessionsPerClient));
    }
    if (o.refuseSessions)
        args.push_back("--refuse-sessions");
    if (o.noQuitReply)
        args.push_back("--no-quit-reply");
    if (o.hangAfterListing)
        args.push_back("--hang-after-listing");
    for (auto const& c : o.answer421After) {
        args.push_back("--answer-421-after");
        args.push_back(c);
    }
    if (!o.commandLog.empty()) {
        args.push_back("--command-log");
        args.push_back(o.commandLog);
    }
    if (o.hangAfterBytes > 0) {
        args.push_back("--hang-after-bytes");
        args.push_back(std::to_string(o.hangAfterBytes));
    }
    // Each name in each list adds its own option pair. For example, `failClose` {"a","b"} gives
    // "--fail-close a --fail-close b".
    for (auto const& [option, names] : {std::pair{"--hang-at-close", &o.hangAtClose},
                                        std::pair{"--fail-close", &o.failClose}, std::pair{"--lose-tail", &o.loseTail}})
        for (auto const& n : *names) {
            args.push_back(option);
            args.push_back(n);
        }
    // The small disk's folder and mount options, made before fork().
    std::string diskFolder, diskOptions;
    if (o.smallDiskBytes > 0) {
        diskFolder = root + "/" + o.smallDiskFolder;
        std::error_code ec;
        // The error is ignored here. If the folder is missing, the tmpfs mount in the child fails
        // and the child reports `kNoDisk`.
        std::filesystem::create_directories(diskFolder, ec);
        diskOptions = "size=" + std::to_string(o.smallDiskBytes);
    }
    // Written as the child's first stdout line, this does not start with "PORT ", so `awaitPort`
    // fails and puts it in `m_error`.
    static constexpr char kNoDisk[] = "no small disk: unshare or mount failed\n";
    for (auto const& h : o.alsoHosts) {
        args.push_back("--also-host");
        args.push_back(h);
    }

    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return m_error = "pipe failed", false;
    if (pipe2(in, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return m_error = "pipe failed", false;
    }
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment is built before fork(): the child only calls async-signal-safe code.
    std::vector<std::string> envStrings;
    // Any inherited password variable is dropped and the one from the options is appended, so the
    // child sees exactly one. `--password-env` names it.
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "TQ_FILESERVER_PASSWORD=", 23) != 0)
            envStrings.emplace_back(*e);
    envStrings.push_back("TQ_FILESERVER_PASSWORD=" + o.password);
    std::vector<char*> envp;
    for (auto& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // The parent's pid is taken before fork so the child can check it.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], in[0], in[1]})
            close(fd);
        return m_error = "fork failed", false;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before `prctl` took effect, the parent pid already differs and the
        // child exits at once.
        if (getppid() != parent)
            _exit(127);
        // The copies on 0 and 1 lose close-on-exec. The pipe originals close at `execve`.
        dup2(in[0], 0);
        dup2(out[1], 1);
        // The small disk: a mount namespace of the server's own whose mounts do not reach
        // the parent's, and the tmpfs in it.
        if (!diskFolder.empty() &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("tqsmalldisk", diskFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, diskOptions.c_str()) != 0)) {
            ssize_t const ignored = write(1, kNoDisk, sizeof kNoDisk - 1);
            (void)ignored;
            _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes the child's pipe ends so it sees end of file on stdout once the child
    // exits.
    close(out[1]);
    close(in[0]);
    // The write end of the child's stdin stays open (close-on-exec) for the server's life:
    // when this process ends, the server sees end of file and stops.
    m_pid = pid;
    m_stdoutFd = out[0];
    m_stdinFd = in[1];
    return true;
}

bool FileServer::awaitPort()
{
    // With no child or an already-read stdout, this only reports whether a port is known.
    if (m_pid <= 0 || m_stdoutFd < 0)
        return m_port > 0;
    std::string line;
    bool const gotLine = readFirstLine(m_stdoutFd, kStartLimit, line);
    close(m_stdoutFd);
    m_stdoutFd = -1;
    // `rfind(..., 0) == 0` is a prefix test.
    if (!gotLine || line.rfind("PORT ", 0) != 0) {
        m_error = gotLine
                      ? "file server did not start: '" + line + "'"
                      : "file server gave no port within " + std::to_string(kStartLimit.count()) + " s: '" + line + "'";
        stop();
        return false;
    }
    // "PORT 2121" gives 2121. A line with no number gives 0, so the result is false.
    m_port = std::atoi(line.c_str() + 5);
    return m_port > 0;
}

void FileServer::stop()
{
    if (m_pid > 0) {
        // `stopChildProcess` sends SIGTERM, waits up to its grace period, then kills and reaps the
        // child.
        stopChildProcess(m_pid);
    }
    if (m_stdinFd >= 0)
        close(m_stdinFd);
    m_stdinFd = -1;
    if (m_stdoutFd >= 0)
        close(m_stdoutFd);
    m_stdoutFd = -1;
    // Resetting every field makes a second `stop`, such as the destructor's after a failed start,
    // do nothing.
    m_pid = -1;
    m_port = 0;
}

} // namespace tqtest
