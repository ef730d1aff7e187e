/* The buffer pair and the local file: read-ahead, write-behind, write-back. */
#ifndef TFTPC_FILEIO_H
#define TFTPC_FILEIO_H

#include <sys/types.h>

#include "config/fullio.h"
#include "engine/mem.h"
#include "engine/session.h"

#define TFTP_DEV_NAME_SIZE 32
#define TFTP_SYNC_EVERY 64
/* A per-call transfer's pieces of the local file: written at once by the
 * download, read at once by the upload. The piece is the largest buffer a
 * transfer holds and all of it is resident: 128 KiB is still one write per
 * 93 blocks of 1408 bytes. */
#define TFTP_WRITE_PIECE (128 * 1024)
#define TFTP_READ_CHUNK (64 * 1024)

struct tftp_settings;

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

/* Size of a download's write-back buffer: whole 4096-byte units holding at
 * least one block, or the per-call piece when that is larger. */
uint64_t tftp_wbuf_piece(const tftp_settings *set);
/* Sets w up, empty, over data of size bytes for set's transfer. */
void tftp_wbuf_init(tftp_wbuf_t *w, uint8_t *data, uint64_t size, const tftp_settings *set);
/* The download's file forced to storage at its end: fsync, or fdatasync
 * after pieces written with write-out behind them. 0, or -1 with errno. */
int tftp_wbuf_sync(int fd, const tftp_wbuf_t *w);

/* An upload's read chunk, attached to its working block while it lives. */
struct tftp_rbuf_owner {
    tftp_rbuf_t r{};
    tftp_sess_t *s = nullptr;
    tftp_rbuf_owner() = default;
    tftp_rbuf_owner(const tftp_rbuf_owner &) = delete;
    tftp_rbuf_owner &operator=(const tftp_rbuf_owner &) = delete;
    ~tftp_rbuf_owner()
    {
        if (s) s->rbuf = nullptr;
        tftp_mem_free(r.data);
    }
};
/* Makes s read its file size bytes at a time (0: a block at a time). False,
 * with errno ENOMEM, when the chunk cannot be allocated. */
bool tftp_rbuf_attach(tftp_rbuf_owner *o, tftp_sess_t *s, uint32_t size);

#endif
