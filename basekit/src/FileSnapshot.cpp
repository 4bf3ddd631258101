#include "basekit/FileSnapshot.h"

#include "basekit/File.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/sendfile.h>
#endif

namespace tq::basekit {

namespace {

// Closes the descriptor when the scope ends, unless it was released.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f)
        : fd(f)
    {}
    Descriptor(Descriptor const&) = delete;
    Descriptor& operator=(Descriptor const&) = delete;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    int release() noexcept { return std::exchange(fd, -1); }
};

constexpr std::uint64_t maxSnapshotSize = std::numeric_limits<std::uint32_t>::max();

// The size of the open file: a regular file under 4 GiB, else the errors of readFile.
std::size_t checkedSize(int fd, std::string const& path)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw FileOpenException(path, errno);
    if (S_ISDIR(st.st_mode))
        throw FileOpenException(path, EISDIR);
    if (!S_ISREG(st.st_mode))
        throw FileOpenException(path, EINVAL);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxSnapshotSize)
        throw FileReadException(path, EFBIG);
    return static_cast<std::size_t>(st.st_size);
}

// After the copy: the file must still have the size it had at the open. A file that grew
// meanwhile (still being written) would otherwise be held cut short.
void checkSizeUnchanged(int fd, std::string const& path, std::size_t size)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw FileReadException(path, errno);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) != size)
        throw FileReadException(path, EIO);
}

// The first `size` bytes of the open file, read into a buffer at explicit offsets.
DataBuffer readCopy(int fd, std::string const& path, std::size_t size)
{
    DataBuffer copy;
    copy.reserve(size);
    std::size_t done = 0;
    while (done < size) {
        ssize_t const n = ::pread(fd, copy.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileReadException(path, errno);
        }
        if (n == 0)
            throw FileReadException(path, EIO); // the file shrank while being copied
        done += static_cast<std::size_t>(n);
    }
    copy.resize(size);
    return copy;
}

#if defined(__linux__)
// Whether the process's file-size limit (RLIMIT_FSIZE) lets it make a file of `size` bytes:
// growing a memory file past it raises SIGXFSZ, which ends the process unless the caller
// handles or ignores it, so such a copy is not tried.
bool fileSizeAllowed(std::size_t size)
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return false;
    return limit.rlim_cur == RLIM_INFINITY || static_cast<std::uint64_t>(size) <= limit.rlim_cur;
}

// A sealed memory file holding the first `size` bytes of the open file, or -1 when no memory
// file can be made here (the caller then reads the file). Errors of the file itself throw.
int sealedCopy(int fd, std::string const& path, std::size_t size)
{
    if (!fileSizeAllowed(size))
        return -1;
    Descriptor copy(::memfd_create("tq-file-snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (copy.fd < 0)
        return -1;
    if (::ftruncate(copy.fd, static_cast<off_t>(size)) != 0)
        return -1;
    off_t offset = 0;
    std::size_t done = 0;
    while (done < size) {
        ssize_t const n = ::sendfile(copy.fd, fd, &offset, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EINVAL || errno == ENOSYS)
                return -1; // this file system cannot be copied this way: read it
            throw FileReadException(path, errno);
        }
        if (n == 0)
            throw FileReadException(path, EIO); // the file shrank while being copied
        done += static_cast<std::size_t>(n);
    }
    if (::fcntl(copy.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return -1;
    return copy.release();
}
#endif

} // namespace

FileSnapshot FileSnapshot::take(std::string const& path, Copy copy)
{
    // O_NONBLOCK keeps a FIFO or device from blocking the open; it is refused below anyway.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0)
        throw FileOpenException(path, errno);
    std::size_t const size = checkedSize(file.fd, path);
    FileSnapshot s;
    if (size == 0) {
        checkSizeUnchanged(file.fd, path, size);
        return s;
    }
#if defined(__linux__)
    if (copy == Copy::Best) {
        Descriptor memory(sealedCopy(file.fd, path, size));
        if (memory.fd >= 0) {
            checkSizeUnchanged(file.fd, path, size);
            // Mapped without entering its pages: reads of whole uploads go through read(),
            // so only what data() readers touch is ever entered.
            void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, memory.fd, 0);
            if (mapped != MAP_FAILED) {
                s.m_data = static_cast<std::uint8_t const*>(mapped);
                s.m_size = size;
                s.m_mapped = true;
                s.m_memoryFile = memory.release();
                return s;
            }
        }
    }
#endif
    // No sealed memory file here (or a buffer asked for): read into a buffer.
    s.m_buffer = readCopy(file.fd, path, size);
    checkSizeUnchanged(file.fd, path, size);
    s.m_data = s.m_buffer.data();
    s.m_size = s.m_buffer.size();
    return s;
}

FileSnapshot::FileSnapshot(FileSnapshot&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_mapped(std::exchange(other.m_mapped, false))
    , m_memoryFile(std::exchange(other.m_memoryFile, -1))
    , m_buffer(std::move(other.m_buffer))
{
    if (!m_mapped)
        m_data = m_buffer.data();
}

FileSnapshot& FileSnapshot::operator=(FileSnapshot&& other) noexcept
{
    if (this != &other) {
        release();
        m_size = std::exchange(other.m_size, 0);
        m_mapped = std::exchange(other.m_mapped, false);
        m_data = std::exchange(other.m_data, nullptr);
        m_memoryFile = std::exchange(other.m_memoryFile, -1);
        m_buffer = std::move(other.m_buffer);
        if (!m_mapped)
            m_data = m_buffer.data();
    }
    return *this;
}

FileSnapshot::~FileSnapshot()
{
    release();
}

bool FileSnapshot::read(std::size_t offset, std::uint8_t* dest, std::size_t n) const noexcept
{
    if (offset > m_size || n > m_size - offset)
        return false;
    if (n == 0)
        return true;
    if (m_memoryFile >= 0) {
        std::size_t done = 0;
        while (done < n) {
            ssize_t const r = ::pread(m_memoryFile, dest + done, n - done, static_cast<off_t>(offset + done));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            done += static_cast<std::size_t>(r);
        }
        return true;
    }
    std::memcpy(dest, m_data + offset, n);
    return true;
}

void FileSnapshot::release() noexcept
{
#if defined(__linux__)
    if (m_mapped && m_data != nullptr)
        ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
#endif
    if (m_memoryFile >= 0)
        ::close(m_memoryFile);
    m_data = nullptr;
    m_size = 0;
    m_mapped = false;
    m_memoryFile = -1;
    m_buffer = DataBuffer();
}

} // namespace tq::basekit
