#pragma once

// Identity of the TQ Kelvane program: Qt application identity, window title, settings
// names, About box, the device table's tool tips. One definition each (inline
// variables), shared by every translation unit that includes this header.

namespace appinfo {

inline constexpr char const displayName[] = "TQ Kelvane";
inline constexpr char const applicationName[] = "Kelvane";
inline constexpr char const shortVersion[] = "1.2";
inline constexpr char const version[] = "1.2.2";
inline constexpr char const organizationName[] = "Tessaro";
inline constexpr char const organizationDomain[] = "com";
inline constexpr char const websiteUrl[] = "http://www.tessaro.example/";
inline constexpr char const copyright[] = "Copyright (C) 2026 Tessaro. All rights reserved.";

} // namespace appinfo
