// The upload's pace driven with explicit times: how many blocks it lets go
// in a stretch of time before and after a loss, the burst it allows after
// a silence, one halving per window, and a round trip that is the newest
// acknowledged block's, whatever time the window took to go out.
#include <gtest/gtest.h>

#include "engine/pace.h"

namespace {

constexpr int64_t kMs = 1000;

// Sends every block the pace allows from `from` until `until`, waking when
// it says; the blocks sent, numbered on from *seq.
int send_for(tftp_pace *p, int64_t from, int64_t until, uint64_t *seq)
{
    int n = 0;
    for (int64_t now = from; now < until;) {
        const int64_t later = tftp_pace_wait_us(p, now);
        if (later > 0) {
            now += later;
            continue;
        }
        tftp_pace_sent(p, now);
        ++*seq;
        n++;
    }
    return n;
}

// The largest number of blocks let go at one instant, woken as told.
int largest_burst(tftp_pace *p, int64_t from, int64_t until, uint64_t *seq)
{
    int most = 0, here = 0;
    int64_t at = -1;
    for (int64_t now = from; now < until;) {
        const int64_t later = tftp_pace_wait_us(p, now);
        if (later > 0) {
            now += later;
            continue;
        }
        here = now == at ? here + 1 : 1;
        at = now;
        if (here > most) most = here;
        tftp_pace_sent(p, now);
        ++*seq;
    }
    return most;
}

TEST(Pace, AFastPathSendsASmallWindowAtOnce)
{
    // 0.1 ms round trips (loopback): a window of 16 goes out in one burst,
    // now and after each ACK, as it did unpaced.
    tftp_pace p;
    tftp_pace_begin(&p, 16, 100, 0);
    uint64_t seq = 0;
    int64_t now = 0;
    for (int w = 0; w < 4; w++) {
        for (int i = 0; i < 16; i++) {
            ASSERT_EQ(tftp_pace_wait_us(&p, now), 0) << "window " << w << " block " << i;
            tftp_pace_sent(&p, now);
            ++seq;
        }
        tftp_pace_acked(&p, 16, now, now + 100);
        now += 100;
    }
}

TEST(Pace, RateHalvesOnceForAWindowThatLostBlocks)
{
    // 10 ms round trips, 32 blocks per round trip to start, paced at twice
    // that in slow start: 640 blocks in 100 ms, a burst aside.
    tftp_pace p;
    tftp_pace_begin(&p, 256, 10 * kMs, 0);
    uint64_t seq = 0;
    const int before = send_for(&p, 0, 100 * kMs, &seq);
    EXPECT_NEAR(before, 640, 8);
    // Three losses in what was sent: one halving, to 16 a round trip, paced
    // at 5/4 of it: 200 in 100 ms.
    tftp_pace_lost(&p, 10, seq);
    tftp_pace_lost(&p, 20, seq);
    tftp_pace_lost(&p, 300, seq);
    const int after = send_for(&p, 1000 * kMs, 1100 * kMs, &seq);
    EXPECT_NEAR(after, 200, 8);
    // A loss of a block sent after the halving halves again.
    tftp_pace_lost(&p, seq, seq);
    EXPECT_NEAR(send_for(&p, 2000 * kMs, 2100 * kMs, &seq), 100, 8);
}

TEST(Pace, ALossWithoutAQueueCutsLess)
{
    // Round trips steady at 10 ms: a loss there is the link's or the
    // receiver's, and cuts by 3/10; after a round trip grown to 30 ms (a
    // queue), one halves.
    tftp_pace p;
    tftp_pace_begin(&p, 256, 10 * kMs, 0);
    tftp_pace_acked(&p, 32, 1000 * kMs, 1010 * kMs);
    p.since_loss = 100000; // a long clean stretch: the loss bound is far above
    const int64_t cwnd = p.cwnd;
    tftp_pace_lost(&p, 40, 100);
    EXPECT_EQ(p.cwnd, cwnd * 7 / 10);
    const int64_t after = p.cwnd;
    tftp_pace_acked(&p, 0, 2000 * kMs, 2030 * kMs);
    tftp_pace_lost(&p, 200, 300);
    EXPECT_EQ(p.cwnd, after / 2);
}

TEST(Pace, LossesEveryHundredBlocksHoldTheRateToHalfOfThat)
{
    // A window of 1024 over 10 ms, one go-back per 100 blocks taken: what
    // goes out in a round trip settles within a few losses near 50 blocks,
    // whatever slow start reached, so a receiver that drops the rest of a window after each
    // loss gets about half a block again per block. Once the losses stop,
    // the rate grows past it; a long silence is then no longer alarming.
    tftp_pace p;
    tftp_pace_begin(&p, 1024, 10 * kMs, 0);
    int64_t now = 0;
    uint64_t high = 0;
    for (int i = 0; i < 60; i++) {
        for (int a = 0; a < 4; a++) {
            now += 10 * kMs;
            tftp_pace_acked(&p, 25, now - 10 * kMs, now);
        }
        high += 100;
        tftp_pace_lost(&p, high - 50, high);
        if (i >= 5) {
            EXPECT_LE(p.cwnd, 50 * 256) << "loss " << i;
        }
    }
    EXPECT_GE(p.cwnd, 20 * 256) << "held, not collapsed";
    EXPECT_FALSE(tftp_pace_silent(&p, 500)) << "five gaps and the round trip's blocks are usual";
    EXPECT_TRUE(tftp_pace_silent(&p, 700));
    EXPECT_TRUE(tftp_pace_resend_twice(&p, 1024));
    EXPECT_FALSE(tftp_pace_resend_twice(&p, 64)) << "a window of less than two gaps loses little";
    for (int a = 0; a < 100; a++) {
        now += 10 * kMs;
        tftp_pace_acked(&p, 50, now - 10 * kMs, now);
    }
    EXPECT_GT(p.cwnd, 200 * 256);
    EXPECT_FALSE(tftp_pace_silent(&p, 1024));
}

TEST(Pace, ALargeWindowStartsAtAnEighthOfItself)
{
    // 4096 over 50 ms: 512 a round trip, paced at twice that, so the first
    // window goes in four round trips, not 64.
    tftp_pace p;
    tftp_pace_begin(&p, 4096, 50 * kMs, 0);
    uint64_t seq = 0;
    EXPECT_NEAR(send_for(&p, 0, 200 * kMs, &seq), 4096, 40);
}

TEST(Pace, GrowsWhileWindowsComeBackWhole)
{
    tftp_pace p;
    tftp_pace_begin(&p, 1024, 10 * kMs, 0);
    uint64_t seq = 0;
    int64_t now = 0;
    int last = 0;
    for (int w = 0; w < 3; w++) {
        const int n = send_for(&p, now, now + 100 * kMs, &seq);
        EXPECT_GT(n, last) << "window " << w;
        last = n;
        now += 100 * kMs;
        tftp_pace_acked(&p, (uint64_t)n, now - 1, now + 10 * kMs);
        now += 10 * kMs;
    }
}

TEST(Pace, BurstAfterSilenceIsBoundedByTheRate)
{
    // One block per 10 ms round trip after losses: a silence of a second
    // lets 2 blocks go at once, not a window.
    tftp_pace p;
    tftp_pace_begin(&p, 64, 10 * kMs, 0);
    for (uint64_t i = 1; i <= 6; i++) tftp_pace_lost(&p, i, i);
    uint64_t seq = 0;
    EXPECT_EQ(largest_burst(&p, 1000 * kMs, 1200 * kMs, &seq), 2);
    // A fast one lets a send call's worth go at once, no more.
    tftp_pace_begin(&p, 4096, 100, 0);
    EXPECT_EQ(largest_burst(&p, 1000 * kMs, 1001 * kMs, &seq), 32);
}

TEST(Pace, RoundTripIsTheNewestBlocksAndRisesFast)
{
    // A window paced over 50 ms, its ACK 10 ms after its last block: the
    // round trip stays 10 ms.
    tftp_pace p;
    tftp_pace_begin(&p, 256, 10 * kMs, 0);
    for (int64_t s = 1; s <= 256; s++) tftp_pace_sent(&p, s * 200);
    tftp_pace_acked(&p, 256, 256 * 200, 256 * 200 + 10 * kMs);
    EXPECT_EQ(p.rtt_us, 10 * kMs);
    // A block sent again gives no sample, whenever its ACK comes.
    tftp_pace_acked(&p, 1, 0, 1100 * kMs);
    EXPECT_EQ(p.rtt_us, 10 * kMs);
    // A queue that builds: 250 ms samples take the round trip most of the
    // way in two ACKs, so the pace follows a slow link within two windows.
    tftp_pace_acked(&p, 64, 2000 * kMs, 2250 * kMs);
    tftp_pace_acked(&p, 64, 3000 * kMs, 3250 * kMs);
    EXPECT_GE(p.rtt_us, 180 * kMs);
    // and comes down slowly.
    tftp_pace_acked(&p, 64, 4000 * kMs, 4010 * kMs);
    EXPECT_GE(p.rtt_us, 150 * kMs);
}

} // namespace
