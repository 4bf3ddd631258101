#pragma once

// Version, interface version and start-up of varnlib, the device-communication
// library. The scanner checks the interface before it uses anything else.

namespace tq::varn {

// The interface this header describes. A program built against it asks
// isCompatibleWithInterfaceVersion(InterfaceVersion) at start-up.
inline constexpr unsigned InterfaceVersion = 302;

// The library's version text, for example "3.2.0".
char const* getVersion() noexcept;

// The interface number the running library implements (302 for this header).
unsigned getInterfaceVersion() noexcept;

// True when the running library serves callers built against `version`
// (only the exact interface number is served).
bool isCompatibleWithInterfaceVersion(unsigned version) noexcept;

// Prepares the library. Call once before creating any Discovery, RawSender, Batch or
// Unit; further calls do nothing. Never throws. (This implementation needs no set-up:
// its sockets write with MSG_NOSIGNAL and it changes no process-wide state.)
void initialize() noexcept;

} // namespace tq::varn
