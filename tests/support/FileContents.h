// Whole files for the suites that compare what a transfer wrote: read and write a file's
// bytes, make recognisable contents, and read a whole folder tree.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>

namespace tqtest {

// The bytes of a file; empty when it cannot be read.
inline std::string readFile(std::filesystem::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` as the whole file, making the folders on the way.
inline void writeFile(std::filesystem::path const& p, std::string const& bytes)
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `n` bytes stepping by 7 (one more after every 251), from `seed`: a shifted or truncated
// copy shows, and different seeds give different contents.
inline std::string patternBytes(std::size_t n, unsigned seed = 0)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
    return s;
}

// Every regular file below `root`, relative path -> content (empty when `root` is absent).
inline std::map<std::string, std::string> treeOf(std::filesystem::path const& root)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec))
        return out;
    for (auto const& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[std::filesystem::relative(e.path(), root).generic_string()] = readFile(e.path());
    return out;
}

} // namespace tqtest
