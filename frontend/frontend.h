/* Front end internals: URL body parsing and the copy driver. */
#ifndef TFTPC_FRONTEND_H
#define TFTPC_FRONTEND_H

#include "frontend/parse_url.h"
#include "tftpc.h"

/* Text after "tftp://" into server_addr and the name field; 0 or -1. */
int tftp_get_server_ip_and_file(char *text, struct sockaddr_storage *server, char *field);
/* Trims name in place and copies it into field (129 bytes) when it holds
 * 1..128 characters; 0, or -1 after logging why. */
int tftp_store_file_name(char *name, char *field);
/* One copy between a URL and a local name (both trimmed in place); 0 or -1. */
int tftp_copy(char *dst, char *src, tftp_tran_t *req);

#endif
