// The retransmission timer as tables of (event, now) -> wait: RFC 6298's
// arithmetic with its floor, ceiling and back-off, Karn's rule, the fixed
// whole-second wait, and the give-up clock.
#include <gtest/gtest.h>

#include <vector>

#include "engine/timer.h"

namespace {

constexpr int64_t kSecond = 1000000;

enum class Ev { sent, resent, moved, heard, expired, oack };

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
        {"doubled per time-out", true, join({trip(kSecond, 100000), kBackoff}), 600, 100000, 50000, 600000},
        {"doubling stops at the timeout", true, join({trip(kSecond, 100000), kBackoff, kBackoff, kBackoff}), 1000,
         100000, 50000, kSecond},
        {"back-off from the floor", true, join({trip(kSecond, 1000), kBackoff}), 40, 1000, 500, 40000},
        {"a sample ends the back-off", true,
         join({trip(kSecond, 100000), kBackoff, kBackoff, trip(3 * kSecond, 100000)}), 250, 100000, 37500, 250000},
        {"no sample: stays at the timeout", true, kBackoff, 1000, 0, 0, kSecond},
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
        tftp_timer_begin(&t, r.adaptive, 5, 0);
        tftp_timer_set_call_timeout(&t, 1);
        run(&t, r.steps);
        EXPECT_EQ(tftp_timer_wait_ms(&t), r.wait_ms);
        if (!r.adaptive) continue;
        EXPECT_EQ(t.srtt_us, r.srtt);
        EXPECT_EQ(t.rttvar_us, r.rttvar);
        EXPECT_EQ(t.rto_us, r.rto);
    }
}

TEST(Timer, WaitInMillisecondsRoundsUp)
{
    tftp_timer t;
    tftp_timer_begin(&t, true, 5, 0);
    tftp_timer_set_call_timeout(&t, 3);
    EXPECT_EQ(tftp_timer_wait_ms(&t), 3000);
    run(&t, trip(kSecond, 5001)); // 5001 + 4 * 2500 = 15001: the floor
    EXPECT_EQ(tftp_timer_wait_ms(&t), 20);
    run(&t, trip(2 * kSecond, 20001));
    EXPECT_GT(t.rto_us % 1000, 0);
    EXPECT_EQ(tftp_timer_wait_ms(&t), (t.rto_us + 999) / 1000);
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
        tftp_timer_begin(&t, false, 5, 0);
        tftp_timer_set_call_timeout(&t, r.seconds);
        EXPECT_EQ(tftp_timer_wait_ms(&t), r.wait_ms);
    }
}

// The give-up clock: time-outs in a row (fixed), silence (adaptive), and no
// new block for timeout x (retry + 1) whatever arrives.
TEST(Timer, GivesUp)
{
    const struct {
        const char *name;
        bool adaptive;
        int32_t seconds;
        std::vector<Step> steps;
        int64_t now_us;
        bool gave_up, stalled;
    } rows[] = {
        {"fixed: retry 3, two time-outs", false, 1, {{Ev::expired, 0}, {Ev::expired, 0}}, 2 * kSecond, false, false},
        {"fixed: retry 3, three time-outs", false, 1, {{Ev::expired, 0}, {Ev::expired, 0}, {Ev::expired, 0}},
         3 * kSecond, true, false},
        {"fixed: a datagram from the server starts the count again", false, 1,
         {{Ev::expired, 0}, {Ev::expired, 0}, {Ev::heard, 2 * kSecond}, {Ev::expired, 0}}, 3 * kSecond, false, false},
        {"adaptive: silence under retry x timeout", true, 2, {{Ev::expired, 0}}, 6 * kSecond - 1000, false, false},
        {"adaptive: silence of retry x timeout", true, 2, {{Ev::expired, 0}}, 6 * kSecond, true, false},
        {"adaptive: heard from since", true, 2, {{Ev::heard, 3 * kSecond}, {Ev::expired, 0}}, 6 * kSecond, false,
         false},
        {"stall: timeout x (retry + 1) without a new block", false, 1, {{Ev::heard, 3 * kSecond}}, 4 * kSecond, false,
         true},
        {"stall: just under it", false, 1, {{Ev::heard, 3 * kSecond}}, 4 * kSecond - 1000, false, false},
        {"stall: a new block starts it again", false, 1, {{Ev::moved, 2 * kSecond}}, 4 * kSecond, false, false},
        {"stall: counted in the OACK's timeout", false, 1, {{Ev::oack, 2}}, 7 * kSecond, false, false},
        {"stall: a timeout below 1 counts as 1 s", false, 0, {}, 4 * kSecond, false, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        tftp_timer t;
        tftp_timer_begin(&t, r.adaptive, 3, 0);
        tftp_timer_set_call_timeout(&t, r.seconds);
        run(&t, r.steps);
        EXPECT_EQ(tftp_timer_gave_up(&t, r.now_us), r.gave_up);
        EXPECT_EQ(tftp_timer_stalled(&t, r.now_us), r.stalled);
    }
}

} // namespace
