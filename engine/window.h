/* The window rules (RFC 7440) as two small state machines the loops drive;
 * lock-step (RFC 1350) is either at window 1. The receiving side decides
 * which DATA to store and when to acknowledge, the sending side which block
 * goes out next and what an ACK means. Neither does any I/O. */
#ifndef TFTPC_WINDOW_H
#define TFTPC_WINDOW_H

#include <stdint.h>

/* The largest window either machine runs, whatever was asked (RFC 7440
 * allows 65535). Block numbers are 16 bits, and copies up to one window
 * old are still on the wire beside what the window brings: an upload sees
 * ACKs from a window before the last one acknowledged up to a window after
 * it, 2 x window + 1 numbers that must all differ, or an old ACK reads as
 * one of blocks never received (a download's blocks need 2 x window). */
#define TFTP_WINDOW_MAX 32767

/* ---- Receiving (download) ----
 * Times are microseconds of the monotonic clock, as the caller reads it. */
struct tftp_rx_window {
    uint16_t size = 1;      /* blocks per window: as granted, 1 once the server is seen to send lock-step */
    uint16_t expected = 1;  /* next block number in order; 0 follows 65535 */
    uint16_t in_window = 0; /* blocks taken in order since the last ACK */
    bool gap_acked = false; /* the gap seen has been answered already */
    bool has_acked = false; /* an ACK has gone out (not only the request) */
    uint16_t acked = 0;     /* the block that ACK named */
    int64_t acked_us = 0;   /* when it went out */
};

enum class tftp_rx_act {
    store,     /* the next block: store it, no ACK yet */
    store_ack, /* the next block and the window's end (or the last block): store it and ACK it */
    ack_gap,   /* a block beyond the next: ACK the last block in order now (expected - 1) */
    ack_again, /* a copy of a block acknowledged a retransmission interval ago or more: ACK it again */
    drop,      /* ignore it: out of order again in the same window, or a copy of a block taken */
};

void tftp_rx_begin(tftp_rx_window *w, uint16_t size);
/* A DATA block arrived at now; last: it is shorter than the block size;
 * interval: the current retransmission interval. */
tftp_rx_act tftp_rx_data(tftp_rx_window *w, uint16_t block, bool last, int64_t now_us, int64_t interval_us);
/* The ACK of the last block in order went out at now. */
void tftp_rx_acked(tftp_rx_window *w, int64_t now_us);
/* The wait ran out and the last block in order is acknowledged again: a
 * new window starts after it. */
void tftp_rx_timeout(tftp_rx_window *w);
static inline uint16_t tftp_rx_last_in_order(const tftp_rx_window *w) { return (uint16_t)(w->expected - 1); }

/* ---- Sending (upload) ----
 * Blocks are counted from 1 without wrapping; the wire's number is the
 * count's low 16 bits. */
struct tftp_tx_window {
    uint16_t size = 1;
    uint64_t base = 1;          /* oldest block not acknowledged */
    uint64_t next = 1;          /* next block to send */
    uint64_t last = UINT64_MAX; /* the final (short) block, once read */
    uint64_t high = 0;          /* the furthest block sent */
    /* Blocks up to here have gone out more than once: an ACK of one of them
     * may answer a copy, so it never sends anything again (RFC 1123
     * 4.2.3.1: one late ACK must not double every packet after it). */
    uint64_t resent_to = 0;
    /* A wait ran out with no ACK since the last one (timed_out); a second
     * time, or before any block was acknowledged: only the oldest block
     * goes out, by the time-outs, until a new block is acknowledged
     * (recovering): an ACK of base - 1 again says base is still missing. */
    bool timed_out = false;
    bool recovering = false;
    /* ACKs of base - 1 that came while blocks after it were out. One says
     * little: a copy of a block already taken draws it too (a receiver
     * answers a block out of order with its last in order), so the window
     * slides on; a second says base is missing, and the window goes back
     * to it, once (the duplicate-ACK threshold of RFC 5681 3.2, at two). */
    uint8_t behind = 0;
    /* An ACK short of the last block sent: the receiver lost the block
     * after it, or answered a copy of one it had. The last block sent goes
     * again, alone (probe): a receiver that has it answers with an ACK of
     * it, and the window goes on; one that lost a block before it answers
     * with base - 1 again (a go-back) or not at all (the time-out goes
     * back). Nothing new goes out meanwhile: after a loss it would be
     * dropped, and a window of it sent again. */
    bool probing = false;
    /* Lock-step with the fixed timer: an ACK that moves nothing is answered
     * by sending the block again, once per datagram received, as this
     * client always has (RFC 1350 leaves it unanswered). */
    bool answer_strays = false;
};

enum class tftp_tx_act {
    advanced, /* new blocks acknowledged; send on from next */
    probe,    /* new blocks acknowledged, short of high: send block high again, alone */
    done,     /* the final block is acknowledged */
    resend,   /* nothing new acknowledged, but blocks go out again from next */
    ignore,   /* a duplicate or stray ACK: wait on */
    stray,    /* lock-step (answer_strays): a duplicate or stray ACK, answered with base again */
};

/* answer_strays: see the field; it holds at window 1 only. */
void tftp_tx_begin(tftp_tx_window *w, uint16_t size, bool answer_strays = false);
/* Whether next may go out now: inside the window, not past the end, and
 * not while a time-out's resend of base awaits its answer. */
static inline bool tftp_tx_can_send(const tftp_tx_window *w)
{
    return !w->recovering && !w->probing && w->next < w->base + w->size && w->next <= w->last;
}
/* next went out: it moves on. */
void tftp_tx_sent(tftp_tx_window *w);
/* An ACK for wire block number block. */
tftp_tx_act tftp_tx_ack(tftp_tx_window *w, uint16_t block);
/* A probe drew no answer within a round trip: the receiver lacks base, and
 * the window goes back to it, once. */
void tftp_tx_probe_lost(tftp_tx_window *w);

/* The wait ran out and base went out again: the blocks after it are taken
 * as lost; at the first time-out since an ACK the rest of the window
 * follows, after that nothing until an ACK comes. */
void tftp_tx_timeout(tftp_tx_window *w);

#endif
