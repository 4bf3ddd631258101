/*
 * Parses a text object list, with one object per line (id, mnemonic, type, access and an optional
 * max length), into a table indexed by id and by mnemonic, and publishes that table process-wide.
 * Both loaders pass the text to parseAndInstall, which installs whatever lines parsed, even when
 * others failed, and returns one message per bad line. Lookups read the installed table through a
 * shared pointer. mnemonicToId uses a per-thread cached pointer that is refreshed only when
 * g_version moves; the other lookups copy the pointer under the shared lock. clearObjectList
 * installs null, and lookups then report that there is no list.
 */
#include "varnlib/ObjectList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tq::varn::objectlist {
namespace {

constexpr std::size_t MaxFileSize = 1u << 20; // 1 MiB: a list is a few KiB
constexpr std::size_t MaxLineLength = 1024;
constexpr std::size_t MaxObjects = 65536;
constexpr std::size_t MaxMnemonicLength = 64;
constexpr std::size_t MaxMessages = 100;

// is_transparent, together with std::equal_to<> on byMnemonic, lets find() take a string_view
// without building a std::string for each lookup.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Each object is stored once in objects, in file order; both maps hold its index there and are
// filled together, so every index they hold is valid.
struct Table {
    std::vector<ObjectInfo> objects;
    std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> byMnemonic;
    std::unordered_map<std::uint32_t, std::size_t> byId;
};

// The loaded table is immutable; a load swaps in a new one. Readers keep a per-thread
// copy of the pointer and refresh it only when the version has moved, so a lookup is one
// atomic load and one hash lookup, with no write to shared memory (no contention between
// threads that look up at the same time).
std::shared_mutex g_mutex; // g_table and, for writers, g_version
std::shared_ptr<Table const> g_table;
// Starts at 1 while a fresh ReaderCache holds 0, so each thread's first lookup always fetches the
// table, even before any install (it then gets null).
std::atomic<std::uint64_t> g_version{1};

struct ReaderCache {
    std::uint64_t version = 0;
    std::shared_ptr<Table const> table;
};

// The raw pointer stays valid while this thread's cache holds the shared_ptr, that is, until a
// later call on the same thread sees a new version. Example: install moves the version from 1 to
// 2; each thread's next lookup takes the shared lock once, copies g_table and records 2.
Table const* currentForReading() noexcept
{
    thread_local ReaderCache cache;
    if (cache.version != g_version.load(std::memory_order_acquire)) {
        std::shared_lock lock(g_mutex);
        cache.table = g_table;
        // Relaxed is enough here: writers bump the version only under the unique lock, so the
        // table and version read under the shared lock belong together.
        cache.version = g_version.load(std::memory_order_relaxed);
    }
    return cache.table.get();
}

// The release increment pairs with the acquire load in currentForReading. A replaced table is
// freed only when the last reader cache or caller copy lets it go.
void install(std::shared_ptr<Table const> table)
{
    std::unique_lock lock(g_mutex);
    g_table = std::move(table);
    g_version.fetch_add(1, std::memory_order_release);
}

// Outside text quoted in a message: printable ASCII only, at most 40 characters.
std::string quote(std::string_view text)
{
    // Example: "ab\x01" gives "'ab?'". A 41-character text gives its first 40 characters, then
    // "...'". Exactly 40 characters gives no ellipsis.
    std::string out = "'";
    std::size_t n = 0;
    for (char c : text) {
        if (n++ == 40) {
            out += "...";
            break;
        }
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    out += "'";
    return out;
}

// Accepts decimal or 0x/0X hex, and the whole token must be consumed and fit in 32 bits. "0x1F"
// gives 31. "0x" alone is parsed as decimal and fails at the 'x'. "-1" and "4294967296" fail.
bool parseNumber(std::string_view token, std::uint32_t& value)
{
    int base = 10;
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
        token.remove_prefix(2);
        base = 16;
    }
    if (token.empty())
        return false;
    auto const* end = token.data() + token.size();
    auto [ptr, ec] = std::from_chars(token.data(), end, value, base);
    return ec == std::errc() && ptr == end;
}

// Example: "TEMP_1" passes; "temp", "1TEMP" and any name over 64 characters fail.
bool validMnemonic(std::string_view m)
{
    if (m.empty() || m.size() > MaxMnemonicLength)
        return false;
    if (!(m[0] >= 'A' && m[0] <= 'Z'))
        return false;
    for (char c : m) {
        bool const ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool parseType(std::string_view t, DataType& type)
{
    if (t == "Byte")
        type = DataType::Byte;
    else if (t == "Int16")
        type = DataType::Int16;
    else if (t == "Int32")
        type = DataType::Int32;
    else if (t == "Float")
        type = DataType::Float;
    else
        return false;
    return true;
}

// Runs of spaces or tabs count as one separator, and no empty token is produced.
std::vector<std::string_view> splitTokens(std::string_view line)
{
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        std::size_t const start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start)
            tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

std::pair<Error, std::vector<std::string>> parseAndInstall(std::string_view text)
{
    auto table = std::make_shared<Table>();
    std::vector<std::string> messages;
    std::size_t suppressed = 0;
    // Messages stop at MaxMessages; later errors are only counted and summed up in one extra line
    // at the end.
    auto report = [&](std::size_t lineNo, std::string const& what) {
        if (messages.size() < MaxMessages)
            messages.push_back("line " + std::to_string(lineNo) + ": " + what);
        else
            ++suppressed;
    };

    std::size_t lineNo = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos)
            nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        // When the last line has no newline, pos goes past the end and the loop ends; a trailing
        // newline does not produce an extra empty line.
        pos = nl + 1;
        ++lineNo;

        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Checked after the CR is removed but before comments are stripped, so an overlong comment
        // line is reported too.
        if (line.size() > MaxLineLength) {
            report(lineNo, "line too long");
            continue;
        }
        if (line.find('\0') != std::string_view::npos) {
            report(lineNo, "contains a zero byte");
            continue;
        }
        // A '#' starts a comment anywhere, even inside a token.
        if (auto hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        auto const tokens = splitTokens(line);
        if (tokens.empty())
            continue;

        // The format line may appear anywhere and is not required. "eol 0x1" is accepted as well,
        // since parseNumber reads hex.
        if (tokens[0] == "eol") {
            std::uint32_t version = 0;
            if (tokens.size() != 2 || !parseNumber(tokens[1], version) || version != 1)
                report(lineNo, "unsupported format line (expected 'eol 1')");
            continue;
        }
        if (tokens.size() < 4 || tokens.size() > 5) {
            report(lineNo, "expected <id> <mnemonic> <type> <access> [<max length>]");
            continue;
        }
        ObjectInfo info;
        // Id 0 is rejected, so a returned id of 0 always means an error.
        if (!parseNumber(tokens[0], info.id) || info.id == 0) {
            report(lineNo, "invalid object id " + quote(tokens[0]));
            continue;
        }
        if (!validMnemonic(tokens[1])) {
            report(lineNo, "invalid mnemonic " + quote(tokens[1]));
            continue;
        }
        info.mnemonic = std::string(tokens[1]);
        if (!parseType(tokens[2], info.type)) {
            report(lineNo, "unknown data type " + quote(tokens[2]));
            continue;
        }
        if (tokens[3] == "R") {
            info.readable = true;
            info.writable = false;
        } else if (tokens[3] == "W") {
            info.readable = false;
            info.writable = true;
        } else if (tokens[3] == "RW") {
            info.readable = true;
            info.writable = true;
        } else {
            report(lineNo, "unknown access " + quote(tokens[3]));
            continue;
        }
        // When the max length is absent, it keeps ObjectInfo's default; when present, it must be
        // nonzero.
        if (tokens.size() == 5 && (!parseNumber(tokens[4], info.maxLength) || info.maxLength == 0)) {
            report(lineNo, "invalid max length " + quote(tokens[4]));
            continue;
        }
        // For a duplicate id or mnemonic, the first line wins and the later one is reported and
        // skipped.
        if (table->byId.count(info.id) != 0) {
            report(lineNo, "duplicate object id " + quote(tokens[0]));
            continue;
        }
        if (table->byMnemonic.count(info.mnemonic) != 0) {
            report(lineNo, "duplicate mnemonic " + quote(tokens[1]));
            continue;
        }
        // The limit is checked last, so lines beyond it still get their own parse or duplicate
        // message first.
        if (table->objects.size() >= MaxObjects) {
            report(lineNo, "too many objects");
            continue;
        }
        std::size_t const index = table->objects.size();
        table->byId.emplace(info.id, index);
        table->byMnemonic.emplace(info.mnemonic, index);
        table->objects.push_back(std::move(info));
    }
    // With more than 100 errors, the list holds 101 entries: 100 messages plus this summary.
    if (suppressed > 0)
        messages.push_back(std::to_string(suppressed) + " more errors");

    // Installed even when lines failed, and even when nothing parsed, which leaves an empty but
    // non-null table.
    install(std::move(table));
    return {messages.empty() ? Error::Ok : Error::ParseErrors, std::move(messages)};
}

// The returned copy keeps the table alive for the caller even if a load replaces it meanwhile.
std::shared_ptr<Table const> current()
{
    std::shared_lock lock(g_mutex);
    return g_table;
}

} // namespace

std::pair<Error, std::vector<std::string>> loadObjectListFromFile(std::string const& path)
{
    // O_NONBLOCK: a FIFO or device in the object list's place must not hang start-up.
    int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        int const e = errno;
        // Only a missing file or path component maps to FileNotFound; any other open failure is a
        // FileReadError carrying the system's text.
        Error const err = (e == ENOENT || e == ENOTDIR) ? Error::FileNotFound : Error::FileReadError;
        return {err, {path + ": " + std::strerror(e)}};
    }
    // Closes the descriptor on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return {Error::FileReadError, {path + ": " + std::strerror(errno)}};
    // Checked through the open descriptor rather than the path, so the tested file is the one that
    // is read.
    if (!S_ISREG(st.st_mode))
        return {Error::FileReadError, {path + ": not a regular file"}};
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > MaxFileSize)
        return {Error::FileReadError, {path + ": larger than 1 MiB"}};

    std::string text;
    // The buffer is sized from fstat; bytes added to the file after that point are not read.
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
        ssize_t const n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {Error::FileReadError, {path + ": " + std::strerror(errno)}};
        }
        if (n == 0)
            break; // the file shrank meanwhile: take what is there
        got += static_cast<std::size_t>(n);
    }
    // Trims the buffer when the file shrank, so parsing never sees the unread zero bytes.
    text.resize(got);
    return parseAndInstall(text);
}

std::pair<Error, std::vector<std::string>> loadObjectListFromText(std::string_view text)
{
    // Same cap as for a file, so both loaders accept the same inputs.
    if (text.size() > MaxFileSize)
        return {Error::FileReadError, {"object list larger than 1 MiB"}};
    return parseAndInstall(text);
}

std::pair<Error, std::uint32_t> mnemonicToId(std::string_view mnemonic) noexcept
{
    // The lock-free path: it takes no lock unless the table has been replaced since this thread's
    // last lookup.
    Table const* table = currentForReading();
    if (table == nullptr)
        return {Error::NoObjectList, 0};
    auto it = table->byMnemonic.find(mnemonic);
    if (it == table->byMnemonic.end())
        return {Error::UnknownMnemonic, 0};
    return {Error::Ok, table->objects[it->second].id};
}

std::optional<ObjectInfo> objectById(std::uint32_t id)
{
    auto t = current();
    if (!t)
        return std::nullopt;
    auto it = t->byId.find(id);
    if (it == t->byId.end())
        return std::nullopt;
    // Returns a copy, which outlives any later load or clear.
    return t->objects[it->second];
}

std::optional<ObjectInfo> objectByMnemonic(std::string_view mnemonic)
{
    auto t = current();
    if (!t)
        return std::nullopt;
    auto it = t->byMnemonic.find(mnemonic);
    if (it == t->byMnemonic.end())
        return std::nullopt;
    return t->objects[it->second];
}

std::vector<ObjectInfo> allObjects()
{
    auto t = current();
    return t ? t->objects : std::vector<ObjectInfo>{};
}

void clearObjectList() noexcept
{
    // Bumps the version as well, so every reader cache drops the old table on its next lookup.
    install(nullptr);
}

} // namespace tq::varn::objectlist
