#pragma once
// A read-only copy of a whole regular file in memory, taken once: what the file holds at that
// moment, whatever later happens to the file (written, truncated, replaced, removed).
//
// On Linux the copy is a sealed memory file (memfd) filled inside the kernel with sendfile,
// kept open and mapped read-only: taking it touches no page of the process, so a large file
// costs one copy in the kernel instead of a copy into freshly allocated memory, whose first
// touch of every page is dear on virtual machines. The seals (no write, no shrink, no growth)
// make the copy immutable, so reading the mapping can never fault. Where that is not
// available (or Copy::Buffer is asked for), the copy is read into a DataBuffer; so it is when
// the process's file-size limit (RLIMIT_FSIZE) is below the file's size (a memory file that
// large would raise SIGXFSZ).
//
// Reading: data() gives the bytes in place (the mapping's pages are entered at their first
// touch); read() copies a piece out, from a sealed memory file with pread (the kernel copies
// from its own pages: the process's mapping is not touched, which on virtual machines costs
// half of a first copy through it), from a buffer with memcpy. A whole upload reads its
// bytes with read().
//
// Threads: a snapshot is not changed by reading it; any number of threads may call data(),
// size() and read() at once (read() uses explicit offsets, no shared file position).

#include "basekit/DataBuffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tq::basekit {

class FileSnapshot {
public:
    // How take() copies the file: Best, a sealed memory file where one can be made, else a
    // DataBuffer; Buffer, a DataBuffer in every case.
    enum class Copy { Best, Buffer };

    // An empty snapshot (no bytes).
    FileSnapshot() = default;
    // Takes the copy. Fails as readFile does: FileOpenException when the file cannot be
    // opened or is not a regular file, FileReadException when it is 4 GiB or larger (EFBIG)
    // or changed its size while being copied (EIO: it shrank or grew between the size read
    // at the open and the end of the copy; a file still being written is refused, not cut
    // short).
    static FileSnapshot take(std::string const& path, Copy copy = Copy::Best);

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

    // Copies the `n` bytes at `offset` to `dest` (see Reading above). False, with nothing
    // promised about `dest`, when the range is not inside the snapshot or the memory file
    // could not be read; n == 0 inside the snapshot is true.
    bool read(std::size_t offset, std::uint8_t* dest, std::size_t n) const noexcept;

private:
    void release() noexcept;

    std::uint8_t const* m_data = nullptr;
    std::size_t m_size = 0;
    bool m_mapped = false;
    int m_memoryFile = -1; // the sealed memory file when mapped, else -1
    DataBuffer m_buffer;   // the copy where no sealed memory file was made
};

} // namespace tq::basekit
