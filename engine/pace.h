/* The pace of a windowed upload. A window's blocks sent back to back
 * arrive as one burst: a bottleneck's queue, or a receiver's socket buffer,
 * drops what does not fit, and a receiver that keeps no block out of order
 * (RFC 7440) then needs the rest of the window again. So the blocks go out
 * at a rate, not all at once: cwnd blocks per round trip, starting small,
 * doubling while windows come back whole (slow start), then growing by an
 * eighth of what each ACK takes (a 32nd near the rate of the last cut),
 * cut once for each window that lost a block: halved while the round
 * trip has grown (a queue overflowed), by
 * 3/10 when it has not (a loss on the way, or a receiver's buffer: halving
 * for each would leave a lossy link at a crawl). And since the receiver
 * drops every block after a lost one, each loss costs what went out in the
 * round trip before it was seen: cwnd stays within half the blocks
 * between losses (smoothed, the current stretch counted once it is
 * longer), so that about half a datagram a block goes out again at most
 * (RFC 5348's loss intervals, read as a bound on the waste rather than a
 * fair share). RFC 5681's and RFC 9438's
 * rules, read as a rate: the receiver still acknowledges
 * only at its window's end, so the whole window granted is always sent).
 * The round trip is the pace's own: from the newest block an ACK takes
 * to that ACK (a block sent once only), without the time the window took
 * to go out, and with the time it queued on the way: a rate per round trip
 * that ignored the queue would stay above a slow link's at any cwnd.
 * It reads no clock: every call brings `now`, in microseconds of the
 * monotonic clock. Counts are in 1/256 of a block. */
#ifndef TFTPC_PACE_H
#define TFTPC_PACE_H

#include <stdint.h>

struct tftp_pace {
    int64_t cwnd = 0;      /* blocks per round trip, x 256 */
    int64_t ssthresh = 0;  /* 0: no loss yet (slow start) */
    int64_t rtt_us = 0;    /* smoothed round trip of the newest block an ACK takes */
    int64_t min_rtt_us = 0; /* the shortest sample: the path without a queue */
    int64_t last_rtt_us = 0; /* the latest sample */
    int64_t tokens = 0;    /* blocks that may go now, x 256 */
    int64_t filled_us = 0; /* when tokens were last counted */
    int64_t cap = 0;       /* the most cwnd may grow to, x 256 */
    uint64_t recover = 0;  /* a loss of a block up to here is answered already */
    int64_t max_cwnd = 0;  /* cwnd when the last cut came, x 256; 0: none */
    uint64_t since_loss = 0; /* blocks acknowledged since the last loss */
    uint64_t loss_gap = 0;   /* blocks between losses, smoothed; 0: no loss yet */
};

/* A window of `window` blocks was granted; rtt_us is the round trip known
 * so far (the request's answer), at least 1. */
void tftp_pace_begin(tftp_pace *p, uint16_t window, int64_t rtt_us, int64_t now_us);

/* 0 when a block may go out now; else the microseconds until one may. */
int64_t tftp_pace_wait_us(tftp_pace *p, int64_t now_us);

/* A block went out at now. */
void tftp_pace_sent(tftp_pace *p, int64_t now_us);

/* An ACK took `blocks` new blocks at now; sent_us: when the newest of them
 * went out, 0 when it went out more than once (Karn: no round trip). */
void tftp_pace_acked(tftp_pace *p, uint64_t blocks, int64_t sent_us, int64_t now_us);

/* Block seq was lost (a go-back or a time-out); high: the furthest block
 * sent. The rate is cut once for all losses up to high; each loss after
 * new blocks ends a gap between losses, which bounds cwnd. */
void tftp_pace_lost(tftp_pace *p, uint64_t seq, uint64_t high);

/* Whether `sent` blocks gone out since the receiver last took one are
 * more than its losses make likely without a word from it: a receiver that
 * drops what follows a gap reports the gap once, and that report (or the
 * block it asks for) can be lost too. Five gaps between losses, and what
 * the last round trip holds: a false alarm at random loss is under 1%. */
bool tftp_pace_silent(const tftp_pace *p, uint64_t sent);

/* Whether a go-back's first block should go out twice: a receiver that
 * drops every block after a gap asks for the one it lacks once only, so a
 * second loss of it costs the rest of the window and a time-out; worth a
 * datagram once the window holds more than two gaps between losses. */
bool tftp_pace_resend_twice(const tftp_pace *p, uint16_t window);

#endif
