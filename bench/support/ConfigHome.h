// A settings folder of the benchmark's own, so that a run neither reads nor changes the
// user's settings and leaves nothing behind.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace tqbench {

// Makes a fresh folder "/tmp/<prefix>-XXXXXX", points XDG_CONFIG_HOME at it and removes it at
// exit. The removal runs after the program's static settings object (created later, so
// destroyed earlier) has written its file for the last time; removed any earlier, the folder
// would be made again. Returns the folder; empty when it cannot be made. Call once, before
// anything reads the settings.
inline std::filesystem::path useOwnConfigHome(std::string const& prefix)
{
    static std::string folder;
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
        return {};
    folder = pattern;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    });
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    return folder;
}

} // namespace tqbench
