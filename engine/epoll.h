/* The socket wait beside the exported tftp_epoll: the same wait with a
 * limit in milliseconds. */
#ifndef TFTPC_EPOLL_H
#define TFTPC_EPOLL_H

#include "tftpc.h"

/* tftp_epoll with the wait in milliseconds. */
int tftp_epoll_ms(tftp_epoll_ctx_t *ctx, uint32_t events, int ms);

#endif
