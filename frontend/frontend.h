/* Front end internals: URL body parsing and the copy driver. */
#ifndef TFTPC_FRONTEND_H
#define TFTPC_FRONTEND_H

#include "frontend/parse_url.h"
#include "tftpc.h"

struct tftp_settings;

/* Text after "tftp://" into server_addr and the name field; 0 or -1. */
int tftp_get_server_ip_and_file(char *text, struct sockaddr_storage *server, char *field);
/* Trims name in place and copies it into field (129 bytes) when it holds
 * 1..128 characters; 0, or -1 after logging why. */
int tftp_store_file_name(char *name, char *field);
/* tftp_copy_from_tftp_to_other run with set: the download into a staging
 * file next to the destination and the rename over it. 0 or -1. */
int tftp_fetch_placed(tftp_tran_t *req, tftp_settings *set);
/* A download written to the caller's descriptor (set->fd_given), then
 * its verify callback; 0 or -1. */
int tftp_fetch_to_fd(tftp_tran_t *req, tftp_settings *set);
/* One copy between a URL and a local name (both trimmed in place); 0 or -1. */
int tftp_copy(char *dst, char *src, tftp_tran_t *req);
/* For a download that writes through a symbolic link at dst (129 bytes):
 * replaces dst by the file the link chain ends at, so that the staging file
 * lies beside that file and the rename replaces it, not the link. A name
 * written in place (device, FIFO, descriptor link) or no link is left as it
 * is. 0, or -1 with errno: ENOENT for a link to nothing, EACCES for a link
 * the sticky-directory rule forbids following (another user's link in a
 * sticky directory anyone can write, not the directory owner's), ELOOP,
 * ENAMETOOLONG when the file's name does not fit. */
int tftp_follow_dst_link(char *dst);

#endif
