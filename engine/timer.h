/* The retransmission timer: every decision on how long to wait for a reply
 * and when to give up. Two modes: fixed, the whole-second wait of the
 * existing calls (the request's timeout, then the one an OACK names);
 * adaptive, RFC 6298's estimator (smoothed round trip and its variation)
 * with a floor that grows with the round trip, a ceiling of the timeout in
 * force, and Karn's rule: a reply times only a packet sent once. A
 * time-out doubles the adaptive wait up to a quarter past the timeout, with
 * a random stretch, so its resends never keep step with a server that
 * re-answers only after a whole timeout of silence; an answer too quick to
 * be the resend's shows the resend was spurious and undoes the back-off.
 * The give-up rule, one for both modes: the transfer ends when no new block
 * has been received or acknowledged for timeout x retry seconds (timeout x
 * 1 with retry 0), whatever else arrives; the fixed mode also ends after
 * `retry` time-outs in a row, which silence reaches at the same moment.
 * It reads no clock and draws no random number of its own: every event
 * brings `now`, in microseconds of the monotonic clock (engine/clock.h),
 * and the stretch comes from the seed given at the start. */
#ifndef TFTPC_TIMER_H
#define TFTPC_TIMER_H

#include <stdint.h>

struct tftp_timer {
    bool adaptive = false;
    int32_t seconds = 0;    /* the timeout in force: the request's, then the OACK's */
    uint32_t retry = 0;     /* consecutive time-outs allowed (unsigned) */
    uint32_t timeouts = 0;  /* consecutive time-outs so far */
    /* Estimator, in microseconds. */
    int64_t srtt_us = 0;
    int64_t rttvar_us = 0;
    int64_t min_rtt_us = 0; /* the shortest sample */
    int64_t rto_us = 0;     /* the current adaptive wait, back-off included */
    int64_t stretch_us = 0; /* the random part added to a backed-off wait */
    int64_t ceiling_us = 0; /* the timeout in force */
    bool sampled = false;   /* a first sample has come */
    int64_t timed_us = 0;   /* when the packet being timed went out; 0: none */
    int64_t first_us = 0;   /* when the packet now awaited first went out; 0: none */
    int64_t resent_us = 0;  /* when it last went out again; 0: not since */
    uint64_t rand = 0;      /* the stretch's generator state */
    /* Adaptive, steady: the wait runs from the last send, or the last new
     * block, and a datagram that changes nothing does not start it again.
     * A server that re-acknowledges each second of silence would otherwise
     * hold off a backed-off wait longer than that for ever. */
    bool steady = false;
    int64_t armed_us = 0;   /* when the running wait started; 0: not yet */
    /* Adaptive: the second time-out in a row goes straight past the
     * timeout. A resend that drew no answer met a receiver that answers
     * one copy of a block only, or lost that answer too: more resends
     * within its timeout only put off the ACK its silence would bring. */
    bool past_at_second = false;
    /* Give-up clock, in milliseconds. */
    int64_t moved_ms = 0;   /* the last new block, or the start */
    int64_t heard_ms = 0;   /* the last datagram from the server, or the start */
    bool heard_any = false; /* a datagram of the transfer came from the server */
};

/* Starts the clock of a transfer: fixed or adaptive, retry time-outs
 * allowed; seed makes the stretch of backed-off waits (any value). */
void tftp_timer_begin(tftp_timer *t, bool adaptive, uint32_t retry, int64_t now_us, uint64_t seed);

/* The call's timeout in seconds: the fixed wait, and the adaptive one's
 * first value and ceiling (RFC 6298 2.1 says 1 s; this client's timeout is
 * at least that, and no sooner a guess than the fixed timer's). */
void tftp_timer_set_call_timeout(tftp_timer *t, int32_t seconds);

/* The timeout an OACK granted: the fixed wait, the adaptive ceiling and the
 * give-up clock's unit. */
void tftp_timer_set_timeout(tftp_timer *t, int32_t seconds);

/* A packet went out for the first time: the reply that moves the transfer
 * next gives a round-trip sample, unless a resend comes between. */
void tftp_timer_sent(tftp_timer *t, int64_t now_us);

/* A packet went out again: a reply may answer either copy (Karn). */
void tftp_timer_resent(tftp_timer *t, int64_t now_us);

/* A datagram of the transfer came from the server. */
void tftp_timer_heard(tftp_timer *t, int64_t now_us);

/* A new block was received (download) or acknowledged (upload): the give-up
 * clock starts again, and the packet timed gives its sample. An answer
 * sooner after a resend than the path could carry the resend there and
 * back answers the first copy: the resend was spurious, its back-off is
 * undone and the first copy's round trip is the sample. */
void tftp_timer_moved(tftp_timer *t, int64_t now_us);

/* tftp_timer_moved for a paced window, whose first block went out long
 * before its last: the sample is the round trip of the newest block
 * acknowledged, sent at sent_us (0: it went out again, no sample), and
 * an answer soon after a resend undoes no back-off. */
void tftp_timer_moved_sent(tftp_timer *t, int64_t now_us, int64_t sent_us);

/* The request goes out again with nothing answered to time (the path's
 * fallback): the give-up clock starts again, no sample is taken. */
void tftp_timer_restart(tftp_timer *t, int64_t now_us);

/* A wait ran out: counted, and the adaptive wait doubles up to a quarter
 * past the timeout (at once from half of it, or from the second time-out in
 * a row with past_at_second), stretched by up to a quarter at random. */
void tftp_timer_expired(tftp_timer *t);

/* The caller's own work took paused_us between a send and the wait for its
 * answer (the progress callback): the round trip timed then is no sample,
 * and the give-up clock does not count that time. */
void tftp_timer_paused(tftp_timer *t, int64_t paused_us);

/* The retransmission interval to ask of the server (utimeout, in
 * microseconds) for a request asked again in the same call: unknown_us
 * before a round trip is measured; then 4 smoothed round trips, so the
 * server resends only what is surely lost and a lost block costs a few
 * round trips, at least 20 ms (a loaded host's scheduling), never past the
 * timeout in force. */
int32_t tftp_timer_server_wait_us(const tftp_timer *t, int32_t unknown_us);

/* The time-outs so far, or the time without a new block, end the transfer. */
bool tftp_timer_gave_up(const tftp_timer *t, int64_t now_us);

/* No new block for timeout x retry seconds (x 1 with retry 0). */
bool tftp_timer_stalled(const tftp_timer *t, int64_t now_us);

/* Milliseconds since the last new block (or the start). */
int64_t tftp_timer_idle_ms(const tftp_timer *t, int64_t now_us);

/* The retransmission interval in milliseconds, the give-up deadline aside:
 * adaptive, rounded up and at least 1; fixed, the whole seconds (0 when not
 * above 0, bounded to fit). */
int64_t tftp_timer_interval_ms(const tftp_timer *t);

/* The wait for the next reply in milliseconds, never past the give-up
 * deadline: adaptive, rounded up and at least 1 (steady: what is left of
 * the interval since the wait started, 0 once it has passed); fixed, the
 * whole seconds (0 when not above 0, bounded to fit). */
int tftp_timer_wait_ms(const tftp_timer *t, int64_t now_us);

#endif
