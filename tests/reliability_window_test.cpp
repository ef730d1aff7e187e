// Random datagram loss with windows and the adaptive timer: nftables drops
// a share of every UDP datagram on its way in, in a network namespace of
// this test process's own, so both directions of each exchange are hit.
// With the adaptive timer a loss costs tens of milliseconds, not a second,
// so 256 KiB stays quick even at 20%.
//
// The odds that the server itself gives up, at loss rate p:
// - atftpd (window 16) resends a window after each of its 1 s time-outs
//   (the client's timeout option) and answers every repeated ACK; the
//   client repeats its ACK or DATA every few tens of milliseconds, so the
//   server would have to miss all of them for five whole seconds: nothing
//   at either rate.
// - in.tftpd (lock-step, utimeout 100 ms) answers no repeated ACK: a block
//   is lost for good when all six of its own sends (0.1 s doubling to
//   3.2 s) are dropped, p^6 per block. At 5%, 1.6e-8 x 187 blocks, about
//   3e-6 a run; at 20% it would be about 1% a run, so in.tftpd runs at 5%
//   only. Its upload wait outlasts dozens of client resends: nothing.
// - the final ACK of an upload is spared: a server sends it once and
//   leaves, so its loss is a time-out no retry budget covers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/mem.h"
#include "support/atftpd.h"
#include "support/faults.h"
#include "support/test_host.h"
#include "support/tftpd.h"
#include "support/util.h"

namespace {

constexpr size_t kSize = 256 * 1024 + 9;
constexpr int kBlk = 1408;

struct Case {
    const char *name;
    bool atftpd;
    int percent;
    bool upload;
};

class WindowLoss : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        th::reset();
        std::string why;
        if (!tu::enter_private_netns(&why)) GTEST_SKIP() << "no private network namespace: " << why;
        tftpc_set_mode(0);
    }
};

template <class Server> void run(Server &srv, const Case &c)
{
    const std::string dir = tu::make_dir(std::string("wloss_") + c.name);
    const std::string content = tu::random_bytes(kSize, (uint32_t)c.percent + 100);
    const std::string url = "tftp://127.0.0.1:" + std::to_string(srv.port()) + "/" + c.name;
    tftpc_xfer_opts_t o;
    ASSERT_EQ(tftpc_xfer_opts_init(&o), 0);
    o.quiet = 1;
    o.blksize = kBlk;
    o.window = c.atftpd ? 16 : 0;
    o.adaptive_timer = 1;
    o.timeout = 1;
    o.retry = 30;
    tftpc_xfer_result_t r{};
    r.size = sizeof r;

    tu::UdpLoss loss(c.percent);
    ASSERT_TRUE(loss.ok()) << "nft refused the loss rule";
    if (c.upload) ASSERT_TRUE(loss.spare(0x00040000u | (uint32_t)(kSize / kBlk + 1)));
    const int fds = tu::fd_count();
    const uint32_t in_use = g_mem_stat.allocs - g_mem_stat.frees;
    if (c.upload) {
        const std::string local = dir + "/up.bin";
        tu::write_file(local, content);
        tu::write_file(srv.path(c.name), "");
        ASSERT_EQ(tftpc_put(local.c_str(), url.c_str(), &o, &r), 0) << strerror(errno);
        bool same = false;
        for (int i = 0; i < 200 && !(same = tu::read_file(srv.path(c.name)) == content); i++) usleep(10000);
        EXPECT_TRUE(same) << "upload differs";
    } else {
        tu::write_file(srv.path(c.name), content);
        const std::string dst = dir + "/got.bin";
        ASSERT_EQ(tftpc_get(url.c_str(), dst.c_str(), &o, &r), 0) << strerror(errno);
        EXPECT_TRUE(tu::read_file(dst) == content) << "download differs";
        EXPECT_EQ(tu::list_dir(dir), std::vector<std::string>{"got.bin"});
    }
    EXPECT_EQ(r.bytes, kSize);
    EXPECT_GT(r.stats.resend_count, 0u); // the loss really hit this transfer
    EXPECT_EQ(tu::fd_count(), fds);
    EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, in_use);
}

TEST_P(WindowLoss, CompletesByteIdentical)
{
    const Case &c = GetParam();
    if (c.atftpd) {
        ATFTPD_START(srv);
        run(srv, c);
    } else {
        TFTPD_START(srv);
        run(srv, c);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, WindowLoss,
                         ::testing::Values(Case{"atftpd_get5", true, 5, false}, Case{"atftpd_put5", true, 5, true},
                                           Case{"atftpd_get20", true, 20, false},
                                           Case{"atftpd_put20", true, 20, true},
                                           Case{"tftpd_get5", false, 5, false}, Case{"tftpd_put5", false, 5, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
