// The launcher where there is no service to start: running is reported at once, on the
// calling thread, and nothing else ever is.

#include "varn_models/NpfServiceLauncher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tq::varn::NpfServiceLauncher;

// Records every callback in call order, plus the thread onRunning ran on. It can be made to throw
// from onRunning, either a std::exception or a plain int.
class Delegate : public NpfServiceLauncher::Delegate {
public:
    enum class Throw { Nothing, StdException, Other };
    Throw thrown = Throw::Nothing;
    std::vector<std::string> calls;
    std::vector<std::thread::id> threads;

    void onNotInstalled() override { calls.push_back("onNotInstalled"); }
    // Always answers Start; the tests expect it never to be called.
    int askStart(NpfServiceLauncher::ServiceKind const&) override
    {
        calls.push_back("askStart");
        return NpfServiceLauncher::Start;
    }
    void onRunning() override
    {
        calls.push_back("onRunning");
        threads.push_back(std::this_thread::get_id());
        if (thrown == Throw::StdException)
            throw std::runtime_error("delegate failed");
        if (thrown == Throw::Other)
            throw 42;
    }
    void onStartFailed() override { calls.push_back("onStartFailed"); }
};

TEST(NpfServiceLauncherNoService, ReportsRunningOnTheCallingThreadEachTime)
{
    // Every throw mode, including the int that is not a std::exception, must leave startService
    // non-throwing.
    for (auto thrown : {Delegate::Throw::Nothing, Delegate::Throw::StdException, Delegate::Throw::Other}) {
        Delegate delegate;
        delegate.thrown = thrown;
        NpfServiceLauncher::Pointer launcher(NpfServiceLauncher::create(&delegate));
        EXPECT_TRUE(delegate.calls.empty()); // nothing runs before startService
        EXPECT_NO_THROW(launcher->startService());
        EXPECT_NO_THROW(launcher->startService());
        // Each startService call reports running again, so a repeated call is not silently
        // skipped.
        EXPECT_EQ(delegate.calls, (std::vector<std::string>{"onRunning", "onRunning"}));
        EXPECT_EQ(delegate.threads, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
    }
}

TEST(NpfServiceLauncherNoService, NullDelegate)
{
    NpfServiceLauncher::Pointer launcher(NpfServiceLauncher::create(nullptr));
    EXPECT_NO_THROW(launcher->startService());
}

TEST(NpfServiceLauncherNoService, NeverAsksAndShutsDownQuietly)
{
    Delegate delegate;
    NpfServiceLauncher::Pointer launcher(NpfServiceLauncher::create(&delegate));
    // The question is already closed, so wait returns DoNotStart at once instead of blocking.
    auto const question = launcher->openQuestion();
    EXPECT_FALSE(question->isOpen());
    EXPECT_EQ(question->wait(), NpfServiceLauncher::DoNotStart);
    // startService after shutDown still reports running, and destroying the launcher adds no
    // further call.
    launcher->shutDown();
    launcher->startService();
    launcher.reset();
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"onRunning"});
}

} // namespace
