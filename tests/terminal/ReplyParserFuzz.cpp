// Feeds arbitrary bytes in arbitrary pieces to the reply reader and checks it against a full
// re-read after every piece.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "ReferenceReplies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // First byte: seed of the piece sizes.
    unsigned seed = data[0];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    tollvik::reference::FullReread full;
    tollvik::reference::Incremental incremental(std::numeric_limits<std::size_t>::max());
    for (std::size_t pos = 0; pos < bytes.size();) {
        seed = seed * 1103515245u + 12345u;
        const std::size_t n = std::min<std::size_t>(bytes.size() - pos, 1 + (seed >> 16) % 16);
        const std::string_view piece = bytes.substr(pos, n);
        pos += n;
        const bool a = full.arrive(piece);
        const bool b = incremental.arrive(piece);
        if (a != b || !(full.record == incremental.parser.record()) || full.reactions != incremental.reactions)
            std::abort();
    }
    return 0;
}
