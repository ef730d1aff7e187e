// A download's receive buffer against a scripted server: a whole window of
// the largest blocks, sent while the client reads nothing, arrives without
// a loss; where the kernel grants less, the window asked for is lowered to
// what fits, and said so.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "engine/packet.h"
#include "engine/rcvbuf.h"
#include "engine/window.h"
#include "support/fake_server.h"
#include "support/test_host.h"
#include "support/util.h"
#include "support/xfer.h"

namespace {

using Blocks = std::vector<uint16_t>;
constexpr int kBlk = 65464;

class RcvBuf : public xfer::EngineTest {
protected:
    void SetUp() override
    {
        xfer::EngineTest::SetUp();
#ifdef __SANITIZE_ADDRESS__
        // Each test runs the client in a forked child while the fake
        // server's thread runs: the sanitizer's allocator, unlike the C
        // library's, can be left locked in the child (seen hanging).
        GTEST_SKIP() << "forks a child that allocates while a thread runs: not under the address sanitizer";
#endif
        tu::remove_config();
        ASSERT_EQ(tftpc_xfer_opts_init(&o_), 0);
        o_.quiet = 1;
        o_.blksize = kBlk;
        o_.timeout = 5;
    }
    std::string url(const fake::Server &srv) const { return srv.url("f"); }
    // Runs the download in a child process, which exits 0 when it worked;
    // pid is set once the child exists.
    int get_in_child(fake::Server &srv, std::atomic<pid_t> &pid, int report_fd = -1)
    {
        const pid_t p = fork();
        if (p == 0) {
            if (report_fd >= 0) drop_net_admin();
            const int rc = tftpc_get(url(srv).c_str(), path("f").c_str(), &o_, nullptr);
            if (report_fd >= 0) {
                std::string said;
                for (const std::string &t : th::log_texts())
                    if (t.find("receive buffer") != std::string::npos) said += t;
                (void)!write(report_fd, said.data(), said.size());
            }
            _exit(rc == 0 ? 0 : 1);
        }
        pid = p;
        int st = 0;
        while (waitpid(p, &st, 0) < 0 && errno == EINTR) {}
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    // SO_RCVBUFFORCE needs CAP_NET_ADMIN: without it the buffer stops at
    // net.core.rmem_max, as for a user that is not root.
    static void drop_net_admin()
    {
        __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct d[2]{};
        if (syscall(SYS_capget, &h, d) != 0) _exit(3);
        d[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
        if (syscall(SYS_capset, &h, d) != 0) _exit(3);
    }
    static fake::Options granted(int window)
    {
        return {{"timeout", "5"}, {"blksize", std::to_string(kBlk)}, {"windowsize", std::to_string(window)}};
    }
    tftpc_xfer_opts_t o_{};
};

TEST_F(RcvBuf, AWholeWindowOfTheLargestBlocksArrivesWithoutAResend)
{
    // 64 blocks of 65464 bytes, then the empty one. The client is stopped
    // while the server sends the window back to back: all of it waits in
    // the client's receive buffer.
    constexpr int kWin = 64;
    const std::string content = tu::random_bytes((size_t)kBlk * kWin, 21);
    o_.window = kWin;
    std::atomic<pid_t> child{0};
    fake::Server srv;
    fake::Script s;
    s.expect().oack(granted(kWin)).expect(); // the RRQ, ACK 0
    s.call([&] {
        while (child == 0) usleep(1000);
        kill(child, SIGSTOP);
        int st;
        waitpid(child, &st, WUNTRACED);
    });
    for (int b = 1; b <= kWin; b++) s.data((uint16_t)b, content.substr((size_t)(b - 1) * kBlk, kBlk));
    s.call([&] { kill(child, SIGCONT); });
    s.expect().data(kWin + 1, "").expect();
    srv.start(std::move(s));
    EXPECT_EQ(get_in_child(srv, child), 0);
    srv.finish();
    EXPECT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_TRUE(tu::read_file(path("f")) == content);
    ASSERT_FALSE(srv.received().empty());
    EXPECT_EQ(srv.received()[0].option("windowsize"), "64");
    EXPECT_EQ(srv.received().size(), 4u); // the RRQ and three ACKs: nothing sent again
    EXPECT_EQ(fake::blocks_of(srv.received(TFTP_ACK)), (Blocks{0, 64, 65}));
}

TEST_F(RcvBuf, TheLargestWindowAcrossTheWrap)
{
    // 65535 asked, 32767 run: 8-byte blocks numbered 1..65535, 0, 1 come in
    // two whole windows and a short one, each acknowledged once.
    const std::string content = tu::random_bytes(65536 * 8 + 3, 23);
    o_.blksize = 8;
    o_.window = 65535;
    fake::Server srv;
    fake::Script s;
    s.expect().oack({{"timeout", "5"}, {"blksize", "8"}, {"windowsize", "32767"}}).expect();
    s.serve_window(content, 8, 32767);
    srv.start(std::move(s));
    tftpc_xfer_result_t r{};
    r.size = sizeof r;
    ASSERT_EQ(tftpc_get(url(srv).c_str(), path("f").c_str(), &o_, &r), 0) << strerror(errno);
    srv.finish();
    EXPECT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_TRUE(tu::read_file(path("f")) == content);
    EXPECT_EQ(srv.received()[0].option("windowsize"), "32767");
    EXPECT_EQ(fake::blocks_of(srv.received(TFTP_ACK)), (Blocks{0, 32767, 65534, 1}));
    EXPECT_EQ(r.window, 32767u);
    EXPECT_EQ(r.stats.resend_count, 0u);
}

TEST_F(RcvBuf, AWindowTheBufferCannotHoldIsLoweredAndLogged)
{
    // The most a process without CAP_NET_ADMIN gets: net.core.rmem_max,
    // doubled as the kernel reports it.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int huge = INT_MAX / 2;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &huge, sizeof huge), 0);
    int limit = 0;
    socklen_t l = sizeof limit;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &limit, &l), 0);
    close(fd);
    const int64_t fits = limit / tftp_rcvbuf_cost(kBlk);
    if (2 * fits + 2 > TFTP_WINDOW_MAX) GTEST_SKIP() << "net.core.rmem_max holds the largest window";
    const uint16_t asked = (uint16_t)(2 * fits + 2);
    const uint16_t lowered = (uint16_t)(fits < 1 ? 1 : fits);

    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    o_.window = asked;
    o_.debug = 1;
    std::atomic<pid_t> child{0};
    fake::Server srv;
    srv.start(fake::Script().expect().error(1, "File not found"));
    EXPECT_EQ(get_in_child(srv, child, report[1]), 1);
    srv.finish();
    close(report[1]);
    char buf[512];
    const ssize_t n = read(report[0], buf, sizeof buf);
    close(report[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0),
              "% Tftp: receive buffer of " + std::to_string(limit) + " bytes holds a window of " +
                  std::to_string(lowered) + " blocks, not " + std::to_string(asked) + ".\n");
    ASSERT_FALSE(srv.received().empty());
    EXPECT_EQ(srv.received()[0].option("windowsize"), lowered > 1 ? std::to_string(lowered) : "");
}

} // namespace
