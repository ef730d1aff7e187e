/* The reorder store of a windowed download: the bytes of blocks that came
 * ahead of the next one in order, kept until the gap before them fills.
 * Which blocks, in which slot, and for how long is the receiving window
 * machine's to say (engine/window.h). */
#ifndef TFTPC_REORDER_H
#define TFTPC_REORDER_H

#include <stdint.h>

#include <span>

#include "engine/timer.h"
#include "engine/window.h"

struct tftp_reorder {
    int32_t block;                   /* bytes a slot holds: the block size granted */
    uint16_t slots;
    int32_t len[TFTP_RX_HOLD_SLOTS]; /* bytes each slot holds */
    uint8_t *data;                   /* slots x block bytes, after the record */
};

/* A store for a window of window blocks of block bytes, allocated once per
 * transfer in one counted block; NULL for a window of 1 or below, or when
 * there is no memory (the download then answers every gap at once).
 * Released with tftp_mem_free. */
tftp_reorder *tftp_reorder_new(uint16_t window, int32_t block);

/* Keeps a block's bytes in slot (at most block bytes). */
void tftp_reorder_put(tftp_reorder *r, uint16_t slot, std::span<const uint8_t> data);

/* The bytes slot holds. */
std::span<const uint8_t> tftp_reorder_get(const tftp_reorder *r, uint16_t slot);

/* The base of the reorder allowance, in microseconds: a quarter of the
 * smoothed round trip the timer measured, at least 2 ms. */
int64_t tftp_reorder_base_us(const tftp_timer *t);

#endif
