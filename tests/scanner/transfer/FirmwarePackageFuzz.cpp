// libFuzzer target: the multi-package reader and the single-package header check on
// arbitrary bytes. No buffer bigger than the input may ever be asked for.
#include "transfer/FirmwarePackage.h"

#include <cstdlib>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string bytes(reinterpret_cast<char const*>(data), size);
    std::istringstream in(bytes);
    std::unordered_map<int, std::vector<std::uint8_t>> store;
    firmware::readMultiPackage(in, [&](int type, std::uint32_t payloadSize) {
        if (payloadSize > size)
            std::abort();
        auto& b = store[type];
        b.resize(payloadSize);
        return b.data();
    });
    for (int type : {0, 1, 0x20, 0x80, 0x4000})
        firmware::singlePackageMatchesType(data, size, type);
    return 0;
}
