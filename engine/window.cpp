// RFC 7440 sections 4 and 5: the window's receiving and sending rules.
#include "engine/window.h"

namespace {


uint16_t slot_ahead(const tftp_rx_window *w, uint16_t ahead) { return (uint16_t)((w->seq + ahead) % w->slots); }
bool is_held(const tftp_rx_window *w, uint16_t slot) { return (w->held_bits[slot / 64] >> (slot % 64)) & 1; }
void set_held(tftp_rx_window *w, uint16_t slot, bool on)
{
    const uint64_t bit = (uint64_t)1 << (slot % 64);
    if (on) w->held_bits[slot / 64] |= bit;
    else w->held_bits[slot / 64] &= ~bit;
}

constexpr uint8_t kPersist = 16; // gap ACKs with none proved early that halve the measure

void hold_from(tftp_rx_window *w, int64_t now_us)
{
    w->gap_us = now_us;
    w->hold_end_us = now_us + w->allow_us;
}

// A gap's ACK goes out: the server starts a new window after expected - 1,
// and whether that was early shows when expected comes. A gap the ACK
// covers without a hold running (a time-out's) is not measured.
void gap_answered(tftp_rx_window *w)
{
    w->gap_acked = true;
    w->in_window = 0;
    w->awaited = w->expected;
    w->awaited_state = w->hold_end_us ? 1 : 0;
    w->awaited_gap_us = w->gap_us;
    w->hold_end_us = 0;
    if (++w->unproved >= kPersist) {
        w->unproved = 0;
        w->late_us /= 2;
    }
}

// The next block in order, from the wire or held.
tftp_rx_act take(tftp_rx_window *w, bool last)
{
    if (w->slots) {
        const uint16_t slot = slot_ahead(w, 0);
        if (is_held(w, slot)) {
            set_held(w, slot, false);
            w->held--;
        }
    }
    if (w->awaited_state == 1 && w->expected == w->awaited) {
        w->awaited_state = 2;
        w->awaited_at_us = w->now_us;
    }
    w->gap_acked = false;
    w->hold_end_us = 0;
    w->expected = (uint16_t)(w->expected + 1);
    w->seq++;
    // Blocks still held past a gap behind this one: that gap is seen now.
    if (w->held && !is_held(w, slot_ahead(w, 0))) hold_from(w, w->now_us);
    if (last || ++w->in_window >= w->size) {
        w->in_window = 0;
        return tftp_rx_act::store_ack;
    }
    return tftp_rx_act::store;
}

} // namespace

void tftp_rx_begin(tftp_rx_window *w, uint16_t size, uint16_t slots)
{
    *w = tftp_rx_window{};
    w->size = size < 1 ? 1 : size > TFTP_WINDOW_MAX ? TFTP_WINDOW_MAX : size;
    if (w->size > 1 && slots >= 2) w->slots = slots > TFTP_RX_HOLD_SLOTS ? TFTP_RX_HOLD_SLOTS : slots;
}

tftp_rx_act tftp_rx_data(tftp_rx_window *w, uint16_t block, bool last, int64_t now_us, int64_t interval_us,
                         int64_t reorder_us)
{
    // Never past half the retransmission interval: a lost block still
    // costs less than the wait that would recover it anyway.
    const int64_t seen = w->late_us + w->late_us / 4;
    const int64_t allow = seen > reorder_us ? seen : reorder_us;
    w->now_us = now_us;
    w->allow_us = allow < interval_us / 2 ? allow : interval_us / 2;
    const uint16_t ahead = (uint16_t)(block - w->expected);
    if (ahead >= 0x8000) {
        // Behind: a block taken already. A copy of the block a gap ACK
        // asked for, after the block itself: that ACK was early.
        if (w->awaited_state == 2 && block == w->awaited) {
            w->awaited_state = 0;
            w->unproved = 0;
            const int64_t late = w->awaited_at_us - w->awaited_gap_us;
            if (late > w->late_us) w->late_us = late;
        }
        // A copy of the window just acknowledged is one on the wire, or
        // the server's resend after a lost ACK: answered only once an
        // interval has passed since that ACK, so a link that duplicates
        // never doubles the transfer (the server would answer each ACK
        // again). Older blocks were acknowledged by what the server sent
        // since.
        const bool last_acked = w->has_acked && (uint16_t)(w->acked - block) < w->size;
        if (!last_acked || now_us - w->acked_us < interval_us) return tftp_rx_act::drop;
        w->in_window = 0;
        // The ACK asks for the gap before any block held.
        w->hold_end_us = 0;
        if (w->held) w->gap_acked = true;
        return tftp_rx_act::ack_again;
    }
    if (ahead != 0) {
        // Inside the window and the store: held, and the gap's ACK waits.
        if (reorder_us > 0 && ahead < w->slots && ahead < w->size - w->in_window) {
            const uint16_t slot = slot_ahead(w, ahead);
            if (is_held(w, slot)) return tftp_rx_act::drop;
            set_held(w, slot, true);
            w->held++;
            if (!w->gap_acked && w->hold_end_us == 0) hold_from(w, now_us);
            return tftp_rx_act::hold;
        }
        // One ACK per gap: the rest of the window the server already sent
        // would each ask for the same resend. In lock-step there is no rest:
        // every stray block is answered (RFC 1350).
        if (w->gap_acked && w->size > 1) return tftp_rx_act::drop;
        gap_answered(w);
        return tftp_rx_act::ack_gap;
    }
    return take(w, last);
}

uint16_t tftp_rx_slot(const tftp_rx_window *w, uint16_t block)
{
    return slot_ahead(w, (uint16_t)(block - w->expected));
}

int32_t tftp_rx_held_next(const tftp_rx_window *w)
{
    if (!w->held) return -1;
    const uint16_t slot = slot_ahead(w, 0);
    return is_held(w, slot) ? slot : -1;
}

tftp_rx_act tftp_rx_take_held(tftp_rx_window *w, bool last) { return take(w, last); }

bool tftp_rx_hold_expired(tftp_rx_window *w, int64_t now_us)
{
    if (w->hold_end_us == 0 || now_us < w->hold_end_us) return false;
    gap_answered(w);
    return true;
}

uint16_t tftp_rx_first_held(const tftp_rx_window *w)
{
    for (uint16_t k = 1; w->held && k < w->slots; k++)
        if (is_held(w, slot_ahead(w, k))) return (uint16_t)(w->expected + k);
    return w->expected;
}

void tftp_rx_acked(tftp_rx_window *w, int64_t now_us)
{
    w->has_acked = true;
    w->acked = tftp_rx_last_in_order(w);
    w->acked_us = now_us;
}

void tftp_rx_timeout(tftp_rx_window *w)
{
    // One block after an ACK, then silence: the server granted a window
    // but waits for an ACK per block. Waiting for the rest of each window
    // would cost a time-out per block.
    // Blocks held say it sends windows, only out of order.
    if (w->size > 1 && w->in_window == 1 && w->held == 0) w->size = 1;
    w->in_window = 0;
    w->gap_acked = false;
    // The time-out's ACK asks for the gap: blocks held stay held.
    w->hold_end_us = 0;
    if (++w->unproved >= kPersist) {
        w->unproved = 0;
        w->late_us /= 2;
    }
}

void tftp_tx_begin(tftp_tx_window *w, uint16_t size, bool answer_strays)
{
    *w = tftp_tx_window{};
    w->size = size < 1 ? 1 : size > TFTP_WINDOW_MAX ? TFTP_WINDOW_MAX : size;
    w->answer_strays = w->size == 1 && answer_strays;
}

void tftp_tx_sent(tftp_tx_window *w)
{
    if (w->next > w->high) w->high = w->next;
    w->next++;
}

void tftp_tx_timeout(tftp_tx_window *w)
{
    // Every block sent so far may now reach the receiver twice.
    if (w->high > w->resent_to) w->resent_to = w->high;
    w->next = w->base + 1;
    // A receiver that has taken blocks before answers at its window's end
    // (RFC 7440 section 4): the first time-out sends the window once more,
    // or a lost base would wait for the receiver's own time-out. After that,
    // and for a receiver that never answered, base goes alone.
    w->recovering = w->timed_out || w->base == 1;
    w->timed_out = true;
    w->probing = false;
}

bool tftp_tx_ask(tftp_tx_window *w)
{
    if (w->size <= 1 || w->probing || w->recovering || w->high < w->base) return false;
    w->probing = true;
    return true;
}

void tftp_tx_probe_lost(tftp_tx_window *w)
{
    if (!w->probing) return;
    w->probing = false;
    w->resent_to = w->high;
    w->next = w->base;
    w->behind = 0;
}

tftp_tx_act tftp_tx_ack(tftp_tx_window *w, uint16_t block)
{
    // Only base - 1 .. high can be acknowledged: the wire number is placed
    // in that range, so it stays right across the wrap after 65535.
    const uint64_t low = w->base - 1;
    const uint64_t span = w->high > low ? w->high - low : 0;
    const uint64_t off = (uint16_t)(block - (uint16_t)low);
    const uint64_t acked = low + off;
    if (off > span) return w->answer_strays ? tftp_tx_act::stray : tftp_tx_act::ignore;
    if (off == 0) {
        if (w->answer_strays) return tftp_tx_act::stray;
        if (w->high >= w->base && w->behind < UINT8_MAX) w->behind++;
        // The receiver is still at the last block it had, said twice: it saw
        // a gap, and the window goes out again, once. An ACK that may answer
        // a copy says nothing new (resent_to); lock-step has nothing to gain
        // from it.
        const bool go_back = w->size > 1 && w->behind >= 2 && acked > w->resent_to && w->high >= w->base;
        // Otherwise the time-outs go on as they were: the receiver says
        // again, on its own clock, that it still lacks base, so the blocks
        // after base would be dropped, and the next time-out sends base
        // alone, not the window once more.
        if (!go_back) return tftp_tx_act::ignore;
        w->resent_to = w->high;
        w->next = w->base;
        w->recovering = w->timed_out = w->probing = false;
        return tftp_tx_act::resend;
    }
    // The receiver has taken blocks: a time-out's wait for it is over.
    const bool was_recovering = w->recovering, was_probing = w->probing;
    w->recovering = w->timed_out = false;
    w->base = acked + 1;
    if (acked >= w->last) {
        w->probing = false;
        return tftp_tx_act::done;
    }
    // An ACK short of the last block sent tells where the receiver stopped
    // taking blocks, or answers a copy of one it had: the window slides on
    // from it, the last block sent goes again to ask which (probing), and
    // a second such ACK, or the time-out, sends the rest again. One probe
    // asks for all: a receiver that acknowledges more often than its
    // window answers the blocks on their way with ACKs short of it too.
    // After time-outs that sent base alone, the ACK answers that resend:
    // the receiver is there, and nothing after it was sent since.
    w->behind = acked < w->high ? 1 : 0;
    if (w->next < w->base) w->next = w->base;
    w->probing = w->size > 1 && acked < w->high && !was_recovering;
    if (w->probing && !was_probing) return tftp_tx_act::probe;
    return tftp_tx_act::advanced;
}
