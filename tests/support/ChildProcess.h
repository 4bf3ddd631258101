#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tqtest {

// Reads the first line a child process writes to `fd` (without the newline), waiting at
// most `timeout`. False when the child ended, the read failed or time ran out; `line`
// then holds what arrived.
bool readFirstLine(int fd, std::chrono::steady_clock::duration timeout, std::string& line);

struct ProcessRun {
    int exitCode = -1;     // the program's exit status; -1 when it did not exit normally
    bool timedOut = false; // killed (SIGKILL) because it ran past the time limit
    std::string output;    // everything it wrote to standard output
};

// Runs `argv` (argv[0] is the program's path) with exactly the environment `env`
// ("NAME=value" entries) and standard output captured; standard error is inherited.
// Waits for it to end, killing it once `timeout` has passed.
ProcessRun runProcess(std::vector<std::string> argv, std::vector<std::string> env,
                      std::chrono::steady_clock::duration timeout);

// Stops a child process started by this one: asks it to end (SIGTERM), waits up to `grace`
// for it, then kills it (SIGKILL); in every case it is reaped. Nothing happens for pid <= 0.
void stopChildProcess(int pid, std::chrono::steady_clock::duration grace = std::chrono::seconds(5));

// This process's environment without the variables named in `drop`, plus `add`.
std::vector<std::string> environmentWith(std::vector<std::string> const& add,
                                         std::vector<std::string> const& drop = {});

} // namespace tqtest

// Runs `statement` in a child process (GoogleTest's death-test machinery in its "threadsafe"
// style, which starts the test binary again and runs only this test up to here) and expects
// the child to end with status 0, i.e. with no failed check in it. For tests that change
// the whole process: a network namespace of its own, resource limits.
#define TQ_EXPECT_PASSES_IN_CHILD(statement)                                                                           \
    do {                                                                                                               \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                                \
        EXPECT_EXIT(                                                                                                   \
            {                                                                                                          \
                statement;                                                                                             \
                std::fflush(nullptr);                                                                                  \
                std::exit(::testing::Test::HasFailure() ? 1 : 0);                                                      \
            },                                                                                                         \
            ::testing::ExitedWithCode(0), "");                                                                         \
    } while (false)
