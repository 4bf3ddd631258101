// The settings suite runs in a child process with its own, fresh HOME and XDG_CONFIG_HOME:
// Settings::defaultFolder is taken during static initialisation, before any test could
// change the environment, and the suite must never touch the user's own settings file.
// The parent makes a temporary home, runs this program again inside it and removes it.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr char const* kChildMarker = "TQ_SETTINGS_TEST_CHILD";

int runInFreshHome(char** argv)
{
    char pattern[] = "/tmp/tq_settings_test.XXXXXX";
    char const* home = mkdtemp(pattern);
    if (!home) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string const config = std::string(home) + "/.config";
    std::filesystem::create_directories(config);

    pid_t const child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        setenv(kChildMarker, "1", 1);
        setenv("HOME", home, 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // The desktop folder then is $HOME/Desktop.
        unsetenv("XDG_DESKTOP_DIR");
        execv("/proc/self/exe", argv);
        std::perror("execv");
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    std::fprintf(stderr, "settings suite ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv(kChildMarker))
        return runInFreshHome(argv);
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
