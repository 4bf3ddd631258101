/*
 * Classifies firmware package paths by extension and walks a multi-package file record by record,
 * handing each wanted payload to a buffer the caller supplies. readMultiPackagePath opens a
 * regular file, wraps its descriptor in DescriptorBuffer and passes the istream to
 * readMultiPackage. Before each read, readMultiPackage checks the bytes still left in the stream,
 * so no size field can ask for more than the file holds. The returned scan counts records and
 * stored payloads and flags a truncated or oversized file. singlePackageMatchesType checks one
 * single package's header against an expected device type.
 */
#include "transfer/FirmwarePackage.h"

#include "transfer/CurlHelper.h"
#include "varn_models/DeviceType.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <streambuf>

// Compilation stops if the payload limit here differs from what CurlHelper can upload.
static_assert(firmware::maxPayloadSize == CurlHelper::maxUploadSize);

namespace firmware {

namespace {

bool endsWith(std::string const& s, char const* tail)
{
    // Only the last strlen(tail) characters are compared, and a string shorter than the tail never
    // matches; matching is case-sensitive.
    std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Text of a NUL-padded field: up to the first NUL, or the whole field.
std::string fieldText(std::uint8_t const* field, std::size_t width)
{
    // memchr gives null when the field holds no NUL, so the whole width is taken: a 4-byte field
    // "AB\0\0" gives "AB", and "ABCD" gives "ABCD".
    auto const* end = static_cast<std::uint8_t const*>(std::memchr(field, 0, width));
    return std::string(reinterpret_cast<char const*>(field), end ? static_cast<std::size_t>(end - field) : width);
}

std::uint32_t bigEndian32(std::uint8_t const* p)
{
    // Bytes 00 00 01 02 give 258.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// A seekable input stream buffer over an open file descriptor (closed with it).
class DescriptorBuffer : public std::streambuf {
public:
    // Takes ownership of fd; the destructor closes it.
    explicit DescriptorBuffer(int fd)
        : m_fd(fd)
    {}
    ~DescriptorBuffer() override { ::close(m_fd); }
    DescriptorBuffer(DescriptorBuffer const&) = delete;
    DescriptorBuffer& operator=(DescriptorBuffer const&) = delete;

protected:
    // Refills the 64 KiB buffer with a single read; end of file and read errors both end the
    // stream.
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        ssize_t const n = readSome(m_buffer.data(), m_buffer.size());
        if (n <= 0)
            return traits_type::eof();
        setg(m_buffer.data(), m_buffer.data(), m_buffer.data() + n);
        return traits_type::to_int_type(*gptr());
    }

    // Large reads (payloads) go straight to the caller's storage.
    std::streamsize xsgetn(char* s, std::streamsize n) override
    {
        // Drains the buffered bytes first, then reads straight into s. It returns fewer than n
        // only at end of file or on error, which istream::read reports as failure.
        std::streamsize done = std::min<std::streamsize>(n, egptr() - gptr());
        if (done > 0) {
            std::memcpy(s, gptr(), static_cast<std::size_t>(done));
            gbump(static_cast<int>(done));
        }
        while (done < n) {
            ssize_t const r = readSome(s + done, static_cast<std::size_t>(n - done));
            if (r <= 0)
                break;
            done += r;
        }
        return done;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        // The buffer is input-only, so a seek of the output position is refused.
        if (!(which & std::ios_base::in))
            return pos_type(off_type(-1));
        int whence = SEEK_SET;
        if (dir == std::ios_base::cur) {
            whence = SEEK_CUR;
            // With 70 bytes buffered but unread, a request for +10 from here becomes lseek(-60,
            // SEEK_CUR); seekoff(0, cur) from tellg thus reports the logical position.
            off -= egptr() - gptr(); // the descriptor stands past the buffered bytes
        } else if (dir == std::ios_base::end) {
            whence = SEEK_END;
        }
        // Dropping the buffer makes the next read start at the new descriptor position.
        setg(m_buffer.data(), m_buffer.data(), m_buffer.data());
        off_t const at = ::lseek(m_fd, static_cast<off_t>(off), whence);
        return at < 0 ? pos_type(off_type(-1)) : pos_type(off_type(at));
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
    {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    // Retries a read that a signal interrupted.
    ssize_t readSome(char* to, std::size_t n)
    {
        ssize_t r;
        do
            r = ::read(m_fd, to, n);
        while (r < 0 && errno == EINTR);
        return r;
    }

    int m_fd;
    std::array<char, 64 * 1024> m_buffer{};
};

} // namespace

// Returns false only when the path cannot be opened or is not a regular file; otherwise it returns
// true with scan filled, even when the scan reports truncation.
bool readMultiPackagePath(std::string const& path,
                          std::function<std::uint8_t*(int type, std::uint32_t size)> const& payloadBuffer,
                          MultiPackageScan& scan)
{
    // O_NONBLOCK keeps a FIFO or device from blocking the open; both are refused below.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // Clearing O_NONBLOCK again makes later reads block as for any regular file.
    int const flags = ::fcntl(fd, F_GETFL);
    if (flags != -1)
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    DescriptorBuffer buffer(fd);
    std::istream in(&buffer);
    scan = readMultiPackage(in, payloadBuffer);
    return true;
}

PackageKind packageKindOfPath(std::string const& path)
{
    // Because matching is case-sensitive, "X.FWPKG" is NotAPackage.
    if (path.size() > 5 && endsWith(path, ".fwpkg"))
        return PackageKind::MultiPackage;
    if (path.size() > 3 && endsWith(path, ".pkg"))
        return PackageKind::SinglePackage;
    if (path.size() > 3 && endsWith(path, ".tgz"))
        return PackageKind::CompressedPackage;
    return PackageKind::NotAPackage;
}

MultiPackageScan readMultiPackage(std::istream& in,
                                  std::function<std::uint8_t*(int type, std::uint32_t size)> const& payloadBuffer)
{
    MultiPackageScan scan;
    // How many bytes are left decides whether a payload is read at all: a size field
    // larger than the rest of the file never turns into an allocation.
    std::istream::pos_type const start = in.tellg();
    in.seekg(0, std::ios::end);
    std::istream::pos_type const end = in.tellg();
    // A stream that cannot report positions is treated as truncated.
    if (start == std::istream::pos_type(-1) || end == std::istream::pos_type(-1)) {
        scan.truncated = true;
        return scan;
    }
    in.seekg(start);
    std::uint64_t remaining = static_cast<std::uint64_t>(end - start);

    // An empty stream is an empty scan, not a truncated one.
    if (remaining < multiFileHeaderSize) {
        scan.truncated = remaining > 0;
        return scan;
    }
    // The file header is skipped without being read.
    in.seekg(static_cast<std::streamoff>(multiFileHeaderSize), std::ios::cur);
    remaining -= multiFileHeaderSize;

    std::array<std::uint8_t, multiRecordHeaderSize> header{};
    while (remaining > 0) {
        if (remaining < multiRecordHeaderSize || !in.read(reinterpret_cast<char*>(header.data()), header.size())) {
            scan.truncated = true;
            break;
        }
        remaining -= multiRecordHeaderSize;
        ++scan.records;

        // A record header holds the model name at bytes 8 to 15, the tag at 20 to 23 and the
        // big-endian payload size at 28 to 31.
        std::string const model = fieldText(header.data() + 8, 8);
        std::string const tag = fieldText(header.data() + 20, 4);
        std::uint32_t const size = bigEndian32(header.data() + 28);
        // A record that claims 1000 bytes with 200 left stops the scan before payloadBuffer is
        // ever called.
        if (size > remaining) {
            scan.truncated = true;
            break;
        }

        int const type = tq::varn::deviceTypeFromModelName(model);
        // Type 0 is an unknown model, whose payload is skipped; VP8 and VR7 records are kept only
        // with the tag "TGZ".
        bool keep = type != 0;
        if (type == tq::varn::VP8 || type == tq::varn::VR7)
            keep = tag == "TGZ";

        if (keep && size > maxPayloadSize) {
            // Nothing this large can be uploaded: never allocated, never read.
            scan.oversized = true;
            break;
        }
        if (keep) {
            // Also called for a zero-size payload, where a null result is accepted.
            std::uint8_t* dest = payloadBuffer(type, size);
            if (size > 0 && (!dest || !in.read(reinterpret_cast<char*>(dest), size))) {
                scan.truncated = true;
                break;
            }
            ++scan.stored;
        } else if (size > 0) {
            in.seekg(static_cast<std::streamoff>(size), std::ios::cur);
            if (!in) {
                scan.truncated = true;
                break;
            }
        }
        // Stays non-negative because size was checked against remaining above.
        remaining -= size;
    }
    return scan;
}

bool singlePackageMatchesType(std::uint8_t const* data, std::size_t size, int expectedType)
{
    // Only the first 48 bytes matter; missing ones count as NUL bytes.
    std::array<std::uint8_t, 48> header{};
    // Copies at most 48 bytes; a shorter or null input leaves the rest zero, so a short buffer
    // simply fails the checks.
    if (data && size)
        std::memcpy(header.data(), data, std::min(size, header.size()));
    if (std::memcmp(header.data() + 8, "INFO", 4) != 0)
        return false;
    int const type = tq::varn::deviceTypeFromModelName(fieldText(header.data() + 16, 32));
    // Type 0 never matches, even when expectedType is 0.
    return type != 0 && type == expectedType;
}

} // namespace firmware
