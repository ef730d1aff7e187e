/* The adaptive retransmission timer of RFC 6298: smoothed round trip and
 * its variation, a floor of 20 ms and a ceiling of the call's timeout, and
 * a doubling per consecutive time-out. The caller applies Karn's rule: it
 * only offers samples from replies to packets it sent once. */
#ifndef TFTPC_RTO_H
#define TFTPC_RTO_H

#include <stdint.h>

struct tftp_rto {
    int64_t srtt_us = 0;
    int64_t rttvar_us = 0;
    int64_t rto_us = 0;     /* the current wait, back-off included */
    int64_t ceiling_us = 0; /* the call's timeout */
    bool sampled = false;   /* a first sample has come */
};

/* Starts with RTO = ceiling (RFC 6298 2.1 says 1 s; this client's timeout
 * is at least that, and no sooner a guess than the fixed timer's). */
void tftp_rto_init(tftp_rto *r, int64_t ceiling_us);

/* A round trip of rtt_us measured on a reply to a packet sent once. */
void tftp_rto_sample(tftp_rto *r, int64_t rtt_us);

/* A wait ran out: the next wait is twice as long, up to the ceiling. */
void tftp_rto_backoff(tftp_rto *r);

/* The wait in milliseconds, rounded up (at least 1). */
int tftp_rto_wait_ms(const tftp_rto *r);

#endif
