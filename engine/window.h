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
 * Times are microseconds of the monotonic clock, as the caller reads it.
 *
 * A block that comes ahead of the next one in order, inside the window, is
 * held (the caller keeps its bytes in the slot the machine names) and the
 * ACK that would ask for the gap waits a short reorder allowance from when
 * the gap was seen: on a link whose frames overtake each other the missing
 * block is only late, and each early ACK makes a server that answers every
 * ACK with a window send a whole window again. When the gap fills in time,
 * the held blocks are taken in order and the window goes on; when not, the
 * gap is acknowledged as it was without holding (expected - 1). */

/* The most blocks held at once: the held set is a bitmap of this size. */
#define TFTP_RX_HOLD_SLOTS 256

struct tftp_rx_window {
    uint16_t size = 1;      /* blocks per window: as granted, 1 once the server is seen to send lock-step */
    uint16_t expected = 1;  /* next block number in order; 0 follows 65535 */
    uint16_t in_window = 0; /* blocks taken in order since the last ACK */
    bool gap_acked = false; /* the gap seen has been answered already */
    bool has_acked = false; /* an ACK has gone out (not only the request) */
    uint16_t acked = 0;     /* the block that ACK named */
    int64_t acked_us = 0;   /* when it went out */
    /* Holding: slots 0 holds nothing (lock-step, or no store). A block's
     * count is its place in the file from 0; it is held in slot count %
     * slots, so blocks 1 .. slots - 1 ahead of expected never share one. */
    uint16_t slots = 0;
    uint16_t held = 0;      /* blocks held */
    uint64_t seq = 0;       /* expected's count */
    uint64_t held_bits[TFTP_RX_HOLD_SLOTS / 64] = {};
    int64_t hold_end_us = 0; /* the gap's ACK waits until then; 0: no gap waiting */
    int64_t now_us = 0;      /* the arrival being handled, and the allowance then */
    int64_t allow_us = 0;
    /* The allowance follows the reordering seen: a quarter more than the
     * longest a block proved late, at least the base the caller gives. A
     * block proves late when it comes after its gap's ACK and a copy
     * follows it (the server's answer to that ACK): it was late, not
     * lost, by the time from its gap seen to its arrival (RFC 8985 6.2
     * grows its reorder window on the same sign, a duplicate after a
     * resend). 16 gap ACKs with no such sign halve the measure. */
    int64_t gap_us = 0;      /* when the gap waiting was seen */
    int64_t late_us = 0;     /* the longest lateness proved */
    uint8_t unproved = 0;    /* gap ACKs since one proved early */
    uint8_t awaited_state = 0; /* 0: none; 1: awaited asked for by a gap ACK; 2: it has come since */
    uint16_t awaited = 0;
    int64_t awaited_gap_us = 0; /* its gap seen, and its arrival */
    int64_t awaited_at_us = 0;
};

enum class tftp_rx_act {
    store,     /* the next block: store it, no ACK yet */
    store_ack, /* the next block and the window's end (or the last block): store it and ACK it */
    hold,      /* a block ahead of the next, inside the window: keep it in tftp_rx_slot(block), no ACK */
    ack_gap,   /* a block beyond the next that is not held: ACK the last block in order now (expected - 1) */
    ack_again, /* a copy of a block acknowledged a retransmission interval ago or more: ACK it again */
    drop,      /* ignore it: out of order again in the same window, or a copy of a block taken or held */
};

/* slots: the reorder store's slots (0: none; a window of 1 holds nothing). */
void tftp_rx_begin(tftp_rx_window *w, uint16_t size, uint16_t slots = 0);
/* A DATA block arrived at now; last: it is shorter than the block size;
 * interval: the current retransmission interval; reorder: the allowance's
 * base (0: this block cannot be held). */
tftp_rx_act tftp_rx_data(tftp_rx_window *w, uint16_t block, bool last, int64_t now_us, int64_t interval_us,
                         int64_t reorder_us);
/* The slot of a block the machine said to hold. */
uint16_t tftp_rx_slot(const tftp_rx_window *w, uint16_t block);
/* After a block was taken in order: the slot that holds the next one, or
 * -1. The caller then takes it (tftp_rx_take_held) and asks again. */
int32_t tftp_rx_held_next(const tftp_rx_window *w);
/* The held block of tftp_rx_held_next is taken in order: store or
 * store_ack, as for a block from the wire. */
tftp_rx_act tftp_rx_take_held(tftp_rx_window *w, bool last);
/* When the gap's ACK is due, if one waits (0: none): the caller's wait
 * ends no later. */
static inline int64_t tftp_rx_hold_end(const tftp_rx_window *w) { return w->hold_end_us; }
/* True when the allowance ran out at now with the gap still open: the
 * caller acknowledges the last block in order now (tftp_rx_acked after). */
bool tftp_rx_hold_expired(tftp_rx_window *w, int64_t now_us);
/* The first block held past the gap (for the log); expected when none. */
uint16_t tftp_rx_first_held(const tftp_rx_window *w);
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
/* The receiver has said nothing for longer than its losses make likely:
 * probing, as after an ACK short of high. False when there is nothing to
 * ask (lock-step, nothing out, or a time-out's lone resend awaited). */
bool tftp_tx_ask(tftp_tx_window *w);
/* A probe drew no answer within a round trip: the receiver lacks base, and
 * the window goes back to it, once. */
void tftp_tx_probe_lost(tftp_tx_window *w);

/* The wait ran out and base went out again: the blocks after it are taken
 * as lost; at the first time-out since an ACK the rest of the window
 * follows, after that nothing until an ACK comes. */
void tftp_tx_timeout(tftp_tx_window *w);

#endif
