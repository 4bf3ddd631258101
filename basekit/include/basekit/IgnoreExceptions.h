#pragma once

#include <utility>

namespace tq::basekit {

// Calls fn() and drops whatever it throws. Only for the places where an exception can be
// neither passed on nor reported: destructors, clean-up after a failure already reported,
// best-effort work whose failure changes nothing. Say at the call why dropping is right;
// everywhere else log the failure or let it propagate.
template <typename Fn>
void ignoreExceptions(Fn&& fn) noexcept
{
    try {
        std::forward<Fn>(fn)();
    } catch (...) {
        // Deliberate: see above.
    }
}

} // namespace tq::basekit
