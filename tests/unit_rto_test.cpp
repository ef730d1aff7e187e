// The adaptive retransmission timer: RFC 6298's arithmetic, its floor and
// ceiling, and the back-off a new sample ends.
#include <gtest/gtest.h>

#include <vector>

#include "engine/rto.h"

namespace {

constexpr int64_t kSecond = 1000000;

// An event: a sample of us microseconds, or a back-off (us < 0).
struct Row {
    const char *name;
    std::vector<int64_t> events;
    int64_t srtt, rttvar, rto;
};

constexpr int64_t kBackoff = -1;

TEST(Rto, SamplesAndBackOff)
{
    const Row rows[] = {
        {"none: the call's timeout", {}, 0, 0, kSecond},
        {"first sample", {100000}, 100000, 50000, 300000},
        {"steady second sample", {100000, 100000}, 100000, 37500, 250000},
        // RTTVAR is taken from the SRTT before the new sample.
        {"a slower second sample", {100000, 200000}, 112500, 62500, 362500},
        {"floor 20 ms", {1000}, 1000, 500, 20000},
        {"ceiling: the timeout", {2 * kSecond}, 2 * kSecond, kSecond, kSecond},
        {"doubled per time-out", {100000, kBackoff}, 100000, 50000, 600000},
        {"doubling stops at the timeout", {100000, kBackoff, kBackoff, kBackoff}, 100000, 50000, kSecond},
        {"back-off from the floor", {1000, kBackoff}, 1000, 500, 40000},
        {"a sample ends the back-off", {100000, kBackoff, kBackoff, 100000}, 100000, 37500, 250000},
        {"no sample: stays at the timeout", {kBackoff}, 0, 0, kSecond},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        tftp_rto t;
        tftp_rto_init(&t, kSecond);
        for (int64_t e : r.events) {
            if (e == kBackoff) tftp_rto_backoff(&t);
            else tftp_rto_sample(&t, e);
        }
        EXPECT_EQ(t.srtt_us, r.srtt);
        EXPECT_EQ(t.rttvar_us, r.rttvar);
        EXPECT_EQ(t.rto_us, r.rto);
    }
}

TEST(Rto, WaitInMillisecondsRoundsUp)
{
    tftp_rto t;
    tftp_rto_init(&t, 3 * kSecond);
    EXPECT_EQ(tftp_rto_wait_ms(&t), 3000);
    tftp_rto_sample(&t, 5001); // 5001 + 4 * 2500 = 15001: the floor
    EXPECT_EQ(tftp_rto_wait_ms(&t), 20);
    tftp_rto_sample(&t, 20001);
    EXPECT_GT(t.rto_us % 1000, 0);
    EXPECT_EQ(tftp_rto_wait_ms(&t), (t.rto_us + 999) / 1000);
}

} // namespace
