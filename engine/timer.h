/* The retransmission timer: every decision on how long to wait for a reply
 * and when to give up. Two modes: fixed, the whole-second wait of the
 * existing calls (the request's timeout, then the one an OACK names);
 * adaptive, RFC 6298's estimator (smoothed round trip and its variation, a
 * floor of 20 ms and a ceiling of the call's timeout, a doubling per
 * consecutive time-out) with Karn's rule: a reply times only a packet sent
 * once. The give-up clock: `retry` consecutive time-outs end the transfer
 * (adaptive: as long a silence as `retry` fixed waits), and so does no new
 * block for timeout x (retry + 1) seconds whatever else arrives.
 * It reads no clock: every event brings `now`, in microseconds of the
 * monotonic clock (engine/clock.h). */
#ifndef TFTPC_TIMER_H
#define TFTPC_TIMER_H

#include <stdint.h>

struct tftp_timer {
    bool adaptive = false;
    int32_t seconds = 0;    /* the fixed wait: the request's timeout, then the OACK's */
    uint32_t retry = 0;     /* consecutive time-outs allowed (unsigned) */
    uint32_t timeouts = 0;  /* consecutive time-outs so far */
    /* Estimator, in microseconds. */
    int64_t srtt_us = 0;
    int64_t rttvar_us = 0;
    int64_t rto_us = 0;     /* the current adaptive wait, back-off included */
    int64_t ceiling_us = 0; /* the call's timeout */
    bool sampled = false;   /* a first sample has come */
    int64_t timed_us = 0;   /* when the packet being timed went out; 0: none */
    /* Give-up clock, in milliseconds. */
    int64_t moved_ms = 0;   /* the last new block, or the start */
    int64_t heard_ms = 0;   /* the last datagram from the server, or the start */
};

/* Starts the clock of a transfer: fixed or adaptive, retry time-outs allowed. */
void tftp_timer_begin(tftp_timer *t, bool adaptive, uint32_t retry, int64_t now_us);

/* The call's timeout in seconds: the fixed wait, and the adaptive one's
 * first value and ceiling (RFC 6298 2.1 says 1 s; this client's timeout is
 * at least that, and no sooner a guess than the fixed timer's). */
void tftp_timer_set_call_timeout(tftp_timer *t, int32_t seconds);

/* The timeout an OACK granted: the fixed wait and the give-up clock's unit. */
void tftp_timer_set_timeout(tftp_timer *t, int32_t seconds);

/* A packet went out for the first time: the reply that moves the transfer
 * next gives a round-trip sample, unless a resend comes between. */
void tftp_timer_sent(tftp_timer *t, int64_t now_us);

/* A packet went out again: a reply may answer either copy (Karn). */
void tftp_timer_resent(tftp_timer *t, int64_t now_us);

/* A datagram of the transfer came from the server. */
void tftp_timer_heard(tftp_timer *t, int64_t now_us);

/* A new block was received (download) or acknowledged (upload): the stall
 * deadline starts again, and the packet timed gives its sample. */
void tftp_timer_moved(tftp_timer *t, int64_t now_us);

/* A wait ran out: counted, and the adaptive wait doubles up to its ceiling. */
void tftp_timer_expired(tftp_timer *t);

/* The time-outs so far end the transfer. */
bool tftp_timer_gave_up(const tftp_timer *t, int64_t now_us);

/* No new block for timeout x (retry + 1) seconds. */
bool tftp_timer_stalled(const tftp_timer *t, int64_t now_us);

/* The wait for the next reply in milliseconds: adaptive, rounded up and at
 * least 1; fixed, the whole seconds (0 when not above 0, bounded to fit). */
int tftp_timer_wait_ms(const tftp_timer *t);

#endif
