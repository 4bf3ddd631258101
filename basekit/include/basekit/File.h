#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>

#include "basekit/DataBuffer.h"

namespace tq::basekit {

// A file operation failed. what() is the full message; error() the errno value.
class FileException : public std::exception {
public:
    FileException(std::string message, int error);
    FileException(FileException const&) = default;
    FileException& operator=(FileException const&) = default;
    ~FileException() override;

    char const* what() const noexcept override;
    int error() const noexcept { return m_error; }

protected:
    // "<action> <path>: <strerror(error)> (<error>)"
    static std::string buildMessage(char const* action, std::string const& path, int error);

private:
    std::string m_message;
    int m_error;
};

// "Failed to open file <path>: <strerror> (<errno>)"
class FileOpenException : public FileException {
public:
    FileOpenException(std::string const& path, int error);
};

// "Failed to read file <path>: <strerror> (<errno>)"
class FileReadException : public FileException {
public:
    FileReadException(std::string const& path, int error);
};

// "Failed to write file <path>: <strerror> (<errno>)"
class FileWriteException : public FileException {
public:
    FileWriteException(std::string const& path, int error);
};

// Reads a whole regular file. zeroBytes zero bytes follow the content (none for an
// empty file); the capacity is exactly size + zeroBytes.
// Fails with FileOpenException when the file cannot be opened or is not a regular
// file (a folder gives EISDIR, other kinds EINVAL), and with FileReadException when it
// is 4 GiB or larger (EFBIG) or fewer bytes than its size could be read. The file is
// closed on every path.
DataBuffer readFile(std::string const& path);
DataBuffer readFile(std::string const& path, std::uint8_t zeroBytes);
DataBuffer readFile(std::filesystem::path const& path);

// Replaces the file's content with the buffer's bytes. FileOpenException when the file
// cannot be opened; FileWriteException when writing or closing it fails.
void writeFile(std::string const& path, DataBuffer const& buffer);
void writeFile(std::filesystem::path const& path, DataBuffer const& buffer);

// Filesystem queries: a filesystem error gives the neutral value named; they do not throw
// filesystem errors.
std::string getFileName(std::filesystem::path const& path);           // last component; ""
std::string getStem(std::filesystem::path const& path);               // without extension; ""
std::string getExtension(std::filesystem::path const& path);          // from the last "."; ""
bool exists(std::filesystem::path const& path);                       // false
bool remove(std::filesystem::path const& path);                       // removed something; false
bool removeAll(std::filesystem::path const& path);                    // removed at least one; false
bool createDirectories(std::filesystem::path const& path);            // created a folder; false
std::size_t countDirectoryEntries(std::filesystem::path const& path); // not recursive; 0
std::uintmax_t getFileSize(std::filesystem::path const& path);        // 0
// Kind and permission bits; on error kind status_error and permissions unknown.
std::filesystem::file_status getFileStatus(std::filesystem::path const& path);
void setPermissions(std::filesystem::path const& path, std::filesystem::perms permissions); // ignored
std::int64_t getLastWriteTime(std::filesystem::path const& path);                           // seconds since 1970 UTC; 0

} // namespace tq::basekit
