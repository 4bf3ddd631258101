// A GoogleTest fixture for suites that talk to the simulated fleet through varnlib:
// SetUp() initialises varnlib with the shipped object list; TQ_START_FLEET(json) brings up
// a fleet (Fleet.h) and moves the test's thread to its scanner side, or fails the test,
// saying why and sending nothing, when that cannot be done (no namespaces without root, a
// simulator that does not start). Header only: the suite links varn.
#pragma once

#include "Fleet.h"
#include "varnlib/varnlib.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tqtest {

class FleetSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        tq::varn::initialize();
        ASSERT_EQ(tq::varn::objectlist::loadObjectListFromFile(std::string(TQ_SOURCE_DIR) +
                                                               "/platform_standins/varnlib/resources/obj_tq.eol")
                      .first,
                  tq::varn::Error::Ok);
    }

    void TearDown() override
    {
        side.reset();
        fleet.reset();
    }

    // Starts the fleet and moves this thread to the scanner side (10.77.0.1/24); false with
    // fleetError set when that cannot be done.
    bool startFleet(std::string const& fleetJson)
    {
        FleetOptions options;
        options.fleetJson = fleetJson;
        fleet = std::make_unique<Fleet>(options);
        if (!fleet->ok()) {
            fleetError = fleet->error();
            return false;
        }
        side = std::make_unique<Fleet::ScannerSide>(*fleet);
        if (!side->entered()) {
            fleetError = "cannot enter the scanner side's network namespace " + fleet->scannerNamespace();
            return false;
        }
        return true;
    }

    std::unique_ptr<Fleet> fleet;
    std::unique_ptr<Fleet::ScannerSide> side;
    std::string fleetError;
};

} // namespace tqtest

// In a test of a FleetSession fixture: start the fleet, or end the test as failed with the
// reason (a test that cannot run its fleet has not passed).
#define TQ_START_FLEET(json) ASSERT_TRUE(startFleet(json)) << "no fleet: " << fleetError
