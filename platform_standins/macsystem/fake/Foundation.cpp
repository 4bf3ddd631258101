/*
 * Answers Foundation-style queries from values scripted into the shared state: search paths, the
 * temporary directory, the main bundle, existing paths and the process name, each read under the
 * shared lock. The singletons are function-local statics with no data of their own. Thread names
 * are kept per thread for tests to read back.
 */
#include "State.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace tq::macsystem {

using namespace detail;

// ---- Foundation and threads ----

namespace {
thread_local std::string t_threadName;
} // namespace

// Looks up the exact (directory, domains) pair, without combining mask bits. With expandTilde a
// leading '~' becomes the scripted home, so "~/Library" turns into "/Users/unit/Library".
std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domains, bool expandTilde)
{
    Lock lock(state().mutex);
    State& s = state();
    auto const it = s.searchPaths.find({directory, domains});
    if (it == s.searchPaths.end()) {
        return {};
    }
    std::vector<std::string> out = it->second;
    if (expandTilde) {
        for (auto& p : out) {
            if (!p.empty() && p[0] == '~') {
                p = s.home + p.substr(1);
            }
        }
    }
    return out;
}

std::string NSTemporaryDirectory()
{
    Lock lock(state().mutex);
    return state().temporary;
}

Bundle* Bundle::mainBundle()
{
    static Bundle bundle;
    return &bundle;
}

std::optional<std::string> Bundle::bundleIdentifier() const
{
    Lock lock(state().mutex);
    return state().bundle.identifier;
}

std::string Bundle::bundlePath() const
{
    Lock lock(state().mutex);
    return state().bundle.path;
}

std::string Bundle::resourcePath() const
{
    Lock lock(state().mutex);
    return state().bundle.resourcePath;
}

std::optional<std::string> Bundle::objectForInfoDictionaryKey(std::string const& key) const
{
    Lock lock(state().mutex);
    auto const& info = state().bundle.info;
    auto const it = info.find(key);
    return it == info.end() ? std::nullopt : std::optional<std::string>(it->second);
}

FileManager* FileManager::defaultManager()
{
    static FileManager manager;
    return &manager;
}

bool FileManager::fileExistsAtPath(std::string const& path) const
{
    Lock lock(state().mutex);
    return state().existing.count(path) != 0;
}

ProcessInfo* ProcessInfo::processInfo()
{
    static ProcessInfo info;
    return &info;
}

std::string ProcessInfo::processName() const
{
    Lock lock(state().mutex);
    return state().processName;
}

// A name of 64 bytes or more is refused with ENAMETOOLONG and leaves the stored name as it was; a
// name that fits sets only this thread's copy.
int pthread_setname_np(char const* name)
{
    if (std::strlen(name) >= 64) {
        return ENAMETOOLONG;
    }
    t_threadName = name;
    return 0;
}

std::string fake::currentThreadName()
{
    return t_threadName;
}

} // namespace tq::macsystem
