// Shared pieces of the workers' suites: a simulated fleet in namespaces of the test's own
// (tqtest::Fleet), the object list, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "FleetSession.h"
#include "transfer/CurlHelper.h"
#include "varnlib/varnlib.h"

namespace workertest {

inline std::string readAll(std::filesystem::path const& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeAll(std::filesystem::path const& p, std::string const& bytes)
{
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Bytes stepping by 7 (one more after every 251), so that a shifted or truncated copy shows.
inline std::string patternBytes(std::size_t n, unsigned seed = 0)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
    return s;
}

// Every regular file below `root`, relative path -> content.
inline std::map<std::string, std::string> treeOf(std::filesystem::path const& root)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(root, ec))
        return out;
    for (auto const& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[std::filesystem::relative(e.path(), root).generic_string()] = readAll(e.path());
    return out;
}

class WorkerFleet : public tqtest::FleetSession {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(CurlHelper::globalInit(), 0); }

    void SetUp() override
    {
        FleetSession::SetUp();
        if (HasFatalFailure())
            return;
        char tmpl[] = "/tmp/tq-workers-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        scratch = tmpl;
    }

    void TearDown() override
    {
        FleetSession::TearDown();
        std::error_code ec;
        if (!scratch.empty())
            std::filesystem::remove_all(scratch, ec);
    }

    // The unit's file-server root.
    std::string root(std::string const& mac) const { return fleet->unitRoot(mac); }

    std::filesystem::path scratch;
};

} // namespace workertest
