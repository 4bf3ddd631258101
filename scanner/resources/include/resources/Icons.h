#pragma once

// Resource paths of the scanner's compiled-in icons (library tq_scanner_resources): the main
// widget hands them to the device table models, main() sets the program icon as the window
// icon.
// All are SVGs drawn on a 64 x 64 grid (the program icon on 256 x 256); Qt's SVG icon
// engine scales them to any size.

namespace resourceicons {

inline constexpr char const lock[] = ":/icon.lock.64.svg";
inline constexpr char const unlock[] = ":/icon.unlock.64.svg";
inline constexpr char const edit[] = ":/icon.edit.64.svg";
inline constexpr char const searchToggleOff[] = ":/icon.search-toggle-off.64.svg";
inline constexpr char const searchToggleOn[] = ":/icon.search-toggle-on.64.svg";
inline constexpr char const refresh[] = ":/icon.refresh.64.svg";
inline constexpr char const externalLink[] = ":/icon.external-link.64.svg";
inline constexpr char const protectedUnit[] = ":/icon.protected.64.svg";
inline constexpr char const program[] = ":/icon.kelvane.256.svg";

// True when the icons are compiled into this program (the resource library was linked).
bool available();

} // namespace resourceicons
