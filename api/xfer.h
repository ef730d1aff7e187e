/* The per-call transfers on the caller's descriptor, beside the named ones
 * of api/xfer.cpp. */
#ifndef TFTPC_API_XFER_H
#define TFTPC_API_XFER_H

#include "tftpc.h"

/* tftpc_get / tftpc_put with the caller's descriptor fd in place of the
 * local name: operation 2 downloads into fd, 1 uploads from it. */
int tftp_xfer_on_fd(const tftpc_xfer_opts_t *o, const char *url, int fd, int operation, tftpc_xfer_result_t *r);

/* Whether fd can take a download (writing) or feed an upload: 0, or EBADF
 * (not open, or not open that way) or EISDIR (an upload from a directory). */
int tftp_fd_fit(int fd, bool writing);

#endif
