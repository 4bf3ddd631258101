/*
 * Writes an uncompressed ZIP archive of the regular files under a folder, using only 32-bit
 * fields. createZipArchive creates the file, and writeArchive walks the folder, calling addFile
 * for each file to write its local header and bytes through ArchiveFile while collecting one
 * ZipEntry per file added. The central directory and end record come last. ArchiveFile buffers
 * output, tracks the position used for header offsets and patches headers already written; after
 * any failed write, every later write does nothing. Entry counts, sizes or offsets beyond the
 * 32-bit and 16-bit field limits abandon the archive.
 */
#include "transfer/ZipArchive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t localHeaderSignature = 0x04034B50;
constexpr std::uint32_t centralHeaderSignature = 0x02014B50;
constexpr std::uint32_t endRecordSignature = 0x06054B50;
constexpr std::uint16_t versionNeeded = 10;
constexpr std::uint16_t versionMadeBy = 20;
// Bit 11 of the general-purpose flags marks the name as UTF-8.
constexpr std::uint16_t utf8NameFlag = 0x0800;
constexpr std::size_t localHeaderSize = 30;
constexpr std::size_t centralHeaderSize = 46;

// Values a 32-bit field can hold without meaning "see the ZIP64 record".
constexpr std::uint64_t max32 = 0xFFFFFFFEu;
// The entry counts of the end record are 16-bit.
constexpr std::size_t maxEntries = 0xFFFF;
constexpr std::size_t maxNameLength = 0xFFFF;

// Files up to this size are read whole; larger ones are streamed in chunks of this size.
constexpr std::size_t bufferSize = 1 << 20;
constexpr std::size_t directThreshold = 64 * 1024;

// What the central directory needs for each added file; crc32 and size hold the values finally
// written, which can differ from the file's size at stat time.
struct ZipEntry {
    std::string name;
    std::time_t modificationTime;
    std::uint32_t localHeaderOffset;
    std::uint32_t crc32;
    std::uint32_t size;
};

// Rejects overlong forms, surrogates, code points above U+10FFFF and truncated sequences; for
// example C0 80 decodes to 0 in two bytes and is refused as overlong.
bool isValidUtf8(std::string const& s)
{
    auto const* p = reinterpret_cast<unsigned char const*>(s.data());
    auto const* end = p + s.size();
    while (p < end) {
        unsigned c = *p;
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < len)
            return false;
        for (std::size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += len;
    }
    return true;
}

// Little-endian, as every ZIP field: 0x1234 appends 34 12.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v)
{
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes in the same little-endian order, but into bytes that already exist, as patch needs.
void store32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The archive file: buffered writes, a running position, and patches of bytes already
// written (the CRC of a file that was streamed). Any failed write sticks.
class ArchiveFile {
public:
    explicit ArchiveFile(int fd)
        : m_fd(fd)
    {
        m_buf.reserve(bufferSize);
    }

    std::uint64_t position() const { return m_pos; }
    bool failed() const { return m_failed; }

    void put(void const* data, std::size_t n)
    {
        if (m_failed)
            return;
        auto const* p = static_cast<std::uint8_t const*>(data);
        // With 900 KiB buffered, a 200 KiB put flushes the 900 KiB and buffers the 200 KiB; a put
        // of bufferSize or more goes straight to the file.
        if (m_buf.size() + n > bufferSize) {
            flush();
            if (n >= bufferSize) {
                writeAll(p, n);
                m_pos += n;
                return;
            }
        }
        m_buf.insert(m_buf.end(), p, p + n);
        m_pos += n;
    }

    void put(std::vector<std::uint8_t> const& b) { put(b.data(), b.size()); }

    // Bytes of a file: small ones join the buffer, large ones go out together with the
    // buffered bytes in one call, without a copy.
    void putData(void const* data, std::size_t n)
    {
        if (m_failed)
            return;
        if (n < directThreshold) {
            put(data, n);
            return;
        }
        // The buffered bytes and the data go out in one writev. After a partial write, finished
        // parts are dropped and the current one trimmed: with 10 bytes buffered, a return of 50
        // finishes the first part and advances the second by 40.
        iovec parts[2] = {{m_buf.data(), m_buf.size()}, {const_cast<void*>(data), n}};
        iovec* part = m_buf.empty() ? parts + 1 : parts;
        int count = m_buf.empty() ? 1 : 2;
        while (count > 0 && !m_failed) {
            ssize_t w = ::writev(m_fd, part, count);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                m_failed = true;
                break;
            }
            auto done = static_cast<std::size_t>(w);
            while (count > 0 && done >= part->iov_len) {
                done -= part->iov_len;
                ++part;
                --count;
            }
            if (count > 0) {
                part->iov_base = static_cast<char*>(part->iov_base) + done;
                part->iov_len -= done;
            }
        }
        m_buf.clear();
        // Only n is added because the buffered bytes were counted when they were put.
        m_pos += n;
    }

    void patch(std::uint64_t offset, void const* data, std::size_t n)
    {
        if (m_failed)
            return;
        // bufferStart is the file offset of the first buffered byte. The caller may patch only
        // bytes already put, so that offset + n never passes position().
        std::uint64_t const bufferStart = m_pos - m_buf.size();
        if (offset >= bufferStart) {
            std::memcpy(m_buf.data() + (offset - bufferStart), data, n);
            return;
        }
        flush();
        auto const* p = static_cast<std::uint8_t const*>(data);
        while (n && !m_failed) {
            // pwrite leaves the descriptor's write position where it was, so later appends are
            // unaffected.
            ssize_t w = ::pwrite(m_fd, p, n, static_cast<off_t>(offset));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                m_failed = true;
                break;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
            offset += static_cast<std::uint64_t>(w);
        }
    }

    void flush()
    {
        if (!m_failed && !m_buf.empty())
            writeAll(m_buf.data(), m_buf.size());
        m_buf.clear();
    }

    bool close()
    {
        flush();
        int r = ::close(m_fd);
        // Setting -1 keeps the destructor from closing the descriptor a second time.
        m_fd = -1;
        return !m_failed && r == 0;
    }

    ~ArchiveFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

private:
    void writeAll(std::uint8_t const* p, std::size_t n)
    {
        while (n && !m_failed) {
            ssize_t w = ::write(m_fd, p, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                m_failed = true;
                break;
            }
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    int m_fd;
    std::uint64_t m_pos = 0;
    std::vector<std::uint8_t> m_buf;
    bool m_failed = false;
};

// Reads up to n bytes; fewer only at the end of the file. -1 on a read error.
ssize_t readUpTo(int fd, std::uint8_t* p, std::size_t n)
{
    // Loops until n bytes have arrived or the file ends; EINTR is retried.
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

void localHeader(std::vector<std::uint8_t>& b, ZipEntry const& e, std::uint16_t flags)
{
    DosDateTime const dt = dosDateTime(e.modificationTime);
    put32(b, localHeaderSignature);
    put16(b, versionNeeded);
    put16(b, flags);
    put16(b, 0); // stored
    put16(b, dt.time);
    put16(b, dt.date);
    // The CRC sits at offset 14 of the local header (4+2+2+2+2+2), with the two sizes at 18 and
    // 22; addFile patches exactly these 12 bytes.
    put32(b, e.crc32);
    put32(b, e.size);
    put32(b, e.size);
    put16(b, static_cast<std::uint16_t>(e.name.size()));
    put16(b, 0);
    b.insert(b.end(), e.name.begin(), e.name.end());
}

void centralHeader(std::vector<std::uint8_t>& b, ZipEntry const& e, std::uint16_t flags)
{
    DosDateTime const dt = dosDateTime(e.modificationTime);
    put32(b, centralHeaderSignature);
    put16(b, versionMadeBy);
    put16(b, versionNeeded);
    put16(b, flags);
    put16(b, 0);
    put16(b, dt.time);
    put16(b, dt.date);
    put32(b, e.crc32);
    put32(b, e.size);
    put32(b, e.size);
    put16(b, static_cast<std::uint16_t>(e.name.size()));
    put16(b, 0); // extra field
    put16(b, 0); // comment
    put16(b, 0); // disk number start
    put16(b, 0); // internal attributes
    put32(b, 0); // external attributes
    // Lets a reader find the entry's local header and data.
    put32(b, e.localHeaderOffset);
    b.insert(b.end(), e.name.begin(), e.name.end());
}

std::uint16_t flagsFor(std::string const& name)
{
    // A name that is not valid UTF-8 is stored without the flag, as the bytes the file system
    // gave.
    return isValidUtf8(name) ? utf8NameFlag : 0;
}

enum class AddResult { Added, Skipped, Failed };

// Adds one file: local header, name, bytes. Small files are read whole and written behind
// their finished header; large ones are streamed and their CRC patched in afterwards, so
// memory stays at one buffer whatever the file size.
AddResult addFile(ArchiveFile& out, std::string const& path, std::string name, struct stat const& archiveStat,
                  std::vector<ZipEntry>& entries, std::vector<std::uint8_t>& data)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return AddResult::Skipped;
    struct stat st {};
    // A file that cannot be opened or is not regular is skipped, not fatal; the archive itself,
    // matched by device and inode, is skipped when it lies inside the folder.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_dev == archiveStat.st_dev && st.st_ino == archiveStat.st_ino)) {
        ::close(fd);
        return AddResult::Skipped;
    }
    std::uint64_t const size = static_cast<std::uint64_t>(st.st_size);
    // Exceeding a field limit fails the whole archive rather than skipping the file.
    if (entries.size() >= maxEntries || name.size() > maxNameLength || size > max32 || out.position() > max32) {
        ::close(fd);
        return AddResult::Failed;
    }

    // The offset is taken before the header is put, so it points at the header's first byte.
    ZipEntry e{std::move(name), st.st_mtime, static_cast<std::uint32_t>(out.position()), 0,
               static_cast<std::uint32_t>(size)};
    std::uint16_t const flags = flagsFor(e.name);
    std::vector<std::uint8_t> header;
    header.reserve(localHeaderSize + e.name.size());

    // data is one scratch buffer reused for every file, so memory stays at bufferSize.
    if (size <= bufferSize) {
        data.resize(size);
        ssize_t got = readUpTo(fd, data.data(), size);
        ::close(fd);
        if (got < 0)
            return AddResult::Skipped;
        e.size = static_cast<std::uint32_t>(got); // the file may have shrunk meanwhile
        e.crc32 = zipCrc32(0, data.data(), e.size);
        localHeader(header, e, flags);
        out.put(header);
        out.putData(data.data(), e.size);
    } else {
        // The header goes out with CRC 0 and the size from stat; both are corrected by the patch
        // below.
        localHeader(header, e, flags);
        out.put(header);
        data.resize(bufferSize);
        std::uint64_t done = 0;
        std::uint32_t crc = 0;
        while (done < size) {
            ssize_t got =
                readUpTo(fd, data.data(), static_cast<std::size_t>(std::min<std::uint64_t>(bufferSize, size - done)));
            if (got < 0) {
                ::close(fd);
                return AddResult::Failed; // bytes are written already: cannot leave it out
            }
            // The file shrank since fstat; the shorter length is what gets recorded.
            if (got == 0)
                break;
            crc = zipCrc32(crc, data.data(), static_cast<std::size_t>(got));
            out.putData(data.data(), static_cast<std::size_t>(got));
            done += static_cast<std::uint64_t>(got);
        }
        ::close(fd);
        e.crc32 = crc;
        std::uint8_t fields[12];
        store32(fields, crc);
        store32(fields + 4, static_cast<std::uint32_t>(done));
        store32(fields + 8, static_cast<std::uint32_t>(done));
        e.size = static_cast<std::uint32_t>(done);
        // Overwrites the CRC and both sizes with the values actually streamed, in the buffer or on
        // disk.
        out.patch(e.localHeaderOffset + 14, fields, sizeof fields);
    }
    if (out.failed())
        return AddResult::Failed;
    entries.push_back(std::move(e));
    return AddResult::Added;
}

bool writeArchive(ArchiveFile& out, std::string const& folder, struct stat const& archiveStat, std::size_t& fileCount)
{
    namespace fs = std::filesystem;
    // For folder "/a/b/", base is "/a/b" and nameStart is 3, so "/a/b/c.txt" is stored as
    // "b/c.txt", keeping the folder's own name.
    std::string base = folder.empty() ? folder : folder.substr(0, folder.size() - 1);
    std::size_t const slash = base.rfind('/');
    std::size_t const nameStart = slash == std::string::npos ? 0 : slash + 1;

    std::vector<ZipEntry> entries;
    std::vector<std::uint8_t> data;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, ec), end;
    if (ec)
        return false;
    // Any iteration error abandons the archive.
    for (; it != end; it.increment(ec)) {
        if (ec)
            return false;
        std::error_code typeEc;
        // Entries whose type cannot be read are skipped like any non-regular entry.
        if (!it->is_regular_file(typeEc))
            continue;
        std::string const path = it->path().string();
        std::string name = path.size() > nameStart ? path.substr(nameStart) : path;
        // ZIP names separate directories with '/'.
        for (char& c : name)
            if (c == '\\')
                c = '/';
        if (addFile(out, path, std::move(name), archiveStat, entries, data) == AddResult::Failed)
            return false;
    }
    if (ec)
        return false;

    std::uint64_t const centralStart = out.position();
    std::vector<std::uint8_t> b;
    for (auto const& e : entries) {
        b.clear();
        centralHeader(b, e, flagsFor(e.name));
        out.put(b);
    }
    std::uint64_t const centralSize = out.position() - centralStart;
    // Both values must fit the 32-bit fields of the end record.
    if (centralStart > max32 || centralSize > max32)
        return false;
    b.clear();
    // Both disk numbers are 0 and the comment length is 0; the entry count goes in twice, once for
    // this disk and once as the total.
    put32(b, endRecordSignature);
    put16(b, 0);
    put16(b, 0);
    put16(b, static_cast<std::uint16_t>(entries.size()));
    put16(b, static_cast<std::uint16_t>(entries.size()));
    put32(b, static_cast<std::uint32_t>(centralSize));
    put32(b, static_cast<std::uint32_t>(centralStart));
    put16(b, 0);
    out.put(b);
    fileCount = entries.size();
    return !out.failed();
}

} // namespace

DosDateTime dosDateTime(std::time_t t)
{
    std::tm tm{};
    // A failed conversion or a year before the base year clamps to the earliest value, month 1 and
    // day 1 of year offset 0 at time 0.
    if (!localtime_r(&t, &tm) || tm.tm_year + 1900 < 1980)
        return {0, static_cast<std::uint16_t>((1 << 5) | 1)};
    // Later years clamp to the last value, 23:59:58 on day 31 of month 12 at year offset 127.
    if (tm.tm_year + 1900 > 2107)
        return {static_cast<std::uint16_t>(23 * 2048 + 59 * 32 + 29),
                static_cast<std::uint16_t>(127 * 512 + 12 * 32 + 31)};
    // Seconds are stored halved: 13:45:30 gives 13*2048 + 45*32 + 15 = 28079.
    return {static_cast<std::uint16_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2),
            static_cast<std::uint16_t>((tm.tm_year + 1900 - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday)};
}

bool createZipArchive(std::string const& folder, std::string const& zipPath, std::size_t* fileCount)
{
    ::unlink(zipPath.c_str());
    int fd = ::open(zipPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat archiveStat {};
    ::fstat(fd, &archiveStat);
    ArchiveFile out(fd);
    std::size_t files = 0;
    bool ok = writeArchive(out, folder, archiveStat, files);
    // close runs even after a failed write, and its result is combined with the write result.
    ok = out.close() && ok;
    if (!ok)
        ::unlink(zipPath.c_str()); // never leave a damaged archive behind
    else if (fileCount != nullptr)
        *fileCount = files;
    return ok;
}
