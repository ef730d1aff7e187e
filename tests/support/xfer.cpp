#include "xfer.h"

#include <cstring>

#include "config/config.h"
#include "test_host.h"
#include "util.h"

namespace xfer {

static void set_name(char *field, const std::string &v)
{
    memset(field, 0, TFTPC_NAME_SIZE);
    strncpy(field, v.c_str(), TFTPC_NAME_MAX);
}

tftp_tran_t request(const sockaddr_storage &server, const std::string &src, const std::string &dst,
                    const std::string &temp, int timeout, int retry, int operation)
{
    tftp_tran_t r;
    memset(&r, 0, sizeof r);
    r.server_addr = server;
    set_name(r.src_file, src);
    set_name(r.dst_file, dst);
    set_name(r.temp_file, temp);
    r.operation = operation;
    r.vrf_index = -1;
    r.timeout = timeout;
    r.retry = retry;
    return r;
}

void configure(int port, bool options, int blksize, int timeout, bool stats)
{
    tu::write_config(port, options, blksize, timeout, stats);
    memset(&tftpc_cfg, 0, sizeof tftpc_cfg);
    tftpc_read_config();
}

void EngineTest::SetUp()
{
    th::reset();
    tftpc_set_mode(1);
    debug_tftpc = 0;
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = tu::make_dir(std::string(info->test_suite_name()) + "." + info->name());
    mem_ = g_mem_stat;
    fds_ = tu::fd_count();
}

void EngineTest::TearDown()
{
    EXPECT_EQ(g_mem_stat.allocs - mem_.allocs, g_mem_stat.frees - mem_.frees) << "counted blocks left";
    EXPECT_EQ(tu::fd_count(), fds_) << "descriptors left";
    tftpc_set_mode(1);
}

} // namespace xfer
