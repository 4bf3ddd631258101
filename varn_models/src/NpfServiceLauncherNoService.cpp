// The launcher where there is no packet-capture service to check or start (Linux,
// macOS): capture is available, so startService reports running at once, on the calling
// thread. No question is ever asked.

#include "varn_models/NpfServiceLauncher.h"

#include "basekit/IgnoreExceptions.h"

namespace tq::varn {

namespace {

class NpfServiceLauncherImpl : public NpfServiceLauncher {
public:
    explicit NpfServiceLauncherImpl(Delegate* delegate)
        : m_delegate(delegate)
    {}

    void startService() override
    {
        if (!m_delegate)
            return;
        // The caller only asked for the check to begin; a delegate that fails on the
        // report has nobody to tell, and running stays true either way.
        basekit::ignoreExceptions([&] { m_delegate->onRunning(); });
    }

    void destroy() override { delete this; }

    void shutDown() override {}

    std::shared_ptr<Question> openQuestion() override
    {
        auto question = std::make_shared<Question>();
        question->release();
        return question;
    }

private:
    Delegate* const m_delegate;
};

} // namespace

NpfServiceLauncher* NpfServiceLauncher::create(Delegate* delegate)
{
    return new NpfServiceLauncherImpl(delegate);
}

} // namespace tq::varn
