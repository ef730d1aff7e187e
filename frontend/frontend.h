/* Front end internals: URL body parsing and the copy driver. */
#ifndef TFTPC_FRONTEND_H
#define TFTPC_FRONTEND_H

#include "tftpc.h"

#define TFTP_URL_MARK "tftp://"

/* Text after "tftp://" into server_addr and the name field; 0 or -1. */
int tftp_get_server_ip_and_file(char *text, struct sockaddr_storage *server, char *field);
/* One copy between a URL and a local name (both trimmed in place); 0 or -1. */
int tftp_copy(char *dst, char *src, tftp_tran_t *req);

#endif
