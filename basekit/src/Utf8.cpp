/*
 * Converts wide strings to UTF-8 through the winshell layer.
 */
#include "basekit/Utf8.h"

#include <cwchar>
#include <stdexcept>

#include "winshell/winshell.h"

namespace tq::basekit {

std::string toUtf8(std::wstring const& text, std::size_t maxBytes)
{
    // A maxBytes of 0 allows 4 bytes per wide character; an empty text then gets 0 bytes, so
    // produced is 0 and it throws.
    if (maxBytes == 0)
        maxBytes = 4 * text.size();
    std::string result(maxBytes, '\0');
    std::size_t const produced =
        maxBytes == 0 ? 0 : winshell::wideCharToMultiByte(text.data(), text.size(), result.data(), result.size());
    if (produced == 0 || produced > maxBytes)
        throw std::invalid_argument("Failed to convert from WideChar to MultiByte");
    result.resize(produced);
    return result;
}

std::string toUtf8(wchar_t const* text)
{
    if (text == nullptr)
        return {};
    // Any failure yields an empty string.
    try {
        return toUtf8(std::wstring(text));
    } catch (...) {
        return {};
    }
}

} // namespace tq::basekit
