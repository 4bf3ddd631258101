/*
 * Builds the folder path for each SpecialPathType from the winshell layer, each ending in a slash.
 * Known folders fall back to the current directory plus a fixed segment. The temporary path gets a
 * slash added when it lacks one. The resources folder is found by searching upward from the
 * executable's folder.
 */
#include "basekit/SpecialPath.h"

#include <stdexcept>
#include <vector>

#include "winshell/winshell.h"

namespace tq::basekit {

namespace {
constexpr char const* resourcesSuffix = "resources/";
constexpr std::size_t pathChunk = 260;
} // namespace

namespace detail {

std::string getKnownFolderPath(int knownFolder, std::string const& fallbackSegment, std::string const& suffix)
{
    std::string path;
    if (!winshell::getKnownFolderPath(static_cast<winshell::KnownFolder>(knownFolder), path)) {
        if (!winshell::getCurrentDirectory(path))
            path.clear();
        // Example: Documents unavailable with current directory /home/u gives /home/u/Documents/;
        // if the current directory also fails, just /Documents/.
        path += fallbackSegment;
    }
    return path + suffix;
}

std::string findResourcesFolder(std::string const& folder)
{
    std::string candidate = folder + "/" + resourcesSuffix;
    if (winshell::pathFileExists(candidate))
        return candidate;
    // Tries folder/resources/ and then each parent: for /a/b that is /a/b/resources/,
    // /a/resources/, then /resources/ when the cut reaches the slash at 0.
    std::size_t p = folder.rfind('/');
    while (p != std::string::npos) {
        candidate = folder.substr(0, p) + "/" + resourcesSuffix;
        if (winshell::pathFileExists(candidate))
            return candidate;
        if (p == 0)
            break;
        p = folder.rfind('/', p - 1);
    }
    return {};
}

std::string getResourcesFolder()
{
    std::vector<char> buffer(pathChunk);
    std::size_t length = 0;
    for (;;) {
        length = winshell::getModuleFileName(buffer.data(), buffer.size());
        // A length equal to the buffer size is taken as a cut-off name, so the buffer grows by 260
        // and the call is repeated.
        if (length < buffer.size())
            break;
        buffer.resize(buffer.size() + pathChunk);
    }
    std::string executable(buffer.data(), length);
    auto const slash = executable.rfind('/');
    std::string folder = slash == std::string::npos ? executable : executable.substr(0, slash);
    std::string found = findResourcesFolder(folder);
    // No resources folder anywhere above gives the root path.
    return found.empty() ? "/" : found;
}

} // namespace detail

std::string getSpecialPath(SpecialPathType type)
{
    using winshell::KnownFolder;
    switch (type) {
    case SpecialPathType::Cache:
        return detail::getKnownFolderPath(static_cast<int>(KnownFolder::Cache), "/AppData", "/");
    case SpecialPathType::LocalAppData:
        return detail::getKnownFolderPath(static_cast<int>(KnownFolder::LocalAppData), "/LocalAppData", "/");
    case SpecialPathType::AppData:
        return detail::getKnownFolderPath(static_cast<int>(KnownFolder::RoamingAppData), "/AppData", "/");
    case SpecialPathType::SystemAppData:
        return detail::getKnownFolderPath(static_cast<int>(KnownFolder::ProgramData), "/SystemAppData", "/");
    case SpecialPathType::Documents:
        return detail::getKnownFolderPath(static_cast<int>(KnownFolder::Documents), "/Documents", "/");
    case SpecialPathType::Temporary: {
        std::string path = winshell::getTempPath();
        if (path.empty() || path.back() != '/')
            path += '/';
        return path;
    }
    case SpecialPathType::Resources: return detail::getResourcesFolder();
    }
    // Reached only for a value outside the listed cases.
    throw std::invalid_argument("Unknown SpecialPathType");
}

} // namespace tq::basekit
