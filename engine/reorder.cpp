// The reorder store: a fixed set of block-sized slots, and the allowance
// a gap's ACK waits for.
#include "engine/reorder.h"

#include <string.h>

#include <algorithm>

#include "engine/mem.h"

namespace {

// The store's bytes: a window of typical blocks fits whole (16 or 64 x
// 1408 bytes is 22 or 88 KiB), and no window asks a device for more than a
// quarter megabyte beside its receive batch. A block held further ahead
// than the store reaches is answered as a gap at once, as without a store;
// a reordering link displaces a block by a few places, not by hundreds.
constexpr size_t kRoom = 256 * 1024;

// Below this the wait would end in the same millisecond tick as it began
// (the socket wait counts whole milliseconds); loopback's round trip
// would otherwise give none at all.
constexpr int64_t kLeastUs = 2000;

} // namespace

tftp_reorder *tftp_reorder_new(uint16_t window, int32_t block)
{
    if (window < 2 || block < 1) return nullptr;
    const size_t slots = std::min({(size_t)window, (size_t)TFTP_RX_HOLD_SLOTS, kRoom / (size_t)block});
    if (slots < 2) return nullptr;
    auto *r = static_cast<tftp_reorder *>(tftp_mem_alloc(sizeof(tftp_reorder) + slots * (size_t)block));
    if (!r) return nullptr;
    r->data = reinterpret_cast<uint8_t *>(r + 1);
    r->block = block;
    r->slots = (uint16_t)slots;
    return r;
}

void tftp_reorder_put(tftp_reorder *r, uint16_t slot, std::span<const uint8_t> data)
{
    const size_t n = std::min(data.size(), (size_t)r->block);
    memcpy(r->data + (size_t)slot * (size_t)r->block, data.data(), n);
    r->len[slot] = (int32_t)n;
}

std::span<const uint8_t> tftp_reorder_get(const tftp_reorder *r, uint16_t slot)
{
    return {r->data + (size_t)slot * (size_t)r->block, (size_t)r->len[slot]};
}

int64_t tftp_reorder_base_us(const tftp_timer *t)
{
    // RFC 8985 6.2 takes a quarter of the least round trip. Here the
    // smoothed one: on a jittering path the least is a lucky sample, and
    // the spread by which frames overtake grows with the delay itself.
    // The fixed timer measures nothing: the least allowance, grown by the
    // machine's multiplier where holds prove too short.
    const int64_t q = t->sampled ? t->srtt_us / 4 : 0;
    return q > kLeastUs ? q : kLeastUs;
}
