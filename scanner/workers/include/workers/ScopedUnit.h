#pragma once
// A varnlib unit session owned by one scope: created from an IP text and, on destruction,
// shut down and released once nobody else holds it.

#include <memory>
#include <string>

#include "varnlib/Unit.h"

namespace tq::varn {

class ScopedUnit {
public:
    explicit ScopedUnit(std::string const& ip);
    // Calls the unit's shutdown(), yields until this object holds the only reference
    // (a notification that locked its weak pointer has returned), then releases it.
    virtual ~ScopedUnit();
    ScopedUnit(ScopedUnit const&) = delete;
    ScopedUnit& operator=(ScopedUnit const&) = delete;

    std::shared_ptr<Unit> const& get() const { return m_unit; }
    Unit* operator->() const { return m_unit.get(); }
    explicit operator bool() const { return m_unit != nullptr; }

private:
    std::shared_ptr<Unit> m_unit;
};

} // namespace tq::varn
