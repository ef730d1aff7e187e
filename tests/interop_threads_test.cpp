// Two threads, each with a download and an upload through the per-call
// interface against in.tftpd, at the same time: every transfer whole; a
// cancel set from another thread; and (built with -DTFTPC_TSAN=ON, as
// scripts/test does) no data race.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "engine/mem.h"
#include "support/silent_server.h"
#include "support/tftpd.h"
#include "support/util.h"

namespace {

struct Lane {
    std::string down_url, down_local, up_local, up_url;
    int get_rc = -1, put_rc = -1, get_err = 0, put_err = 0;
    uint64_t got = 0, sent = 0, last_progress = 0;
    tftpc_xfer_result_t r{};
};

void progress(void *arg, uint64_t done, uint64_t) { static_cast<Lane *>(arg)->last_progress = done; }

void run(Lane &l, uint16_t blksize, std::atomic<int> &ready)
{
    tftpc_xfer_opts_t o;
    tftpc_xfer_opts_init(&o);
    o.quiet = 1;
    o.timeout = 2;
    o.retry = 10;
    o.blksize = blksize;
    o.progress = progress;
    o.progress_arg = &l;
    volatile int never = 0; // the sliced wait, as a caller with a cancel flag has it
    o.cancel = &never;
    l.r.size = sizeof l.r;
    // Both threads start together, so their transfers overlap.
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    l.get_rc = tftpc_get(l.down_url.c_str(), l.down_local.c_str(), &o, &l.r);
    l.get_err = errno;
    l.got = l.r.bytes;
    l.put_rc = tftpc_put(l.up_local.c_str(), l.up_url.c_str(), &o, &l.r);
    l.put_err = errno;
    l.sent = l.r.bytes;
}

TEST(Threads, TwoDownloadsAndTwoUploadsAtOnce)
{
    TFTPD_START(srv);
    tu::remove_config();
    const std::string dir = tu::make_dir("threads");
    const uint32_t mem = g_mem_stat.allocs - g_mem_stat.frees;
    const int fds = tu::fd_count();
    const std::string base = "tftp://127.0.0.1:" + std::to_string(srv.port()) + "/";
    const std::string a = tu::random_bytes(3 << 20, 1), b = tu::random_bytes((2 << 20) + 17, 2);
    tu::write_file(srv.path("a.bin"), a);
    tu::write_file(srv.path("b.bin"), b);
    tu::write_file(dir + "/c.bin", b);
    tu::write_file(dir + "/d.bin", a);
    tu::write_file(srv.path("c.bin"), "");
    tu::write_file(srv.path("d.bin"), "");

    Lane one{base + "a.bin", dir + "/a.bin", dir + "/c.bin", base + "c.bin"};
    Lane two{base + "b.bin", dir + "/b.bin", dir + "/d.bin", base + "d.bin"};
    std::atomic<int> ready{0};
    std::thread t1(run, std::ref(one), 1408, std::ref(ready));
    std::thread t2(run, std::ref(two), 8192, std::ref(ready));
    t1.join();
    t2.join();

    EXPECT_EQ(one.get_rc, 0) << strerror(one.get_err);
    EXPECT_EQ(two.get_rc, 0) << strerror(two.get_err);
    EXPECT_EQ(one.put_rc, 0) << strerror(one.put_err);
    EXPECT_EQ(two.put_rc, 0) << strerror(two.put_err);
    EXPECT_EQ(tu::read_file(dir + "/a.bin"), a);
    EXPECT_EQ(tu::read_file(dir + "/b.bin"), b);
    EXPECT_EQ(tu::read_file(srv.path("c.bin")), b);
    EXPECT_EQ(tu::read_file(srv.path("d.bin")), a);
    EXPECT_EQ(one.got, a.size());
    EXPECT_EQ(two.got, b.size());
    EXPECT_EQ(one.sent, b.size());
    EXPECT_EQ(two.sent, a.size());
    // Each thread's callback saw its own transfers only.
    EXPECT_EQ(one.last_progress, b.size());
    EXPECT_EQ(two.last_progress, a.size());
    EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, mem);
    EXPECT_EQ(tu::fd_count(), fds);
}

// The cancel flag set from another thread, as tftpc.h says (an atomic
// store): the call ends with ECANCELED within a wait slice. The bound is
// generous for a loaded machine; the figure itself is printed.
TEST(Threads, CancelFromAnotherThread)
{
    tu::remove_config();
    const std::string dir = tu::make_dir("threads-cancel");
    tu::SilentServer silent;
    tftpc_xfer_opts_t o;
    tftpc_xfer_opts_init(&o);
    o.quiet = 1;
    o.timeout = 30;
    o.retry = 5;
    int flag = 0;
    o.cancel = &flag;
    std::atomic<int64_t> set_at{0};
    std::thread canceller([&] {
        if (!silent.request_arrived(5000)) return;
        // Well inside a wait: the request went out a moment ago.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        set_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
        __atomic_store_n(&flag, 1, __ATOMIC_RELEASE);
    });
    tftpc_xfer_result_t r{};
    r.size = sizeof r;
    const std::string url = silent.url() + "c.bin";
    int rc = tftpc_get(url.c_str(), (dir + "/c.bin").c_str(), &o, &r);
    const int64_t ended = std::chrono::steady_clock::now().time_since_epoch().count();
    canceller.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(r.error, ECANCELED);
    ASSERT_NE(set_at.load(), 0);
    const auto took = std::chrono::steady_clock::duration(ended - set_at.load());
    std::printf("cancel took %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LT(took, std::chrono::seconds(2));
}

} // namespace
