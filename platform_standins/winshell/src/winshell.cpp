#include "winshell/winshell.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tq::winshell {

namespace {

// Unset, empty and relative values all count as absent, so callers fall through to their fallback.
bool absoluteEnv(char const* name, std::string& out)
{
    char const* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return false;
    out = value;
    return true;
}

void stripTrailingSlashes(std::string& path)
{
    // The size > 1 test keeps a lone "/" as the root instead of emptying it.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
}

// XDG_DOCUMENTS_DIR="$HOME/Documents" from user-dirs.dirs; only absolute paths and
// paths relative to $HOME are valid there.
bool documentsFromUserDirs(std::string const& home, std::string& out)
{
    std::string config;
    if (!absoluteEnv("XDG_CONFIG_HOME", config))
        config = home + "/.config";
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line;
    std::string const key = "XDG_DOCUMENTS_DIR=";
    // Only a line that begins exactly with the key counts, with no leading spaces. The first such
    // line decides, even when its value is invalid.
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::string value = line.substr(key.size());
        if (value.size() < 2 || value.front() != '"' || value.back() != '"')
            return false;
        value = value.substr(1, value.size() - 2);
        // Example: "$HOME/Documents" with home /home/u becomes /home/u/Documents. Any other value
        // must already be absolute.
        if (value.compare(0, 5, "$HOME") == 0)
            value = home + value.substr(5);
        if (value.empty() || value[0] != '/')
            return false;
        out = value;
        return true;
    }
    return false;
}

} // namespace

bool getHomeFolder(std::string& path)
{
    if (absoluteEnv("HOME", path))
        return true;
    long const hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when the system sets no limit; 16384 bytes are used then.
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr || result->pw_dir[0] != '/')
        return false;
    path = result->pw_dir;
    return true;
}

bool getKnownFolderPath(KnownFolder folder, std::string& path)
{
    std::string found;
    if (folder == KnownFolder::ProgramData) {
        char const* dirs = std::getenv("XDG_DATA_DIRS");
        // Only the entry before the first colon is considered. An empty or relative entry falls
        // back to the default, so this case always succeeds.
        std::string first = dirs ? std::string(dirs).substr(0, std::string(dirs).find(':')) : std::string();
        found = (!first.empty() && first[0] == '/') ? first : "/usr/local/share";
        stripTrailingSlashes(found);
        path = found;
        return true;
    }
    char const* variable = nullptr;
    char const* underHome = nullptr;
    switch (folder) {
    case KnownFolder::LocalAppData:
        variable = "XDG_DATA_HOME";
        underHome = "/.local/share";
        break;
    case KnownFolder::RoamingAppData:
        variable = "XDG_CONFIG_HOME";
        underHome = "/.config";
        break;
    case KnownFolder::Documents:
        variable = "XDG_DOCUMENTS_DIR";
        underHome = "/Documents";
        break;
    case KnownFolder::Cache:
        variable = "XDG_CACHE_HOME";
        underHome = "/.cache";
        break;
    // ProgramData has already returned above, so only values outside the enum reach this case.
    default: return false;
    }
    if (!absoluteEnv(variable, found)) {
        std::string home;
        if (!getHomeFolder(home))
            return false;
        // For Documents the environment variable is tried first, then user-dirs.dirs, and only
        // then home plus /Documents.
        if (folder != KnownFolder::Documents || !documentsFromUserDirs(home, found))
            found = home + underHome;
    }
    stripTrailingSlashes(found);
    path = found;
    return true;
}

bool getCurrentDirectory(std::string& path)
{
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) {
            path = buffer.data();
            return true;
        }
        // The buffer doubles from 4096 bytes while getcwd reports ERANGE. The last size tried is 2
        // MiB; after that, or on any other error, it gives up.
        if (errno != ERANGE || buffer.size() > (1u << 20))
            return false;
        buffer.resize(buffer.size() * 2);
    }
}

std::string getTempPath()
{
    std::string path;
    if (absoluteEnv("TMPDIR", path))
        return path;
    return "/tmp";
}

std::size_t getModuleFileName(char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0)
        return 0;
    // readlink writes no NUL and returns at most size bytes, so n == size is the only sign the
    // path may have been cut.
    ssize_t const n = readlink("/proc/self/exe", buffer, size);
    if (n <= 0)
        return 0;
    return static_cast<std::size_t>(n);
}

bool pathFileExists(std::string const& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::size_t wideCharToMultiByte(wchar_t const* text, std::size_t length, char* out, std::size_t outSize)
{
    if (text == nullptr || length == 0)
        return 0;
    std::size_t written = 0;
    char encoded[4];
    for (std::size_t i = 0; i < length; ++i) {
        auto cp = static_cast<std::uint32_t>(text[i]);
        // Example: U+00E9 takes the two-byte branch and becomes C3 A9. A lone surrogate such as
        // U+D800 becomes U+FFFD, encoded as EF BF BD.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            cp = 0xFFFD;
        std::size_t n = 0;
        if (cp < 0x80) {
            encoded[n++] = static_cast<char>(cp);
        } else if (cp < 0x800) {
            encoded[n++] = static_cast<char>(0xC0 | (cp >> 6));
            encoded[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            encoded[n++] = static_cast<char>(0xE0 | (cp >> 12));
            encoded[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            encoded[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            encoded[n++] = static_cast<char>(0xF0 | (cp >> 18));
            encoded[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            encoded[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            encoded[n++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
        // With outSize 0 nothing is written and out is never touched; the loop only totals the
        // bytes. Otherwise, when a sequence no longer fits, 0 is returned, with the earlier
        // sequences already copied.
        if (outSize != 0) {
            if (n > outSize - written)
                return 0;
            std::memcpy(out + written, encoded, n);
        }
        written += n;
    }
    return written;
}

std::string truncateUtf8(std::string const& text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    // cut indexes the first byte that would be dropped. Example: "aé" is 61 C3 A9; with maxBytes
    // 2, cut points at A9, a continuation byte, so it steps back to 1 and the result is "a".
    std::size_t cut = maxBytes;
    // Step back over continuation bytes so that the sequence they belong to goes whole.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

bool setCurrentThreadName(std::string const& name)
{
    // The kernel keeps 16 bytes including the terminating NUL.
    std::string const cut = truncateUtf8(name.substr(0, name.find('\0')), 15);
    // The name is first cut at any embedded NUL, where c_str() would end it anyway, and only then
    // shortened to 15 bytes.
    return pthread_setname_np(pthread_self(), cut.c_str()) == 0;
}

bool setCurrentThreadPriority(int windowsPriority)
{
    // Each accepted Windows level maps to one nice value. Any other level returns false without
    // touching the thread.
    int nice = 0;
    switch (windowsPriority) {
    case -15: nice = 19; break;
    case -2: nice = 10; break;
    case -1: nice = 5; break;
    case 0: nice = 0; break;
    case 1: nice = -5; break;
    case 2: nice = -10; break;
    case 15: nice = -20; break;
    default: return false;
    }
    // On Linux the nice value is a per-thread attribute addressed by the thread id.
    auto const tid = static_cast<id_t>(syscall(SYS_gettid));
    // PRIO_PROCESS combined with a thread id changes only the calling thread.
    return setpriority(PRIO_PROCESS, tid, nice) == 0;
}

} // namespace tq::winshell
