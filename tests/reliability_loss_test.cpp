// Datagram loss. The exact behaviour is asserted against the scripted
// server with a fixed drop schedule: which datagram is lost, and what the
// client sends for it. Against a real in.tftpd, nftables drops a random
// share of every UDP datagram in a network namespace of this test process's
// own; those cases are kept only where the server's own giving up is
// negligible (odds below). Every lost datagram costs a whole reply timeout
// (1 s), so the files are sized to stay within seconds: 256 KiB at 5% and
// 64 KiB at 20%, in 4096-byte blocks.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/mem.h"
#include "support/atftpd.h"
#include "support/fake_server.h"
#include "support/faults.h"
#include "support/test_host.h"
#include "support/tftpd.h"
#include "support/util.h"

namespace {

struct Case {
    const char *name;
    int percent;
    size_t size;
    bool upload;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

tftp_time_stat_t last_stats()
{
    tftp_time_stat_t st{};
    std::string img = tu::read_file(tu::stat_path());
    if (img.size() == sizeof st) memcpy(&st, img.data(), sizeof st);
    return st;
}

// Runs in a network namespace of this process's own, where the loss rules go.
class LossNamespace : public ::testing::Test {
protected:
    void SetUp() override
    {
        th::reset();
        std::string why;
        if (!tu::enter_private_netns(&why)) GTEST_SKIP() << "no private network namespace: " << why;
        tftpc_set_mode(0);
    }
};

class Loss : public LossNamespace, public ::testing::WithParamInterface<Case> {};

// in.tftpd answers a request once and then only resends on its own clock,
// backing off 1, 2, 4, 8, 16 s (repeated requests from the same port are
// dropped); the largest retry count, 40 one-second waits, outlasts five of
// its resends. Within that budget every transfer must complete with
// exactly the bytes sent.
//
// The odds that in.tftpd itself gives up, at loss rate p:
// - download: a block is lost for good only when all six of its sends of
//   the DATA are dropped (a dropped ACK is resent by the client every
//   second): p^6 per block. At 5%, 1.6e-8 x 65 blocks, about 1e-6 a run.
//   At 20% it was 6.4e-5 x 17 blocks, about 1e-3 a run, and it happened:
//   that rate is asserted with the drop schedule below instead.
// - upload: in.tftpd waits some 31 s for the next DATA, which the client
//   resends every second: about p^31 per block, nothing at either rate.
//   The final ACK is spared (see below).
TEST_P(Loss, CompletesByteIdentical)
{
    const Case &c = GetParam();
    TFTPD_START(srv);
    tu::write_config(srv.port(), true, 4096, 1, /*stats=*/true, /*log=*/false);
    std::string dir = tu::make_dir("loss");
    std::string content = tu::random_bytes(c.size, (uint32_t)c.percent);
    std::string url = "tftp://127.0.0.1/" + std::string(c.name);

    tu::UdpLoss loss(c.percent);
    ASSERT_TRUE(loss.ok()) << "nft refused the loss rule";
    if (c.upload) {
        // The final ACK: in.tftpd dallies for one timeout, the client resends
        // after one timeout, so a lost final ACK is a coin toss no retry
        // budget changes. Every other datagram is fair game.
        uint32_t last_block = (uint32_t)(c.size / 4096 + 1);
        ASSERT_TRUE(loss.spare(0x00040000u | last_block));
    }
    int fds = tu::fd_count();
    uint32_t in_use = g_mem_stat.allocs - g_mem_stat.frees;
    if (c.upload) {
        std::string local = dir + "/up.bin";
        tu::write_file(local, content);
        ASSERT_EQ(tftpc_copy_without_cache_ext(local.c_str(), url.c_str(), -1, 1, 40), 0)
            << strerror(errno);
        EXPECT_EQ(tu::read_file(local), content);
        // The server writes its last block after acknowledging it.
        for (int i = 0; i < 200 && tu::read_file(srv.path(c.name)) != content; i++) usleep(10000);
        EXPECT_TRUE(tu::read_file(srv.path(c.name)) == content) << "upload differs";
    } else {
        tu::write_file(srv.path(c.name), content);
        std::string dst = dir + "/got.bin";
        ASSERT_EQ(tftpc_copy_without_cache_ext(url.c_str(), dst.c_str(), -1, 1, 40), 0)
            << strerror(errno);
        EXPECT_TRUE(tu::read_file(dst) == content) << "download differs";
        EXPECT_EQ(tu::list_dir(dir), std::vector<std::string>{"got.bin"});
    }
    // The loss really hit this transfer.
    EXPECT_GT(last_stats().resend_count, 0u);
    EXPECT_EQ(tu::fd_count(), fds);
    EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, in_use);
}

INSTANTIATE_TEST_SUITE_P(Rates, Loss,
                         ::testing::Values(Case{"download5", 5, 256 * 1024, false},
                                           Case{"upload5", 5, 256 * 1024, true},
                                           Case{"upload20", 20, 64 * 1024, true}),
                         [](const auto &info) { return std::string(info.param.name); });

class LossBeyondRetries : public Loss {};

// When nothing gets through, the retries run out: ETIMEDOUT, no staging
// file, the old destination as it was, nothing on the server.
TEST_F(LossBeyondRetries, TotalLossTimesOutWithCleanDisk)
{
    TFTPD_START(srv);
    tu::write_config(srv.port(), true, 4096, 1, false, false);
    std::string dir = tu::make_dir("lost");
    tu::write_file(srv.path("a.bin"), tu::random_bytes(50000));
    std::string dst = dir + "/a.bin", local = dir + "/up.bin";
    tu::write_file(dst, "old content");
    tu::write_file(local, "to be sent");
    tu::set_dirty_ratio("33");

    tu::UdpLoss loss(100);
    ASSERT_TRUE(loss.ok());
    int fds = tu::fd_count();
    uint32_t in_use = g_mem_stat.allocs - g_mem_stat.frees;

    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/a.bin", dst.c_str(), -1, 1, 2), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(tu::read_file(dst), "old content");
    if (tu::private_dirty_ratio()) {
        EXPECT_EQ(tu::dirty_ratio(), "33");
    }

    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_ext(local.c_str(), "tftp://127.0.0.1/up.bin", -1, 1, 2), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(tu::read_file(local), "to be sent");
    EXPECT_FALSE(tu::exists(srv.path("up.bin")));

    EXPECT_EQ(tu::list_dir(dir), (std::vector<std::string>{"a.bin", "up.bin"}));
    EXPECT_EQ(tu::fd_count(), fds);
    EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, in_use);
}

// Retry 0 allows a single resend: under heavy loss a download almost always
// fails, and whichever way it ends, the disk is consistent.
TEST_F(LossBeyondRetries, NoRetriesUnderHeavyLossEndsCleanly)
{
    TFTPD_START(srv);
    tu::write_config(srv.port(), true, 4096, 1, false, false);
    std::string dir = tu::make_dir("heavy");
    std::string content = tu::random_bytes(96 * 1024, 3);
    tu::write_file(srv.path("h.bin"), content);
    std::string dst = dir + "/h.bin";
    tu::write_file(dst, "old content");

    tu::UdpLoss loss(60);
    ASSERT_TRUE(loss.ok());
    errno = 0;
    int r = tftpc_copy_without_cache_ext("tftp://127.0.0.1/h.bin", dst.c_str(), -1, 1, 0);
    if (r == 0) {
        EXPECT_TRUE(tu::read_file(dst) == content);
    } else {
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(tu::read_file(dst), "old content");
    }
    EXPECT_EQ(tu::list_dir(dir), std::vector<std::string>{"h.bin"});
}

// ---- A fixed drop schedule, against the scripted server -------------------

// What happens to one block's exchange. The scripted server never resends
// on its own unless told (resend), so each loss costs the client exactly
// one time-out and one resend of its last packet.
enum class Drop {
    none,
    data,   // the block's DATA is lost on its way to the receiver
    ack,    // its ACK is lost on its way back
    resend, // the server, missing an answer, sends its last packet again
};

struct Exchange {
    std::vector<std::pair<int, int>> client; // (opcode, block) the client sends, in order
    int resends = 0;                         // the client's resend_count
};

class LossSchedule : public ::testing::Test {
protected:
    void SetUp() override
    {
        th::reset();
        tftpc_set_mode(0);
        dir = tu::make_dir("schedule");
    }
    static std::vector<std::pair<int, int>> sent(const fake::Server &srv)
    {
        std::vector<std::pair<int, int>> out;
        for (const auto &p : srv.received()) out.emplace_back(p.opcode(), p.opcode() == 1 || p.opcode() == 2 ? 0 : p.block());
        return out;
    }
    std::string dir;
};

// 12 blocks of 512 bytes, the last one short; the schedule hits the first
// block, a middle one both ways, and the last one.
const std::vector<Drop> kSchedule = {Drop::data, Drop::none, Drop::ack,  Drop::none,   Drop::resend, Drop::none,
                                     Drop::data, Drop::ack,  Drop::none, Drop::resend, Drop::none,   Drop::data};
const std::string kContent = tu::random_bytes(11 * 512 + 300, 20);

TEST_F(LossSchedule, DownloadAsksAgainForEachLoss)
{
    fake::Script s;
    Exchange want;
    s.expect(); // the RRQ
    want.client.emplace_back(1, 0);
    for (size_t i = 0; i < kSchedule.size(); i++) {
        uint16_t block = (uint16_t)(i + 1);
        std::string part = kContent.substr(i * 512, 512);
        // The client's last packet: the RRQ before block 1, else ACK block-1.
        std::pair<int, int> last = block == 1 ? std::make_pair(1, 0) : std::make_pair(4, block - 1);
        if (kSchedule[i] == Drop::data) {
            s.expect(); // nothing came: the client sends its last packet again
            want.client.push_back(last);
            want.resends++;
        }
        s.data(block, part).expect();
        want.client.emplace_back(4, block);
        if (kSchedule[i] == Drop::ack) {
            s.expect(); // the ACK was lost: the client times out and sends it again
            want.client.emplace_back(4, block);
            want.resends++;
        } else if (kSchedule[i] == Drop::resend) {
            // A resend right after the ACK is a copy to the client: its own
            // time-out sends the ACK again.
            s.data(block, part).expect();
            want.client.emplace_back(4, block);
            want.resends++;
        }
    }
    fake::Server srv;
    tu::write_config(srv.port(), false, 0, 1, /*stats=*/true, false);
    srv.start(s);
    std::string dst = dir + "/got.bin";
    ASSERT_EQ(tftpc_copy_without_cache_ext(srv.config_url("s.bin").c_str(), dst.c_str(), -1, 1, 3), 0) << strerror(errno);
    srv.finish();
    EXPECT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_TRUE(tu::read_file(dst) == kContent) << "download differs";
    EXPECT_EQ(sent(srv), want.client);
    EXPECT_EQ(last_stats().resend_count, (uint64_t)want.resends);
    EXPECT_EQ(tu::list_dir(dir), std::vector<std::string>{"got.bin"});
}

TEST_F(LossSchedule, UploadSendsEachLostBlockAgain)
{
    fake::Script s;
    Exchange want;
    s.expect().ack(0); // the WRQ
    want.client.emplace_back(2, 0);
    for (size_t i = 0; i < kSchedule.size(); i++) {
        uint16_t block = (uint16_t)(i + 1);
        s.expect();
        want.client.emplace_back(3, block);
        if (kSchedule[i] == Drop::data || kSchedule[i] == Drop::ack) {
            // Either way no ACK comes back: the client sends the block again.
            s.expect();
            want.client.emplace_back(3, block);
            want.resends++;
        } else if (kSchedule[i] == Drop::resend) {
            // The server repeats its last ACK: the client answers with the block again.
            s.ack((uint16_t)(block - 1)).expect();
            want.client.emplace_back(3, block);
            want.resends++;
        }
        s.ack(block);
    }
    fake::Server srv;
    tu::write_config(srv.port(), false, 0, 1, /*stats=*/true, false);
    srv.start(s);
    std::string local = dir + "/up.bin";
    tu::write_file(local, kContent);
    ASSERT_EQ(tftpc_copy_without_cache_ext(local.c_str(), srv.config_url("s.bin").c_str(), -1, 1, 3), 0) << strerror(errno);
    srv.finish();
    EXPECT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(sent(srv), want.client);
    std::string got;
    for (const auto &p : srv.received(3))
        if (got.size() < kContent.size() && p.block() == (uint16_t)(got.size() / 512 + 1)) got += p.payload();
    EXPECT_TRUE(got == kContent) << "upload differs";
    EXPECT_EQ(last_stats().resend_count, (uint64_t)want.resends);
}

// ---- Windows and the adaptive timer ----------------------------------------
//
// Random datagram loss with windows and the adaptive timer: nftables drops
// a share of every UDP datagram on its way in, in a network namespace of
// this test process's own, so both directions of each exchange are hit.
// With the adaptive timer a loss costs tens of milliseconds, not a second,
// so 256 KiB stays quick even at 20%.
//
// The odds that the server itself gives up, at loss rate p (measured on
// loopback: with timeout 1 atftpd sends a window six times, 1 s apart, and
// leaves; with utimeout 100000 in.tftpd sends a block at 0, 0.1, 0.3, 0.7,
// 1.5 and 3.1 s and leaves at about 6 s):
// - atftpd (window 16) also answers every repeated ACK, which the client
//   sends at each of its time-outs (20 ms doubling to 1 s: about eleven in
//   six seconds), so it gives up only when all of those are lost, p^11 per
//   stall: about 2e-8 at 20%, nothing a run. On an upload atftpd answers
//   one block out of order per block it awaits, then says its last block
//   again after each second of silence and leaves after six seconds
//   without a datagram; the client's backed-off wait (1.25 to 1.56 s)
//   runs from its own last send, whatever ACKs come meanwhile, so at
//   least three resends of the missing block fall in those six seconds,
//   and it leaves only when all are lost. Those ACKs once started that
//   wait again, held the client off for good, and failed about one run
//   in three.
// - in.tftpd (lock-step) answers no repeated ACK: a block is lost for good
//   when all six of its own sends are dropped, p^6 per block. At 5%, 1.6e-8
//   x 187 blocks, about 3e-6 a run; at 20% it would be about 1% a run, so
//   in.tftpd runs at 5% only. On an upload it waits those six seconds for
//   the next DATA, which the client resends about eleven times: nothing.
// - the final ACK of an upload is spared: a server sends it once and
//   leaves, so its loss is a time-out no retry budget covers.

constexpr size_t kWindowSize = 256 * 1024 + 9;
constexpr int kWindowBlk = 1408;

struct WindowCase {
    const char *name;
    bool atftpd;
    int percent;
    bool upload;
};

class WindowLoss : public LossNamespace, public ::testing::WithParamInterface<WindowCase> {};

template <class Server> void run_windowed(Server &srv, const WindowCase &c)
{
    const std::string dir = tu::make_dir(std::string("wloss_") + c.name);
    const std::string content = tu::random_bytes(kWindowSize, (uint32_t)c.percent + 100);
    const std::string url = "tftp://127.0.0.1:" + std::to_string(srv.port()) + "/" + c.name;
    tftpc_xfer_opts_t o;
    ASSERT_EQ(tftpc_xfer_opts_init(&o), 0);
    o.quiet = 1;
    o.blksize = kWindowBlk;
    o.window = c.atftpd ? 16 : 0;
    o.adaptive_timer = 1;
    o.timeout = 1;
    o.retry = 30;
    tftpc_xfer_result_t r{};
    r.size = sizeof r;

    tu::UdpLoss loss(c.percent);
    ASSERT_TRUE(loss.ok()) << "nft refused the loss rule";
    if (c.upload) {
        ASSERT_TRUE(loss.spare(0x00040000u | (uint32_t)(kWindowSize / kWindowBlk + 1)));
    }
    const int fds = tu::fd_count();
    const uint32_t in_use = g_mem_stat.allocs - g_mem_stat.frees;
    if (c.upload) {
        const std::string local = dir + "/up.bin";
        tu::write_file(local, content);
        tu::write_file(srv.path(c.name), "");
        ASSERT_EQ(tftpc_put(local.c_str(), url.c_str(), &o, &r), 0) << strerror(errno);
        EXPECT_TRUE(tu::server_file_is(srv.path(c.name), content)) << "upload differs";
    } else {
        tu::write_file(srv.path(c.name), content);
        const std::string dst = dir + "/got.bin";
        ASSERT_EQ(tftpc_get(url.c_str(), dst.c_str(), &o, &r), 0) << strerror(errno);
        EXPECT_TRUE(tu::read_file(dst) == content) << "download differs";
        EXPECT_EQ(tu::list_dir(dir), std::vector<std::string>{"got.bin"});
    }
    EXPECT_EQ(r.bytes, kWindowSize);
    EXPECT_GT(r.stats.resend_count, 0u); // the loss really hit this transfer
    EXPECT_EQ(tu::fd_count(), fds);
    EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, in_use);
}

TEST_P(WindowLoss, CompletesByteIdentical)
{
    const WindowCase &c = GetParam();
    if (c.atftpd) {
        ATFTPD_START(srv);
        run_windowed(srv, c);
    } else {
        TFTPD_START(srv);
        run_windowed(srv, c);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, WindowLoss,
                         ::testing::Values(WindowCase{"atftpd_get5", true, 5, false}, WindowCase{"atftpd_put5", true, 5, true},
                                           WindowCase{"atftpd_get20", true, 20, false},
                                           WindowCase{"atftpd_put20", true, 20, true},
                                           WindowCase{"tftpd_get5", false, 5, false}, WindowCase{"tftpd_put5", false, 5, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
