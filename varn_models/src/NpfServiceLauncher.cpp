/*
 * Names the two service kinds and implements Question, a one-shot answer slot: the first answer or
 * release closes it and wakes every waiter, and later answers are ignored.
 */
#include "varn_models/NpfServiceLauncher.h"

namespace tq::varn {

NpfServiceLauncher::~NpfServiceLauncher() = default;

char const* NpfServiceLauncher::serviceName(ServiceKind kind)
{
    switch (kind) {
    case Npcap: return "npcap";
    case Npf: return "npf";
    }
    return "";
}

void NpfServiceLauncher::Question::answer(int startAnswer)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return;
        m_open = false;
        m_answer = startAnswer;
    }
    // Notified after the lock is dropped, so woken waiters can take the mutex at once.
    m_closed.notify_all();
}

void NpfServiceLauncher::Question::release()
{
    answer(DoNotStart);
}

bool NpfServiceLauncher::Question::isOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_open;
}

int NpfServiceLauncher::Question::wait()
{
    std::unique_lock lock(m_mutex);
    // Returns at once if the question is already closed; the predicate also absorbs spurious
    // wakeups.
    m_closed.wait(lock, [this] { return !m_open; });
    return m_answer;
}

} // namespace tq::varn
