// A windowed upload's send rate: slow start, additive growth, a cut per
// window that lost a block, a bound from the blocks between losses, and a
// token bucket that spreads the blocks.
#include "engine/pace.h"

#include "engine/mmsg.h"

namespace {

constexpr int64_t kOne = 256; // one block

// Ten blocks is TCP's first window (RFC 6928); a TFTP block is smaller
// than a segment of a fast link, and a window of 32 blocks of 1408 bytes
// (45 KB) fits the queues the client is likely to meet. A window of
// thousands was asked for a long fat path, and the first ACK comes only
// after all of it: an eighth of it to start, or the first window alone
// would take tens of round trips.
constexpr int64_t kFirstCwnd = 32 * kOne;
constexpr int64_t kFirstShare = 8;

// A rate above one window per round trip changes nothing but the burst:
// growth stops well past it.
constexpr int64_t kCapWindows = 16;

// The burst the bucket lets go at once: half a millisecond of the rate,
// at least 2 blocks, at most what one send call takes. A queue that holds
// fewer blocks than that is overrun at any rate.
constexpr int64_t kBurstUs = 500;
constexpr int64_t kMinBurst = 2 * kOne;
constexpr int64_t kMaxBurst = TFTP_BATCH_MAX * kOne;

// cwnd within half the blocks between losses: what goes out in the round
// trip until a loss shows (at the pace's 5/4) is then about 5/8 of them.
constexpr int64_t kWasteNum = 1, kWasteDen = 2;
constexpr int64_t kMinWasteCap = 2 * kOne;

bool slow_start(const tftp_pace *p) { return p->ssthresh == 0 || p->cwnd < p->ssthresh; }

// The pace runs a little ahead of cwnd per round trip, as TCP paces at 2x
// in slow start and 1.2x after it (RFC 9438 4.1's pacing gain): the ACK
// of a window comes a round trip after its last block, so a window sent
// over exactly one round trip would arrive at half the rate.
int64_t gain_num(const tftp_pace *p) { return slow_start(p) ? 2 : 5; }
int64_t gain_den(const tftp_pace *p) { return slow_start(p) ? 1 : 4; }

// Blocks x 256 that elapsed_us earns at the current rate.
int64_t earned(const tftp_pace *p, int64_t elapsed_us)
{
    return elapsed_us * gain_num(p) * p->cwnd / (gain_den(p) * p->rtt_us);
}

int64_t burst(const tftp_pace *p)
{
    const int64_t b = earned(p, kBurstUs);
    return b < kMinBurst ? kMinBurst : b > kMaxBurst ? kMaxBurst : b;
}

// After slow start cwnd grows by an eighth of what each ACK takes, and by
// a 32nd within a tenth of where the last cut came: the path gave out
// there, and a receiver that drops what follows a loss costs a round trip
// of blocks each time it is passed (CUBIC's plateau, RFC 9438 4.2, in two
// steps).
int64_t growth_share(const tftp_pace *p)
{
    const bool near = p->max_cwnd > 0 && p->cwnd * 10 > p->max_cwnd * 9 && p->cwnd * 10 < p->max_cwnd * 11;
    return near ? 32 : 8;
}

// The loss bound on cwnd; 0: none (no loss yet).
int64_t waste_cap(const tftp_pace *p)
{
    if (p->loss_gap == 0) return 0;
    const uint64_t gap = p->since_loss > p->loss_gap ? p->since_loss : p->loss_gap;
    // A gap of millions of blocks bounds nothing: the window cap holds.
    if (gap > (uint64_t)p->cap / kOne) return p->cap;
    const int64_t c = (int64_t)gap * kOne * kWasteNum / kWasteDen;
    return c < kMinWasteCap ? kMinWasteCap : c;
}

void refill(tftp_pace *p, int64_t now_us)
{
    const int64_t elapsed = now_us - p->filled_us;
    if (elapsed <= 0) return;
    p->filled_us = now_us;
    const int64_t depth = burst(p);
    // Seconds of silence would overflow the product: the bucket is full
    // long before.
    p->tokens = elapsed > 10000000 ? depth : p->tokens + earned(p, elapsed);
    if (p->tokens > depth) p->tokens = depth;
}

} // namespace

void tftp_pace_begin(tftp_pace *p, uint16_t window, int64_t rtt_us, int64_t now_us)
{
    *p = tftp_pace{};
    p->cwnd = (int64_t)window * kOne / kFirstShare;
    if (p->cwnd < kFirstCwnd) p->cwnd = kFirstCwnd;
    p->cap = kCapWindows * (int64_t)(window < 4 ? 4 : window) * kOne;
    p->rtt_us = rtt_us < 1 ? 1 : rtt_us;
    p->filled_us = now_us;
    p->tokens = burst(p);
}

int64_t tftp_pace_wait_us(tftp_pace *p, int64_t now_us)
{
    refill(p, now_us);
    if (p->tokens >= kOne) return 0;
    const int64_t per_us = gain_num(p) * p->cwnd;
    const int64_t need = (kOne - p->tokens) * gain_den(p) * p->rtt_us;
    const int64_t us = (need + per_us - 1) / per_us;
    return us < 1 ? 1 : us;
}

void tftp_pace_sent(tftp_pace *p, int64_t now_us)
{
    refill(p, now_us);
    p->tokens -= kOne;
}

void tftp_pace_acked(tftp_pace *p, uint64_t blocks, int64_t sent_us, int64_t now_us)
{
    if (sent_us > 0) {
        int64_t s = now_us - sent_us;
        if (s < 1) s = 1;
        // Up at once by half, down slowly: a queue that builds must slow
        // the pace within a window or two, and few samples come (one a
        // window) once it does.
        p->rtt_us = s > p->rtt_us ? (p->rtt_us + s) / 2 : (7 * p->rtt_us + s) / 8; // at least 1, as both are
        if (p->min_rtt_us == 0 || s < p->min_rtt_us) p->min_rtt_us = s;
        p->last_rtt_us = s;
    }
    p->since_loss += blocks;
    const int64_t add = (int64_t)blocks * kOne;
    // Growth stops at the cap and at the loss bound; it never lowers cwnd.
    const int64_t waste = waste_cap(p);
    int64_t limit = waste > 0 && waste < p->cap ? waste : p->cap;
    if (limit < p->cwnd) limit = p->cwnd;
    const int64_t grown = p->cwnd + (slow_start(p) ? add : add / growth_share(p));
    p->cwnd = grown < limit ? grown : limit;
}

void tftp_pace_lost(tftp_pace *p, uint64_t seq, uint64_t high)
{
    const uint64_t first = (uint64_t)(p->cwnd / kOne);
    if (seq > p->recover) {
        p->recover = high;
        // No queue seen when the latest round trip is within a quarter of
        // the shortest one.
        const bool queued = p->last_rtt_us == 0 || 4 * p->last_rtt_us > 5 * p->min_rtt_us;
        p->max_cwnd = p->cwnd;
        p->cwnd = queued ? p->cwnd / 2 : p->cwnd * 7 / 10;
    }
    // Every go-back costs what was on its way, a second one in the same
    // round trip too: each that follows new blocks ends a gap between
    // losses (time-outs in a row are one). The first gap is taken as at
    // least a round trip's blocks: one loss early in the transfer says
    // little of the link.
    if (p->since_loss > 0 || p->loss_gap == 0) {
        const uint64_t gap = p->loss_gap == 0 && p->since_loss < first ? first : p->since_loss;
        p->loss_gap = p->loss_gap == 0 ? gap : (7 * p->loss_gap + gap) / 8;
        if (p->loss_gap == 0) p->loss_gap = 1;
        p->since_loss = 0;
    }
    const int64_t waste = waste_cap(p);
    if (p->cwnd > waste) p->cwnd = waste;
    if (p->cwnd < kOne) p->cwnd = kOne;
    p->ssthresh = p->cwnd;
}

bool tftp_pace_resend_twice(const tftp_pace *p, uint16_t window)
{
    return p->loss_gap != 0 && window > 2 * p->loss_gap;
}

bool tftp_pace_silent(const tftp_pace *p, uint64_t sent)
{
    constexpr uint64_t kSilentGaps = 5;
    return p->loss_gap != 0 && sent > kSilentGaps * p->loss_gap + 2 * (uint64_t)(p->cwnd / kOne);
}
