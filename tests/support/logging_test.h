// A fixture for tests of the library's internals: the recording host
// cleared, a zeroed configuration, debug logging on while the test runs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "config/config.h"
#include "test_host.h"
#include "tftpc.h"

namespace th {

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset();
        memset(&tftpc_cfg, 0, sizeof tftpc_cfg);
        tftpc_debug(1);
    }
    void TearDown() override { tftpc_debug(0); }
};

} // namespace th
