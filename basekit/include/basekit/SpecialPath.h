#pragma once

#include <cstdint>
#include <string>

namespace tq::basekit {

enum class SpecialPathType : std::uint32_t {
    Cache = 1,
    LocalAppData = 2,
    AppData = 3,
    SystemAppData = 4,
    Documents = 5,
    Temporary = 6,
    Resources = 7,
};

// The folder of the given kind, always ending in "/". On Linux:
//   Cache         $XDG_CACHE_HOME or ~/.cache
//   LocalAppData  $XDG_DATA_HOME or ~/.local/share
//   AppData       $XDG_CONFIG_HOME or ~/.config
//   SystemAppData first entry of $XDG_DATA_DIRS or /usr/local/share
//   Documents     $XDG_DOCUMENTS_DIR, user-dirs.dirs, or ~/Documents
//   Temporary     $TMPDIR or /tmp
//   Resources     the first "resources/" folder found from the executable's folder
//                 upwards, or "/" when there is none
// When a folder of kinds 1 to 5 cannot be named (no home folder), the current
// directory followed by a fallback segment is used. Any other type throws
// std::invalid_argument "Unknown SpecialPathType".
std::string getSpecialPath(SpecialPathType type);

// Internal steps of getSpecialPath, open for tests.
namespace detail {

// The known folder, or the current directory + fallbackSegment; then suffix.
std::string getKnownFolderPath(int knownFolder, std::string const& fallbackSegment, std::string const& suffix);

// The resources folder for the running executable, or "/" when there is none.
std::string getResourcesFolder();

// Tests folder + "/resources/", then the same below each parent of folder, nearest
// first, down to "/resources/"; returns the first that exists, or the empty text.
std::string findResourcesFolder(std::string const& folder);

} // namespace detail

} // namespace tq::basekit
