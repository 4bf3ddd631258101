#pragma once
// The progress function the firmware updater hands to an upload (shared with its benchmark,
// which times the updater's own upload path).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace workers_detail {

// A progress function for one upload of `size` bytes (libcurl's byte counts): calls
// report(percent) only when the whole percentage changes, so at most 101 times.
inline std::function<void(int)> percentProgress(std::size_t size, std::function<void(int)> report)
{
    return [size, report = std::move(report), last = -1](int bytesSent) mutable {
        std::uint64_t const sent = bytesSent < 0 ? 0 : static_cast<std::uint64_t>(bytesSent);
        // An empty payload is sent completely as soon as it is asked for.
        int const percent = size == 0 ? 100 : static_cast<int>(std::min<std::uint64_t>(100, sent * 100 / size));
        if (percent == last)
            return;
        last = percent;
        report(percent);
    };
}

} // namespace workers_detail
