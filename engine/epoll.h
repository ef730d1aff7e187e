/* The socket wait beside the exported tftp_epoll: the same wait with a
 * limit in milliseconds, and the per-call transfers' lighter one. */
#ifndef TFTPC_EPOLL_H
#define TFTPC_EPOLL_H

#include "tftpc.h"

/* tftp_epoll with the wait in milliseconds. */
int tftp_epoll_ms(tftp_epoll_ctx_t *ctx, uint32_t events, int ms);

/* A wait for readability whose registration is made once: the first call
 * adds the watch list as tftp_epoll_ms does, every later one only waits,
 * one system call instead of one more per descriptor. For a context whose
 * watch list and events never change. */
int tftp_epoll_wait_ms(tftp_epoll_ctx_t *ctx, int ms);

/* tftp_epoll_wait_ms with the wait in microseconds (at least 0), for a
 * wake-up sooner than a millisecond allows (a paced send); rounded up to
 * whole milliseconds where the kernel has no such wait. */
int tftp_epoll_wait_us(tftp_epoll_ctx_t *ctx, int64_t us);

#endif
