/* A download's receive buffer, sized to hold the window it asks for: a
 * window's blocks come back to back, and what the buffer cannot hold the
 * kernel drops, costing the rest of the window each time. */
#ifndef TFTPC_RCVBUF_H
#define TFTPC_RCVBUF_H

#include <stdint.h>

/* What one DATA datagram of blksize bytes takes of the receive buffer as
 * the kernel counts it: the memory holding it, not only its bytes. */
int64_t tftp_rcvbuf_cost(int32_t blksize);

/* Sizes sock's receive buffer for window blocks of blksize bytes (SO_RCVBUF,
 * then SO_RCVBUFFORCE where net.core.rmem_max is lower and CAP_NET_ADMIN
 * allows it). The window the buffer granted holds: window, or less (at
 * least 1) with a debug line naming both. */
uint16_t tftp_rcvbuf_hold_window(int sock, int32_t blksize, uint16_t window);

#endif
