// A fresh temporary folder for one test, removed with everything in it when the object
// goes (read-only entries included).
#pragma once

#include <filesystem>
#include <string>

namespace tqtest {

class TempDir {
public:
    // Makes <temp>/<prefix>-XXXXXX; the test fails (and path() is empty) when it cannot.
    explicit TempDir(std::string const& prefix = "tq-test");
    ~TempDir();
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return m_path; }
    // Writes `content` into path() / name (binary) and returns that path.
    std::string file(std::string const& name, std::string const& content) const;

private:
    std::filesystem::path m_path;
};

} // namespace tqtest
