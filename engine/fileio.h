/* The buffer pair and the local file: read-ahead, write-behind, write-back. */
#ifndef TFTPC_FILEIO_H
#define TFTPC_FILEIO_H

#include <sys/types.h>

#include "config/fullio.h"
#include "engine/session.h"

#define TFTP_DEV_NAME_SIZE 32
#define TFTP_SYNC_EVERY 64

extern char tftp_dev_name[TFTP_DEV_NAME_SIZE];
extern int32_t tftp_write_count;

/* Fills name (TFTP_DEV_NAME_SIZE bytes) from a local path's first component. */
void tftp_set_dev_name(const char *path, char *name = tftp_dev_name);

void tftp_fill_buffer(int fd, int netascii, tftp_sess_t *s, int32_t block_size);
int32_t readit(tftp_sess_t *s, int fd, int netascii, int32_t block_size);
int32_t write_behind(int fd, int netascii, tftp_sess_t *s, tftp_wbuf_t *w, tftp_time_stat_t *stats);
int32_t writeit(tftp_sess_t *s, int32_t n, int fd, int netascii, tftp_wbuf_t *w, tftp_time_stat_t *stats);
int32_t tftp_flush_wbuf(int fd, tftp_wbuf_t *w, tftp_time_stat_t *stats);
/* The two storage-space lines with w's storage name, to the console or
 * the log by mode. */
void tftp_print_space_error(const tftp_wbuf_t *w);

#endif
