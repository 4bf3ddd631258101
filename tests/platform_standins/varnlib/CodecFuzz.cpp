// Fuzz target: the varn wire codec and the object-list parser. Whatever arrives must be
// rejected or decoded, never crash; what decodes must encode back to the same bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Codec.h"
#include "varnlib/ObjectList.h"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    namespace codec = tq::varn::codec;
    if (auto m = codec::decode(data, size)) {
        auto const again = codec::encode(*m);
        if (again.size() != size || !std::equal(again.begin(), again.end(), data))
            std::abort();
    }
    // The TCP path: header first, then the payload it announces.
    if (auto h = codec::decodeHeader(data, size)) {
        std::size_t const rest = size - codec::HeaderSize;
        (void)codec::decodePayload(*h, data + codec::HeaderSize, rest < h->length ? rest : h->length);
    }
    if (size > 0 && data[0] == '#') {
        auto const result =
            tq::varn::objectlist::loadObjectListFromText(std::string_view(reinterpret_cast<char const*>(data), size));
        (void)result;
    }
    return 0;
}
