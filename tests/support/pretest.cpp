/*
 * Makes one pretest call with a destination path inside dir, then checks what it reported and what
 * it left behind; ASSERT_EQ returns on a failed call, so size is compared only after a success.
 */
#include "pretest.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "test_host.h"
#include "tftpc.h"
#include "util.h"

namespace tu {

void expect_pretest_size(const std::string &url, const std::string &dir, unsigned want)
{
    unsigned size = 0;
    ASSERT_EQ(tftpc_copy_without_cache_pretest(url.c_str(), (dir + "/sized.bin").c_str(), -1, 1, 3, &size), 0)
        << tftpc_strerror();
    EXPECT_EQ(size, want);
    EXPECT_TRUE(list_dir(dir).empty());
    EXPECT_EQ(tftpc_mode, 1);
    EXPECT_EQ(th::host().console, "");
}

} // namespace tu
