#include "basekit/FileSnapshot.h"

#include "basekit/File.h"

#include <cerrno>
#include <limits>
#include <utility>

#if defined(__linux__)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tq::basekit {

namespace {

#if defined(__linux__)
// Closes the descriptor when the scope ends.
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
};

constexpr std::uint64_t maxSnapshotSize = std::numeric_limits<std::uint32_t>::max();

// The sealed memory file's mapping of the file at `path`, or nullptr when no memory file can
// be made here (the caller then reads the file). Errors of the file itself throw.
void const* mapSealedCopy(std::string const& path, std::size_t& size)
{
    // O_NONBLOCK keeps a FIFO or device from blocking the open; it is refused below anyway.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0)
        throw FileOpenException(path, errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0)
        throw FileOpenException(path, errno);
    if (S_ISDIR(st.st_mode))
        throw FileOpenException(path, EISDIR);
    if (!S_ISREG(st.st_mode))
        throw FileOpenException(path, EINVAL);
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxSnapshotSize)
        throw FileReadException(path, EFBIG);
    size = static_cast<std::size_t>(st.st_size);
    if (size == 0)
        return nullptr;

    Descriptor copy(::memfd_create("tq-file-snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (copy.fd < 0)
        return nullptr;
    if (::ftruncate(copy.fd, static_cast<off_t>(size)) != 0)
        return nullptr;
    off_t offset = 0;
    std::size_t done = 0;
    while (done < size) {
        ssize_t const n = ::sendfile(copy.fd, file.fd, &offset, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EINVAL || errno == ENOSYS)
                return nullptr; // this file system cannot be copied this way: read it
            throw FileReadException(path, errno);
        }
        if (n == 0)
            throw FileReadException(path, EIO); // the file shrank while being copied
        done += static_cast<std::size_t>(n);
    }
    if (::fcntl(copy.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return nullptr;
    // The page tables are filled at once (MAP_POPULATE): one pass in the kernel instead of a
    // fault per page at the first read, which on virtual machines costs most of the reading.
    void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, copy.fd, 0);
    return mapped == MAP_FAILED ? nullptr : mapped;
}
#endif

} // namespace

FileSnapshot FileSnapshot::take(std::string const& path)
{
    FileSnapshot s;
#if defined(__linux__)
    std::size_t size = 0;
    if (void const* mapped = mapSealedCopy(path, size)) {
        s.m_data = static_cast<std::uint8_t const*>(mapped);
        s.m_size = size;
        s.m_mapped = true;
        return s;
    }
#endif
    // An empty file, or no sealed memory file here: read into a buffer.
    s.m_buffer = readFile(path);
    s.m_data = s.m_buffer.data();
    s.m_size = s.m_buffer.size();
    return s;
}

FileSnapshot::FileSnapshot(FileSnapshot&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_mapped(std::exchange(other.m_mapped, false))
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

void FileSnapshot::release() noexcept
{
#if defined(__linux__)
    if (m_mapped && m_data != nullptr)
        ::munmap(const_cast<std::uint8_t*>(m_data), m_size);
#endif
    m_data = nullptr;
    m_size = 0;
    m_mapped = false;
    m_buffer = DataBuffer();
}

} // namespace tq::basekit
