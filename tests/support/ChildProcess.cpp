/*
 * Runs helper processes for the tests with fork and execve, capturing standard output through a
 * close-on-exec pipe and bounding every wait with poll slices and a steady-clock deadline.
 * Children are stopped with SIGTERM, then SIGKILL after a grace period, and are always reaped.
 * `readFirstLine` reads one byte per call so that nothing after the newline is taken from the
 * descriptor. `environmentWith` copies the current environment, drops named variables and appends
 * new entries.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tqtest {

bool readFirstLine(int fd, std::chrono::steady_clock::duration timeout, std::string& line)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Short 200 ms poll slices let the deadline be checked even when nothing arrives. EINTR
        // just retries.
        int const r = poll(&p, 1, 200);
        if (r < 0 && errno != EINTR)
            return false;
        if (r <= 0)
            continue;
        char c;
        // End of file (0) or an error returns false, and `line` keeps the partial text.
        if (read(fd, &c, 1) <= 0)
            return false;
        if (c == '\n')
            return true;
        line += c;
    }
    return false;
}

ProcessRun runProcess(std::vector<std::string> argv, std::vector<std::string> env,
                      std::chrono::steady_clock::duration timeout)
{
    ProcessRun run;
    // An empty `argv` returns the defaults: exit code -1, not timed out.
    if (argv.empty())
        return run;
    // Everything the child needs is built before fork(): it only calls async-signal-safe code.
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    // `dup2` does not copy close-on-exec, so the child's standard output survives `execve` while
    // the original pipe ends close.
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    pid_t const pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    if (pid == 0) {
        dup2(out[1], 1);
        execve(args[0], args.data(), envp.data());
        // If `execve` fails, `_exit(127)` ends the child without running the parent's exit
        // handlers.
        _exit(127);
    }
    // The parent closes its copy of the write end, so `read` returns 0 once the child has closed
    // standard output.
    close(out[1]);
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        int const r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR)
            break;
        // The deadline is checked at least every 100 ms even when the child is silent. After the
        // kill, the `waitpid` below reaps it.
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            run.timedOut = true;
            break;
        }
        if (r <= 0)
            continue;
        char buf[4096];
        ssize_t const n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        run.output.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // Retries only on EINTR, so the child is reaped even when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void stopChildProcess(int pid, std::chrono::steady_clock::duration grace)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    auto const deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    for (;;) {
        // `WNOHANG` returns 0 while the child still runs, so this loop polls every 10 ms until the
        // grace period ends.
        pid_t const r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return; // reaped, or not (any more) a child of this process
        if (std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> environmentWith(std::vector<std::string> const& add, std::vector<std::string> const& drop)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        bool dropped = false;
        for (auto const& name : drop)
            dropped = dropped || (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=');
        if (!dropped)
            env.emplace_back(*e);
    }
    // Added entries come after the kept ones. A name in `add` that is not also in `drop` then
    // appears twice.
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

} // namespace tqtest
