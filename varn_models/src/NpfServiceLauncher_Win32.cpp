// The launcher over the Windows Service Control Manager: queries "npcap", else "npf",
// asks the delegate before starting a stopped service, starts it elevated with the
// system's sc.exe and looks again 500 ms later.

#include "varn_models/NpfServiceLauncher.h"

#include "basekit/IgnoreExceptions.h"
#include "winservices/WinServices.h"

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace tq::varn {

namespace {

namespace ws = tq::winservices;

class NpfServiceLauncherImpl : public NpfServiceLauncher {
public:
    enum ServiceState {
        Unknown = 0, // the service manager or the service's status was not readable
        NotInstalled = 1,
        NotRunning = 2,
        RunningManualStart = 3,
        RunningAutoStart = 4,
    };

    explicit NpfServiceLauncherImpl(Delegate* delegate)
        : m_delegate(delegate)
    {}

    ~NpfServiceLauncherImpl() override
    {
        shutDown();
        // Releasing the future waits for a running check.
        m_check = {};
    }

    void startService() override
    {
        m_check = std::async(std::launch::async, [this] { checkService(); });
    }

    void destroy() override { delete this; }

    void shutDown() override
    {
        std::vector<std::weak_ptr<Question>> questions;
        {
            std::lock_guard lock(m_mutex);
            m_shuttingDown = true;
            questions.swap(m_questions);
        }
        for (auto const& weak : questions)
            if (auto question = weak.lock())
                question->release();
    }

    std::shared_ptr<Question> openQuestion() override
    {
        auto question = std::make_shared<Question>();
        std::lock_guard lock(m_mutex);
        if (m_shuttingDown) {
            question->release();
            return question;
        }
        std::erase_if(m_questions, [](std::weak_ptr<Question> const& weak) { return weak.expired(); });
        m_questions.push_back(question);
        return question;
    }

private:
    bool shuttingDown() const
    {
        std::lock_guard lock(m_mutex);
        return m_shuttingDown;
    }

    void checkService()
    {
        ServiceState state = queryServiceState(Npcap);
        if (state == NotInstalled) {
            state = queryServiceState(Npf);
            if (state == NotInstalled) {
                report(&Delegate::onNotInstalled);
                return;
            }
            handleServiceState(Npf, state);
            return;
        }
        handleServiceState(Npcap, state);
    }

    static ServiceState queryServiceState(ServiceKind kind)
    {
        ws::ScHandle const manager = ws::openSCManager();
        if (!manager)
            return Unknown;
        ServiceState state = Unknown;
        ws::ScHandle const service = ws::openService(manager, serviceName(kind));
        if (!service) {
            state = ws::getLastError() == ws::kErrorServiceDoesNotExist ? NotInstalled : Unknown;
        } else {
            state = queryOpenService(service);
            ws::closeServiceHandle(service);
        }
        ws::closeServiceHandle(manager);
        return state;
    }

    static ServiceState queryOpenService(ws::ScHandle service)
    {
        ws::ServiceStatusProcess status{};
        if (!ws::queryServiceStatusEx(service, &status))
            return Unknown;
        if (status.currentState != ws::kServiceRunning)
            return NotRunning;
        ws::Dword needed = 0;
        if (ws::queryServiceConfig(service, nullptr, 0, &needed) ||
            ws::getLastError() != ws::kErrorInsufficientBuffer || needed < sizeof(ws::QueryServiceConfig))
            return Unknown;
        // Zeroed; operator new's alignment suits the structure at its start.
        std::vector<unsigned char> buffer(needed);
        auto* config = reinterpret_cast<ws::QueryServiceConfig*>(buffer.data());
        if (!ws::queryServiceConfig(service, config, needed, &needed))
            return Unknown;
        if (config->startType == ws::kServiceDemandStart || config->startType == ws::kServiceDisabled)
            return RunningManualStart;
        return RunningAutoStart;
    }

    void handleServiceState(ServiceKind kind, ServiceState state)
    {
        switch (state) {
        case NotRunning: {
            int const answer = ask(kind);
            // Shut-down began while the question was open: start nothing.
            if (answer == DoNotStart || shuttingDown())
                return;
            requestServiceStart(kind);
            if (answer == StartAndSetAutomatic)
                requestServiceAutoStart(kind);
            ws::sleepEx(500, true);
            ServiceState const after = queryServiceState(kind);
            if (after == RunningManualStart || after == RunningAutoStart)
                report(&Delegate::onRunning);
            else
                report(&Delegate::onStartFailed);
            return;
        }
        case RunningManualStart:
        case RunningAutoStart: report(&Delegate::onRunning); return;
        case Unknown:
        case NotInstalled: return;
        }
    }

    static void requestServiceStart(ServiceKind kind) { launchElevated("start " + std::string(serviceName(kind))); }

    static void requestServiceAutoStart(ServiceKind kind)
    {
        launchElevated("config " + std::string(serviceName(kind)) + " start=auto");
    }

    // Runs the system's sc.exe with administrator rights. By its full path: a bare
    // "sc.exe" is looked for in the current folder first, where anyone may have put one.
    // Without the system folder nothing is launched (the re-query then reports failure).
    static void launchElevated(std::string const& parameters)
    {
        std::string const program = systemProgram("sc.exe");
        if (program.empty())
            return;
        ws::ShellExecuteInfo info{};
        info.mask = 0;
        info.verb = "runas";
        info.file = program.c_str();
        info.parameters = parameters.c_str();
        info.directory = nullptr;
        info.show = ws::kSwShowNormal;
        ws::shellExecuteEx(&info);
    }

    // fileName in the system folder ("C:\Windows\system32\sc.exe"); empty when the system
    // folder cannot be named.
    static std::string systemProgram(char const* fileName)
    {
        std::string folder(260, '\0');
        for (int attempt = 0; attempt < 3; ++attempt) {
            unsigned const length = ws::getSystemDirectory(folder.data(), static_cast<unsigned>(folder.size()));
            if (length == 0)
                return {};
            if (length < folder.size()) {
                folder.resize(length);
                if (folder.back() != '\\')
                    folder += '\\';
                return folder + fileName;
            }
            folder.assign(length, '\0');
        }
        return {};
    }

    int ask(ServiceKind kind)
    {
        if (!m_delegate || shuttingDown())
            return DoNotStart;
        try {
            return m_delegate->askStart(kind);
        } catch (...) {
            return DoNotStart;
        }
    }

    void report(void (Delegate::*call)())
    {
        if (!m_delegate)
            return;
        // Reports come from the check's own thread, which must go on to its end (and
        // release waiting questions) whatever the delegate does with them.
        basekit::ignoreExceptions([&] { (m_delegate->*call)(); });
    }

    Delegate* const m_delegate;
    std::future<void> m_check;
    mutable std::mutex m_mutex;
    bool m_shuttingDown = false;
    std::vector<std::weak_ptr<Question>> m_questions;
};

} // namespace

NpfServiceLauncher* NpfServiceLauncher::create(Delegate* delegate)
{
    return new NpfServiceLauncherImpl(delegate);
}

} // namespace tq::varn
