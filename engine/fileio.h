/* The buffer pair and the local file: read-ahead, write-behind, write-back. */
#ifndef TFTPC_FILEIO_H
#define TFTPC_FILEIO_H

#include <sys/types.h>

#include "engine/session.h"

#define TFTP_DEV_NAME_SIZE 32
#define TFTP_SYNC_EVERY 64

extern char tftp_dev_name[TFTP_DEV_NAME_SIZE];
extern int32_t tftp_write_count;

/* read(2) until n bytes or the end of the file, and write(2) until all n
 * bytes are out; both retry EINTR. -1 with errno on failure. */
ssize_t tftp_read_full(int fd, void *buf, size_t n);
ssize_t tftp_write_full(int fd, const void *buf, size_t n);

/* Fills tftp_dev_name from a local path's first component. */
void tftp_set_dev_name(const char *path);

void tftp_fill_buffer(int fd, int netascii, tftp_sess_t *s, int32_t block_size);
int32_t readit(tftp_sess_t *s, int fd, int netascii, int32_t block_size);
int32_t write_behind(int fd, int netascii, tftp_sess_t *s, tftp_wbuf_t *w, tftp_time_stat_t *stats);
int32_t writeit(tftp_sess_t *s, int32_t n, int fd, int netascii, tftp_wbuf_t *w, tftp_time_stat_t *stats);
int32_t tftp_flush_wbuf(int fd, tftp_wbuf_t *w, tftp_time_stat_t *stats);
/* The two storage-space lines, to the console or the log by mode. */
void tftp_print_space_error(void);

#endif
