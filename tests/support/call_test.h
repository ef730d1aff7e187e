// A fixture for tests of the public calls: the recording host cleared, debug
// logging off, interactive mode, a scratch directory and a storage home;
// afterwards every counted block was released, the descriptor count is back
// where it was and no virtual file is left open.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/vfs.h"
#include "engine/mem.h"
#include "test_host.h"
#include "tftpc.h"
#include "util.h"

namespace tu {

class CallTest : public ::testing::Test {
protected:
    // dir_name names the scratch directory dir_; the home goes in the
    // host's storage slot home_slot.
    CallTest(const char *dir_name, int home_slot) : dir_name_(dir_name), home_slot_(home_slot) {}
    void SetUp() override
    {
        th::reset();
        tftpc_debug(0);
        tftpc_set_mode(1);
        dir_ = make_dir(dir_name_);
        home_ = make_dir("home");
        th::host().homes[(size_t)home_slot_] = home_;
        mem_ = g_mem_stat.allocs - g_mem_stat.frees;
        fds_ = fd_count();
    }
    void TearDown() override
    {
        EXPECT_EQ(tftpc_vfi_num, 0);
        EXPECT_EQ(tftpc_vf_list.next, &tftpc_vf_list);
        EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, mem_);
        EXPECT_EQ(fd_count(), fds_);
        tftpc_debug(0);
        tftpc_set_mode(1);
    }
    std::string path(const std::string &n) const { return dir_ + "/" + n; }

    std::string dir_, home_;

private:
    const char *dir_name_;
    int home_slot_;
    uint32_t mem_ = 0;
    int fds_ = 0;
};

} // namespace tu
