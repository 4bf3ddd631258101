#pragma once

// Constants shared by varnlib, the scanner and the unit simulator (tools/fleet reads
// this file: keep each constant on one line in the form `Name = value;`).

#include <cstdint>

namespace tq::varn {

// The value a unit requires in a SYS_RESET write before it reboots (written as an
// Int32 holding this 16-bit value). Any other value is rejected.
inline constexpr std::uint16_t SysResetGuard = 0xB007;

// Wire protocol (docs/varn-protocol.md).
inline constexpr std::uint16_t UdpPort = 17301; // discovery probes and raw batches
inline constexpr std::uint16_t TcpPort = 17302; // unit sessions
inline constexpr std::uint8_t ProtocolVersion = 1;

} // namespace tq::varn
