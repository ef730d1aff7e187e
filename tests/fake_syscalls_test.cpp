// What a transfer costs in network system calls: a per-call lock-step
// block takes at most three (the send, one wait on a registration made
// once, the receive), a window's blocks are sent in batches and received in
// batches, and the copy call keeps modifying its registration before every
// wait. The calls are counted by wrapping them in this binary, on the test's
// thread only (the fake server runs on its own).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include "engine/packet.h"
#include "support/fake_server.h"
#include "support/test_host.h"
#include "support/util.h"
#include "support/xfer.h"

namespace {

// Calls by name while armed; the datagrams each batched call moved.
struct Counts {
    std::map<std::string, int> calls;
    int most_received = 0; // the largest batch one receive call took
    int network() const
    {
        int n = 0;
        for (const auto &[name, c] : calls) n += c;
        return n;
    }
    int operator[](const std::string &name) const
    {
        auto it = calls.find(name);
        return it == calls.end() ? 0 : it->second;
    }
};

thread_local bool t_armed = false;
Counts g_counts;

void count(const char *name)
{
    if (t_armed) g_counts.calls[name]++;
}

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t sendto(int fd, const void *buf, size_t n, int flags, const struct sockaddr *to, socklen_t tl)
{
    static auto f = real<ssize_t (*)(int, const void *, size_t, int, const struct sockaddr *, socklen_t)>("sendto");
    count("sendto");
    return f(fd, buf, n, flags, to, tl);
}

extern "C" ssize_t recvfrom(int fd, void *buf, size_t n, int flags, struct sockaddr *from, socklen_t *fl)
{
    static auto f = real<ssize_t (*)(int, void *, size_t, int, struct sockaddr *, socklen_t *)>("recvfrom");
    count("recvfrom");
    const ssize_t r = f(fd, buf, n, flags, from, fl);
    if (t_armed && r >= 0) g_counts.most_received = std::max(g_counts.most_received, 1);
    return r;
}

extern "C" ssize_t recv(int fd, void *buf, size_t n, int flags)
{
    static auto f = real<ssize_t (*)(int, void *, size_t, int)>("recv");
    count("recv");
    return f(fd, buf, n, flags);
}

extern "C" ssize_t recvmsg(int fd, struct msghdr *m, int flags)
{
    static auto f = real<ssize_t (*)(int, struct msghdr *, int)>("recvmsg");
    count("recvmsg");
    return f(fd, m, flags);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr *m, int flags)
{
    static auto f = real<ssize_t (*)(int, const struct msghdr *, int)>("sendmsg");
    count("sendmsg");
    return f(fd, m, flags);
}

extern "C" int recvmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags, struct timespec *t)
{
    static auto f = real<int (*)(int, struct mmsghdr *, unsigned int, int, struct timespec *)>("recvmmsg");
    count("recvmmsg");
    const int r = f(fd, v, n, flags, t);
    if (t_armed) g_counts.most_received = std::max(g_counts.most_received, r);
    return r;
}

extern "C" int sendmmsg(int fd, struct mmsghdr *v, unsigned int n, int flags)
{
    static auto f = real<int (*)(int, struct mmsghdr *, unsigned int, int)>("sendmmsg");
    count("sendmmsg");
    return f(fd, v, n, flags);
}

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event *ev)
{
    static auto f = real<int (*)(int, int, int, struct epoll_event *)>("epoll_ctl");
    count(op == EPOLL_CTL_ADD ? "epoll_ctl add" : "epoll_ctl mod");
    return f(epfd, op, fd, ev);
}

extern "C" int epoll_wait(int epfd, struct epoll_event *ev, int max, int ms)
{
    static auto f = real<int (*)(int, struct epoll_event *, int, int)>("epoll_wait");
    count("epoll_wait");
    return f(epfd, ev, max, ms);
}

extern "C" int poll(struct pollfd *p, nfds_t n, int ms)
{
    static auto f = real<int (*)(struct pollfd *, nfds_t, int)>("poll");
    count("poll");
    return f(p, n, ms);
}

namespace {

std::string describe(const Counts &c)
{
    std::string s;
    for (const auto &[name, n] : c.calls) s += name + "=" + std::to_string(n) + " ";
    return s;
}

class Syscalls : public xfer::EngineTest {
protected:
    void SetUp() override
    {
        xfer::EngineTest::SetUp();
        tftpc_debug(0);
        tftpc_set_mode(0);
        ASSERT_EQ(tftpc_xfer_opts_init(&o_), 0);
        o_.quiet = 1;
        o_.no_options = 1;     // 512-byte blocks, lock-step
        o_.adaptive_timer = 0; // whole-second waits: no time-out on a busy machine
        r_.size = sizeof r_;
    }
    static std::string url(const fake::Server &srv, const std::string &file)
    {
        return srv.url(file);
    }
    // Runs one per-call transfer against the script, counting its calls.
    template <typename Call> int run(fake::Server &srv, fake::Script s, Call call)
    {
        srv.start(std::move(s));
        g_counts = Counts{};
        t_armed = true;
        const int rc = call();
        t_armed = false;
        srv.finish();
        EXPECT_TRUE(srv.script_ok()) << srv.why();
        return rc;
    }

    tftpc_xfer_opts_t o_{};
    tftpc_xfer_result_t r_{};
};

constexpr int kBlocks = 200;

// Per block: the ACK or DATA sent, one wait, one receive; the request's
// exchange costs the same, and beside them come the one registration and a
// first look at a cancel descriptor. A cancel flag (sliced waits) and a
// cancel descriptor (watched by the wait) add nothing per block on a prompt
// server.
TEST_F(Syscalls, PerCallLockStepBlockTakesThreeNetworkCalls)
{
    const std::string content = tu::random_bytes(512 * (kBlocks - 1) + 100, 3);
    enum class Cancel { none, flag, fd };
    for (Cancel cancel : {Cancel::none, Cancel::flag, Cancel::fd}) {
        for (bool upload : {false, true}) {
            SCOPED_TRACE(std::to_string((int)cancel) + (upload ? " upload" : " download"));
            volatile int flag = 0;
            const int efd = eventfd(0, EFD_CLOEXEC);
            o_.cancel = cancel == Cancel::flag ? &flag : nullptr;
            o_.cancel_fd = cancel == Cancel::fd ? efd : -1;
            fake::Server srv;
            int rc = -1;
            if (upload) {
                tu::write_file(path("u.bin"), content);
                rc = run(srv, fake::Script().expect().take(content.size()),
                         [&] { return tftpc_put(path("u.bin").c_str(), url(srv, "u.bin").c_str(), &o_, &r_); });
            } else {
                rc = run(srv, fake::Script().expect().serve(content),
                         [&] { return tftpc_get(url(srv, "a.bin").c_str(), path("a.bin").c_str(), &o_, &r_); });
            }
            close(efd);
            ASSERT_EQ(rc, 0) << strerror(errno);
            if (!upload) {
                EXPECT_EQ(tu::read_file(path("a.bin")), content);
            }
            const Counts c = g_counts;
            EXPECT_EQ(c["epoll_ctl add"], cancel == Cancel::fd ? 2 : 1) << describe(c);
            EXPECT_EQ(c["epoll_ctl mod"], 0) << describe(c);
            EXPECT_EQ(c["sendto"], kBlocks + 1) << describe(c); // and the request
            EXPECT_LE(c.network(), 3 * (kBlocks + 1) + c["epoll_ctl add"] + 1) << describe(c);
        }
    }
}

// The copy call modifies its registration before every wait, as ever.
TEST_F(Syscalls, CopyCallModifiesTheRegistrationBeforeEachWait)
{
    const std::string content = tu::random_bytes(512 * (kBlocks - 1) + 100, 4);
    fake::Server srv;
    xfer::configure(srv.port(), false);
    const int rc = run(srv, fake::Script().expect().serve(content), [&] {
        return tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), path("a.bin").c_str(), -1);
    });
    ASSERT_EQ(rc, 0) << strerror(errno);
    EXPECT_EQ(tu::read_file(path("a.bin")), content);
    const Counts c = g_counts;
    EXPECT_EQ(c["epoll_ctl add"], 1) << describe(c);
    EXPECT_EQ(c["epoll_ctl add"] + c["epoll_ctl mod"], c["epoll_wait"]) << describe(c);
    EXPECT_EQ(c["epoll_wait"], kBlocks) << describe(c);
}

// A window's blocks queued on the socket are taken in one call: the
// progress callback holds the client after its ACK of the first window until
// the server has sent the whole second one. Every datagram still counts.
TEST_F(Syscalls, WindowedDownloadTakesQueuedBlocksInOneCall)
{
    constexpr int kWindow = 16;
    const std::string content = tu::random_bytes(512 * 2 * kWindow + 10, 5);
    static std::atomic<bool> sent_second{false};
    sent_second = false;
    o_.no_options = 0;
    o_.blksize = 512;
    o_.window = kWindow;
    o_.timeout = 5;
    o_.progress = [](void *, uint64_t, uint64_t) {
        for (int i = 0; i < 5000 && !sent_second; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    fake::Script s;
    s.expect().oack({{"blksize", "512"}, {"windowsize", std::to_string(kWindow)}}).expect();
    for (int b = 1; b <= kWindow; b++) s.data((uint16_t)b, content.substr((size_t)(b - 1) * 512, 512));
    s.expect();
    for (int b = kWindow + 1; b <= 2 * kWindow; b++) s.data((uint16_t)b, content.substr((size_t)(b - 1) * 512, 512));
    s.call([] { sent_second = true; }).expect().data(2 * kWindow + 1, content.substr(2 * kWindow * 512)).expect();
    fake::Server srv;
    const int rc =
        run(srv, std::move(s), [&] { return tftpc_get(url(srv, "a.bin").c_str(), path("a.bin").c_str(), &o_, &r_); });
    ASSERT_EQ(rc, 0) << strerror(errno);
    EXPECT_EQ(tu::read_file(path("a.bin")), content);
    const Counts c = g_counts;
    // The second window waited in the socket while the callback ran: one
    // call took several. The first may come while the client reads, each
    // block then taken alone and the queue found empty once after it, so
    // the total only bounds that (two calls a block at most).
    EXPECT_GE(c.most_received, 2) << describe(c);
    EXPECT_LE(c["recvmmsg"] + c["recvfrom"], 2 * (2 * kWindow + 2)) << describe(c);
    EXPECT_EQ(r_.stats.recv_count, (uint32_t)(2 * kWindow + 2)) << describe(c); // the OACK and every block
    EXPECT_EQ(fake::blocks_of(srv.received(TFTP_ACK)), (std::vector<uint16_t>{0, kWindow, 2 * kWindow, 2 * kWindow + 1}));
}

// A window goes out in one call, in order, each block counted as sent.
TEST_F(Syscalls, WindowedUploadSendsEachWindowInOneCall)
{
    constexpr int kWindow = 16;
    const std::string content = tu::random_bytes(512 * 40 + 5, 6); // 41 blocks: windows of 16, 16, 9
    tu::write_file(path("u.bin"), content);
    o_.no_options = 0;
    o_.blksize = 512;
    o_.window = kWindow;
    o_.timeout = 5;
    fake::Server srv;
    const int rc = run(srv,
                       fake::Script()
                           .expect()
                           .oack({{"blksize", "512"}, {"windowsize", std::to_string(kWindow)}})
                           .take_window(content.size(), 512, kWindow),
                       [&] { return tftpc_put(path("u.bin").c_str(), url(srv, "u.bin").c_str(), &o_, &r_); });
    ASSERT_EQ(rc, 0) << strerror(errno);
    const Counts c = g_counts;
    EXPECT_EQ(c["sendmmsg"], 3) << describe(c);
    EXPECT_EQ(c["sendto"], 1) << describe(c); // the request
    const auto data = srv.received(TFTP_DATA);
    std::vector<uint16_t> want(41);
    for (int i = 0; i < 41; i++) want[(size_t)i] = (uint16_t)(i + 1);
    EXPECT_EQ(fake::blocks_of(data), want);
    EXPECT_EQ(fake::payloads(data), content);
    EXPECT_EQ(r_.stats.send_count, 42u);
    EXPECT_EQ(r_.stats.resend_count, 0u);
}

} // namespace
