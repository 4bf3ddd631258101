// The Windows launcher logic over the scripted service manager: which services are asked
// about, which reports follow and which elevated commands are launched.

#include "varn_models/NpfServiceLauncher.h"

#include "winservices/Fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tq::varn::NpfServiceLauncher;
namespace ws = tq::winservices;
namespace fake = tq::winservices::fake;

using Strings = std::vector<std::string>;

// Records every delegate call as a text such as "askStart npcap" under a mutex, because the
// launcher reports from its check's thread while the test thread reads the list; waitForCalls lets
// the test block until the expected reports have arrived.
class RecordingDelegate : public NpfServiceLauncher::Delegate {
public:
    // Until a test replaces it, every question is answered DoNotStart.
    std::function<int(NpfServiceLauncher::ServiceKind)> answer = [](auto) { return NpfServiceLauncher::DoNotStart; };
    std::function<void()> onReport; // runs inside every report but the question

    void onNotInstalled() override { record("onNotInstalled"); }
    // The call is recorded before answer runs, so a case whose answer throws still shows its
    // "askStart" entry.
    int askStart(NpfServiceLauncher::ServiceKind const& kind) override
    {
        record(std::string("askStart ") + NpfServiceLauncher::serviceName(kind));
        return answer(kind);
    }
    void onRunning() override { record("onRunning"); }
    void onStartFailed() override { record("onStartFailed"); }

    // Returns a copy taken under the lock, so a comparison never reads the list while the check's
    // thread appends to it.
    Strings calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    // Waits until count calls were recorded (false after a guard of 10 s).
    bool waitForCalls(std::size_t count) const
    {
        std::unique_lock lock(m_mutex);
        // The predicate form survives spurious wake-ups and returns true at once when count calls
        // are already there; with count 0 it never waits.
        return m_recorded.wait_for(lock, std::chrono::seconds(10), [&] { return m_calls.size() >= count; });
    }

private:
    // Appends under the lock, then notifies, then runs the hook outside the lock, so a hook that
    // throws still leaves its call recorded and the mutex free.
    void record(std::string call)
    {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(call);
        }
        // Notifying after the lock is released lets a woken waitForCalls take the mutex at once.
        m_recorded.notify_all();
        // rfind with position 0 is a prefix test: the hook runs for onNotInstalled, onRunning and
        // onStartFailed, never for the question.
        if (onReport && call.rfind("askStart", 0) != 0)
            onReport();
    }

    // Mutable so that the const readers calls and waitForCalls can lock and wait.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_recorded;
    Strings m_calls;
};

// How a service is set up in the service manager.
enum class Svc {
    Absent,
    Stopped,
    StartPending,
    RunningDemand,
    RunningDisabled,
    RunningAuto,
    RunningBoot,
    OpenDenied,          // OpenServiceA: access denied
    StatusUnreadable,    // QueryServiceStatusEx fails
    SizeQueryOtherError, // the size query fails with another error than 122
    ConfigUnreadable,    // the second QueryServiceConfigA fails
};

// Sets up one service by name in the fake, starting from a default fake::Service; Absent removes
// it and returns before setService, and Stopped stores the defaults as they are.
void install(std::string const& name, Svc svc)
{
    fake::Service s;
    switch (svc) {
    case Svc::Absent: fake::removeService(name); return;
    case Svc::Stopped: break;
    case Svc::StartPending: s.currentState = ws::kServiceStartPending; break;
    case Svc::RunningDemand: s.currentState = ws::kServiceRunning; break;
    // The running kinds differ only in start type; RunningDemand keeps the default one, and every
    // running kind expects onRunning with no command launched.
    case Svc::RunningDisabled:
        s.currentState = ws::kServiceRunning;
        s.startType = ws::kServiceDisabled;
        break;
    case Svc::RunningAuto:
        s.currentState = ws::kServiceRunning;
        s.startType = ws::kServiceAutoStart;
        break;
    case Svc::RunningBoot:
        s.currentState = ws::kServiceRunning;
        s.startType = ws::kServiceBootStart;
        break;
    case Svc::OpenDenied: s.openError = ws::kErrorAccessDenied; break;
    case Svc::StatusUnreadable: s.statusReadable = false; break;
    // These two kinds are also running, so the check gets past the status query and fails only at
    // the later config query.
    case Svc::SizeQueryOtherError:
        s.currentState = ws::kServiceRunning;
        s.sizeQueryError = ws::kErrorAccessDenied;
        break;
    case Svc::ConfigUnreadable:
        s.currentState = ws::kServiceRunning;
        s.configReadable = false;
        break;
    }
    fake::setService(name, s);
}

// The elevated start command starts the service (as an accepted elevation prompt would).
void startCommandStartsTheService()
{
    // Stands in for an accepted elevation prompt: only the exact parameters "start npcap" or
    // "start npf" mark that service running, so a "config … start=auto" launch changes nothing,
    // and a removed service is left absent.
    fake::setLaunchHandler([](fake::Launch const& launch) {
        for (char const* name : {"npcap", "npf"})
            if (launch.parameters == std::string("start ") + name) {
                auto s = fake::service(name);
                if (s) {
                    s->currentState = ws::kServiceRunning;
                    fake::setService(name, *s);
                }
            }
    });
}

// The parameters of each recorded launch, in launch order.
Strings launchedParameters()
{
    Strings out;
    for (auto const& launch : fake::launches())
        out.push_back(launch.parameters);
    return out;
}

// Runs one check to its end. Destroying the launcher shuts it down, which would answer a
// question not yet asked with DoNotStart; so first the check's last steps are waited for:
// its reports, then its service queries with every handle closed again.
void runCheck(RecordingDelegate* delegate, std::size_t reports, std::size_t queries)
{
    // Taken before the launcher exists, so the wait below ends only once the check has closed
    // every handle it opened.
    int const handles = fake::openHandles();
    NpfServiceLauncher::Pointer launcher(NpfServiceLauncher::create(delegate));
    launcher->startService();
    // Without a delegate there are no reports to wait for; only the service queries are awaited.
    if (delegate)
        EXPECT_TRUE(delegate->waitForCalls(reports));
    EXPECT_TRUE(
        fake::waitFor([&] { return fake::openedServices().size() >= queries && fake::openHandles() == handles; }));
    // Reached only after the check's last report and last query, so destruction cannot close a
    // question the case expects to be answered.
    launcher.reset();
}

// Marks a case whose answer throws instead of returning a StartAnswer.
constexpr int kThrow = -1;

// One scenario: how both services are set up, the answer given, whether the elevated start takes
// effect, and the expected delegate calls, sc.exe parameters and opened service names, each in
// order.
struct Case {
    char const* name;
    Svc npcap;
    Svc npf;
    int answer; // a StartAnswer, or kThrow
    bool startWorks;
    Strings calls;
    Strings commands;
    // Its size is also what runCheck waits for; "npcap stopped, start" expects npcap opened twice,
    // the first look and the look after the start.
    Strings opened;
    // Only the last case sets it; every other case reaches the service manager.
    bool managerDenied = false;
};

// By the expectations, npf is opened only when npcap is absent, and a failed open or query gives
// no report at all; in cases whose calls hold no "askStart", the answer 0 is never used.
std::vector<Case> const kCases = {
    {"npcap running, automatic start", Svc::RunningAuto, Svc::Absent, 0, false, {"onRunning"}, {}, {"npcap"}},
    {"npcap running, boot start", Svc::RunningBoot, Svc::Stopped, 0, false, {"onRunning"}, {}, {"npcap"}},
    {"npcap running, manual start", Svc::RunningDemand, Svc::Absent, 0, false, {"onRunning"}, {}, {"npcap"}},
    {"npcap running, disabled", Svc::RunningDisabled, Svc::Absent, 0, false, {"onRunning"}, {}, {"npcap"}},
    {"npcap stopped, start",
     Svc::Stopped,
     Svc::RunningAuto,
     NpfServiceLauncher::Start,
     true,
     {"askStart npcap", "onRunning"},
     {"start npcap"},
     {"npcap", "npcap"}},
    {"npcap stopped, start refused",
     Svc::Stopped,
     Svc::Absent,
     NpfServiceLauncher::Start,
     false,
     {"askStart npcap", "onStartFailed"},
     {"start npcap"},
     {"npcap", "npcap"}},
    {"npcap stopped, start and automatic",
     Svc::Stopped,
     Svc::Absent,
     NpfServiceLauncher::StartAndSetAutomatic,
     true,
     {"askStart npcap", "onRunning"},
     {"start npcap", "config npcap start=auto"},
     {"npcap", "npcap"}},
    {"npcap stopped, start and automatic refused",
     Svc::Stopped,
     Svc::Absent,
     NpfServiceLauncher::StartAndSetAutomatic,
     false,
     {"askStart npcap", "onStartFailed"},
     {"start npcap", "config npcap start=auto"},
     {"npcap", "npcap"}},
    {"npcap start pending, start",
     Svc::StartPending,
     Svc::Absent,
     NpfServiceLauncher::Start,
     true,
     {"askStart npcap", "onRunning"},
     {"start npcap"},
     {"npcap", "npcap"}},
    {"npcap stopped, do not start",
     Svc::Stopped,
     Svc::Absent,
     NpfServiceLauncher::DoNotStart,
     true,
     {"askStart npcap"},
     {},
     {"npcap"}},
    {"npcap stopped, question throws", Svc::Stopped, Svc::Absent, kThrow, true, {"askStart npcap"}, {}, {"npcap"}},
    {"npf running", Svc::Absent, Svc::RunningDemand, 0, false, {"onRunning"}, {}, {"npcap", "npf"}},
    {"npf stopped, start",
     Svc::Absent,
     Svc::Stopped,
     NpfServiceLauncher::Start,
     true,
     {"askStart npf", "onRunning"},
     {"start npf"},
     {"npcap", "npf", "npf"}},
    {"npf stopped, start and automatic",
     Svc::Absent,
     Svc::Stopped,
     NpfServiceLauncher::StartAndSetAutomatic,
     false,
     {"askStart npf", "onStartFailed"},
     {"start npf", "config npf start=auto"},
     {"npcap", "npf", "npf"}},
    {"neither installed", Svc::Absent, Svc::Absent, 0, false, {"onNotInstalled"}, {}, {"npcap", "npf"}},
    {"npcap not openable", Svc::OpenDenied, Svc::RunningAuto, 0, false, {}, {}, {"npcap"}},
    {"npcap status unreadable", Svc::StatusUnreadable, Svc::RunningAuto, 0, false, {}, {}, {"npcap"}},
    {"npcap size query fails", Svc::SizeQueryOtherError, Svc::Absent, 0, false, {}, {}, {"npcap"}},
    {"npcap config unreadable", Svc::ConfigUnreadable, Svc::Absent, 0, false, {}, {}, {"npcap"}},
    {"npf status unreadable", Svc::Absent, Svc::StatusUnreadable, 0, false, {}, {}, {"npcap", "npf"}},
    {"service manager denied", Svc::RunningAuto, Svc::RunningAuto, 0, false, {}, {}, {}, true},
};

class NpfServiceLauncherTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Clears whatever an earlier test left in the process-wide fake before the handle count is
        // taken.
        fake::reset();
        handlesBefore = fake::openHandles();
    }
    // Every test must close each service handle it opened, whatever its checks found.
    void TearDown() override { EXPECT_EQ(fake::openHandles(), handlesBefore) << "service handles left open"; }

    int handlesBefore = 0;
};

TEST_F(NpfServiceLauncherTest, ServiceStatesAndAnswers)
{
    for (Case const& c : kCases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty fake, so services, launches, sleeps and a denied manager
        // from the previous case do not carry over.
        fake::reset();
        install("npcap", c.npcap);
        install("npf", c.npf);
        if (c.managerDenied)
            fake::setManagerError(ws::kErrorAccessDenied);
        if (c.startWorks)
            startCommandStartsTheService();

        RecordingDelegate delegate;
        // Captures the case by reference; it stays alive in kCases for the whole loop, longer than
        // the launcher of this iteration.
        delegate.answer = [&c](NpfServiceLauncher::ServiceKind) -> int {
            if (c.answer == kThrow)
                throw std::runtime_error("no answer");
            return c.answer;
        };
        // Waits for exactly as many reports and service opens as the case expects before the
        // launcher is destroyed.
        runCheck(&delegate, c.calls.size(), c.opened.size());

        EXPECT_EQ(delegate.calls(), c.calls);
        EXPECT_EQ(launchedParameters(), c.commands);
        EXPECT_EQ(fake::openedServices(), c.opened);
        // Every launch, start or config, is the elevated sc.exe of the system folder, shown
        // normally, with no mask and no working folder.
        for (auto const& launch : fake::launches()) {
            EXPECT_EQ(launch.verb, "runas");
            EXPECT_EQ(launch.file, "C:\\Windows\\system32\\sc.exe");
            EXPECT_EQ(launch.show, ws::kSwShowNormal);
            EXPECT_EQ(launch.mask, 0u);
            EXPECT_FALSE(launch.hasDirectory);
        }
        // One alertable wait of 500 ms before the second look, only after a start.
        EXPECT_EQ(fake::sleeps(), c.commands.empty() ? std::vector<ws::Dword>{} : std::vector<ws::Dword>{500});
    }
}

// sc.exe runs with administrator rights: it is always the system folder's, never one found
// in the current folder. Without a system folder nothing is launched.
TEST_F(NpfServiceLauncherTest, ScExeIsLaunchedFromTheSystemFolder)
{
    // 3 + 300 + 9 = 312 characters, more than the 260 of MAX_PATH; the expected file still carries
    // the whole folder.
    std::string const longFolder = "E:\\" + std::string(300, 'w') + "\\System32";
    struct FolderCase {
        std::optional<std::string> systemFolder;
        std::string file; // empty: nothing launched
    };
    // The second folder ends in a backslash, and the expected file has no doubled separator.
    std::vector<FolderCase> const cases = {
        {"C:\\Windows\\system32", "C:\\Windows\\system32\\sc.exe"},
        {"D:\\WINNT\\System32\\", "D:\\WINNT\\System32\\sc.exe"},
        {longFolder, longFolder + "\\sc.exe"},
        {std::nullopt, ""},
    };
    for (auto const& c : cases) {
        // Only the first 40 characters, so the trace of the long folder stays readable.
        SCOPED_TRACE(c.systemFolder.value_or("<none>").substr(0, 40));
        fake::reset();
        fake::setSystemDirectory(c.systemFolder);
        install("npcap", Svc::Stopped);
        startCommandStartsTheService();
        RecordingDelegate delegate;
        delegate.answer = [](auto) { return NpfServiceLauncher::StartAndSetAutomatic; };
        // Two reports and two opens in every case: askStart, then onRunning or onStartFailed, and
        // npcap looked at before and after the start.
        runCheck(&delegate, 2, 2);

        auto const launches = fake::launches();
        if (c.file.empty()) {
            EXPECT_TRUE(launches.empty());
            EXPECT_EQ(delegate.calls(), (Strings{"askStart npcap", "onStartFailed"}));
        } else {
            // StartAndSetAutomatic launches twice, "start npcap" then "config npcap start=auto",
            // both from the same folder.
            ASSERT_EQ(launches.size(), 2u);
            for (auto const& launch : launches)
                EXPECT_EQ(launch.file, c.file);
            EXPECT_EQ(delegate.calls(), (Strings{"askStart npcap", "onRunning"}));
        }
    }
}

TEST_F(NpfServiceLauncherTest, WithoutDelegateNothingIsStarted)
{
    // No delegate means no question can be answered, so whatever npcap's state, nothing is
    // launched; with npcap absent, npf is opened as well, hence two queries.
    for (Svc npcap : {Svc::Stopped, Svc::RunningAuto, Svc::Absent}) {
        fake::reset();
        install("npcap", npcap);
        install("npf", Svc::Absent);
        startCommandStartsTheService();
        runCheck(nullptr, 0, npcap == Svc::Absent ? 2 : 1);
        EXPECT_TRUE(fake::launches().empty());
    }
}

// The test completes only if neither a std::exception nor a thrown value of another type leaves
// the check's thread; the single recorded call shows no further report followed.
TEST_F(NpfServiceLauncherTest, ExceptionsFromReportsStayInside)
{
    struct Thrown {};
    // Running npcap throws from onRunning after one open; absent npcap throws from the report made
    // after npf was opened too.
    for (Svc npcap : {Svc::RunningAuto, Svc::Absent}) {
        for (bool stdException : {true, false}) {
            fake::reset();
            install("npcap", npcap);
            RecordingDelegate delegate;
            delegate.onReport = [stdException] {
                if (stdException)
                    throw std::logic_error("delegate failed");
                throw Thrown{};
            };
            runCheck(&delegate, 1, npcap == Svc::Absent ? 2 : 1);
            EXPECT_EQ(delegate.calls().size(), 1u);
        }
    }
}

// The main widget's way of asking: the question goes to the GUI thread, the check's
// thread waits on the launcher's Question.
class QuestioningDelegate : public RecordingDelegate {
public:
    // Set right after create and before startService, because answer dereferences it on the
    // check's thread.
    NpfServiceLauncher* launcher = nullptr;
    // Each promise can be set once, so a QuestioningDelegate serves one question; the futures hand
    // the question and its result to the test thread.
    std::promise<std::shared_ptr<NpfServiceLauncher::Question>> asked;
    std::promise<int> returned;

    QuestioningDelegate()
    {
        answer = [this](NpfServiceLauncher::ServiceKind) {
            auto question = launcher->openQuestion();
            asked.set_value(question); // "posted to the GUI thread"
            // Blocks the check's thread until the question is answered or closed by shut-down.
            int const result = question->wait();
            returned.set_value(result);
            return result;
        };
    }
};

TEST_F(NpfServiceLauncherTest, AQuestionAnsweredOnAnotherThread)
{
    install("npcap", Svc::Stopped);
    startCommandStartsTheService();
    QuestioningDelegate delegate;
    NpfServiceLauncher::Pointer launcher(NpfServiceLauncher::create(&delegate));
    delegate.launcher = launcher.get();
    launcher->startService();

    // Blocks until the check's thread has asked; the question is then open and waiting.
    auto question = delegate.asked.get_future().get();
    ASSERT_TRUE(question->isOpen());
    // Answered from a thread of its own, as a GUI thread would, while the check's thread is inside
    // wait.
    std::thread gui([question] { question->answer(NpfServiceLauncher::Start); });
    gui.join();
    EXPECT_EQ(delegate.returned.get_future().get(), NpfServiceLauncher::Start);
    // The check goes on on its own thread; destroying the launcher before it has started
    // the service would (rightly) start nothing.
    EXPECT_TRUE(delegate.waitForCalls(2)) << ::testing::PrintToString(delegate.calls());
    launcher.reset();

    EXPECT_EQ(delegate.calls(), (Strings{"askStart npcap", "onRunning"}));
    EXPECT_EQ(launchedParameters(), Strings{"start npcap"});
}

// The window closes while the start question waits for the GUI thread: destroying the
// launcher answers it DoNotStart instead of waiting for an answer that cannot come.
TEST_F(NpfServiceLauncherTest, ShutDownWhileTheQuestionIsOpen)
{
    install("npcap", Svc::Stopped);
    startCommandStartsTheService();
    QuestioningDelegate delegate;
    NpfServiceLauncher::Pointer launcher(NpfServiceLauncher::create(&delegate));
    delegate.launcher = launcher.get();
    launcher->startService();

    auto question = delegate.asked.get_future().get();
    // Destruction closes the open question, so the blocked wait returns DoNotStart and the check's
    // thread can end.
    launcher.reset(); // would never return if the question kept waiting

    EXPECT_EQ(delegate.returned.get_future().get(), NpfServiceLauncher::DoNotStart);
    EXPECT_FALSE(question->isOpen());
    // An answer after closing is ignored: wait keeps returning DoNotStart.
    question->answer(NpfServiceLauncher::Start); // the GUI's late answer changes nothing
    EXPECT_EQ(question->wait(), NpfServiceLauncher::DoNotStart);
    EXPECT_EQ(delegate.calls(), Strings{"askStart npcap"});
    EXPECT_TRUE(fake::launches().empty());
}

TEST_F(NpfServiceLauncherTest, AfterShutDownNoQuestionIsAskedAndNothingStarted)
{
    install("npcap", Svc::Stopped);
    startCommandStartsTheService();

    // A question that comes after shut-down began is closed at once.
    {
        RecordingDelegate delegate;
        NpfServiceLauncher::Pointer launcher(NpfServiceLauncher::create(&delegate));
        // With shut-down begun before startService, the check still opens npcap but asks nothing
        // and reports nothing.
        launcher->shutDown();
        auto const question = launcher->openQuestion();
        EXPECT_FALSE(question->isOpen());
        EXPECT_EQ(question->wait(), NpfServiceLauncher::DoNotStart);
        launcher->startService();
        EXPECT_TRUE(fake::waitFor(
            [this] { return fake::openedServices().size() >= 1 && fake::openHandles() == handlesBefore; }));
        launcher.reset();
        EXPECT_TRUE(delegate.calls().empty());
    }
    // Shut-down begins right after the user said Start: nothing is launched either.
    {
        RecordingDelegate delegate;
        NpfServiceLauncher::Pointer launcher(NpfServiceLauncher::create(&delegate));
        NpfServiceLauncher* raw = launcher.get();
        // Runs on the check's thread: shutDown starts there before Start is returned, and no
        // launch may follow.
        delegate.answer = [raw](auto) {
            raw->shutDown();
            return NpfServiceLauncher::Start;
        };
        launcher->startService();
        // Only the question is recorded; no report follows after shut-down.
        EXPECT_TRUE(delegate.waitForCalls(1));
        launcher.reset();
        EXPECT_EQ(delegate.calls(), Strings{"askStart npcap"});
    }
    EXPECT_TRUE(fake::launches().empty());
}

TEST(NpfServiceLauncherNames, ServiceNames)
{
    EXPECT_STREQ(NpfServiceLauncher::serviceName(NpfServiceLauncher::Npcap), "npcap");
    EXPECT_STREQ(NpfServiceLauncher::serviceName(NpfServiceLauncher::Npf), "npf");
    // A kind outside Npcap and Npf gives an empty name rather than failing.
    EXPECT_STREQ(NpfServiceLauncher::serviceName(static_cast<NpfServiceLauncher::ServiceKind>(2)), "");
    // Destroying a null Pointer must not call into any launcher.
    NpfServiceLauncher::Pointer none; // the deleter leaves a null launcher alone
}

} // namespace
