// Fuzz target for the IP and MAC text parsers: bad text must end in
// std::invalid_argument, and whatever parses must print and parse back equal.
#include "adapters/IPAddress.h"
#include "adapters/MacAddress.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

using tq::adapters::IPAddress;
using tq::adapters::MacAddress;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size > 256) {
        return 0;
    }
    std::string const text(reinterpret_cast<char const*>(data), size);
    try {
        IPAddress const a(text);
        if (a.toString().size() > 39) {
            std::abort();
        }
        IPAddress const back(a.toString());
        if (!(back == a) || back.hashKey() != a.hashKey() || back.toString() != a.toString()) {
            std::abort();
        }
    } catch (std::invalid_argument const&) {
        // The documented refusal of bad text; anything else ends the run.
    }
    try {
        (void)tq::adapters::parseIPV4(text);
    } catch (std::invalid_argument const&) {
        // The documented refusal of bad text; anything else ends the run.
    }
    char const separator = size > 0 ? static_cast<char>(data[0] % 3 == 0 ? ':' : (data[0] % 3 == 1 ? '-' : 0)) : 0;
    try {
        MacAddress const m(text, separator);
        for (char sep : {':', '\0'}) {
            if (!(MacAddress(m.toString(false, sep), sep) == m)) {
                std::abort();
            }
        }
    } catch (std::invalid_argument const&) {
        // The documented refusal of bad text; anything else ends the run.
    }
    return 0;
}
