#pragma once
// A read-only copy of a whole regular file in memory, taken once: what the file holds at that
// moment, whatever later happens to the file (written, truncated, replaced, removed).
//
// On Linux the copy is a sealed memory file (memfd) filled inside the kernel with sendfile
// and mapped read-only: taking it touches no page of the process, so a large file costs one
// copy in the kernel instead of a copy into freshly allocated memory, whose first touch of
// every page is dear on virtual machines. The seals (no write, no shrink, no growth) make the
// mapping immutable, so reading it can never fault. Where that is not available, the copy is
// read into a DataBuffer (readFile).

#include "basekit/DataBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tq::basekit {

class FileSnapshot {
public:
    // An empty snapshot (no bytes).
    FileSnapshot() = default;
    // Takes the copy. Fails as readFile does: FileOpenException when the file cannot be
    // opened or is not a regular file, FileReadException when it is 4 GiB or larger or
    // changed its size while being copied.
    static FileSnapshot take(std::string const& path);

    FileSnapshot(FileSnapshot&& other) noexcept;
    FileSnapshot& operator=(FileSnapshot&& other) noexcept;
    FileSnapshot(FileSnapshot const&) = delete;
    FileSnapshot& operator=(FileSnapshot const&) = delete;
    ~FileSnapshot();

    std::uint8_t const* data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    // Whether the bytes are a sealed memory file's mapping (false: a DataBuffer, or empty).
    bool isMapped() const noexcept { return m_mapped; }

private:
    void release() noexcept;

    std::uint8_t const* m_data = nullptr;
    std::size_t m_size = 0;
    bool m_mapped = false;
    DataBuffer m_buffer; // the copy where no sealed memory file could be made
};

} // namespace tq::basekit
