// Discovery answers are outside input: any set of object values, of any type and length,
// must read into a record without a crash, and the firmware text and the network settings
// parse on their own as well.
//
// Input: repeated records of (object index % 21, data type, length, bytes).

#include "varn_models/DeviceAnswer.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace tq::varn;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    answers::ObjectIds ids{};
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = static_cast<std::uint32_t>(0x100 + i);

    ObjectValues values;
    std::size_t pos = 0;
    while (pos + 3 <= size) {
        std::size_t const index = data[pos] % ids.size();
        auto const type = static_cast<DataType>(data[pos + 1] % 6); // includes one invalid type value
        std::size_t length = data[pos + 2];
        pos += 3;
        if (length > size - pos)
            length = size - pos;
        values[ids[index]] = DataBuffer(data + pos, length, type);
        pos += length;
    }
    tq::adapters::MacAddress const mac;
    tq::adapters::IPAddress const ip(std::uint32_t{0x0A4D000A});
    DiscoveredDevice const d = answers::readDevice(ids, values, mac, ip, true);
    (void)d.isProtected();

    std::string const text(reinterpret_cast<char const*>(data), size);
    (void)FirmwareVersion::parse(text);
    (void)IpSettings::fromBytes(data, size);
    (void)RedundantIpSettings::fromBytes(data, size);
    return 0;
}
