// Windowed transfers and the adaptive timer of the per-call calls against a
// scripted server: gaps, reordering, duplicates, lost ACKs, the windowsize
// a server grants or refuses, block numbers past 65535, and the requests
// on the wire with and without the new options.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/mem.h"
#include "engine/packet.h"
#include "support/fake_server.h"
#include "support/test_host.h"
#include "support/util.h"
#include "support/xfer.h"

namespace {

using namespace std::string_literals;
using Blocks = std::vector<uint16_t>;
using Clock = std::chrono::steady_clock;

using fake::blocks_of;

// What an upload's receiver took: each block the first time it came in order.
std::string taken(const std::vector<fake::Packet> &data)
{
    std::string got;
    uint16_t next = 1;
    for (const auto &p : data)
        if (p.block() == next) got += p.payload(), next++;
    return got;
}

std::string block(const std::string &content, int blksize, int n)
{
    return content.substr((size_t)(n - 1) * (size_t)blksize, (size_t)blksize);
}

class Window : public xfer::EngineTest {
protected:
    void SetUp() override
    {
        xfer::EngineTest::SetUp();
        tu::remove_config();
        ASSERT_EQ(tftpc_xfer_opts_init(&o_), 0);
        o_.quiet = 1;
        o_.blksize = 512;
        o_.window = 4;
        r_.size = sizeof r_;
    }
    std::string url(const fake::Server &srv) const { return srv.url("f"); }
    int get(fake::Server &srv, fake::Script s)
    {
        srv.start(std::move(s));
        int rc = tftpc_get(url(srv).c_str(), path("f").c_str(), &o_, &r_);
        err_ = errno;
        srv.finish();
        return rc;
    }
    int put(fake::Server &srv, fake::Script s, const std::string &content)
    {
        tu::write_file(path("src"), content);
        srv.start(std::move(s));
        int rc = tftpc_put(path("src").c_str(), url(srv).c_str(), &o_, &r_);
        err_ = errno;
        srv.finish();
        return rc;
    }
    // An upload of content with the adaptive timer (timeout 1 s, retry 30)
    // to the receiver rx, after an OACK of opts: the DATA sent, once the
    // upload is seen to end whole.
    std::vector<fake::Packet> put_adaptive(const fake::Receiver &rx, const fake::Options &opts, const std::string &content)
    {
        o_.adaptive_timer = 1;
        o_.timeout = 1;
        o_.retry = 30;
        fake::Server srv;
        fake::Script s;
        s.expect().oack(opts).receive(rx);
        EXPECT_EQ(put(srv, s, content), 0) << strerror(err_);
        EXPECT_TRUE(srv.script_ok()) << srv.why();
        auto data = srv.received(TFTP_DATA);
        EXPECT_TRUE(taken(data) == content);
        return data;
    }
    static fake::Options granted(int window, int blksize = 512)
    {
        return {{"timeout", "1"}, {"blksize", std::to_string(blksize)}, {"windowsize", std::to_string(window)}};
    }

    int err_ = 0;
    tftpc_xfer_opts_t o_{};
    tftpc_xfer_result_t r_{};
};

// ---- Downloads -------------------------------------------------------------

// 9 full blocks and a short one, window 4. Each row scripts what the server
// sends after ACK 0 and names the ACKs the client must send, in order.
struct DlCase {
    const char *name;
    std::function<void(fake::Script &, const std::string &)> script;
    Blocks acks;
};

TEST_F(Window, DownloadWindowsAndTheirFaults)
{
    const std::string content = tu::random_bytes(9 * 512 + 100, 3);
    auto d = [&](fake::Script &s, int n) { s.data((uint16_t)n, block(content, 512, n)); };
    auto rest = [&](fake::Script &s, int from) {
        s.serve_window(content.substr((size_t)(from - 1) * 512), 512, 4, (uint16_t)from);
    };
    const DlCase rows[] = {
        {"whole windows", [&](fake::Script &s, const std::string &) { rest(s, 1); }, {0, 4, 8, 10}},
        // Block 2 lost: one ACK once the reorder allowance has passed.
        {"gap",
         [&](fake::Script &s, const std::string &) {
             d(s, 1), d(s, 3), d(s, 4);
             s.expect().pause(50);
             rest(s, 2);
         },
         {0, 1, 5, 9, 10}},
        // Block 2 overtakes block 1: held, no gap ACK, the window ends as usual.
        {"reordered pair",
         [&](fake::Script &s, const std::string &) {
             d(s, 2), d(s, 1), d(s, 3), d(s, 4);
             s.expect();
             rest(s, 5);
         },
         {0, 4, 8, 10}},
        // Copies of the window just acknowledged, right after its ACK: on
        // the wire, not a resend. No ACK again.
        {"duplicates",
         [&](fake::Script &s, const std::string &) {
             d(s, 1), d(s, 2), d(s, 3), d(s, 4);
             s.expect();
             d(s, 3), d(s, 4);
             rest(s, 5);
         },
         {0, 4, 8, 10}},
        // An old block amid the next window is no gap: no ACK, and the
        // window still ends at block 8.
        {"old block amid a window",
         [&](fake::Script &s, const std::string &) {
             d(s, 1), d(s, 2), d(s, 3), d(s, 4);
             s.expect();
             d(s, 5), d(s, 2), d(s, 6), d(s, 7), d(s, 8);
             s.expect();
             rest(s, 9);
         },
         {0, 4, 8, 10}},
    };
    for (const DlCase &c : rows) {
        SCOPED_TRACE(c.name);
        fake::Server srv;
        fake::Script s;
        s.expect().oack(granted(4)).expect();
        c.script(s, content);
        ASSERT_EQ(get(srv, s), 0) << strerror(err_);
        EXPECT_TRUE(srv.script_ok()) << srv.why();
        EXPECT_EQ(tu::read_file(path("f")), content);
        EXPECT_EQ(blocks_of(srv.received(TFTP_ACK)), c.acks);
        EXPECT_EQ(srv.received()[0].option("windowsize"), "4");
    }
}

// A server that answers every ACK with a window, over a link that
// reorders, delays or loses a block: 41 blocks, window 8, the adaptive
// timer. The option answer comes 300 ms late, so the round trip the timer
// measures makes the reorder allowance tens of milliseconds, far above a
// block late by a few. Each row: the DATA the server sends beyond
// one per block, and the client's ACKs.
struct HoldCase {
    const char *name;
    std::set<uint16_t> swap, lose, late;
    int extra_data;
    Blocks acks;
};

TEST_F(Window, DownloadHoldsBlocksThatOvertakeOthers)
{
    const std::string content = tu::random_bytes(40 * 512 + 100, 17);
    const Blocks whole = {0, 8, 16, 24, 32, 40, 41};
    const HoldCase rows[] = {
        {"in order", {}, {}, {}, 0, whole},
        {"the first two blocks of every window swapped", {1, 9, 17, 25, 33}, {}, {}, 0, whole},
        {"a block a few milliseconds late", {}, {}, {11}, 0, whole},
        // One gap ACK once the allowance is over; the server's window from
        // the gap brings block 10 and copies of the six held after it.
        {"a block lost", {}, {10}, {}, 6, {0, 8, 9, 17, 25, 33, 41}},
    };
    o_.window = 8;
    o_.adaptive_timer = 1;
    for (const HoldCase &c : rows) {
        SCOPED_TRACE(c.name);
        tu::remove_tree(path("f"));
        fake::Server srv;
        fake::Script s;
        s.expect().pause(300).oack(granted(8)).react(fake::window_sender({content, 512, 8, c.swap, c.lose, c.late}), 20000);
        ASSERT_EQ(get(srv, s), 0) << strerror(err_);
        EXPECT_EQ(tu::read_file(path("f")), content);
        EXPECT_EQ(srv.sent(), 1 + 41 + c.extra_data); // the OACK, then DATA
        EXPECT_EQ(blocks_of(srv.received(TFTP_ACK)), c.acks);
        EXPECT_EQ(r_.bytes, content.size());
    }
}

TEST_F(Window, DownloadLostBlockAcknowledgedAgainOnTimeOut)
{
    // Blocks 3 and 4 lost and the server waits: the client's wait runs out
    // and it acknowledges block 2, the last in order.
    const std::string content = tu::random_bytes(5 * 512 + 1, 4);
    fake::Server srv;
    fake::Script s;
    s.expect().oack(granted(4)).expect();
    s.data(1, block(content, 512, 1)).data(2, block(content, 512, 2)).expect(3000);
    s.serve_window(content.substr(2 * 512), 512, 4, 3);
    ASSERT_EQ(get(srv, s), 0) << strerror(err_);
    EXPECT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(tu::read_file(path("f")), content);
    EXPECT_EQ(blocks_of(srv.received(TFTP_ACK)), (Blocks{0, 2, 6}));
}

TEST_F(Window, DownloadFromAServerThatGrantsAWindowButSendsLockStep)
{
    // It takes windowsize 8 and then sends one block per ACK. The first
    // wait that runs out after one block of a window shows it: from then on
    // every block is acknowledged, so that one wait is all it costs.
    const std::string content = tu::random_bytes(195 * 512 + 7, 13);
    o_.window = 8;
    o_.adaptive_timer = 1;
    fake::Server srv;
    fake::Script s;
    s.expect().oack(granted(8)).react(fake::lock_step_sender({content, 512, {}, {}, 0}), 20000);
    ASSERT_EQ(get(srv, s), 0) << strerror(err_);
    EXPECT_EQ(tu::read_file(path("f")), content);
    EXPECT_EQ(srv.sent(), 1 + 196); // the OACK, each block once
    // ACK 0, then one per block: block 1's from the time-out.
    EXPECT_EQ(srv.received(TFTP_ACK).size(), 1u + 196);
    EXPECT_EQ(r_.stats.resend_count, 1u);
}

// What the server answers the windowsize 4 or 8 of the request with.
struct GrantCase {
    const char *name;
    uint16_t asked;
    fake::Options oack; // empty: DATA 1 without an OACK
    int rc;
    Blocks acks;
};

TEST_F(Window, DownloadTakesWhatTheServerGrants)
{
    const std::string content = tu::random_bytes(4 * 512 + 7, 5);
    const GrantCase rows[] = {
        {"smaller window used", 8, granted(2), 0, {0, 2, 4, 5}},
        {"same window", 4, granted(4), 0, {0, 4, 5}},
        {"no windowsize: lock-step", 4, {{"blksize", "512"}}, 0, {0, 1, 2, 3, 4, 5}},
        {"no OACK: plain transfer", 4, {}, 0, {1, 2, 3, 4, 5}},
        {"larger window refused", 4, granted(8), -1, {}},
        {"window 0 refused", 4, granted(0), -1, {}},
    };
    for (const GrantCase &c : rows) {
        SCOPED_TRACE(c.name);
        tu::remove_tree(path("f"));
        fake::Server srv;
        fake::Script s;
        s.expect();
        int window = 1;
        if (!c.oack.empty()) {
            s.oack(c.oack).expect();
            for (const auto &[k, v] : c.oack)
                if (k == "windowsize") window = std::stoi(v);
        }
        if (c.rc == 0) {
            if (window > 1) s.serve_window(content, 512, window);
            else s.serve(content, 512);
        }
        o_.window = c.asked;
        EXPECT_EQ(get(srv, s), c.rc);
        if (c.rc == 0) {
            EXPECT_TRUE(srv.script_ok()) << srv.why();
            EXPECT_EQ(tu::read_file(path("f")), content);
            EXPECT_EQ(blocks_of(srv.received(TFTP_ACK)), c.acks);
        } else {
            // Told why (RFC 2347), and no local file is left.
            EXPECT_EQ(err_, EBADMSG);
            auto errs = srv.received(TFTP_ERROR);
            ASSERT_EQ(errs.size(), 1u);
            EXPECT_EQ(errs[0].error_code(), 8);
            EXPECT_EQ(tu::list_dir(dir()), std::vector<std::string>{});
        }
    }
}

TEST_F(Window, OptionRefusalAsksAgainWithFewerOptions)
{
    const std::string content = tu::random_bytes(700, 6);
    struct Row {
        const char *name;
        int refusals;
        int rc;
    } rows[] = {{"without windowsize", 1, 0}, {"without options", 2, 0}, {"refused three times", 3, -1}};
    for (bool upload : {false, true}) {
        for (const Row &c : rows) {
            SCOPED_TRACE(std::string(c.name) + (upload ? " (upload)" : " (download)"));
            fake::Server srv;
            fake::Script s;
            for (int i = 0; i < c.refusals; i++) s.expect().error(8, "no");
            if (c.rc == 0) {
                s.expect();
                if (c.refusals == 1) {
                    s.oack({{"blksize", "512"}});
                    if (upload) s.take(content.size(), 512, true);
                    else s.expect().serve(content, 512);
                } else if (upload) {
                    s.take(content.size(), 512);
                } else {
                    s.serve(content, 512);
                }
            }
            int rc = upload ? put(srv, s, content) : get(srv, s);
            EXPECT_EQ(rc, c.rc);
            std::vector<fake::Packet> reqs;
            for (const auto &p : srv.received())
                if (p.at_listen) reqs.push_back(p);
            ASSERT_EQ(reqs.size(), (size_t)std::min(c.refusals + 1, 3));
            EXPECT_EQ(reqs[0].option("windowsize"), "4");
            EXPECT_TRUE(reqs[0].has_option("blksize"));
            if (reqs.size() > 1) {
                EXPECT_FALSE(reqs[1].has_option("windowsize"));
                EXPECT_TRUE(reqs[1].has_option("blksize"));
            }
            if (reqs.size() > 2) {
                EXPECT_TRUE(reqs[2].options().empty());
            }
            if (c.rc == 0) {
                EXPECT_TRUE(srv.script_ok()) << srv.why();
                if (!upload) {
                    EXPECT_EQ(tu::read_file(path("f")), content);
                }
                EXPECT_EQ(r_.bytes, content.size());
            } else {
                EXPECT_EQ(err_, EPROTO);
                EXPECT_EQ(r_.server_code, 8);
            }
            tu::remove_tree(path("f"));
        }
    }
}

// The server's timer asked for: the default in the first request, whose
// round trip the call does not know yet; a request asked again in the same
// call (after an ERROR 8, or for the path) asks four times the round trip
// the first one measured, here at least 4 x the 40 ms the server took.
TEST_F(Window, RequestAskedAgainAsksTheServerTimerFromTheRoundTrip)
{
    const std::string content = tu::random_bytes(3000, 9);
    o_.adaptive_timer = 1;
    for (bool upload : {false, true}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        fake::Server srv;
        fake::Script s;
        s.expect().pause(40).error(8, "no windowsize").expect().oack({{"blksize", "512"}});
        if (upload) s.take(content.size(), 512, true);
        else s.expect().serve(content, 512);
        ASSERT_EQ(upload ? put(srv, s, content) : get(srv, s), 0) << strerror(err_);
        EXPECT_TRUE(srv.script_ok()) << srv.why();
        const auto reqs = srv.received(upload ? TFTP_WRQ : TFTP_RRQ);
        ASSERT_EQ(reqs.size(), 2u);
        const std::string op = upload ? "\0\2"s : "\0\1"s, tsize = upload ? ""s : "tsize\0" "0\0"s;
        EXPECT_EQ(std::string(reqs[0].bytes.begin(), reqs[0].bytes.end()),
                  op + "f\0octet\0timeout\0" "1\0blksize\0" "512\0"s + tsize + "windowsize\0" "4\0utimeout\0" "100000\0"s);
        const std::string again = reqs[1].option("utimeout");
        EXPECT_EQ(std::string(reqs[1].bytes.begin(), reqs[1].bytes.end()),
                  op + "f\0octet\0timeout\0" "1\0blksize\0" "512\0"s + tsize + "utimeout\0"s + again + "\0"s);
        ASSERT_FALSE(again.empty());
        EXPECT_EQ(again.find_first_not_of("0123456789"), std::string::npos) << again;
        EXPECT_GE(std::stol(again), 4 * 40000);
        EXPECT_LE(std::stol(again), 1000000); // the call's timeout
        EXPECT_EQ(r_.bytes, content.size());
    }
}

TEST_F(Window, BlockNumbersWrapPast65535BothWays)
{
    // 8-byte blocks: 65536 full blocks and a short one, numbered 1..65535,
    // 0, 1.
    const std::string content = tu::random_bytes(65536 * 8 + 3, 7);
    o_.blksize = 8;
    o_.window = 64;
    {
        fake::Server srv;
        fake::Script s;
        s.expect().oack(granted(64, 8)).expect().serve_window(content, 8, 64);
        ASSERT_EQ(get(srv, s), 0) << strerror(err_);
        EXPECT_TRUE(srv.script_ok()) << srv.why();
        EXPECT_EQ(tu::read_file(path("f")), content);
        EXPECT_EQ(srv.received(TFTP_ACK).back().block(), 1);
    }
    {
        fake::Server srv;
        fake::Script s;
        s.expect().oack(granted(64, 8)).take_window(content.size(), 8, 64);
        ASSERT_EQ(put(srv, s, content), 0) << strerror(err_);
        EXPECT_TRUE(srv.script_ok()) << srv.why();
        std::string got;
        for (const auto &p : srv.received(TFTP_DATA)) got += p.payload();
        EXPECT_EQ(got, content);
        EXPECT_EQ(srv.received(TFTP_DATA).back().block(), 1);
        EXPECT_EQ(r_.bytes, content.size());
    }
}

// ---- Uploads ---------------------------------------------------------------

TEST_F(Window, UploadWindowsAndTheirFaults)
{
    // 9 full blocks and a short one, window 4.
    const std::string content = tu::random_bytes(9 * 512 + 10, 8);
    struct Row {
        const char *name;
        std::function<void(fake::Script &)> script;
        Blocks data; // DATA block numbers the client sends, in order
    } rows[] = {
        {"whole windows", [](fake::Script &s) { s.take_window(9 * 512 + 10, 512, 4); },
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        // The server took blocks up to 2 only, and says so once: one such
        // ACK may answer a copy, so the last block sent goes again alone
        // (4) to ask; unanswered, the window goes back to 3.
        {"ACK short of the window",
         [](fake::Script &s) {
             s.expect_n(4).ack(2).expect_n(4).ack(6).expect_n(4).ack(10);
         },
         {1, 2, 3, 4, 4, 3, 4, 5, 6, 7, 8, 9, 10}},
        // ACK 4 three times: the window after it goes out twice, never
        // three times (RFC 1123 4.2.3.1).
        {"duplicate ACKs",
         [](fake::Script &s) {
             s.expect_n(4).ack(4).expect_n(4).ack(4).expect_n(4).ack(4).pause(200).ack(8).expect_n(2).ack(10);
         },
         {1, 2, 3, 4, 5, 6, 7, 8, 5, 6, 7, 8, 9, 10}},
        // The final ACK is lost: a time-out sends the last window's blocks
        // again, and their ACK ends the upload.
        {"lost final ACK",
         [](fake::Script &s) {
             s.expect_n(4).ack(4).expect_n(4).ack(8).expect_n(2).expect_n(2, 3000).ack(10);
         },
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 9, 10}},
    };
    for (const Row &c : rows) {
        SCOPED_TRACE(c.name);
        fake::Server srv;
        fake::Script s;
        s.expect().oack(granted(4));
        c.script(s);
        ASSERT_EQ(put(srv, s, content), 0) << strerror(err_);
        EXPECT_TRUE(srv.script_ok()) << srv.why();
        auto data = srv.received(TFTP_DATA);
        EXPECT_EQ(blocks_of(data), c.data);
        EXPECT_TRUE(taken(data) == content);
        EXPECT_EQ(r_.bytes, content.size());
        EXPECT_EQ(r_.stats.total_bytes, content.size());
    }
}

// A receiver that answers what the client sends (RFC 7440), with one fault
// each; the upload must arrive whole and cost about one DATA per block.
TEST_F(Window, UploadFaultsCostNoMoreThanTheirBlocks)
{
    struct Row {
        const char *name;
        int window;
        int blocks; // full blocks; a short one follows
        fake::Receiver rx;
        double max_per_block; // DATA sent per block of the file
    };
    auto rx = [](int window, int dup_ack, int drop, bool answer_strays) {
        fake::Receiver r;
        r.window = window;
        r.dup_ack = dup_ack;
        r.drop = drop;
        r.answer_strays = answer_strays;
        return r;
    };
    // As atftpd, over a link that duplicates the DATA blocks given.
    auto copies_of = [](int window, std::set<uint16_t> dup) {
        fake::Receiver r;
        r.window = window;
        r.once_per_awaited = true;
        r.dup = std::move(dup);
        return r;
    };
    const Row rows[] = {
        // Each late ACK of a window already sent again once sent the window
        // after it again: every block twice from one duplicate.
        {"one duplicated ACK", 4, 400, rx(4, 4, -1, true), 1.02},
        {"one duplicated ACK, one answer per gap", 4, 400, rx(4, 4, -1, false), 1.02},
        {"one duplicated ACK, window 16", 16, 1000, rx(16, 16, -1, true), 1.02},
        {"one block lost", 4, 400, rx(4, -1, 6, true), 1.02},
        {"one block lost, one answer per gap", 4, 400, rx(4, -1, 6, false), 1.02},
        // A copy of a block the receiver has draws an ACK of its last block
        // in order, short of the window: taken as a gap, each sent the rest
        // of the window again, whose copies drew more such ACKs (3.7 DATA a
        // block here, two to four on a link duplicating 2% of the frames).
        // Nothing is lost: nothing goes again but one probe for each.
        {"blocks arriving twice", 16, 1000, copies_of(16, {5, 300, 301, 700, 713}), 1.006},
        {"one block lost, one answer per awaited block", 16, 1000, [&] {
             fake::Receiver r = copies_of(16, {});
             r.drop = 40;
             return r;
         }(), 1.02},
    };
    for (const Row &c : rows) {
        SCOPED_TRACE(c.name);
        o_.window = (uint16_t)c.window;
        const std::string content = tu::random_bytes((size_t)c.blocks * 512 + 10, 11);
        fake::Server srv;
        fake::Script s;
        s.expect().oack(granted(c.window)).receive(c.rx);
        ASSERT_EQ(put(srv, s, content), 0) << strerror(err_);
        EXPECT_TRUE(srv.script_ok()) << srv.why();
        auto data = srv.received(TFTP_DATA);
        EXPECT_TRUE(taken(data) == content);
        const double per_block = (double)data.size() / (c.blocks + 1);
        EXPECT_LE(per_block, c.max_per_block) << data.size() << " DATA for " << c.blocks + 1 << " blocks";
    }
}

TEST_F(Window, UploadToASilentReceiverSendsOneBlockPerTimeOut)
{
    // The server grants the window and then says nothing: after the first
    // window only the oldest block goes out, once per time-out.
    struct Row {
        const char *name;
        int window;
        uint8_t adaptive;
    } rows[] = {{"window 4", 4, 0}, {"window 64", 64, 0}, {"window 64, adaptive timer", 64, 1}};
    for (const Row &c : rows) {
        SCOPED_TRACE(c.name);
        o_.window = (uint16_t)c.window;
        o_.adaptive_timer = c.adaptive;
        o_.timeout = 1;
        o_.retry = 2;
        const std::string content = tu::random_bytes(100 * 512, 12);
        fake::Server srv;
        fake::Script s;
        s.expect().oack(granted(c.window)).pause(6000);
        EXPECT_EQ(put(srv, s, content), -1);
        EXPECT_EQ(err_, ETIMEDOUT);
        auto data = srv.received(TFTP_DATA);
        // The fixed timer gives up at the second time-out, after its resend.
        const size_t timeouts = c.adaptive ? r_.stats.resend_count : 2;
        ASSERT_GE(timeouts, 1u);
        EXPECT_EQ(data.size(), (size_t)c.window + timeouts);
        for (size_t i = (size_t)c.window; i < data.size(); i++) EXPECT_EQ(data[i].block(), 1);
    }
}

TEST_F(Window, UploadOutlastsAReceiverThatReacknowledgesEachSecond)
{
    // As atftpd: one block lost for 3 s backs the client's wait off past the
    // receiver's 1 s; the receiver then says ACK 19 again after each second
    // of silence, and leaves after six. Those ACKs move nothing: had they
    // started the client's wait again, its resend of block 20 would never
    // come and the receiver would leave mid-transfer.
    o_.window = 16;
    fake::Receiver rx;
    rx.window = 16;
    rx.once_per_awaited = true;
    rx.lose = 20;
    rx.lose_ms = 3000;
    rx.give_up = 6;
    const int blocks = 100;
    auto data = put_adaptive(rx, granted(16), tu::random_bytes((size_t)blocks * 512 + 10, 13));
    // Beyond the file: one window again for the gap and one at the first
    // time-out, then block 20 alone at each time-out (about 1.5 per block;
    // answering each ACK 19 with the window after it made 1.8).
    EXPECT_LE((double)data.size() / (blocks + 1), 1.6) << data.size() << " DATA for " << blocks + 1 << " blocks";
}

TEST_F(Window, LossyLinkUploadCompletesWithoutWindowsForNothing)
{
    // As atftpd behind a link losing 1% each way: each lost block drops the
    // rest of what is on its way, reported once, and that report or the
    // block asked for can be lost too. A time-out's resend once went on
    // from the last block sent, past the gap: a window of blocks for
    // nothing, again and again (5.5 DATA a block with window 1024 over
    // 10 ms); a silent receiver got the rest of the window.
    struct Row {
        int window;
        uint64_t seed;
    } rows[] = {{64, 1}, {256, 2}, {256, 3}};
    for (const Row &c : rows) {
        SCOPED_TRACE("window " + std::to_string(c.window) + ", seed " + std::to_string(c.seed));
        o_.window = (uint16_t)c.window;
        fake::Receiver rx;
        rx.window = c.window;
        rx.once_per_awaited = true;
        rx.loss_pct = 1;
        rx.seed = c.seed;
        rx.limit_ms = 60000;
        const int blocks = 3000;
        auto data = put_adaptive(rx, granted(c.window), tu::random_bytes((size_t)blocks * 512 + 10, 15));
        // 1.1-1.4 seen; on loopback a loss is seen within a burst or two,
        // so the bound shows a window sent again per loss (3 to 6), not
        // the pace's finer figure (the lab link's test).
        EXPECT_LE((double)data.size() / (blocks + 1), 2.0) << data.size() << " DATA for " << blocks + 1 << " blocks";
    }
}

TEST_F(Window, LockStepUploadOutwaitsAReceiverThatAnswersOneCopy)
{
    // As atftpd: a copy of the block it has is answered once, then only a
    // whole second of silence brings its ACK again. ACK 5 is lost, and so is
    // the answer to the first resend: the resends that doubled from 20 ms
    // kept the receiver from that silence for 1.6 s (five of them); one
    // more goes out, then the wait goes past the receiver's second.
    o_.window = 0;
    fake::Receiver rx;
    rx.once_per_awaited = true;
    rx.ack_lost_block = 5;
    rx.ack_lost = 2;
    rx.give_up = 6;
    const int blocks = 10;
    auto data = put_adaptive(rx, {{"blksize", "512"}}, tu::random_bytes((size_t)blocks * 512 + 10, 14));
    int copies = 0;
    for (const auto &p : data) copies += p.block() == 5;
    EXPECT_LE(copies - 1, 3) << "resends of block 5 for its two lost ACKs";
    EXPECT_EQ(data.size() - (size_t)copies, (size_t)blocks) << "every other block once";
}

// ---- The adaptive timer ----------------------------------------------------

TEST_F(Window, AdaptiveUploadNeverAnswersADuplicateAck)
{
    const std::string content = tu::random_bytes(2 * 512 + 1, 9);
    auto copies_of_block_2 = [&](bool adaptive) {
        o_.window = 0;
        o_.adaptive_timer = adaptive;
        fake::Server srv;
        fake::Script s;
        s.expect().oack({{"blksize", "512"}}).expect().ack(1).expect();
        for (int i = 0; i < 5; i++) s.ack(1); // a delayed ACK, five times
        s.ack(2).expect().ack(3);
        EXPECT_EQ(put(srv, s, content), 0) << strerror(err_);
        int n = 0;
        for (const auto &p : srv.received(TFTP_DATA)) n += p.block() == 2;
        return n;
    };
    EXPECT_EQ(copies_of_block_2(false), 6); // lock-step answers each
    // Only a time-out of the short adaptive wait could add one.
    EXPECT_LE(copies_of_block_2(true), 2);
}

TEST_F(Window, AdaptiveGiveUpKeepsTheWallTimeBudget)
{
    // After a few quick round trips the wait is tens of milliseconds; the
    // server then goes silent. The call still waits timeout x retry = 3 s.
    o_.window = 0;
    o_.adaptive_timer = 1;
    o_.timeout = 1;
    o_.retry = 3;
    const std::string content = tu::random_bytes(10 * 512, 10);
    fake::Server srv;
    fake::Script s;
    s.expect().oack({{"timeout", "1"}, {"blksize", "512"}}).expect();
    for (int n = 1; n <= 4; n++) s.data((uint16_t)n, block(content, 512, n)).expect();
    s.pause(6000);
    const auto t0 = Clock::now();
    EXPECT_EQ(get(srv, s), -1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    EXPECT_EQ(err_, ETIMEDOUT);
    EXPECT_GE(ms, 3000);
    // Far more than `retry` resends of ACK 4 went out meanwhile.
    int acks4 = 0;
    for (const auto &p : srv.received(TFTP_ACK)) acks4 += p.block() == 4;
    EXPECT_GT(acks4, 3 + 1);
    EXPECT_EQ(tu::list_dir(dir()), std::vector<std::string>{});
}

// ---- A path that drops large datagrams -------------------------------------

// The server grants 1468-byte blocks, but no datagram of that size gets
// through: nothing of its transfer is seen, and nothing of the client's
// reaches it. After two waits the client tells that transfer to stop and
// asks again at 1408, which the server serves; the result says 1408.
TEST_F(Window, FirstBlockLostToThePathAsksAgainWithSmallerBlocks)
{
    const std::string content = tu::random_bytes(3 * 1468 + 10, 31);
    struct Row {
        const char *name;
        uint16_t window;
        bool upload;
    } rows[] = {
        {"lock-step download", 0, false},
        {"windowed download", 4, false},
        {"lock-step upload", 0, true},
        {"windowed upload", 4, true},
    };
    o_.blksize = 1468;
    o_.debug = 1;
    for (const Row &c : rows) {
        SCOPED_TRACE(c.name);
        th::reset();
        o_.window = c.window;
        fake::Server srv;
        fake::Options first{{"timeout", "1"}, {"blksize", "1468"}}, again{{"timeout", "1"}, {"blksize", "1408"}};
        if (c.window) {
            first.emplace_back("windowsize", "4");
            again.emplace_back("windowsize", "4");
        }
        int lost = 0; // the client's blocks or ACKs to the first transfer
        bool stopped = false, asked = false;
        fake::Script s;
        // Over once the first transfer is told to stop and the new request
        // has come (the server reads its listening port first).
        s.expect().oack(first).react(
            [&](const fake::Packet *p, Clock::time_point) {
                fake::Reaction r;
                if (!p) return r;
                if (p->at_listen) asked = true;
                else if (p->opcode() == TFTP_ERROR) stopped = true;
                else lost++;
                r.done = stopped && asked;
                return r;
            },
            8000);
        s.oack(again);
        if (c.upload) {
            if (c.window) s.take_window(content.size(), 1408, 4);
            else s.take(content.size(), 1408, true);
            ASSERT_EQ(put(srv, s, content), 0) << strerror(err_);
            // What the second transfer took, block by block (resends of the
            // first one's large block may be recorded after its request).
            std::string got;
            uint16_t next = 1;
            int wrqs = 0;
            for (const auto &p : srv.received()) {
                wrqs += p.opcode() == TFTP_WRQ;
                if (wrqs == 2 && p.opcode() == TFTP_DATA && p.payload().size() <= 1408 && p.block() == next)
                    got += p.payload(), next++;
            }
            EXPECT_TRUE(got == content) << got.size() << " bytes";
        } else {
            s.expect();
            if (c.window) s.serve_window(content, 1408, 4);
            else s.serve(content, 1408);
            ASSERT_EQ(get(srv, s), 0) << strerror(err_);
            EXPECT_EQ(tu::read_file(path("f")), content);
        }
        EXPECT_TRUE(srv.script_ok()) << srv.why();
        const auto reqs = srv.received(c.upload ? TFTP_WRQ : TFTP_RRQ);
        std::string seen;
        for (const auto &p : srv.received())
            seen += std::to_string(p.opcode()) + "/" + std::to_string(p.block()) + (p.at_listen ? "L " : " ");
        ASSERT_EQ(reqs.size(), 2u) << seen;
        EXPECT_EQ(reqs[0].option("blksize"), "1468");
        // The same request but for the block size.
        auto o0 = reqs[0].options(), o1 = reqs[1].options();
        for (auto &kv : o0)
            if (kv.first == "blksize") kv.second = "1408";
        EXPECT_EQ(o1, o0);
        EXPECT_EQ(srv.received(TFTP_ERROR).size(), 1u);
        // Two waits: the first packet and its two resends (a window: its
        // blocks, then the oldest twice).
        EXPECT_EQ(lost, c.upload && c.window ? 4 + 2 : 3);
        EXPECT_EQ(r_.blksize, 1408u);
        EXPECT_EQ(r_.bytes, content.size());
        EXPECT_EQ(th::log_count("% Tftp: no block of 1468 bytes got through, asking again with 1408.\n"), 1);
    }
}

// At 1408 or below nothing is asked again: a server silent after its
// answer is silence, not the path.
TEST_F(Window, SilenceAfterTheAnswerAtTheSmallerSizeIsNoPathFault)
{
    o_.blksize = 1408;
    o_.window = 0;
    o_.retry = 3;
    fake::Server srv;
    fake::Script s;
    s.expect().oack({{"timeout", "1"}, {"blksize", "1408"}}).pause(4000);
    EXPECT_EQ(get(srv, s), -1);
    EXPECT_EQ(err_, ETIMEDOUT);
    EXPECT_EQ(srv.received(TFTP_RRQ).size(), 1u);
    EXPECT_TRUE(srv.received(TFTP_ERROR).empty());
}

// ---- Statistics ---------------------------------------------------------------

// The time figures of a per-call result count each stretch of the transfer
// once: a window of blocks received (or sent) after one ACK adds the gaps
// between them, not each block's time since that ACK, so waiting,
// processing and writing together never exceed the whole.
TEST_F(Window, TimeFiguresAddUpToTheWholeTransfer)
{
    constexpr int kWindow = 32, kBlocks = 20 * kWindow;
    const std::string content = tu::random_bytes(kBlocks * 512 + 100, 21);
    struct Row {
        const char *name;
        uint16_t window;
        bool upload;
    } rows[] = {
        {"lock-step download", 0, false},
        {"windowed download", kWindow, false},
        {"lock-step upload", 0, true},
        {"windowed upload", kWindow, true},
    };
    auto us = [](const tftp_timeval_t &t) { return t.sec * 1000000 + t.usec; };
    for (const Row &c : rows) {
        SCOPED_TRACE(c.name);
        o_.window = c.window;
        fake::Server srv;
        fake::Script s;
        s.expect();
        if (c.window) s.oack(granted(kWindow));
        if (c.upload) {
            fake::Receiver rx;
            rx.window = c.window ? kWindow : 1;
            if (!c.window) s.ack(0);
            s.receive(rx);
            ASSERT_EQ(put(srv, s, content), 0) << strerror(err_);
        } else {
            if (c.window) s.expect().serve_window(content, 512, kWindow);
            else s.serve(content, 512);
            ASSERT_EQ(get(srv, s), 0) << strerror(err_);
            EXPECT_EQ(tu::read_file(path("f")), content);
        }
        EXPECT_TRUE(srv.script_ok()) << srv.why();
        const tftp_time_stat_t &st = r_.stats;
        const int64_t total = us(st.total_time);
        ASSERT_GT(total, 0);
        EXPECT_LE(us(st.wait_time), total);
        EXPECT_LE(us(st.proc_time), total);
        EXPECT_LE(us(st.write_time), total);
        // Microseconds are summed from separate readings: 1 ms covers rounding.
        EXPECT_LE(us(st.wait_time) + us(st.proc_time) + us(st.write_time), total + 1000)
            << "wait " << us(st.wait_time) << " proc " << us(st.proc_time) << " write " << us(st.write_time);
        EXPECT_GT(us(st.wait_time), 0);
    }
}

// ---- The requests on the wire ----------------------------------------------

TEST_F(Window, RequestBytes)
{
    struct Row {
        const char *name;
        uint16_t window;
        uint8_t adaptive;
        bool upload;
        std::string bytes;
    } rows[] = {
        {"lock-step download", 0, 0, false, "\0\1f\0octet\0timeout\0" "1\0blksize\0" "512\0tsize\0" "0\0"s},
        {"window 1 is lock-step", 1, 0, false, "\0\1f\0octet\0timeout\0" "1\0blksize\0" "512\0tsize\0" "0\0"s},
        {"window 16", 16, 0, false,
         "\0\1f\0octet\0timeout\0" "1\0blksize\0" "512\0tsize\0" "0\0windowsize\0" "16\0"s},
        {"adaptive timer", 0, 1, false,
         "\0\1f\0octet\0timeout\0" "1\0blksize\0" "512\0tsize\0" "0\0utimeout\0" "100000\0"s},
        {"both, upload", 64, 1, true,
         "\0\2f\0octet\0timeout\0" "1\0blksize\0" "512\0windowsize\0" "64\0utimeout\0" "100000\0"s},
    };
    for (const Row &c : rows) {
        SCOPED_TRACE(c.name);
        o_.window = c.window;
        o_.adaptive_timer = c.adaptive;
        o_.retry = 0;
        fake::Server srv;
        fake::Script s;
        s.expect().error(1, "nothing here");
        if (c.upload) put(srv, s, "x");
        else get(srv, s);
        ASSERT_FALSE(srv.received().empty());
        const fake::Bytes &b = srv.received()[0].bytes;
        EXPECT_EQ(std::string(b.begin(), b.end()), c.bytes);
    }
}

TEST_F(Window, ExistingCallsSendTheirRequestUnchanged)
{
    // The configured request of tftp_trans, as before windows existed.
    fake::Server srv;
    xfer::configure(srv.port(), true);
    tftp_tran_t req = xfer::request(srv.address(), "a.bin", path("a.bin"), path("_temp_a.bin__"), 1, 0);
    uint32_t len = 0;
    srv.start(fake::Script().expect().error(1, "nothing here"));
    EXPECT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), -1);
    srv.finish();
    ASSERT_FALSE(srv.received().empty());
    const fake::Bytes &b = srv.received()[0].bytes;
    EXPECT_EQ(std::string(b.begin(), b.end()), "\0\1a.bin\0octet\0timeout\0" "5\0blksize\0" "1408\0tsize\0" "0\0"s);
}

} // namespace
