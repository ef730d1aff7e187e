#include <gtest/gtest.h>

#include "config/config.h"
#include "support/test_host.h"
#include "support/util.h"

TEST(Config, MissingFileGivesDefaults)
{
    tu::remove_config();
    EXPECT_EQ(tftpc_read_config(), -1);
    EXPECT_EQ(tftpc_opt_support, 1);
    EXPECT_EQ(tftpc_timeout, 5);
    EXPECT_EQ(tftpc_blksize, 1408);
    EXPECT_EQ(tftpc_port, 69);
}
