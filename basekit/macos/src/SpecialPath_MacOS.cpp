// The macOS forms of the special folders and of the application name. The system
// calls come from the macsystem stand-in layer on Linux.
#include "basekit/Application.h"
#include "basekit/SpecialPath.h"

#include "macsystem/macsystem.h"

#include <stdexcept>

namespace tq::basekit {

namespace mac = tq::macsystem;

namespace {

constexpr char const* kResourcesSuffix = "/resources/";

std::string withTrailingSlash(std::string path)
{
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

// The first folder the search-path function names for the directory and domain,
// tilde expanded. A folder the system cannot name gives "/", as a resources folder
// that cannot be found does.
std::string searchPath(mac::NSSearchPathDirectory directory, mac::NSSearchPathDomainMask domain)
{
    std::vector<std::string> const paths = mac::NSSearchPathForDirectoriesInDomains(directory, domain, true);
    return withTrailingSlash(paths.empty() ? std::string() : paths.front());
}

bool exists(std::string const& path)
{
    return mac::FileManager::defaultManager()->fileExistsAtPath(path);
}

// Outside an application bundle: base + "/resources/", then the same below each
// parent of base, nearest first, down to "/resources/"; "/" when none exists.
std::string findResourcesFolder(std::string const& base)
{
    std::string candidate = base + kResourcesSuffix;
    if (exists(candidate)) {
        return candidate;
    }
    for (std::size_t p = base.rfind('/'); p != std::string::npos; p = base.rfind('/', p - 1)) {
        candidate = base.substr(0, p) + kResourcesSuffix;
        if (exists(candidate)) {
            return candidate;
        }
        if (p == 0) {
            break;
        }
    }
    return "/";
}

std::string resourcesFolder()
{
    mac::Bundle const* bundle = mac::Bundle::mainBundle();
    if (bundle->bundleIdentifier()) {
        return withTrailingSlash(bundle->resourcePath());
    }
    return findResourcesFolder(bundle->bundlePath());
}

} // namespace

std::string getSpecialPath(SpecialPathType type)
{
    switch (type) {
    case SpecialPathType::Cache: return searchPath(mac::NSCachesDirectory, mac::NSUserDomainMask);
    case SpecialPathType::LocalAppData:
    case SpecialPathType::AppData: return searchPath(mac::NSApplicationSupportDirectory, mac::NSUserDomainMask);
    case SpecialPathType::SystemAppData: return searchPath(mac::NSApplicationSupportDirectory, mac::NSLocalDomainMask);
    case SpecialPathType::Documents: return searchPath(mac::NSDocumentDirectory, mac::NSUserDomainMask);
    case SpecialPathType::Temporary: return withTrailingSlash(mac::NSTemporaryDirectory());
    case SpecialPathType::Resources: return resourcesFolder();
    }
    throw std::invalid_argument("Unknown SpecialPathType");
}

std::string getApplicationName()
{
    mac::Bundle const* bundle = mac::Bundle::mainBundle();
    if (auto name = bundle->objectForInfoDictionaryKey("CFBundleName")) {
        return *name;
    }
    if (auto name = bundle->objectForInfoDictionaryKey("CFBundleDisplayName")) {
        return *name;
    }
    return mac::ProcessInfo::processInfo()->processName();
}

} // namespace tq::basekit
