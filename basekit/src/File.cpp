/*
 * Reads and writes whole files through POSIX descriptors, and answers small path queries through
 * std::filesystem. readFile and writeFile loop over read or write until every byte has moved and
 * retry on EINTR. Each failure becomes a FileOpenException, FileReadException or
 * FileWriteException carrying errno and a message from buildMessage, while a local guard closes
 * the descriptor on every exit. The filesystem helpers pass an error_code and fold failure into an
 * empty string, false, zero or a none status instead of throwing.
 */
#include "basekit/File.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tq::basekit {

namespace fs = std::filesystem;

FileException::FileException(std::string message, int error)
    : m_message(std::move(message))
    , m_error(error)
{}

FileException::~FileException() = default;

char const* FileException::what() const noexcept
{
    return m_message.c_str();
}

// Example: action "Failed to open file", path "a.txt" and error 2 give "Failed to open file a.txt:
// " followed by strerror(2) and " (2)".
std::string FileException::buildMessage(char const* action, std::string const& path, int error)
{
    std::string text = action;
    text += ' ';
    text += path;
    text += ": ";
    text += std::strerror(error);
    text += " (";
    text += std::to_string(error);
    text += ')';
    return text;
}

FileOpenException::FileOpenException(std::string const& path, int error)
    : FileException(buildMessage("Failed to open file", path, error), error)
{}

FileReadException::FileReadException(std::string const& path, int error)
    : FileException(buildMessage("Failed to read file", path, error), error)
{}

FileWriteException::FileWriteException(std::string const& path, int error)
    : FileException(buildMessage("Failed to write file", path, error), error)
{}

namespace {

// Closes the descriptor when the scope ends, on every path.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {}
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    // Closes now and reports the result (0 or the errno value).
    int close()
    {
        int const fd = m_fd;
        // The descriptor is marked closed before ::close, so the destructor never closes it a
        // second time, even when close fails.
        m_fd = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int m_fd;
};

// Sizes are held in 32 bits: files of 4 GiB and more are refused.
constexpr std::uint64_t maxFileSize = std::numeric_limits<std::uint32_t>::max();

} // namespace

DataBuffer readFile(std::string const& path)
{
    return readFile(path, 0);
}

DataBuffer readFile(fs::path const& path)
{
    return readFile(path.string(), 0);
}

// zeroBytes zero bytes follow the content and count in the size: a 10-byte file with zeroBytes 1
// gives 11 bytes, the last one 0. An empty file returns an empty buffer with none added.
DataBuffer readFile(std::string const& path, std::uint8_t zeroBytes)
{
    // O_NONBLOCK keeps a FIFO or device from blocking the open; it is refused below anyway.
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0)
        throw FileOpenException(path, errno);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        throw FileOpenException(path, errno);
    if (S_ISDIR(st.st_mode))
        throw FileOpenException(path, EISDIR);
    if (!S_ISREG(st.st_mode))
        throw FileOpenException(path, EINVAL);
    // A size above the uint32 maximum fails with EFBIG before any memory is reserved.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxFileSize)
        throw FileReadException(path, EFBIG);

    auto const size = static_cast<std::size_t>(st.st_size);
    DataBuffer result;
    if (size == 0)
        return result;
    // Keeps size + zeroBytes from wrapping where size_t is 32 bits.
    if (size > std::numeric_limits<std::size_t>::max() - zeroBytes)
        throw FileReadException(path, EFBIG);
    result.reserve(size + zeroBytes);

    std::size_t done = 0;
    while (done < size) {
        // read may return fewer bytes than asked; each pass continues at done, and EINTR repeats
        // the pass.
        ssize_t const n = ::read(file.get(), result.data() + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileReadException(path, errno);
        }
        if (n == 0)
            throw FileReadException(path, EIO); // the file shrank while being read
        done += static_cast<std::size_t>(n);
    }
    if (zeroBytes != 0)
        std::memset(result.data() + size, 0, zeroBytes);
    result.resize(size + zeroBytes);
    return result;
}

void writeFile(std::string const& path, DataBuffer const& buffer)
{
    // Creates the file or empties an existing one; a new file's mode is 0666 reduced by the
    // process umask.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (file.get() < 0)
        throw FileOpenException(path, errno);
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t const n = ::write(file.get(), buffer.data() + done, buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw FileWriteException(path, errno);
        }
        if (n == 0)
            throw FileWriteException(path, EIO);
        done += static_cast<std::size_t>(n);
    }
    // close is checked here rather than left to the guard, because a write error may be reported
    // only when the descriptor is closed.
    if (int const error = file.close(); error != 0)
        throw FileWriteException(path, error);
}

void writeFile(fs::path const& path, DataBuffer const& buffer)
{
    writeFile(path.string(), buffer);
}

std::string getFileName(fs::path const& path)
{
    try {
        // A filesystem_error thrown here gives an empty string, as in getStem and getExtension.
        return path.filename().string();
    } catch (fs::filesystem_error const&) {
        return {};
    }
}

std::string getStem(fs::path const& path)
{
    try {
        return path.stem().string();
    } catch (fs::filesystem_error const&) {
        return {};
    }
}

std::string getExtension(fs::path const& path)
{
    try {
        return path.extension().string();
    } catch (fs::filesystem_error const&) {
        return {};
    }
}

bool exists(fs::path const& path)
{
    std::error_code ec;
    fs::file_status const st = fs::status(path, ec);
    // Any error, including a path that cannot be examined, counts as not existing.
    return !ec && fs::exists(st);
}

bool remove(fs::path const& path)
{
    std::error_code ec;
    bool const removed = fs::remove(path, ec);
    return !ec && removed;
}

bool removeAll(fs::path const& path)
{
    std::error_code ec;
    std::uintmax_t const n = fs::remove_all(path, ec);
    // True only when at least one entry was removed; a missing path removes nothing and gives
    // false.
    return !ec && n != static_cast<std::uintmax_t>(-1) && n > 0;
}

bool createDirectories(fs::path const& path)
{
    std::error_code ec;
    // False also when every directory already existed, since nothing was created.
    bool const created = fs::create_directories(path, ec);
    return !ec && created;
}

std::size_t countDirectoryEntries(fs::path const& path)
{
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    std::size_t count = 0;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec))
        ++count;
    // An error at the start or partway through gives 0, not a partial count.
    return ec ? 0 : count;
}

std::uintmax_t getFileSize(fs::path const& path)
{
    std::error_code ec;
    std::uintmax_t const size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

fs::file_status getFileStatus(fs::path const& path)
{
    std::error_code ec;
    fs::file_status const st = fs::status(path, ec);
    // A missing path comes back as not_found; any other error becomes a none type with unknown
    // permissions.
    if (ec && st.type() != fs::file_type::not_found)
        return fs::file_status(fs::file_type::none, fs::perms::unknown);
    return st;
}

void setPermissions(fs::path const& path, fs::perms permissions)
{
    std::error_code ec;
    fs::permissions(path, permissions, ec);
}

std::int64_t getLastWriteTime(fs::path const& path)
{
    std::error_code ec;
    fs::file_time_type const t = fs::last_write_time(path, ec);
    if (ec)
        return 0;
    // Converted to system time, so the result is whole seconds since the system clock's epoch, or
    // 0 on error.
    auto const sys = std::chrono::file_clock::to_sys(t);
    return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

} // namespace tq::basekit
