// The retransmission timer: RFC 6298 section 2 with alpha 1/8, beta 1/4 and
// K 4 over a floor that grows with the round trip, a bounded back-off with
// a random stretch, spurious-resend detection, the fixed whole-second wait,
// and the give-up clock.
#include "engine/timer.h"

#include <limits.h>

namespace {

// A floor well under the 1 s of RFC 6298 2.4: TFTP replies come from the
// server's own loop, not a delayed-ACK stack, so the round trip measured is
// the one to wait for; 20 ms still covers a scheduler's hiccup on a loaded
// host.
constexpr int64_t kFloorUs = 20000;

// On a steady path RTTVAR shrinks to a fraction of a millisecond and
// SRTT + 4 RTTVAR ends the wait just after the reply is due: the margin
// above SRTT is at least half of it plus 5 ms, so a short pause on the path
// or in the server is waited out rather than answered with a resend.
constexpr int64_t kMinVarUs = 5000;

// A backed-off wait goes a quarter past the timeout, and no further: past
// it, so resends never come once per timeout in step with a server that
// re-answers only after a whole timeout of silence; no further, so a
// server that gives up after a few of its own timeouts still hears from
// us, and a link that comes back is seen soon.
constexpr int64_t kPastTimeoutNum = 5, kPastTimeoutDen = 4;

// An answer that comes sooner than this share of the shortest round trip
// after a resend cannot be the resend's.
constexpr int64_t kSpuriousNum = 3, kSpuriousDen = 4;

int64_t bounded(int64_t v, int64_t ceiling)
{
    if (v < kFloorUs) v = kFloorUs;
    return v > ceiling ? ceiling : v;
}

int64_t estimate(const tftp_timer *t)
{
    int64_t margin = 4 * t->rttvar_us;
    const int64_t least = t->srtt_us / 2 + kMinVarUs;
    if (margin < least) margin = least;
    return bounded(t->srtt_us + margin, t->ceiling_us);
}

// A time-out counts against the clock as at least one second.
int64_t per_wait_s(const tftp_timer *t) { return t->seconds < 1 ? 1 : t->seconds; }

int64_t limit_ms(const tftp_timer *t) { return per_wait_s(t) * (int64_t)(t->retry < 1 ? 1 : t->retry) * 1000; }

// splitmix64: a fixed sequence for a seed, which is all a stretch needs.
uint64_t next_rand(tftp_timer *t)
{
    uint64_t z = (t->rand += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

void sample(tftp_timer *t, int64_t rtt_us)
{
    if (rtt_us < 0) rtt_us = 0;
    if (!t->sampled) {
        // 2.2: the first measurement.
        t->srtt_us = rtt_us;
        t->rttvar_us = rtt_us / 2;
        t->min_rtt_us = rtt_us;
        t->sampled = true;
    } else {
        // 2.3: RTTVAR first, from the SRTT before this sample.
        int64_t dev = t->srtt_us - rtt_us;
        if (dev < 0) dev = -dev;
        t->rttvar_us = (3 * t->rttvar_us + dev) / 4;
        t->srtt_us = (7 * t->srtt_us + rtt_us) / 8;
        if (rtt_us < t->min_rtt_us) t->min_rtt_us = rtt_us;
    }
    // A new sample ends any back-off (5.7).
    t->rto_us = estimate(t);
    t->stretch_us = 0;
}

} // namespace

void tftp_timer_begin(tftp_timer *t, bool adaptive, uint32_t retry, int64_t now_us, uint64_t seed)
{
    *t = tftp_timer{};
    t->adaptive = adaptive;
    t->retry = retry;
    t->rand = seed;
    t->moved_ms = t->heard_ms = now_us / 1000;
}

void tftp_timer_set_call_timeout(tftp_timer *t, int32_t seconds)
{
    t->seconds = seconds;
    const int64_t us = (int64_t)seconds * 1000000;
    t->ceiling_us = us < kFloorUs ? kFloorUs : us;
    t->rto_us = t->ceiling_us;
    t->srtt_us = t->rttvar_us = t->min_rtt_us = 0;
    t->sampled = false;
}

void tftp_timer_set_timeout(tftp_timer *t, int32_t seconds)
{
    t->seconds = seconds;
    const int64_t us = (int64_t)(seconds < 1 ? 1 : seconds) * 1000000;
    t->ceiling_us = us;
    if (t->sampled) t->rto_us = estimate(t);
    else if (t->rto_us > us) t->rto_us = us;
}

void tftp_timer_sent(tftp_timer *t, int64_t now_us)
{
    if (!t->adaptive) return;
    t->armed_us = now_us;
    if (t->timed_us == 0) t->timed_us = now_us;
    if (t->first_us == 0) t->first_us = now_us;
}

void tftp_timer_resent(tftp_timer *t, int64_t now_us)
{
    t->timed_us = 0;
    t->resent_us = now_us;
    t->armed_us = now_us;
}

void tftp_timer_heard(tftp_timer *t, int64_t now_us)
{
    t->timeouts = 0;
    t->heard_ms = now_us / 1000;
    t->heard_any = true;
}

void tftp_timer_moved(tftp_timer *t, int64_t now_us)
{
    t->moved_ms = now_us / 1000;
    if (!t->adaptive) return;
    t->armed_us = now_us;
    if (t->timed_us != 0) {
        sample(t, now_us - t->timed_us);
    } else if (t->resent_us != 0 && t->first_us != 0 && t->sampled &&
               (now_us - t->resent_us) * kSpuriousDen < t->min_rtt_us * kSpuriousNum) {
        // The first copy's answer: the path was slow, not lossy. Its
        // round trip is a sample, which ends the back-off and makes the
        // next wait allow for such a pause.
        sample(t, now_us - t->first_us);
    }
    t->timed_us = t->first_us = t->resent_us = 0;
}

void tftp_timer_moved_sent(tftp_timer *t, int64_t now_us, int64_t sent_us)
{
    // Karn's rule per block: the newest block acknowledged went out once,
    // whatever else went again since.
    t->timed_us = sent_us;
    // An ACK soon after a resend answers blocks sent before it, not a slow
    // first copy: no undo from the time the window started, which would
    // take the whole window's time for a round trip.
    t->resent_us = 0;
    tftp_timer_moved(t, now_us);
    // New blocks acknowledged end a back-off even without a sample, as TCP
    // stacks do: after a time-out a window goes again, all copies, and each
    // later loss in it would wait the backed-off time.
    if (sent_us == 0 && t->adaptive && t->sampled) {
        t->rto_us = estimate(t);
        t->stretch_us = 0;
    }
}

void tftp_timer_restart(tftp_timer *t, int64_t now_us)
{
    t->moved_ms = now_us / 1000;
    t->timeouts = 0;
    t->timed_us = t->first_us = t->resent_us = 0;
}

int32_t tftp_timer_server_wait_us(const tftp_timer *t, int32_t unknown_us)
{
    constexpr int64_t kRtts = 4, kMinUs = 20000;
    if (!t->sampled) return unknown_us;
    const int64_t us = kRtts * t->srtt_us > kMinUs ? kRtts * t->srtt_us : kMinUs;
    const int64_t cap = (int64_t)(t->seconds < 1 ? 1 : t->seconds) * 1000000;
    return (int32_t)(us < cap ? us : cap);
}

void tftp_timer_expired(tftp_timer *t)
{
    t->timeouts++;
    if (!t->adaptive) return;
    // Within half the timeout, straight past it: a wait just under the
    // timeout would restart such a server's wait as surely as one of it.
    const int64_t past = kPastTimeoutNum * t->ceiling_us / kPastTimeoutDen;
    const int64_t rto = 2 * t->rto_us;
    const bool jump = 2 * rto >= t->ceiling_us || (t->past_at_second && t->timeouts >= 2);
    t->rto_us = jump ? past : bounded(rto, past);
    // Up to a quarter more, at random: two timers that double from the
    // same start never meet again.
    t->stretch_us = (int64_t)(next_rand(t) % (uint64_t)(t->rto_us / 4 + 1));
}

void tftp_timer_paused(tftp_timer *t, int64_t paused_us)
{
    if (paused_us <= 0) return;
    t->timed_us = 0;
    if (t->armed_us != 0) t->armed_us += paused_us;
    t->moved_ms += paused_us / 1000;
    t->heard_ms += paused_us / 1000;
}

bool tftp_timer_gave_up(const tftp_timer *t, int64_t now_us)
{
    if (!t->adaptive && t->timeouts >= t->retry) return true;
    return tftp_timer_stalled(t, now_us);
}

bool tftp_timer_stalled(const tftp_timer *t, int64_t now_us) { return tftp_timer_idle_ms(t, now_us) >= limit_ms(t); }

int64_t tftp_timer_idle_ms(const tftp_timer *t, int64_t now_us) { return now_us / 1000 - t->moved_ms; }

int64_t tftp_timer_interval_ms(const tftp_timer *t)
{
    if (t->adaptive) {
        int64_t ms = (t->rto_us + t->stretch_us + 999) / 1000;
        return ms < 1 ? 1 : ms;
    }
    // A negative wait would block epoll for ever, and seconds x 1000 wraps
    // in 32 bits above INT_MAX / 1000 seconds.
    if (t->seconds <= 0) return 0;
    return t->seconds > INT_MAX / 1000 ? INT_MAX / 1000 * 1000 : (int64_t)t->seconds * 1000;
}

int tftp_timer_wait_ms(const tftp_timer *t, int64_t now_us)
{
    int64_t ms = tftp_timer_interval_ms(t);
    if (ms == 0) return 0;
    if (t->adaptive && t->steady && t->armed_us != 0) {
        ms -= (now_us - t->armed_us) / 1000;
        if (ms < 0) ms = 0;
    }
    // The last wait ends when the give-up deadline comes.
    int64_t left = limit_ms(t) - tftp_timer_idle_ms(t, now_us);
    if (left < 0) left = 0;
    return (int)(ms < left ? ms : left);
}
