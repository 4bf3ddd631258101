#include "workers/ScopedUnit.h"

#include <chrono>
#include <thread>

namespace tq::varn {

ScopedUnit::ScopedUnit(std::string const& ip)
    : m_unit(Unit::create(ip))
{}

ScopedUnit::~ScopedUnit()
{
    if (!m_unit)
        return;
    m_unit->shutdown();
    // A notification that locked its weak pointer may still hold the unit for a moment.
    for (int spins = 0; m_unit.use_count() > 1; ++spins) {
        if (spins < 1000)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_unit.reset();
}

} // namespace tq::varn
