#pragma once
// Device type bits (one per unit model family, as units report them in DEV_TYPE) and the
// catalogue between model names and those bits. Plain C++: used by the discovery layer, the
// table model, the firmware updater and the log retriever alike.

#include <string>

namespace tq::varn {

// An int holding one bit per model family. Bit 0x10 is not used.
// Unscoped so that both `tq::varn::VS9` and `DeviceType::VS9` compare directly with an int.
enum DeviceType : int {
    Unknown = 0,
    VR1 = 0x1,
    VR6 = 0x2,
    VR3 = 0x4,
    VR5 = 0x8,
    VP8 = 0x20,
    VR7N = 0x40,
    VR7 = 0x80,
    VR2N = 0x100,
    VS9 = 0x200,
    VL6 = 0x400,
    VA4 = 0x800,
    VC2 = 0x1000,
    PX7NS = 0x2000,
    PX7S = 0x4000,
};

// The bit of a model name: the 14 product names plus seven alias names ("PX-3", "PX-5", "PX-7N",
// "PX-7", "PX-2N", "PX-9", "VC-1"). Exact, case-sensitive, whole-text match; anything else
// (the empty text too) gives 0.
int deviceTypeFromModelName(std::string const& name);

// The product name of a single type bit; 0, 0x10, combinations and unknown bits give "".
std::string modelNameFromDeviceType(unsigned type);

} // namespace tq::varn
