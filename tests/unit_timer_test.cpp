// The retransmission timer as tables of (event, now) -> wait: RFC 6298's
// arithmetic with its floor, ceiling and back-off, Karn's rule, the fixed
// whole-second wait, and the give-up clock; then paths played against it
// (steady, paused, stalled, a server that re-answers only after a whole
// timeout of silence), counting resends.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/timer.h"

namespace {

constexpr int64_t kSecond = 1000000;

constexpr uint64_t kSeed = 42;

enum class Ev { sent, resent, moved, heard, expired, oack, paused };

struct Step {
    Ev ev;
    int64_t now_us; // oack: the seconds granted
};

struct Row {
    const char *name;
    bool adaptive;
    std::vector<Step> steps;
    int wait_ms;
    int64_t srtt = 0, rttvar = 0, rto = 0; // adaptive rows
};

void run(tftp_timer *t, const std::vector<Step> &steps)
{
    for (const Step &s : steps) {
        switch (s.ev) {
        case Ev::sent: tftp_timer_sent(t, s.now_us); break;
        case Ev::resent: tftp_timer_resent(t, s.now_us); break;
        case Ev::moved: tftp_timer_moved(t, s.now_us); break;
        case Ev::heard: tftp_timer_heard(t, s.now_us); break;
        case Ev::expired: tftp_timer_expired(t); break;
        case Ev::oack: tftp_timer_set_timeout(t, (int32_t)s.now_us); break;
        case Ev::paused: tftp_timer_paused(t, s.now_us); break;
        }
    }
}

// A round trip of rtt microseconds ending at `at`.
std::vector<Step> trip(int64_t at, int64_t rtt) { return {{Ev::sent, at - rtt}, {Ev::moved, at}}; }

std::vector<Step> join(std::initializer_list<std::vector<Step>> parts)
{
    std::vector<Step> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

const std::vector<Step> kBackoff = {{Ev::expired, 0}};

TEST(Timer, WaitAfterEvents)
{
    const Row rows[] = {
        // Adaptive: the estimator, from samples of replies to packets sent once.
        {"none: the call's timeout", true, {}, 1000, 0, 0, kSecond},
        {"first sample", true, trip(1 * kSecond, 100000), 300, 100000, 50000, 300000},
        {"steady second sample", true, join({trip(1 * kSecond, 100000), trip(2 * kSecond, 100000)}), 250, 100000,
         37500, 250000},
        // RTTVAR is taken from the SRTT before the new sample.
        {"a slower second sample", true, join({trip(1 * kSecond, 100000), trip(2 * kSecond, 200000)}), 363, 112500,
         62500, 362500},
        {"floor 20 ms", true, trip(kSecond, 1000), 20, 1000, 500, 20000},
        {"ceiling: the timeout", true, trip(3 * kSecond, 2 * kSecond), 1000, 2 * kSecond, kSecond, kSecond},
        // The margin above SRTT is at least SRTT / 2 + 5 ms: a steady path
        // (RTTVAR near 0) still waits half a round trip more.
        {"steady 50 ms path", true,
         join({trip(1 * kSecond, 50000), trip(2 * kSecond, 50000), trip(3 * kSecond, 50000), trip(4 * kSecond, 50000),
               trip(5 * kSecond, 50000), trip(6 * kSecond, 50000), trip(7 * kSecond, 50000),
               trip(8 * kSecond, 50000), trip(9 * kSecond, 50000), trip(10 * kSecond, 50000)}),
         80, 50000, 1876, 80000},
        // Back-off: doubled per time-out, a quarter past the timeout once
        // within half of it, and no further, stretched by up to a quarter
        // (the wait; the rows check the stretch's bounds).
        {"doubled per time-out", true, join({trip(kSecond, 10000), kBackoff}), 60, 10000, 5000, 60000},
        {"within half the timeout: past it", true, join({trip(kSecond, 100000), kBackoff}), 1250, 100000, 50000,
         1250000},
        {"doubling stops a quarter past the timeout", true,
         join({trip(kSecond, 100000), kBackoff, kBackoff, kBackoff}), 1250, 100000, 50000, 1250000},
        {"back-off from the floor", true, join({trip(kSecond, 1000), kBackoff, kBackoff}), 80, 1000, 500, 80000},
        {"a sample ends the back-off", true,
         join({trip(kSecond, 100000), kBackoff, kBackoff, trip(3 * kSecond, 100000)}), 250, 100000, 37500, 250000},
        {"no sample: a quarter past the timeout", true, kBackoff, 1250, 0, 0, 1250000},
        {"an OACK's timeout is the ceiling", true, join({{{Ev::oack, 3}}, trip(kSecond, 2 * kSecond)}), 3000,
         2 * kSecond, kSecond, 3 * kSecond},
        // Karn: a reply after a resend could answer either copy.
        {"resent: no sample", true, {{Ev::sent, 0}, {Ev::resent, 500000}, {Ev::moved, 600000}}, 1000, 0, 0, kSecond},
        {"timed from the first send", true, {{Ev::sent, 100000}, {Ev::sent, 150000}, {Ev::moved, 200000}}, 300,
         100000, 50000, 300000},
        {"a reply that moves nothing gives no sample", true, {{Ev::sent, 0}, {Ev::heard, 100000}}, 1000, 0, 0,
         kSecond},
        // Fixed: whole seconds, the request's and then the OACK's.
        {"fixed: the call's timeout", false, {}, 1000},
        {"fixed: samples change nothing", false, join({trip(kSecond, 1000), kBackoff, kBackoff}), 1000},
        {"fixed: the OACK's timeout", false, {{Ev::oack, 3}}, 3000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        tftp_timer t;
        tftp_timer_begin(&t, r.adaptive, 5, 0, kSeed);
        tftp_timer_set_call_timeout(&t, 1);
        run(&t, r.steps);
        int64_t now = 0;
        for (const Step &s : r.steps)
            if (s.ev != Ev::oack && s.ev != Ev::paused) now = std::max(now, s.now_us);
        const int wait = tftp_timer_wait_ms(&t, now);
        if (t.timeouts == 0) EXPECT_EQ(wait, r.wait_ms);
        else EXPECT_TRUE(wait >= r.wait_ms && wait <= r.wait_ms + r.wait_ms / 4) << wait;
        if (!r.adaptive) continue;
        EXPECT_EQ(t.srtt_us, r.srtt);
        EXPECT_EQ(t.rttvar_us, r.rttvar);
        EXPECT_EQ(t.rto_us, r.rto);
    }
}

TEST(Timer, WaitInMillisecondsRoundsUp)
{
    tftp_timer t;
    tftp_timer_begin(&t, true, 5, 0, kSeed);
    tftp_timer_set_call_timeout(&t, 3);
    EXPECT_EQ(tftp_timer_wait_ms(&t, 0), 3000);
    run(&t, trip(kSecond, 5001)); // 5001 + 5001 / 2 + 5000 = 12501: the floor
    EXPECT_EQ(tftp_timer_wait_ms(&t, kSecond), 20);
    run(&t, trip(2 * kSecond, 20001));
    EXPECT_GT(t.rto_us % 1000, 0);
    EXPECT_EQ(tftp_timer_wait_ms(&t, 2 * kSecond), (t.rto_us + 999) / 1000);
}

TEST(Timer, FixedWaitIsBounded)
{
    const struct {
        int32_t seconds;
        int wait_ms;
    } rows[] = {{0, 0}, {-5, 0}, {1, 1000}, {255, 255000}, {INT32_MAX, INT32_MAX / 1000 * 1000}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.seconds);
        tftp_timer t;
        tftp_timer_begin(&t, false, 5, 0, kSeed);
        tftp_timer_set_call_timeout(&t, r.seconds);
        EXPECT_EQ(tftp_timer_wait_ms(&t, 0), r.wait_ms);
    }
}

// The give-up clock, one rule for both modes: no new block for timeout x
// retry (x 1 with retry 0), whatever arrives; the fixed mode also counts
// time-outs in a row, which silence brings to retry at the same moment.
TEST(Timer, GivesUp)
{
    const struct {
        const char *name;
        bool adaptive;
        int32_t seconds;
        uint32_t retry;
        std::vector<Step> steps;
        int64_t now_us;
        bool gave_up, stalled;
    } rows[] = {
        {"fixed: retry 3, two time-outs", false, 1, 3, {{Ev::expired, 0}, {Ev::expired, 0}}, 2 * kSecond, false,
         false},
        {"fixed: retry 3, three time-outs", false, 1, 3, {{Ev::expired, 0}, {Ev::expired, 0}, {Ev::expired, 0}},
         3 * kSecond, true, true},
        {"fixed: retry 0 ends at the first time-out", false, 1, 0, {{Ev::expired, 0}}, kSecond, true, true},
        {"fixed: a datagram starts the count again", false, 1, 3,
         {{Ev::expired, 0}, {Ev::expired, 0}, {Ev::heard, 2 * kSecond}, {Ev::expired, 0}}, 2500000, false, false},
        {"fixed: but not the time without a new block", false, 1, 3,
         {{Ev::expired, 0}, {Ev::expired, 0}, {Ev::heard, 2 * kSecond}, {Ev::expired, 0}}, 3 * kSecond, true, true},
        {"adaptive: silence under retry x timeout", true, 2, 3, {{Ev::expired, 0}}, 6 * kSecond - 1000, false, false},
        {"adaptive: silence of retry x timeout", true, 2, 3, {{Ev::expired, 0}}, 6 * kSecond, true, true},
        {"adaptive: a datagram without a new block puts nothing off", true, 2, 3,
         {{Ev::heard, 3 * kSecond}, {Ev::expired, 0}}, 6 * kSecond, true, true},
        {"adaptive: retry 0 is one timeout", true, 2, 0, {}, 2 * kSecond, true, true},
        {"stall: timeout x retry without a new block", false, 1, 3, {{Ev::heard, 2 * kSecond}}, 3 * kSecond, true,
         true},
        {"stall: just under it", false, 1, 3, {{Ev::heard, 2 * kSecond}}, 3 * kSecond - 1000, false, false},
        {"stall: a new block starts it again", false, 1, 3, {{Ev::moved, 2 * kSecond}}, 4 * kSecond, false, false},
        {"stall: counted in the OACK's timeout", false, 1, 3, {{Ev::oack, 2}}, 6 * kSecond - 1000, false, false},
        {"stall: a timeout below 1 counts as 1 s", false, 0, 3, {}, 3 * kSecond, true, true},
        {"stall: the callback's time is not counted", false, 1, 3, {{Ev::paused, 500000}}, 3400000, false, false},
        {"stall: counted after the callback", false, 1, 3, {{Ev::paused, 500000}}, 3500000, true, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        tftp_timer t;
        tftp_timer_begin(&t, r.adaptive, r.retry, 0, kSeed);
        tftp_timer_set_call_timeout(&t, r.seconds);
        run(&t, r.steps);
        EXPECT_EQ(tftp_timer_gave_up(&t, r.now_us), r.gave_up);
        EXPECT_EQ(tftp_timer_stalled(&t, r.now_us), r.stalled);
    }
}

// The last wait ends at the give-up deadline, in both modes.
TEST(Timer, WaitEndsAtTheDeadline)
{
    tftp_timer t;
    tftp_timer_begin(&t, false, 3, 0, kSeed);
    tftp_timer_set_call_timeout(&t, 1);
    EXPECT_EQ(tftp_timer_wait_ms(&t, 2500000), 500);
    EXPECT_EQ(tftp_timer_wait_ms(&t, 4 * kSecond), 0);
    tftp_timer_begin(&t, true, 3, 0, kSeed);
    tftp_timer_set_call_timeout(&t, 1);
    run(&t, {{Ev::expired, 0}, {Ev::expired, 0}});
    EXPECT_EQ(tftp_timer_wait_ms(&t, 2900000), 100);
}

// A path played against the timer, one packet at a time: each is sent, its
// answer comes rtt later; a wait that runs out first resends it (one
// datagram more from us, and at most one more back). Returns the resends.
struct Path {
    tftp_timer t;
    int64_t now = 0;

    explicit Path(int32_t timeout = 1, uint64_t seed = kSeed)
    {
        tftp_timer_begin(&t, true, 30, 0, seed);
        tftp_timer_set_call_timeout(&t, timeout);
    }
    int trip(int64_t rtt)
    {
        int resends = 0;
        const int64_t answer = now + rtt;
        tftp_timer_sent(&t, now);
        for (;;) {
            const int64_t end = now + (int64_t)tftp_timer_wait_ms(&t, now) * 1000;
            if (end > answer) break;
            now = end;
            tftp_timer_expired(&t);
            tftp_timer_resent(&t, now);
            resends++;
        }
        now = answer;
        tftp_timer_heard(&t, now);
        tftp_timer_moved(&t, now);
        return resends;
    }
    // n round trips of rtt, with up to jitter_us added (a fixed pattern).
    int steady(int n, int64_t rtt, int64_t jitter_us = 0)
    {
        int resends = 0;
        for (int i = 0; i < n; i++) resends += trip(rtt + (jitter_us ? (i * 7919) % (jitter_us + 1) : 0));
        return resends;
    }
};

TEST(Timer, NoResendOnASteadyPath)
{
    for (int64_t rtt : {200, 1000, 10000, 50000, 200000}) {
        SCOPED_TRACE(rtt);
        Path p;
        EXPECT_EQ(p.steady(1, rtt), 0); // the first wait is the timeout
        EXPECT_EQ(p.steady(500, rtt, rtt / 10), 0);
    }
}

// A pause in the path or the server costs at most one resend (and the
// server's answer to it), and nothing after it.
TEST(Timer, APauseCostsOneResendAtMost)
{
    for (int64_t rtt : {200, 1000, 10000, 50000}) {
        for (int64_t pause : {5000, 15000}) {
            SCOPED_TRACE(testing::Message() << rtt << " us path, " << pause << " us pause");
            Path p;
            p.steady(200, rtt, rtt / 20);
            EXPECT_LE(p.trip(rtt + pause), 1);
            EXPECT_EQ(p.steady(500, rtt, rtt / 20), 0);
        }
    }
    // A 15 ms pause on a steady 50 ms path is waited out.
    Path p;
    p.steady(200, 50000, 1000);
    EXPECT_EQ(p.trip(65000), 0);
}

// A 1 s stall: resends while it lasts, each wait longer than the last, and
// none once the path is back.
TEST(Timer, AfterAStallTheRestIsNotResent)
{
    for (int64_t rtt : {1000, 10000, 50000}) {
        SCOPED_TRACE(rtt);
        Path p;
        p.steady(200, rtt, rtt / 20);
        const int during = p.trip(rtt + kSecond);
        EXPECT_GE(during, 1);
        EXPECT_LE(during, 7); // doubling from the floor: 20 ms .. 1.28 s
        EXPECT_EQ(p.steady(500, rtt, rtt / 20), 0);
    }
}

// An answer that comes too soon after a resend answers the first copy: the
// first copy's round trip is taken and the back-off ends; an answer that
// takes as long as the path does after the resend may be the resend's.
TEST(Timer, SpuriousResendUndoesTheBackOff)
{
    Path p;
    p.steady(100, 10000);
    const int64_t rto = p.t.rto_us;
    ASSERT_EQ(rto, 20000);
    // Sent at 0, the wait runs out at 20 ms, the answer comes at 25 ms.
    EXPECT_EQ(p.trip(25000), 1);
    EXPECT_GT(p.t.srtt_us, 10000); // the slow round trip was sampled
    EXPECT_LT(p.t.rto_us, 2 * rto); // and the back-off is gone
    EXPECT_GE(p.t.rto_us, 25000);   // the next wait allows for such a pause

    Path q;
    q.steady(100, 10000);
    // The answer 12 ms after the resend: it may be the resend's (Karn).
    EXPECT_EQ(q.trip(32000), 1);
    EXPECT_EQ(q.t.srtt_us, 10000);
    EXPECT_EQ(q.t.rto_us, 2 * rto);
}

// A server that re-answers only after a whole timeout without any datagram
// (atftpd's upload): each resend starts its wait again. The client's
// resends must leave it such a silence soon, whatever the path and the
// seed: the ACK lost costs at most 3 timeouts. When it answers one copy of
// a block and that answer is lost too (past_at_second, the upload's), a
// second resend at most comes before that silence.
int64_t reanswer_after(bool past_at_second, int32_t timeout, int64_t rtt, uint64_t seed, int *resends)
{
    Path p(timeout, seed);
    p.t.past_at_second = past_at_second;
    if (rtt > 0) p.steady(50, rtt);
    const int64_t sent = p.now, server_timeout = (int64_t)timeout * kSecond;
    tftp_timer_sent(&p.t, sent);
    int64_t last = sent;
    *resends = 0;
    for (int i = 0; i < 40; i++) {
        const int64_t end = last + (int64_t)tftp_timer_wait_ms(&p.t, last) * 1000;
        if (end - last > server_timeout) return last + server_timeout - sent;
        tftp_timer_expired(&p.t);
        tftp_timer_resent(&p.t, end);
        last = end;
        ++*resends;
    }
    return -1;
}

TEST(Timer, ALostAckCostsAtMostThreeTimeouts)
{
    for (bool past_at_second : {false, true}) {
        for (int32_t timeout : {1, 2, 5}) {
            for (int64_t rtt : {-1, 1000, 10000, 50000, 200000, 600000}) {
                for (uint64_t seed = 1; seed <= 50; seed++) {
                    SCOPED_TRACE(testing::Message() << timeout << " s, rtt " << rtt << ", seed " << seed
                                                    << (past_at_second ? ", past at the second" : ""));
                    int resends = 0;
                    const int64_t took = reanswer_after(past_at_second, timeout, rtt, seed, &resends);
                    ASSERT_GE(took, 0);
                    EXPECT_LE(took, 3 * (int64_t)timeout * kSecond);
                    if (past_at_second) {
                        EXPECT_LE(resends, 2);
                    }
                }
            }
        }
    }
}

// The stretch comes from the seed alone: the same seed, the same waits;
// another seed, other waits; never past a quarter over the doubled wait.
TEST(Timer, StretchIsSeededAndBounded)
{
    auto waits = [](uint64_t seed) {
        tftp_timer t;
        tftp_timer_begin(&t, true, 30, 0, seed);
        tftp_timer_set_call_timeout(&t, 1);
        run(&t, trip(kSecond, 50000));
        std::vector<int> w;
        for (int i = 0; i < 8; i++) {
            tftp_timer_expired(&t);
            const int ms = tftp_timer_wait_ms(&t, kSecond);
            EXPECT_GE(ms * 1000, t.rto_us);
            EXPECT_LE(ms * 1000, t.rto_us + t.rto_us / 4 + 1000);
            w.push_back(ms);
        }
        return w;
    };
    EXPECT_EQ(waits(7), waits(7));
    EXPECT_NE(waits(7), waits(8));
}

// What a request asked again asks of the server's timer: the default until
// a round trip is known, then 4 of them, floored and capped.
TEST(Timer, ServerWaitFollowsTheRoundTripKnown)
{
    struct Row {
        const char *name;
        int64_t rtt_us; // 0: none measured
        int32_t timeout;
        int32_t want;
    } rows[] = {
        {"nothing measured", 0, 1, 100000},
        {"a fast path: the floor", 1000, 1, 20000},
        {"12.5 ms: four round trips", 12500, 1, 50000},
        {"a slow path: more than the default", 80000, 1, 320000},
        {"never past the timeout", 400000, 1, 1000000},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        tftp_timer t;
        tftp_timer_begin(&t, true, 5, 0, kSeed);
        tftp_timer_set_call_timeout(&t, r.timeout);
        if (r.rtt_us) run(&t, trip(kSecond, r.rtt_us));
        EXPECT_EQ(tftp_timer_server_wait_us(&t, 100000), r.want);
    }
}

} // namespace

namespace {

// A paced window's ACK: timed by its newest block (Karn's rule per
// block), no undo from the time the window started when it comes soon
// after a resend, and new blocks acknowledged end a back-off.
TEST(TimerPaced, NewestBlockTimesTheWindowAndNewBlocksEndABackOff)
{
    tftp_timer t;
    tftp_timer_begin(&t, true, 5, 0, kSeed);
    tftp_timer_set_call_timeout(&t, 1);
    tftp_timer_sent(&t, 1000);
    tftp_timer_moved(&t, 11000); // 10 ms: the first sample
    // A window paced over 200 ms, its newest block acknowledged 10 ms after
    // it went: still 10 ms.
    tftp_timer_sent(&t, 20000);
    tftp_timer_moved_sent(&t, 230000, 220000);
    EXPECT_EQ(t.srtt_us, 10000);
    const int64_t rto = t.rto_us;
    // A time-out, base sent again, an ACK of blocks sent before it at once
    // after the resend: no sample of the window's 100 ms, the back-off over.
    tftp_timer_sent(&t, 300000);
    tftp_timer_expired(&t);
    EXPECT_GT(t.rto_us, rto);
    tftp_timer_resent(&t, 400000);
    tftp_timer_moved_sent(&t, 400500, 0);
    EXPECT_EQ(t.srtt_us, 10000);
    EXPECT_EQ(t.rto_us, rto);
    // A block sent once after resends gives its sample.
    tftp_timer_resent(&t, 500000);
    tftp_timer_moved_sent(&t, 530000, 510000);
    EXPECT_GT(t.srtt_us, 10000);
}

} // namespace
