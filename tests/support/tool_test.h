// A fixture for the tool's tests: no configuration and no statistics file
// left from an earlier test, and a fresh work directory work_.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "util.h"

namespace tool_run {

class WorkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without a configuration the server port is 69 unless the call names one.
        tu::remove_config();
        unlink(tu::stat_path().c_str());
        work_ = tu::make_dir("work");
    }
    std::string work_;
};

} // namespace tool_run
