#pragma once
// Packs one folder tree into a ZIP file of stored (uncompressed) entries, as the log
// retriever delivers a retrieval. No compression library and no ZIP64 records: what the
// plain format cannot hold is refused.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// CRC-32 as ZIP defines it (reflected polynomial 0xEDB88320). Start with crc = 0 and feed
// the data in any number of pieces. On x86-64 processors with PCLMULQDQ and SSE4.1 (checked
// once at run time) a piece of 64 bytes or more is folded 16 bytes at a time by carry-less
// multiplication; slicing-by-8 tables take the rest and everything elsewhere. Both give
// the same value. Reentrant.
std::uint32_t zipCrc32(std::uint32_t crc, void const* data, std::size_t size);

// MS-DOS time and date fields of a time, taken as local time. Times before 1980 give
// 1980-01-01 00:00:00, times after 2107 give 2107-12-31 23:59:58.
struct DosDateTime {
    std::uint16_t time;
    std::uint16_t date;
};
DosDateTime dosDateTime(std::time_t t);

// Writes the archive of `folder` (ending in '/') to `zipPath`, replacing a file there, on
// the calling thread. Files up to 1 MiB are read whole, larger ones streamed in 1 MiB
// pieces (their CRC patched into the local header afterwards), so memory stays near 2 MiB.
// Names that are valid UTF-8 get the UTF-8 flag.
// Entry names start with the folder's own name ("T/IP/N" for the file IP/N of "B/T/").
// Only regular files get entries; a file that cannot be opened is left out.
// False, with no archive left at `zipPath`, when the archive cannot be created or written,
// when the folder cannot be walked, or when the tree needs more than the plain format holds
// (more than 65535 entries, a file of 4 GiB or more, an archive of 4 GiB or more, a name
// longer than 65535 bytes). On success `fileCount`, when given, gets the number of files the
// archive holds (0: an archive of the end record alone).
bool createZipArchive(std::string const& folder, std::string const& zipPath, std::size_t* fileCount = nullptr);
