/*
 * Drives the epoll wrapper with real loopback UDP sockets and checks return values, context
 * fields, log lines and the number of open descriptors. A context test puts descriptors into
 * _client_fd and a limit in seconds into timeout, calls tftp_epoll with event bits, then asks
 * tftp_epoll_event what is ready on which descriptor. tftp_epoll_direct takes descriptor, bits and
 * limit as arguments instead, and opens and closes its own epoll instance. UdpPair and Ctx release
 * what they hold at the end of their scope, which matters wherever descriptors are counted.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>

#include "config/config.h"
#include "support/logging_test.h"
#include "support/test_host.h"
#include "support/util.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t0)
{
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// A UDP socket on 127.0.0.1 and a second one that can send to it.
struct UdpPair {
    int rx = -1, tx = -1;
    // All zero at first, so bind asks for port 0 and the kernel picks a free one; getsockname then
    // stores that port here for send_one to use.
    sockaddr_in addr{};
    UdpPair()
    {
        rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(rx, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        socklen_t l = sizeof addr;
        getsockname(rx, reinterpret_cast<sockaddr *>(&addr), &l);
    }
    // A failed ASSERT returns from this function only; the calling test is marked failed but runs
    // on.
    void send_one()
    {
        ASSERT_EQ(sendto(tx, "x", 1, 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 1);
    }
    ~UdpPair()
    {
        close(rx);
        close(tx);
    }
};

// Owns the context. A copy would destroy the same pointer a second time.
struct Ctx {
    tftp_epoll_ctx_t *p = tftp_epoll_create();
    ~Ctx() { tftp_epoll_destroy(p); }
    tftp_epoll_ctx_t *operator->() const { return p; }
};

using Epoll = th::LoggingTest;

TEST_F(Epoll, CreateAndDestroy)
{
    // Baseline for the leak check: creating a context may add one descriptor, and destroying it
    // must give that one back.
    int fds = tu::fd_count();
    tftp_epoll_ctx_t *ctx = tftp_epoll_create();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->first_wait, 1);
    EXPECT_EQ(ctx->_client_fd[0], 0);
    EXPECT_EQ(ctx->timeout, 0);
    EXPECT_EQ(ctx->nready, 0);
    ASSERT_GE(ctx->epfd, 0);
    EXPECT_NE(fcntl(ctx->epfd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(tu::fd_count(), fds + 1);
    EXPECT_EQ(tftp_epoll_destroy(ctx), 0);
    EXPECT_EQ(tu::fd_count(), fds);
    EXPECT_EQ(tftp_epoll_destroy(nullptr), -1);
}

TEST_F(Epoll, TimeLimitPassesWithoutADatagram)
{
    UdpPair u;
    Ctx ctx;
    ctx->_client_fd[0] = u.rx;
    ctx->timeout = 1;
    auto t0 = clock_type::now();
    EXPECT_EQ(tftp_epoll(ctx.p, 1), 0);
    // A little under the full second, to leave room for timer granularity.
    EXPECT_GE(seconds_since(t0), 0.9);
    EXPECT_EQ(ctx->nready, 0);
    EXPECT_EQ(tftp_epoll_event(ctx.p, u.rx, EPOLLIN), 0);
}

TEST_F(Epoll, NonPositiveAndHugeLimitsStayBounded)
{
    UdpPair u;
    Ctx ctx;
    ctx->_client_fd[0] = u.rx;
    // The context is reused, so the first pass registers the socket and the later ones modify it;
    // each has to return at once.
    for (int t : {0, -1, INT_MIN}) {
        SCOPED_TRACE(t);
        ctx->timeout = t;
        auto t0 = clock_type::now();
        EXPECT_EQ(tftp_epoll(ctx.p, 1), 0); // at once, not for ever
        EXPECT_LT(seconds_since(t0), 0.5);
    }
    // Limits whose milliseconds do not fit in 32 bits still wait normally;
    // the sanitizer build catches a multiplication that overflows.
    for (int t : {INT_MAX / 1000 + 1, INT_MAX}) {
        // INT_MAX / 1000 + 1 is 2147484 seconds, or 2147484000 ms, just above the 32-bit maximum
        // of 2147483647.
        SCOPED_TRACE(t);
        ctx->timeout = t;
        // The datagram comes 50 ms into the wait, so a result of 1 shows that the call was still
        // waiting and was woken by it.
        std::thread sender([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            u.send_one();
        });
        EXPECT_EQ(tftp_epoll(ctx.p, 1), 1);
        sender.join();
        char b;
        // Empties the socket; a datagram left over would end the next pass's wait before its
        // sender had run.
        recv(u.rx, &b, 1, 0);
    }
    EXPECT_EQ(tftp_epoll_direct(u.rx, 1, -5), 0);
    EXPECT_EQ(tftp_epoll_direct(u.rx, 1, INT_MIN), 0);
}

TEST_F(Epoll, ReadableDatagramIsReportedForThatDescriptorOnly)
{
    UdpPair u;
    Ctx ctx;
    ctx->_client_fd[0] = u.rx;
    ctx->timeout = 1;
    u.send_one();
    EXPECT_EQ(tftp_epoll(ctx.p, 1), 1);
    EXPECT_EQ(tftp_epoll_event(ctx.p, u.rx, EPOLLIN), 1);
    EXPECT_EQ(tftp_epoll_event(ctx.p, u.rx, EPOLLOUT), 0); // asked for reading only
    // This socket was never put in the watch list, so it has no event to report.
    EXPECT_EQ(tftp_epoll_event(ctx.p, u.tx, EPOLLIN), 0);
    EXPECT_EQ(tftp_epoll_event(ctx.p, u.rx + 100, EPOLLIN | EPOLLOUT), 0);

    // Bit 1 asks for writability, which a UDP socket has at once.
    EXPECT_EQ(tftp_epoll(ctx.p, 2), 1);
    EXPECT_EQ(tftp_epoll_event(ctx.p, u.rx, EPOLLOUT), 1);
    // The datagram is still unread, but the second call replaced the interest in reading with one
    // in writing.
    EXPECT_EQ(tftp_epoll_event(ctx.p, u.rx, EPOLLIN), 0);
}

TEST_F(Epoll, FirstWaitAddsLaterWaitsModify)
{
    UdpPair u;
    Ctx a, b;
    a->_client_fd[0] = u.rx;
    // The timeout is still 0 from creation, so the waits in this test return at once.
    EXPECT_EQ(tftp_epoll(a.p, 1), 0);
    EXPECT_EQ(a->first_wait, 0);
    EXPECT_EQ(tftp_epoll(a.p, 1), 0); // a second add would fail with EEXIST
    EXPECT_EQ(a->first_wait, 0);

    // A second context on the same socket is independent.
    b->_client_fd[0] = u.rx;
    u.send_one();
    EXPECT_EQ(tftp_epoll(b.p, 1), 1);
    EXPECT_EQ(tftp_epoll(a.p, 1), 1);
    EXPECT_TRUE(th::host().logs.empty());

    // Modify on a context that never added: the MOD line, and no wait.
    Ctx c;
    c->_client_fd[0] = u.rx;
    c->first_wait = 0;
    // A marker value: finding it unchanged afterwards shows that the failed call stopped before
    // storing a wait result.
    c->nready = 7;
    EXPECT_EQ(tftp_epoll(c.p, 1), -1);
    EXPECT_TRUE(th::logged("(tftp_epoll) epoll_ctl MOD, fd set failed [0](" + std::to_string(u.rx) + ")[-1] " +
                           strerror(ENOENT) + ".\n"));
    EXPECT_EQ(c->nready, 7);
}

TEST_F(Epoll, AddFailureKeepsFirstWait)
{
    std::string path = tu::make_dir("ep") + "/plain";
    tu::write_file(path, "x");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC); // regular files cannot be watched
    // Greater than 0, not merely valid, because a 0 in the watch list would end it.
    ASSERT_GT(fd, 0);
    UdpPair u;
    Ctx ctx;
    // The socket in entry 0 can be added, so the failure comes at entry 1, the index the log line
    // shows. first_wait must stay 1 even though part of the list went through.
    ctx->_client_fd[0] = u.rx;
    ctx->_client_fd[1] = fd;
    EXPECT_EQ(tftp_epoll(ctx.p, 1), -1);
    EXPECT_EQ(ctx->first_wait, 1);
    EXPECT_TRUE(th::logged("(tftp_epoll) epoll_ctl, fd set failed [1](" + std::to_string(fd) + ")[-1] " +
                           strerror(EPERM) + ".\n"));
    close(fd);
}

TEST_F(Epoll, WatchListEndsAtZero)
{
    UdpPair u;
    Ctx ctx;
    // Entry 0 == 0: nothing registered, the call waits out its limit.
    ctx->_client_fd[1] = u.rx;
    // With a datagram already waiting, a return before the limit would mean that entry 1 had been
    // registered after all.
    u.send_one();
    ctx->timeout = 1;
    auto t0 = clock_type::now();
    EXPECT_EQ(tftp_epoll(ctx.p, 1), 0);
    EXPECT_GE(seconds_since(t0), 0.9);
    EXPECT_EQ(ctx->first_wait, 0);
    EXPECT_TRUE(th::host().logs.empty());
}

TEST_F(Epoll, NegativeFirstEntryIsRefused)
{
    Ctx ctx;
    ctx->_client_fd[0] = -1;
    EXPECT_EQ(tftp_epoll(ctx.p, 1), -1);
    EXPECT_TRUE(th::logged("(tftp_epoll) socket not create, _client_fd(-1).\n"));
    EXPECT_EQ(ctx->first_wait, 1);

    // Drops the first call's log line, so the next check sees only what tftp_epoll_direct wrote.
    th::reset();
    EXPECT_EQ(tftp_epoll_direct(-3, 1, 0), -1);
    EXPECT_TRUE(th::logged("(tftp_epoll_direct) socket not create, _client_fd(-3).\n"));
}

TEST_F(Epoll, DirectMapsItsOwnEventBits)
{
    UdpPair u;
    u.send_one(); // readable and writable from here on
    struct Case {
        uint32_t bits;
        int timeout;
        int want;
        // Whether the "can read" line is expected. Bits 2 and 16 return 1 for writability, so the
        // line must be absent although a datagram is waiting.
        bool can_read_line;
    } cases[] = {
        {1, 1, 1, true}, {8, 1, 1, true}, {32, 1, 1, true},
        {16, 1, 1, false}, {2, 1, 1, false},
        {4, 1, 0, false}, // waits for nothing: only the limit ends it
    };
    // Taken after the pair is open, so the later comparison shows that each call closed the epoll
    // instance it made.
    int fds = tu::fd_count();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        th::reset();
        EXPECT_EQ(tftp_epoll_direct(u.rx, c.bits, c.timeout), c.want);
        EXPECT_EQ(th::logged("(tftp_epoll_direct) _client_fd(" + std::to_string(u.rx) + ") can read.\n"),
                  c.can_read_line);
    }
    EXPECT_EQ(tu::fd_count(), fds);

    // Nothing to read: readability alone times out.
    UdpPair quiet;
    EXPECT_EQ(tftp_epoll_direct(quiet.rx, 8, 0), 0);
    // A descriptor epoll cannot watch: -1, and the instance is closed.
    EXPECT_EQ(tftp_epoll_direct(u.rx + 1000, 1, 0), -1);
    // The two extra descriptors are the sockets of quiet.
    EXPECT_EQ(tu::fd_count(), fds + 2);
}

TEST_F(Epoll, CtrlC)
{
    // One key is taken per call: 3 is Ctrl-C and gives 1, other keys are used up and give 0. The
    // fifth call finds the queue empty but still counts as a poll.
    th::host().keys = {3, 'a', 0x1b, 3};
    EXPECT_EQ(tftp_is_interrupt(), 1);
    EXPECT_EQ(tftp_is_interrupt(), 0);
    EXPECT_EQ(tftp_is_interrupt(), 0);
    EXPECT_EQ(tftp_is_interrupt(), 1);
    EXPECT_EQ(tftp_is_interrupt(), 0); // no key waiting
    EXPECT_EQ(th::host().polls, 5);
}

TEST_F(Epoll, ExportedContextIsZeroFilled)
{
    // Static storage is zeroed before any other initialization, padding included, so comparing raw
    // bytes is meaningful.
    static const tftp_epoll_ctx_t zero{};
    EXPECT_EQ(memcmp(&tftp_epoll_t, &zero, sizeof zero), 0);
}

} // namespace
