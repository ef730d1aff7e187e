// The per-call interface against a scripted server: what the options record
// puts on the wire, progress, cancel, a refused request, the result record.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/mem.h"
#include "engine/packet.h"
#include "support/fake_server.h"
#include "support/silent_server.h"
#include "support/test_host.h"
#include "support/util.h"

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

class FakeXfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        th::reset();
        tftpc_debug(0);
        tftpc_set_mode(1);
        tu::remove_config();
        dir_ = tu::make_dir("xfer");
        mem_ = g_mem_stat.allocs - g_mem_stat.frees;
        fds_ = tu::fd_count();
        ASSERT_EQ(tftpc_xfer_opts_init(&o_), 0);
        o_.quiet = 1;
        r_.size = sizeof r_;
    }
    void TearDown() override
    {
        EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, mem_);
        EXPECT_EQ(tu::fd_count(), fds_);
    }
    std::string path(const std::string &n) const { return dir_ + "/" + n; }
    static std::string url(const fake::Server &srv, const std::string &file) { return srv.url(file); }

    std::string dir_;
    uint32_t mem_ = 0;
    int fds_ = 0;
    tftpc_xfer_opts_t o_{};
    tftpc_xfer_result_t r_{};
};

// Each row: what the record asks for, what the request must carry, and
// the block size the server then uses.
struct WireCase {
    const char *name;
    uint16_t blksize;
    int32_t timeout;
    bool no_options;
    size_t length;
};

class FakeXferWire : public FakeXfer, public ::testing::WithParamInterface<WireCase> {};

TEST_P(FakeXferWire, RequestCarriesTheRecordAndTheFileArrivesWhole)
{
    const WireCase &c = GetParam();
    fake::Server srv;
    const std::string content = tu::random_bytes(c.length, 7);
    fake::Script s;
    s.expect();
    int block = 512;
    if (!c.no_options) {
        block = c.blksize;
        s.oack({{"timeout", std::to_string(c.timeout)},
                {"blksize", std::to_string(c.blksize)},
                {"tsize", std::to_string(c.length)}});
        s.expect(); // ACK 0
    }
    s.serve(content, block);
    srv.start(s);
    o_.blksize = c.blksize;
    o_.timeout = c.timeout;
    o_.no_options = c.no_options;
    // The configuration names another port: the record's own port counts.
    tu::write_config(tu::free_udp_port());
    o_.port = (uint16_t)srv.port();
    int rc = tftpc_get(srv.config_url(c.name).c_str(), path("f").c_str(), &o_, &r_);
    srv.finish();
    ASSERT_EQ(rc, 0) << strerror(errno);
    EXPECT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(tu::read_file(path("f")), content);
    EXPECT_EQ(tu::list_dir(dir_), Lines{"f"});
    const fake::Packet &rrq = srv.received()[0];
    EXPECT_EQ(rrq.file(), c.name);
    if (c.no_options) {
        EXPECT_TRUE(rrq.options().empty());
        EXPECT_FALSE(r_.tsize_known);
    } else {
        fake::Options want{{"timeout", std::to_string(c.timeout)}, {"blksize", std::to_string(c.blksize)},
                           {"tsize", "0"}};
        EXPECT_EQ(rrq.options(), want);
        EXPECT_TRUE(r_.tsize_known);
        EXPECT_EQ(r_.tsize, c.length);
    }
    EXPECT_EQ(r_.error, 0);
    EXPECT_EQ(r_.bytes, c.length);
    EXPECT_EQ(r_.server_code, -1);
    // Measured although the configuration's statistics switch is off.
    EXPECT_GT(r_.stats.send_count, 0u);
    EXPECT_EQ(r_.stats.total_bytes, c.length);
    EXPECT_GT(r_.stats.total_time.sec * 1000000 + r_.stats.total_time.usec, 0);
    EXPECT_FALSE(tu::exists(tu::stat_path()));
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in *>(&r_.server)->sin_port), srv.port());
}

INSTANTIATE_TEST_SUITE_P(Records, FakeXferWire,
                         ::testing::Values(WireCase{"big.bin", 8192, 1, false, 8192 * 3 + 100},
                                           WireCase{"max.bin", 65464, 3, false, 65464 + 1},
                                           WireCase{"tiny.bin", 8, 1, false, 8 * 5 + 3},
                                           WireCase{"plain.bin", 1408, 1, true, 1200}),
                         [](const auto &i) { return std::string(i.param.name).substr(0, 3); });

TEST_F(FakeXfer, UploadWithBigBlocksAndSourcePort)
{
    fake::Server srv;
    const std::string content = tu::random_bytes(9000 * 2 + 5, 3);
    tu::write_file(path("up.bin"), content);
    srv.start(fake::Script().expect().oack({{"blksize", "9000"}}).take(content.size(), 9000, true));
    o_.blksize = 9000;
    const int src_port = tu::free_udp_port();
    auto *src = reinterpret_cast<sockaddr_in *>(&o_.source);
    src->sin_family = AF_INET;
    src->sin_port = htons((uint16_t)src_port);
    inet_pton(AF_INET, "127.0.0.1", &src->sin_addr);
    ASSERT_EQ(tftpc_put(path("up.bin").c_str(), url(srv, "up.bin").c_str(), &o_, &r_), 0) << strerror(errno);
    srv.finish();
    auto data = srv.received(TFTP_DATA);
    std::string got;
    for (auto &d : data) got += d.payload();
    EXPECT_EQ(got, content);
    EXPECT_EQ(srv.received(TFTP_WRQ).at(0).option("blksize"), "9000");
    EXPECT_EQ(srv.received()[0].client_port, src_port);
    EXPECT_EQ(r_.bytes, content.size());
}

TEST_F(FakeXfer, QuietSaysNothingAndTheDefaultPrintsAsTheCopyCall)
{
    for (int quiet : {1, 0}) {
        SCOPED_TRACE(quiet);
        th::reset();
        fake::Server srv;
        srv.start(fake::Script().expect().serve("abc"));
        o_.quiet = (uint8_t)quiet;
        o_.no_options = 1;
        o_.debug = 1;
        ASSERT_EQ(tftpc_get(url(srv, "a").c_str(), path("a").c_str(), &o_, &r_), 0);
        srv.finish();
        if (quiet) {
            EXPECT_EQ(th::host().console, "");
            EXPECT_EQ(th::host().flushes, 0);
            EXPECT_EQ(th::host().polls, 0); // no Ctrl+C poll either
        } else {
            EXPECT_NE(th::host().console.find("Press Ctrl+C to quit\n"), std::string::npos);
        }
        EXPECT_TRUE(th::logged("Received 3 bytes.\n")); // debug on for this call
    }
    // The console mode of the existing calls is not what a call reads.
    tftpc_set_mode(0);
    th::reset();
    fake::Server srv;
    srv.start(fake::Script().expect().serve("abc"));
    o_.quiet = 0;
    ASSERT_EQ(tftpc_get(url(srv, "a").c_str(), path("a").c_str(), &o_, &r_), 0);
    srv.finish();
    EXPECT_NE(th::host().console.find("Press Ctrl+C to quit\n"), std::string::npos);
}

struct Seen {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    static void record(void *arg, uint64_t done, uint64_t total)
    {
        static_cast<Seen *>(arg)->calls.emplace_back(done, total);
    }
};

TEST_F(FakeXfer, ProgressRisesToTheBytesMovedWithTheAnnouncedTotal)
{
    fake::Server srv;
    const std::string content = tu::random_bytes(512 * 40 + 9, 5);
    // Paced so the transfer takes a few tenths of a second.
    fake::Script s;
    s.expect().oack({{"blksize", "512"}, {"tsize", std::to_string(content.size())}}).expect();
    for (size_t i = 0; i * 512 <= content.size(); i++) {
        s.data((uint16_t)(i + 1), content.substr(i * 512, 512)).expect();
        if (i % 10 == 0) s.pause(60);
    }
    srv.start(s);
    Seen seen;
    o_.blksize = 512;
    o_.progress = Seen::record;
    o_.progress_arg = &seen;
    ASSERT_EQ(tftpc_get(url(srv, "p").c_str(), path("p").c_str(), &o_, &r_), 0);
    srv.finish();
    ASSERT_GE(seen.calls.size(), 2u);
    EXPECT_LT(seen.calls.size(), 30u); // paced, not one per block (41 and the final call)
    for (size_t i = 1; i < seen.calls.size(); i++) EXPECT_GE(seen.calls[i].first, seen.calls[i - 1].first);
    EXPECT_EQ(seen.calls.back().first, content.size());
    for (auto &c : seen.calls) EXPECT_EQ(c.second, content.size());

    // An upload's total is the local file's size.
    fake::Server up;
    tu::write_file(path("u"), content);
    up.start(fake::Script().expect().oack({{"blksize", "512"}}).take(content.size(), 512, true));
    seen.calls.clear();
    ASSERT_EQ(tftpc_put(path("u").c_str(), url(up, "u").c_str(), &o_, &r_), 0);
    up.finish();
    ASSERT_FALSE(seen.calls.empty());
    EXPECT_EQ(seen.calls.back(), std::make_pair((uint64_t)content.size(), (uint64_t)content.size()));
}

TEST_F(FakeXfer, CancelEndsTheWaitForASilentServer)
{
    for (bool by_fd : {false, true}) {
        SCOPED_TRACE(by_fd);
        tu::SilentServer silent;
        volatile int flag = 0;
        int efd = eventfd(0, EFD_CLOEXEC);
        o_.timeout = 30;
        o_.retry = 5;
        if (by_fd) o_.cancel_fd = efd;
        else o_.cancel = &flag;
        std::thread t([&] {
            // Cancel once the request is out: the call is then waiting.
            silent.request_arrived(5000);
            if (by_fd) {
                uint64_t one = 1;
                (void)!write(efd, &one, sizeof one);
            } else {
                __atomic_store_n(&flag, 1, __ATOMIC_RELEASE); // as tftpc.h asks of another thread
            }
        });
        auto t0 = Clock::now();
        int rc = tftpc_get((silent.url() + "c.bin").c_str(), path("c.bin").c_str(), &o_, &r_);
        int err = errno;
        auto took = Clock::now() - t0;
        t.join();
        close(efd);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, ECANCELED);
        EXPECT_EQ(r_.error, ECANCELED);
        // Far below one reply timeout (30 s), and generous for a loaded machine.
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_TRUE(tu::list_dir(dir_).empty()); // the staging file is gone
        o_.cancel = nullptr;
        o_.cancel_fd = -1;
    }
}

// A slow progress callback (200 ms) is called after the answer went out,
// paced by its own cost, and its time is no part of a reply's wait: the
// adaptive timer (20 ms waits here) resends nothing.
TEST_F(FakeXfer, SlowProgressCallbackIsPacedAndCostsNoResend)
{
    struct Slow {
        int calls = 0;
        static void cb(void *arg, uint64_t, uint64_t)
        {
            static_cast<Slow *>(arg)->calls++;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    const std::string content = tu::random_bytes(512 * 30 + 7, 9);
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload);
        fake::Server srv;
        fake::Script s;
        s.expect().oack({{"blksize", "512"}});
        if (upload) {
            tu::write_file(path("slow"), content);
            s.take(content.size(), 512, true);
        } else {
            s.expect();
            // A steady 30 ms round trip, so the transfer lasts a few
            // callbacks' pauses.
            for (size_t i = 0; i * 512 <= content.size(); i++)
                s.pause(30).data((uint16_t)(i + 1), content.substr(i * 512, 512)).expect();
        }
        srv.start(s);
        Slow slow;
        o_.blksize = 512;
        o_.adaptive_timer = 1;
        o_.progress = Slow::cb;
        o_.progress_arg = &slow;
        auto t0 = Clock::now();
        int rc = upload ? tftpc_put(path("slow").c_str(), url(srv, "slow").c_str(), &o_, &r_)
                        : tftpc_get(url(srv, "slow").c_str(), path("slow").c_str(), &o_, &r_);
        const double took = std::chrono::duration<double>(Clock::now() - t0).count();
        srv.finish();
        ASSERT_EQ(rc, 0) << strerror(r_.error);
        EXPECT_TRUE(srv.script_ok());
        EXPECT_EQ(r_.stats.resend_count, 0u);
        // One per block would be 32; the pace allows one a second at 200 ms
        // each, and the final call.
        EXPECT_GE(slow.calls, 1);
        EXPECT_LE(slow.calls, 2 + (int)(took * 10));
        EXPECT_LE(slow.calls, 6);
        o_.progress = nullptr;
        o_.adaptive_timer = 0;
    }
}

// An OACK without timeout: the per-call calls keep the caller's wait (2 s
// here, not 1 s), and a server that answered and then stopped is told from
// one that never answered.
TEST_F(FakeXfer, AnswerWithoutTimeoutKeepsTheCallsWait)
{
    fake::Server srv;
    srv.start(fake::Script().expect().oack({{"blksize", "512"}}).expect(5000).expect(5000));
    o_.timeout = 2;
    o_.retry = 1;
    auto t0 = Clock::now();
    int rc = tftpc_get(url(srv, "w").c_str(), path("w").c_str(), &o_, &r_);
    auto took = Clock::now() - t0;
    srv.finish();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(r_.error, ETIMEDOUT);
    EXPECT_GE(took, std::chrono::milliseconds(1950)); // 1 x 1 s before
    EXPECT_EQ(srv.received(TFTP_ACK).size(), 2u);    // ACK 0 and its one resend
    EXPECT_EQ(r_.server_heard, 1);
    EXPECT_GE(r_.idle_ms, 1950u);

    tu::SilentServer silent;
    o_.timeout = 1;
    EXPECT_EQ(tftpc_get((silent.url() + "w").c_str(), path("w").c_str(), &o_, &r_), -1);
    EXPECT_EQ(r_.error, ETIMEDOUT);
    EXPECT_EQ(r_.server_heard, 0);
}

// A caller's signal handler (a terminal's resize, a child's exit) only
// interrupts the wait; the transfer goes on.
TEST_F(FakeXfer, SignalDuringTheWaitIsNoFailure)
{
    struct sigaction sa{}, old{};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: epoll_wait returns EINTR either way
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    const pthread_t caller = pthread_self();
    fake::Server srv;
    srv.start(fake::Script()
                  .expect()
                  .call([&] { pthread_kill(caller, SIGUSR1); })
                  .pause(200)
                  .serve("after the signal"));
    o_.no_options = 1;
    o_.timeout = 5;
    int rc = tftpc_get(url(srv, "s").c_str(), path("s").c_str(), &o_, &r_);
    int err = errno;
    srv.finish();
    sigaction(SIGUSR1, &old, nullptr);
    ASSERT_EQ(rc, 0) << strerror(err);
    EXPECT_EQ(tu::read_file(path("s")), "after the signal");
}

TEST_F(FakeXfer, ClosedPortRefusesAtOnce)
{
    std::string closed; // "tftp://HOST:PORT/", nothing listening there once gone is
    {
        tu::SilentServer gone;
        closed = gone.url();
    }
    o_.timeout = 10;
    o_.retry = 3;
    for (auto *fn : {"get", "put", "size"}) {
        SCOPED_TRACE(fn);
        tu::write_file(path("l"), "x");
        auto t0 = Clock::now();
        int rc = std::string(fn) == "get"   ? tftpc_get((closed + "f").c_str(), path("g").c_str(), &o_, &r_)
                 : std::string(fn) == "put" ? tftpc_put(path("l").c_str(), (closed + "f").c_str(), &o_, &r_)
                                            : tftpc_size((closed + "f").c_str(), &o_, &r_);
        int err = errno;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, ECONNREFUSED);
        EXPECT_EQ(r_.error, ECONNREFUSED);
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10)); // the retry budget is 40 s
    }
    EXPECT_EQ(tu::list_dir(dir_), Lines{"l"});

    // Off, the refusal goes unseen: the call waits out its retries.
    o_.fail_fast = 0;
    o_.timeout = 1;
    o_.retry = 1;
    EXPECT_EQ(tftpc_get((closed + "f").c_str(), path("g").c_str(), &o_, &r_), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
}

// The record's switch alone decides, whatever the process-wide one says.
TEST_F(FakeXfer, DirtyRatioRaisedOnlyWhenTheRecordAsks)
{
    if (!tu::private_dirty_ratio()) GTEST_SKIP() << "needs root for a private dirty-ratio setting";
    // The setting while a download runs (its request is out), process switch
    // set the other way.
    auto seen_during = [&](bool tune) {
        tu::set_dirty_ratio("10");
        tftpc_set_writeback_tuning(!tune);
        fake::Server srv;
        std::string during;
        srv.start(fake::Script().expect().call([&] { during = tu::dirty_ratio(); }).serve("abc"));
        o_.no_options = 1;
        o_.tune_writeback = tune;
        EXPECT_EQ(tftpc_get(url(srv, "d").c_str(), path("d").c_str(), &o_, &r_), 0);
        srv.finish();
        tftpc_set_writeback_tuning(1);
        EXPECT_EQ(tu::dirty_ratio(), "10"); // put back
        return during;
    };
    EXPECT_EQ(seen_during(false), "10");
    EXPECT_EQ(seen_during(true), "40");
    tu::set_dirty_ratio("20");
}

TEST_F(FakeXfer, SizeGivesAll64BitsAndWritesNothing)
{
    fake::Server srv;
    srv.start(fake::Script().expect().oack({{"tsize", "5000000000"}}).expect());
    const auto before = tu::list_dir(tu::tmpdir());
    ASSERT_EQ(tftpc_size(url(srv, "huge.img").c_str(), &o_, &r_), 0) << strerror(errno);
    srv.finish();
    EXPECT_EQ(r_.tsize, 5000000000ull);
    EXPECT_TRUE(r_.tsize_known);
    EXPECT_EQ(srv.received(TFTP_RRQ).at(0).option("tsize"), "0");
    // The server's transfer is ended rather than left resending its OACK.
    ASSERT_EQ(srv.received(TFTP_ERROR).size(), 1u);
    EXPECT_EQ(srv.received(TFTP_ERROR)[0].error_code(), 8);
    EXPECT_EQ(tu::list_dir(tu::tmpdir()), before);

    // A server without the option answers with data: size unknown.
    fake::Server plain;
    plain.start(fake::Script().expect().data(1, "abc").expect(300));
    ASSERT_EQ(tftpc_size(url(plain, "a").c_str(), &o_, &r_), 0);
    plain.finish();
    EXPECT_EQ(plain.received(TFTP_ERROR).size(), 1u);
    EXPECT_EQ(plain.received(TFTP_ACK).size(), 0u);
    EXPECT_FALSE(r_.tsize_known);
    EXPECT_EQ(r_.tsize, 0u);
}

TEST_F(FakeXfer, ServerErrorInTheResultWithoutControlBytes)
{
    fake::Server srv;
    srv.start(fake::Script().expect().error(1, "No\x1b[2J such\nfile"));
    char before[256];
    strcpy(before, tftpc_strerror());
    EXPECT_EQ(tftpc_get(url(srv, "x").c_str(), path("x").c_str(), &o_, &r_), -1);
    EXPECT_EQ(errno, EPROTO);
    srv.finish();
    EXPECT_EQ(r_.error, EPROTO);
    EXPECT_EQ(r_.server_code, 1);
    EXPECT_STREQ(r_.server_text, "No?[2J such?file");
    EXPECT_EQ(r_.bytes, 0u);
    EXPECT_TRUE(tu::list_dir(dir_).empty());
    // The existing calls' error text is left as it was.
    errno = EPROTO;
    EXPECT_STREQ(tftpc_strerror(), before);
}

TEST_F(FakeXfer, RefusedArgumentsAreEinval)
{
    struct Bad {
        const char *what;
        void (*set)(tftpc_xfer_opts_t &);
    };
    const Bad rows[] = {
        {"timeout 0", [](tftpc_xfer_opts_t &o) { o.timeout = 0; }},
        {"timeout 256", [](tftpc_xfer_opts_t &o) { o.timeout = 256; }},
        {"retry 256", [](tftpc_xfer_opts_t &o) { o.retry = 256; }},
        {"blksize 7", [](tftpc_xfer_opts_t &o) { o.blksize = 7; }},
        {"blksize 65465", [](tftpc_xfer_opts_t &o) { o.blksize = 65465; }},
        {"port 0", [](tftpc_xfer_opts_t &o) { o.port = 0; }},
        {"adaptive timer 2", [](tftpc_xfer_opts_t &o) { o.adaptive_timer = 2; }},
        {"size 0", [](tftpc_xfer_opts_t &o) { o.size = 0; }},
        {"source of the other family", [](tftpc_xfer_opts_t &o) { o.source.ss_family = AF_INET6; }},
    };
    fake::Server srv; // nothing may reach it
    srv.start(fake::Script().pause(1));
    for (const Bad &b : rows) {
        SCOPED_TRACE(b.what);
        tftpc_xfer_opts_t o;
        tftpc_xfer_opts_init(&o);
        o.quiet = 1;
        o.port = (uint16_t)srv.port();
        b.set(o);
        r_.error = 0;
        EXPECT_EQ(tftpc_get("tftp://127.0.0.1/f", path("f").c_str(), &o, &r_), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(r_.error, EINVAL);
    }
    // Window 1 is lock-step, and accepted.
    o_.window = 1;
    o_.port = (uint16_t)tu::free_udp_port();
    o_.retry = 0;
    EXPECT_EQ(tftpc_size("tftp://127.0.0.1/f", &o_, nullptr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(tftpc_get(nullptr, path("f").c_str(), nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(tftpc_xfer_opts_init(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    srv.finish();
    EXPECT_TRUE(srv.received().empty());
}

// A caller built against a shorter record: what lies past its size is not
// read, the defaults stand in.
TEST_F(FakeXfer, ShorterRecordGetsTheDefaultsForTheRest)
{
    fake::Server srv;
    srv.start(fake::Script().expect().oack({{"tsize", "42"}}).expect());
    tftpc_xfer_opts_t o;
    memset(&o, 0xff, sizeof o);
    o.size = offsetof(tftpc_xfer_opts_t, source);
    o.vrf_index = -1;
    o.timeout = 7;
    o.retry = 2;
    o.port = (uint16_t)srv.port();
    o.blksize = 1024;
    o.no_options = 0;
    o.quiet = 1;
    o.tune_writeback = 0;
    o.fail_fast = 1;
    ASSERT_EQ(tftpc_size(srv.config_url("f").c_str(), &o, &r_), 0) << strerror(errno);
    srv.finish();
    EXPECT_EQ(r_.tsize, 42u);
    EXPECT_EQ(srv.received(TFTP_RRQ).at(0).option("timeout"), "7");
    EXPECT_EQ(srv.received(TFTP_RRQ).at(0).option("blksize"), "1024");
}

TEST_F(FakeXfer, DefaultsComeFromTheConfigurationFile)
{
    tftpc_cfg_t cfg = tu::blank_config();
    cfg.port = 16901;
    cfg.blksize = 2048;
    cfg.timeout = 7;
    cfg.option_off = 1;
    auto *a = reinterpret_cast<sockaddr_in *>(&cfg.source_addr);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
    tu::write_config(cfg);
    tftpc_xfer_opts_t o;
    ASSERT_EQ(tftpc_xfer_opts_init(&o), 0);
    EXPECT_EQ(o.size, sizeof o);
    EXPECT_EQ(o.port, 16901);
    EXPECT_EQ(o.blksize, 2048);
    EXPECT_EQ(o.no_options, 1);
    EXPECT_EQ(o.timeout, 7); // the reply wait too, options on or off
    EXPECT_EQ(o.retry, 30);
    EXPECT_EQ(o.vrf_index, -1);
    EXPECT_EQ(o.cancel_fd, -1);
    EXPECT_EQ(o.fail_fast, 1);
    EXPECT_EQ(o.source.ss_family, AF_INET);
    tu::remove_config();
    ASSERT_EQ(tftpc_xfer_opts_init(&o), 0);
    EXPECT_EQ(o.port, 69);
    EXPECT_EQ(o.blksize, 1408);
    EXPECT_EQ(o.no_options, 0);
    EXPECT_EQ(o.timeout, 1);
    EXPECT_EQ(o.source.ss_family, AF_UNSPEC);
    // Outside the file's range 1..60: the default.
    cfg = tu::blank_config();
    cfg.timeout = 61;
    tu::write_config(cfg);
    ASSERT_EQ(tftpc_xfer_opts_init(&o), 0);
    EXPECT_EQ(o.timeout, 1);
}

// A download onto a symbolic link: the per-call call writes the file the
// link names and keeps the link; the copy call renames over the name it
// was given, the link itself, as it always has.
TEST_F(FakeXfer, ALinkDestinationStaysALinkForTheDownloadCall)
{
    fake::Server srv;
    tu::write_config(srv.port());
    tu::write_file(path("v2.bin"), "old");
    ASSERT_EQ(symlink("v2.bin", path("current.bin").c_str()), 0);
    srv.start(fake::Script().expect().serve("new"));
    ASSERT_EQ(tftpc_get(url(srv, "a").c_str(), path("current.bin").c_str(), &o_, &r_), 0) << strerror(errno);
    srv.finish();
    struct stat st;
    ASSERT_EQ(lstat(path("current.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tu::read_file(path("v2.bin")), "new");
    EXPECT_EQ(tu::list_dir(dir_), (std::vector<std::string>{"current.bin", "v2.bin"}));

    srv.start(fake::Script().expect().serve("copy"));
    ASSERT_EQ(tftpc_copy_without_cache(srv.config_url("a").c_str(), path("current.bin").c_str(), -1), 0);
    srv.finish();
    ASSERT_EQ(lstat(path("current.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(tu::read_file(path("current.bin")), "copy");
    EXPECT_EQ(tu::read_file(path("v2.bin")), "new");
}

// The existing calls' requests, byte for byte, beside the new calls.
TEST_F(FakeXfer, ExistingCallsSendTheSameRequests)
{
    fake::Server srv;
    tu::write_config(srv.port()); // options on, configured timeout 5 and blksize 1408
    tu::write_file(path("u"), "u");
    srv.start(fake::Script().expect().error(1, "no").expect().error(2, "no"));
    EXPECT_EQ(tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), path("d").c_str(), -1), -1);
    EXPECT_EQ(tftpc_copy_without_cache(path("u").c_str(), srv.config_url("b.bin").c_str(), -1), -1);
    srv.finish();
    using namespace std::string_literals;
    const std::string rrq = "\0\1a.bin\0octet\0timeout\0005\0blksize\0001408\0tsize\0000\0"s;
    const std::string wrq = "\0\2b.bin\0octet\0timeout\0005\0blksize\0001408\0"s;
    ASSERT_GE(srv.received().size(), 2u);
    EXPECT_EQ(std::string(srv.received()[0].bytes.begin(), srv.received()[0].bytes.end()), rrq);
    EXPECT_EQ(std::string(srv.received()[1].bytes.begin(), srv.received()[1].bytes.end()), wrq);
}

} // namespace
