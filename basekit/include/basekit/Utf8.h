#pragma once

#include <cstddef>
#include <string>

namespace tq::basekit {

// Converts a wide text to UTF-8. maxBytes 0 means 4 bytes per wide unit. A conversion
// that yields nothing (an empty text included) or more than maxBytes bytes throws
// std::invalid_argument "Failed to convert from WideChar to MultiByte".
// (wchar_t is UTF-16 on Windows and UTF-32 on Linux; both convert the same way.)
std::string toUtf8(std::wstring const& text, std::size_t maxBytes = 0);

// The same for a NUL-terminated wide text; gives the empty text on any failure.
std::string toUtf8(wchar_t const* text);

} // namespace tq::basekit
