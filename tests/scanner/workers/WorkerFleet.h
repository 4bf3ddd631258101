// Shared pieces of the workers' suites: a simulated fleet in namespaces of the test's own
// (tqtest::Fleet), the object list, and the file helpers of FileContents.h.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "FileContents.h"
#include "FleetSession.h"
#include "transfer/CurlHelper.h"
#include "varnlib/varnlib.h"

namespace workertest {

using tqtest::patternBytes;
using tqtest::readFile;
using tqtest::treeOf;
using tqtest::writeFile;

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
