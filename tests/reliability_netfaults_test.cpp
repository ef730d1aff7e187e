// Links that misbehave, on the lab link against real servers: a wire that
// duplicates, reorders, caps the rate behind a queue, is cut mid-upload, or
// loses ACKs. Each case must complete byte-identical, and the datagrams each
// side put on the wire (the lab's nftables counters, never the client's own
// statistics) must stay near what the fault forces: a client that answers
// copies, goes back twice for one gap or resends in step with the server
// floods the link or stalls.
//
// Every figure is printed ("netfaults: ..."); the benchmark runs the same
// cells larger and more often (bench/run --lab --faults).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/atftpd.h"
#include "support/netlab.h"
#include "support/test_host.h"
#include "support/tftpd.h"
#include "support/util.h"
#include "tftpc.h"

namespace {

const std::string k_tool = std::string(TFTPC_BUILD_DIR) + "/tftpc";
constexpr int k_blksize = 1408;
constexpr size_t KiB = 1024;

std::string url(const std::string &name) { return std::string("tftp://") + netlab::kServer + "/" + name; }

// DATA blocks of a file (the last one short, possibly empty).
unsigned long blocks_of(size_t size) { return size / k_blksize + 1; }

// One transfer across the lab: how it ended and what each side sent.
struct Outcome {
    bool done = false;      // exit status 0 (or the call's 0)
    bool identical = false; // the result holds the source's bytes
    netlab::Counts sent;    // counter differences over the run
    double secs = 0;
    std::string out;        // the tool's output, for a failure
};

double per_block(long n, size_t size) { return (double)n / (double)blocks_of(size); }

void report(const char *cell, const std::string &what, const Outcome &r, size_t size)
{
    printf("netfaults: %s, %s: %s in %.2f s, %lu blocks, datagrams per block c->s %.3f s->c %.3f\n", cell,
           what.c_str(), r.done ? (r.identical ? "done" : "DIFFERS") : "FAILED", r.secs, blocks_of(size),
           per_block(r.sent.c2s, size), per_block(r.sent.s2c, size));
    fflush(stdout);
}

// A way to move a file: a download writes local from the server's name, an
// upload sends local to it. Returns the transfer's success.
using Mover = std::function<bool(const netlab::Lab &, const std::string &local, const std::string &remote,
                                 std::string *out)>;

Mover tool_get(std::vector<std::string> flags)
{
    return [flags](const netlab::Lab &lab, const std::string &local, const std::string &remote, std::string *out) {
        std::vector<std::string> argv = {k_tool, "-q"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.insert(argv.end(), {"get", url(remote), local});
        return lab.run_in_client(argv, out) == 0;
    };
}

Mover tool_put(std::vector<std::string> flags)
{
    return [flags](const netlab::Lab &lab, const std::string &local, const std::string &remote, std::string *out) {
        std::vector<std::string> argv = {k_tool, "-q"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        argv.insert(argv.end(), {"put", local, url(remote)});
        return lab.run_in_client(argv, out) == 0;
    };
}

// The tool's cat, lock-step, its standard output into local.
Mover tool_cat()
{
    return [](const netlab::Lab &lab, const std::string &local, const std::string &remote, std::string *out) {
        return lab.run_in_client({"sh", "-c", k_tool + " -q --window 1 cat " + url(remote) + " >" + local}, out) == 0;
    };
}

// The library's own copy call, in this thread moved into the client namespace.
Mover copy_call()
{
    return [](const netlab::Lab &lab, const std::string &local, const std::string &remote, std::string *out) {
        netlab::InNetns in(lab.client_ns());
        if (!in.ok()) return false;
        bool ok = tftpc_copy_without_cache_ext(url(remote).c_str(), local.c_str(), -1, 1, 5) == 0;
        if (!ok) *out = strerror(errno);
        return ok;
    };
}

// Where a file lies on the server, whichever server it is.
struct Far {
    std::function<std::string(const std::string &)> path;
};

enum class Way { Download, Upload };

struct Case {
    const char *what;
    Way way;
    Mover move;
};

// Beside a transfer: the path of its result, and whether it has ended.
using Beside = std::function<void(const std::string &result, const std::atomic<bool> &finished)>;

// Runs one case of size bytes; during() runs beside the transfer (a cut).
void expect_complete(const Outcome &r, const char *cell, const Case &c)
{
    EXPECT_TRUE(r.done) << cell << ", " << c.what << ": " << r.out;
    EXPECT_TRUE(r.identical) << cell << ", " << c.what << ": the result differs";
    EXPECT_TRUE(r.sent.ok()) << cell << ", " << c.what << ": no datagram counts";
}

// One transfer of the cell: run, print its figures, check it completed.
Outcome run_case(const char *cell, const netlab::Lab &lab, const Far &far, const Case &c, size_t size, uint32_t seed,
                 const Beside &during = {})
{
    static int serial;
    const std::string content = tu::random_bytes(size, seed);
    const std::string dir = tu::make_dir("netfaults");
    const std::string remote = "f" + std::to_string(++serial) + ".bin";
    const std::string local = dir + "/" + remote;
    const std::string result = c.way == Way::Download ? local : far.path(remote);
    if (c.way == Way::Download) tu::write_file(far.path(remote), content);
    else {
        tu::write_file(local, content);
        tu::write_file(far.path(remote), ""); // in.tftpd writes only over an existing file
    }

    Outcome r;
    std::atomic<bool> finished{false};
    std::thread beside;
    const netlab::Counts before = lab.counts();
    const auto t0 = std::chrono::steady_clock::now();
    if (during) beside = std::thread([&] { during(result, finished); });
    r.done = c.move(lab, local, remote, &r.out);
    r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    finished = true;
    if (beside.joinable()) beside.join();
    // A server may write an upload's last block after its final ACK.
    r.identical = c.way == Way::Download ? tu::read_file(result) == content : tu::server_file_is(result, content);
    r.sent = lab.counts() - before;
    report(cell, c.what, r, size);
    expect_complete(r, cell, c);
    return r;
}


class NetFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        th::reset();
        tftpc_set_mode(0);
        if (!atftpd::installed()) GTEST_SKIP() << atftpd::kMissing;
    }

    static atftpd::Options at(const netlab::Lab &lab)
    {
        atftpd::Options o;
        o.netns = lab.server_ns();
        return o;
    }
};

// 2% of the frames duplicated each way: every copy of a DATA that the
// client answered, or of an ACK the server answers with a window, would
// show as extra datagrams. A careful client adds only the server's answers
// to duplicated ACKs (atftpd answers every ACK, copies too).
TEST_F(NetFaults, DuplicationEachWayStaysNearOneDatagramPerBlock)
{
    netlab::Link link;
    link.dup_percent = 2;
    NETLAB_START(lab, 2, 0, link);
    ATFTPD_START(srv, at(lab));
    tu::write_config(srv.port(), true, k_blksize, 0, false, false);
    const Far far{[&](const std::string &n) { return srv.path(n); }};
    const Case cases[] = {
        {"lock-step download (get --window 1)", Way::Download, tool_get({"--window", "1"})},
        {"lock-step download (cat)", Way::Download, tool_cat()},
        {"lock-step download (the copy call)", Way::Download, copy_call()},
        {"window 16 download", Way::Download, tool_get({"--window", "16"})},
        // atftpd answers a copy of a block it has with an ACK of its last in
        // order, which the client took as a gap and went back for: 1.96-4.29
        // DATA per block before.
        {"window 16 upload", Way::Upload, tool_put({"--window", "16"})},
    };
    // 373 blocks. The extra datagrams from duplication are about Binomial(n,
    // 0.02) per direction and per copy answered: mean 7.5, sd 2.7 at n = 373.
    // 1.1 per block allows 37 extra, ten standard deviations above the mean:
    // a client that answered copies even once in a while lands far beyond
    // (before: 200 per block lock-step, 6.6 for a window 16 upload).
    constexpr size_t size = 512 * KiB;
    uint32_t seed = 1;
    for (const Case &c : cases) {
        Outcome r = run_case("2% duplication", lab, far, c, size, seed++);
        EXPECT_LE(per_block(r.sent.c2s, size), 1.1) << c.what << ": the client's datagrams";
        EXPECT_LE(per_block(r.sent.s2c, size), 1.1) << c.what << ": the server's datagrams";
    }
}

// Frames that overtake each other (10 +- 8 ms each way): a window arrives
// out of order, and its ACKs may too.
TEST_F(NetFaults, ReorderingWindowedTransfersComplete)
{
    netlab::Link link;
    link.reorder = true;
    NETLAB_START(lab, 20, 16, link);
    ATFTPD_START(srv, at(lab));
    tu::write_config(srv.port(), true, k_blksize, 0, false, false);
    const Far far{[&](const std::string &n) { return srv.path(n); }};
    const Case cases[] = {
        {"window 16 download", Way::Download, tool_get({"--window", "16"})},
        {"window 16 upload", Way::Upload, tool_put({"--window", "16"})},
    };
    constexpr size_t size = 256 * KiB;
    uint32_t seed = 11;
    for (const Case &c : cases) {
        Outcome r = run_case("reordering", lab, far, c, size, seed++);
        // A jitter far above the spacing of a window's frames shuffles
        // nearly every window. A download holds the blocks that overtake
        // others and acknowledges a gap only once the block is overdue:
        // 1.02-1.08 DATA per block, where answering each gap at once made
        // the server send about 10. An upload's receiver answers each gap
        // with a go-back: a sender going back at most once per ACK still
        // moves one block per window of 16 on a link that loses nothing. A
        // receiver answers each datagram at most once, and its timeouts (a
        // few) on top.
        const bool down = c.way == Way::Download;
        const long data = down ? r.sent.s2c : r.sent.c2s;
        const long acks = down ? r.sent.c2s : r.sent.s2c;
        const long data_in = down ? r.sent.c_in : r.sent.s_in;
        EXPECT_LE(per_block(data, size), down ? 1.5 : 16.0) << c.what << ": DATA";
        EXPECT_LE(acks, data_in + 10) << c.what << ": ACKs";
    }
}

// 1 Mbit/s behind a 30 kB queue (21 blocks): a window 16 fits, but the
// queue delays every round trip by up to a quarter second.
TEST_F(NetFaults, RateCapWithQueueWindowedTransfersComplete)
{
    netlab::Link link;
    link.bandwidth = 125000;
    link.queue = 30000;
    NETLAB_START(lab, 10, 0, link);
    ATFTPD_START(srv, at(lab));
    tu::write_config(srv.port(), true, k_blksize, 0, false, false);
    const Far far{[&](const std::string &n) { return srv.path(n); }};
    const Case cases[] = {
        {"window 16 download", Way::Download, tool_get({"--window", "16"})},
        {"window 16 upload", Way::Upload, tool_put({"--window", "16"})},
    };
    constexpr size_t size = 256 * KiB;
    uint32_t seed = 21;
    for (const Case &c : cases) {
        Outcome r = run_case("1 Mbit/s, 30 kB queue", lab, far, c, size, seed++);
        // The link drops only what overflows its queue, which a window fits
        // once it flows: the same 19 extra DATA of the upload's start in
        // every run, none for the download. Three windows (48) over one a
        // block is two and a half times that.
        EXPECT_LE(r.sent.c2s, (long)blocks_of(size) + 1 + 48) << c.what << ": the client's datagrams";
        EXPECT_LE(r.sent.s2c, (long)blocks_of(size) + 1 + 48) << c.what << ": the server's datagrams";
    }
    // A window of 64 does not fit the queue: sent back to back, each window
    // lost two thirds of itself and went again (4 to 5 DATA a block). Paced,
    // only the first window overruns the queue, and a loss now and then as
    // the pace grows past the link's rate.
    const Case wide{"window 64 upload", Way::Upload, tool_put({"--window", "64"})};
    Outcome r = run_case("1 Mbit/s, 30 kB queue", lab, far, wide, size, seed++);
    EXPECT_LE(per_block(r.sent.c2s, size), 1.8) << "the client's DATA";
}

// The link cut for 3 s once the server holds an eighth of an upload: atftpd
// re-acknowledges only after a whole timeout of silence, so a client that
// resends in step with it never moves again.
TEST_F(NetFaults, CutMidUploadCompletes)
{
    NETLAB_START(lab, 10);
    ATFTPD_START(srv, at(lab));
    tu::write_config(srv.port(), true, k_blksize, 0, false, false);
    const Far far{[&](const std::string &n) { return srv.path(n); }};
    struct Cut {
        Case c;
        size_t size;
        long window;
    };
    const Cut cases[] = {
        {{"lock-step upload", Way::Upload, tool_put({"--window", "1"})}, 256 * KiB, 1},
        {{"window 16 upload", Way::Upload, tool_put({"--window", "16"})}, 1024 * KiB, 16},
    };
    uint32_t seed = 31;
    for (const Cut &k : cases) {
        // Polled every millisecond: the server writes as blocks come, and
        // the rest of the upload lasts hundreds of them.
        long held_at_cut = -1;
        auto cut = [&](const std::string &result, const std::atomic<bool> &finished) {
            struct stat st;
            while (!finished) {
                if (stat(result.c_str(), &st) == 0 && (size_t)st.st_size >= k.size / 8) {
                    held_at_cut = st.st_size;
                    lab.set_loss(100);
                    std::this_thread::sleep_for(std::chrono::seconds(3));
                    lab.set_loss(0);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        };
        Outcome r = run_case("3 s cut", lab, far, k.c, k.size, seed++, cut);
        ASSERT_GE(held_at_cut, 0) << k.c.what << ": the upload ended before the cut";
        EXPECT_LT((size_t)held_at_cut, k.size) << k.c.what << ": the cut came after the upload";
        // Beyond the request and one DATA a block, and the option answer and
        // one ACK a window: the window in flight lost in the cut (16) and
        // sent again (16), and one resend for each step of a doubling
        // back-off over 3 s (about 8). Seen: 8 and 23 from the client, 6
        // from the server, the same in every run.
        const long blocks = (long)blocks_of(k.size);
        EXPECT_LE(r.sent.c2s, blocks + 1 + 40) << k.c.what << ": the client's datagrams";
        EXPECT_LE(r.sent.s2c, (blocks + k.window - 1) / k.window + 1 + 40) << k.c.what << ": the server's datagrams";
    }
}

// 1% of the datagrams lost each way over 10 ms, a window of 1024: atftpd
// drops every block after a lost one and reports the gap once. A time-out's
// resend went on from the last block sent, past the gap, and a lost report
// left the rest of the window to go for nothing: 5.5 DATA a block for
// 10 MiB. The pace now holds what a round trip sends to half the blocks
// between losses, and a receiver silent for longer than its losses make
// likely is asked where it is: 1.2-1.5 in runs of 10 MiB.
TEST_F(NetFaults, LossyLinkLargeWindowUploadStaysLean)
{
    NETLAB_START(lab, 10);
    ATFTPD_START(srv, at(lab));
    ASSERT_TRUE(lab.set_loss(1));
    constexpr size_t size = 4096 * KiB;
    // The final ACK is kept from the loss: atftpd leaves after it, and a
    // lost one ends the upload unconfirmed (see LostAcksLockStepUploadCompletes).
    char final_ack[16];
    snprintf(final_ack, sizeof final_ack, "0x0004%04lx", blocks_of(size) & 0xffff);
    ASSERT_EQ(lab.run_in_client({"nft", "insert", "rule", "inet", "netlab", "in", "udp", "length", "12", "@th,64,32",
                                 final_ack, "accept"}),
              0);
    tu::write_config(srv.port(), true, k_blksize, 0, false, false);
    const Far far{[&](const std::string &n) { return srv.path(n); }};
    const Case c{"window 1024 upload", Way::Upload, tool_put({"--window", "1024"})};
    Outcome r = run_case("1% loss each way", lab, far, c, size, 51);
    // About 30 losses each way: a silence that sent 600 blocks for nothing
    // is a fifth of a block a block; two of them and the usual waste stay
    // under 2.5, half of what went before.
    EXPECT_LE(per_block(r.sent.c2s, size), 2.5) << "the client's DATA";
}

// 10% of the ACKs lost on their way to an uploading client. in.tftpd
// answers a repeated DATA with its ACK again; atftpd answers only the first
// copy of a block it has, then only a whole timeout of silence makes it
// acknowledge again, and six of them end its transfer. Every resend is the
// answer to a time-out, so resends per lost ACK count time-outs per lost ACK.
TEST_F(NetFaults, LostAcksLockStepUploadCompletes)
{
    NETLAB_START(lab, 2);
    tftpd::Options o;
    o.address = netlab::kServer;
    o.netns = lab.server_ns();
    TFTPD_START(hpa, o);
    ATFTPD_START(at_srv, at(lab));
    ASSERT_TRUE(lab.set_loss(10, 'c'));
    constexpr size_t size = 128 * KiB;
    // atftpd leaves as soon as it has acknowledged the last block: a copy
    // of it is never answered, and an upload whose final ACK is lost ends
    // unconfirmed (a failure, after timeout x retry). That ACK is kept from
    // the loss (a rule ahead of the lab's drop) so that the cell measures
    // the waits, not that one-in-ten draw.
    char final_ack[16];
    snprintf(final_ack, sizeof final_ack, "0x0004%04lx", blocks_of(size) & 0xffff);
    struct Server {
        const char *what;
        int port;
        Far far;
        bool keep_final_ack;
    } servers[] = {
        {"lock-step upload to in.tftpd", hpa.port(), {[&](const std::string &n) { return hpa.path(n); }}, false},
        {"lock-step upload to atftpd", at_srv.port(), {[&](const std::string &n) { return at_srv.path(n); }}, true},
    };
    uint32_t seed = 41;
    for (const Server &sv : servers) {
        if (sv.keep_final_ack) {
            ASSERT_EQ(lab.run_in_client({"nft", "insert", "rule", "inet", "netlab", "in", "udp", "length", "12",
                                         "@th,64,32", final_ack, "accept"}),
                      0);
        }
        tu::write_config(sv.port, true, k_blksize, 0, false, false);
        const Case c{sv.what, Way::Upload, tool_put({"--window", "1"})};
        Outcome r = run_case("10% of ACKs lost", lab, sv.far, c, size, seed++);
        // Sent by the server but never taken in by the client: lost.
        const long lost = r.sent.s2c - r.sent.c_in;
        const long resent = r.sent.c2s - (long)blocks_of(size) - 1; // beyond the request and one DATA a block
        printf("netfaults: 10%% of ACKs lost, %s: %ld lost, %ld DATA resent\n", sv.what, lost, resent);
        // in.tftpd: one resend per lost ACK in each of eight runs (6-16
        // lost). atftpd: one resend per lost ACK, and when the answer to
        // that resend is lost too, one more before the wait goes past its
        // second of silence (before: five, doubling from 20 ms, which kept
        // it from that silence for 1.6 s; 2-6.7 s stalls in every run).
        // Seen: one resend per lost ACK (10-13 lost) in each run.
        EXPECT_LE(resent, 3 * lost) << sv.what << ": more than three time-outs per lost ACK";
    }
}

} // namespace
