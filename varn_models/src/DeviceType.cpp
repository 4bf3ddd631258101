/*
 * Maps model names to device type bits and back through two tables built on first use; aliases
 * make several names share one bit, while each bit maps back to one product name.
 */
#include "varn_models/DeviceType.h"

#include <map>

namespace tq::varn {

namespace {

// Built once on first use (function-local statics are initialised thread-safely) and never
// changed afterwards; released at program exit.
std::map<std::string, int> const& typeByName()
{
    static std::map<std::string, int> const table = {
        {"VR-1", VR1},
        {"VR-6", VR6},
        {"VR-3", VR3},
        {"VR-5", VR5},
        {"VP-8", VP8},
        {"VR-7N", VR7N},
        {"VR-7", VR7},
        {"VR-2N", VR2N},
        {"VS-9", VS9},
        {"VL-6", VL6},
        {"VA-4", VA4},
        {"VC-2", VC2},
        {"PX-7NS", PX7NS},
        {"PX-7S", PX7S},
        // Further names of existing families.
        {"PX-3", VR3},
        {"PX-5", VR5},
        {"PX-7N", VR7N},
        {"PX-7", VR7},
        {"PX-2N", VR2N},
        {"PX-9", VS9},
        {"VC-1", VL6},
    };
    return table;
}

std::map<unsigned, std::string> const& nameByType()
{
    // Holds only the 14 product names, so "PX-9" gives VS9 but VS9 gives back "VS-9".
    static std::map<unsigned, std::string> const table = {
        {VR1, "VR-1"},   {VR6, "VR-6"}, {VR3, "VR-3"}, {VR5, "VR-5"}, {VP8, "VP-8"}, {VR7N, "VR-7N"},   {VR7, "VR-7"},
        {VR2N, "VR-2N"}, {VS9, "VS-9"}, {VL6, "VL-6"}, {VA4, "VA-4"}, {VC2, "VC-2"}, {PX7NS, "PX-7NS"}, {PX7S, "PX-7S"},
    };
    return table;
}

} // namespace

int deviceTypeFromModelName(std::string const& name)
{
    auto const& table = typeByName();
    auto it = table.find(name);
    // The match is exact, so "vs-9" and the empty text give Unknown (0).
    return it == table.end() ? Unknown : it->second;
}

std::string modelNameFromDeviceType(unsigned type)
{
    auto const& table = nameByType();
    auto it = table.find(type);
    // A combination such as 0x3 (VR1|VR6) is no key and gives the empty text.
    return it == table.end() ? std::string() : it->second;
}

} // namespace tq::varn
