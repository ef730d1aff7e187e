/*
 * Builds request records, loads configurations and runs tftp_trans against a scripted server. The
 * get and put helpers fill req and end in trans, which starts the server, runs the transfer and
 * finishes the server, leaving the outcome in len, err and the return value. EngineTest brackets
 * this with snapshots of the allocation counters and descriptors.
 */
#include "xfer.h"

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "test_host.h"
#include "util.h"

namespace xfer {

static void set_name(char *field, const std::string &v)
{
    // The clear ends the text with a zero as long as TFTPC_NAME_MAX is below the field size;
    // longer names are cut silently.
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
    // Zeroed so that no setting of an earlier test outlives the load.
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
    // Taken last, so what the setup itself allocated or opened is not charged to the test.
    mem_ = g_mem_stat;
    fds_ = tu::fd_count();
}

void EngineTest::TearDown()
{
    EXPECT_EQ(g_mem_stat.allocs - mem_.allocs, g_mem_stat.frees - mem_.frees) << "counted blocks left";
    EXPECT_EQ(tu::fd_count(), fds_) << "descriptors left";
    tftpc_set_mode(1);
}

int TransferTest::trans(fake::Server &srv, fake::Script s, int direction, const char *mode)
{
    srv.start(std::move(s));
    int rc = tftp_trans(&req, 0, &len, direction, mode);
    // Saved before finish(), whose own calls may change errno.
    err = errno;
    srv.finish();
    return rc;
}

int TransferTest::get(fake::Server &srv, fake::Script s, int timeout, int retry, const char *mode)
{
    req = request(srv.address(), "a.bin", path("a.bin"), path("_temp_a.bin__"), timeout, retry);
    return get_req(srv, std::move(s), mode);
}

int TransferTest::get_req(fake::Server &srv, fake::Script s, const char *mode)
{
    return trans(srv, std::move(s), 2, mode);
}

int TransferTest::put(fake::Server &srv, fake::Script s, const std::string &content, int timeout, int retry,
                      const char *mode)
{
    tu::write_file(path("local.bin"), content);
    return put_file(srv, std::move(s), path("local.bin"), timeout, retry, mode);
}

int TransferTest::put_file(fake::Server &srv, fake::Script s, const std::string &src, int timeout, int retry,
                           const char *mode)
{
    req = request(srv.address(), src, "r.bin", "", timeout, retry, 1);
    return trans(srv, std::move(s), 1, mode);
}

std::string TransferTest::temp() const { return tu::read_file(req.temp_file); }

bool TransferTest::temp_exists() const { return tu::exists(req.temp_file); }

tftp_time_stat_t read_stats()
{
    tftp_time_stat_t st{};
    std::string img = tu::read_file(tu::stat_path());
    EXPECT_EQ(img.size(), sizeof st);
    // Copied only at the exact size; otherwise the expectation has failed and zeros are returned.
    if (img.size() == sizeof st) memcpy(&st, img.data(), sizeof st);
    return st;
}

} // namespace xfer
