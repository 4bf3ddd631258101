/*
 * Manages one test's temporary folder: mkdtemp makes it, a failure is reported through GoogleTest,
 * and the destructor restores owner rights below it before deleting the tree.
 */
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdlib.h>

namespace fs = std::filesystem;

namespace tqtest {

TempDir::TempDir(std::string const& prefix)
{
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp fills in the Xs in the string's own buffer, so pattern then holds the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder " << pattern << ": " << std::strerror(errno);
        return;
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    if (m_path.empty())
        return;
    std::error_code ec;
    // Tests take rights away to provoke errors; give them back so that everything goes.
    for (auto it = fs::recursive_directory_iterator(m_path, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignored;
        // Rights are added before the iterator steps into the directory, so an unreadable folder
        // can still be listed; symlinks are skipped so no target outside is changed.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(m_path, ec);
}

std::string TempDir::file(std::string const& name, std::string const& content) const
{
    std::string const p = (m_path / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
}

} // namespace tqtest
