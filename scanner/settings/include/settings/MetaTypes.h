#pragma once

// Qt meta-types of the scanner: value types of the Qt-free libraries that travel in
// QVariants and queued signals. The adapters library itself has no Qt.

#include "adapters/MacAddress.h"

#include <QMetaType>

Q_DECLARE_METATYPE(tq::adapters::MacAddress)

namespace scannermetatypes {

// Registers the types above under their C++ names ("tq::adapters::MacAddress"), so that
// they can also be found by name (queued connections by signature). Call once on the GUI
// thread before the first queued signal that carries one; further calls are harmless.
inline void registerAll()
{
    qRegisterMetaType<tq::adapters::MacAddress>("tq::adapters::MacAddress");
}

} // namespace scannermetatypes
