// The retransmission timer: RFC 6298 section 2 with alpha 1/8, beta 1/4 and
// K 4, the fixed whole-second wait, and the give-up clock.
#include "engine/timer.h"

#include <limits.h>

namespace {

// A floor well under the 1 s of RFC 6298 2.4: TFTP replies come from the
// server's own loop, not a delayed-ACK stack, so the round trip measured is
// the one to wait for; 20 ms still covers a scheduler's hiccup on a loaded
// host.
constexpr int64_t kFloorUs = 20000;

int64_t bounded(const tftp_timer *t, int64_t v)
{
    if (v < kFloorUs) v = kFloorUs;
    return v > t->ceiling_us ? t->ceiling_us : v;
}

// A time-out counts against the clock as at least one second.
int64_t per_wait_s(const tftp_timer *t) { return t->seconds < 1 ? 1 : t->seconds; }

void sample(tftp_timer *t, int64_t rtt_us)
{
    if (rtt_us < 0) rtt_us = 0;
    if (!t->sampled) {
        // 2.2: the first measurement.
        t->srtt_us = rtt_us;
        t->rttvar_us = rtt_us / 2;
        t->sampled = true;
    } else {
        // 2.3: RTTVAR first, from the SRTT before this sample.
        int64_t dev = t->srtt_us - rtt_us;
        if (dev < 0) dev = -dev;
        t->rttvar_us = (3 * t->rttvar_us + dev) / 4;
        t->srtt_us = (7 * t->srtt_us + rtt_us) / 8;
    }
    // A new sample ends any back-off (5.7).
    t->rto_us = bounded(t, t->srtt_us + 4 * t->rttvar_us);
}

} // namespace

void tftp_timer_begin(tftp_timer *t, bool adaptive, uint32_t retry, int64_t now_us)
{
    *t = tftp_timer{};
    t->adaptive = adaptive;
    t->retry = retry;
    t->moved_ms = t->heard_ms = now_us / 1000;
}

void tftp_timer_set_call_timeout(tftp_timer *t, int32_t seconds)
{
    t->seconds = seconds;
    const int64_t us = (int64_t)seconds * 1000000;
    t->ceiling_us = us < kFloorUs ? kFloorUs : us;
    t->rto_us = t->ceiling_us;
    t->srtt_us = t->rttvar_us = 0;
    t->sampled = false;
}

void tftp_timer_set_timeout(tftp_timer *t, int32_t seconds) { t->seconds = seconds; }

void tftp_timer_sent(tftp_timer *t, int64_t now_us)
{
    if (t->adaptive && t->timed_us == 0) t->timed_us = now_us;
}

void tftp_timer_resent(tftp_timer *t, int64_t now_us)
{
    (void)now_us;
    t->timed_us = 0;
}

void tftp_timer_heard(tftp_timer *t, int64_t now_us)
{
    t->timeouts = 0;
    t->heard_ms = now_us / 1000;
}

void tftp_timer_moved(tftp_timer *t, int64_t now_us)
{
    t->moved_ms = now_us / 1000;
    if (t->adaptive && t->timed_us != 0) {
        sample(t, now_us - t->timed_us);
        t->timed_us = 0;
    }
}

void tftp_timer_expired(tftp_timer *t)
{
    t->timeouts++;
    if (t->adaptive) t->rto_us = bounded(t, 2 * t->rto_us);
}

bool tftp_timer_gave_up(const tftp_timer *t, int64_t now_us)
{
    // The adaptive timer waits far shorter than the fixed one, so it keeps
    // the caller's budget in wall time instead of in time-outs.
    if (!t->adaptive) return t->timeouts >= t->retry;
    return now_us / 1000 - t->heard_ms >= per_wait_s(t) * (int64_t)t->retry * 1000;
}

bool tftp_timer_stalled(const tftp_timer *t, int64_t now_us)
{
    // Pure silence runs out of time-outs one wait earlier, so this only ends
    // transfers that datagrams keep alive without moving them.
    return now_us / 1000 - t->moved_ms >= per_wait_s(t) * ((int64_t)t->retry + 1) * 1000;
}

int tftp_timer_wait_ms(const tftp_timer *t)
{
    if (t->adaptive) {
        const int64_t ms = (t->rto_us + 999) / 1000;
        return ms < 1 ? 1 : (int)ms;
    }
    // A negative wait would block epoll for ever, and seconds x 1000 wraps
    // in 32 bits above INT_MAX / 1000 seconds.
    if (t->seconds <= 0) return 0;
    if (t->seconds > INT_MAX / 1000) return INT_MAX / 1000 * 1000;
    return t->seconds * 1000;
}
