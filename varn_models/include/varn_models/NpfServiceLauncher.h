#pragma once

// The packet-capture service launcher: checks in the background whether the capture
// driver service that varnlib's raw sender needs (Npcap's "npcap", else WinPcap's "npf")
// is installed and running, asks its delegate whether to start a stopped one, starts it
// elevated and reports the outcome. Where there is no such service (Linux, macOS) the
// launcher reports running at once, on the thread that calls startService.
//
// Shut-down: the delegate's askStart blocks the check's thread until the user answers on
// the GUI thread, while the owner's destruction waits for the check. So that the two do
// not wait for each other, askStart waits through a Question of this launcher (see
// openQuestion) rather than a blocking call into the GUI thread; shutDown, which destroy
// calls first, answers every open and every later question with DoNotStart.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace tq::varn {

class NpfServiceLauncher {
public:
    enum ServiceKind : int {
        Npcap = 0, // service "npcap"
        Npf = 1,   // service "npf"
    };

    enum StartAnswer : int {
        DoNotStart = 0,
        Start = 1,
        StartAndSetAutomatic = 2,
    };

    // Reports of the check. Called on the check's thread (Windows) or on the thread that
    // called startService (no service); the delegate must accept both. Exceptions are
    // dropped; a failed askStart counts as DoNotStart.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // Neither service is installed.
        virtual void onNotInstalled() = 0;
        // The service of kind is installed but stopped: start it? Returns a StartAnswer.
        virtual int askStart(ServiceKind const& kind) = 0;
        // The service runs (packet capture is available).
        virtual void onRunning() = 0;
        // The service was started but does not run.
        virtual void onStartFailed() = 0;
    };

    // The answer channel of one start question. The check's thread waits on it; the GUI
    // thread answers it; shut-down releases it.
    class Question {
    public:
        // The user's answer (a StartAnswer). Only the first answer or release counts.
        void answer(int startAnswer);
        // Answers DoNotStart (shut-down).
        void release();
        // True until answered or released: the GUI shows nothing for a closed question.
        bool isOpen() const;
        // Blocks until answered or released; the answer, DoNotStart when released.
        int wait();

    private:
        mutable std::mutex m_mutex;
        std::condition_variable m_closed;
        bool m_open = true;
        int m_answer = DoNotStart;
    };

    // Calls destroy; a null launcher is left alone.
    struct Deleter {
        void operator()(NpfServiceLauncher* launcher) const
        {
            if (launcher)
                launcher->destroy();
        }
    };
    using Pointer = std::unique_ptr<NpfServiceLauncher, Deleter>;

    // A new launcher holding delegate (not owned, may be null); nothing runs yet.
    static NpfServiceLauncher* create(Delegate* delegate);

    // The service name of kind: "npcap", "npf"; empty for any other value.
    static char const* serviceName(ServiceKind kind);

    // Starts one check (Windows: on its own thread; a previous check still running is
    // waited for). Returns at once (Windows) or after reporting running (no service).
    virtual void startService() = 0;
    virtual ~NpfServiceLauncher();
    // Shuts down (see shutDown), waits for a running check, then deletes the launcher.
    virtual void destroy() = 0;

    // From now on every question is answered DoNotStart without asking: an open question
    // is released, later ones are closed at once, and a check that was already answered
    // starts nothing. Reports other than the question still reach the delegate. Thread-safe;
    // called by destroy before it waits for the check.
    virtual void shutDown() = 0;

    // For the delegate's askStart, on the check's thread: a new question, open unless the
    // launcher is shutting down. Hand it to the GUI thread, return its wait().
    virtual std::shared_ptr<Question> openQuestion() = 0;
};

} // namespace tq::varn
