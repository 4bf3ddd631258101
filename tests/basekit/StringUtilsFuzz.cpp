// libFuzzer target: convertFromString and tokenizeString on arbitrary bytes.
// Bad input may only end in std::invalid_argument carrying the input text.
#include "basekit/StringUtils.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace bk = tq::basekit;

namespace {

template <typename T>
void convert(std::string const& text)
{
    try {
        (void)bk::convertFromString<T>(text.c_str());
    } catch (std::invalid_argument const& e) {
        if (text != e.what())
            std::abort(); // the message must be the whole input
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // First byte picks the separator; the rest is the text.
    char const separator = static_cast<char>(data[0]);
    std::string const text(reinterpret_cast<char const*>(data + 1), size - 1);
    std::string const cText(text.c_str()); // up to the first NUL, as a C text is read

    convert<std::uint16_t>(cText);
    convert<int>(cText);
    convert<std::int64_t>(cText);

    std::vector<std::string> tokens;
    for (bool keepEmpty : {true, false}) {
        bk::tokenizeString(tokens, text, separator, keepEmpty);
        std::size_t separators = 0, bytes = 0;
        for (char c : text)
            separators += c == separator;
        for (auto const& t : tokens) {
            bytes += t.size();
            if (t.find(separator) != std::string::npos)
                std::abort();
            if (!keepEmpty && t.empty())
                std::abort();
        }
        if (bytes + separators != text.size())
            std::abort();
        if (keepEmpty && tokens.size() != separators + 1)
            std::abort();
    }
    (void)bk::trim(text, separator);
    return 0;
}
