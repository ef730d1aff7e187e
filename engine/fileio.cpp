// The buffer pair between the network and the local file: the upload's
// read-ahead with netascii line ends, the download's write-behind and its
// write-back buffer (4096-byte pieces with a periodic fsync, or a per-call
// transfer's large pieces with the storage's write-out started behind them).
#include "engine/fileio.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "config/diag.h"
#include "engine/settings.h"
#include "engine/stats.h"
#include "engine/stream.h"

char tftp_dev_name[TFTP_DEV_NAME_SIZE];
int32_t tftp_write_count;

namespace {

constexpr uint8_t kCR = '\r';
constexpr uint8_t kLF = '\n';

// Up to n bytes of the upload's file, n unless it ends first: through the
// read chunk when there is one, refilled with one read each time it runs
// dry, else straight from the file. -1 with errno on failure.
ssize_t take_file(int fd, const tftp_stream *st, tftp_rbuf_t *r, uint8_t *dst, size_t n)
{
    // A caller's stream is read a block at a time: a chunk would wait for
    // input long after a block's worth had come.
    if (!r || st) return tftp_local_read(st, fd, dst, n);
    size_t got = 0;
    while (got < n) {
        if (r->pos == r->len) {
            ssize_t k = read(fd, r->data, r->size);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0) return -1;
            if (k == 0) break;
            r->pos = 0;
            r->len = (uint32_t)k;
        }
        const size_t k = std::min(n - got, (size_t)(r->len - r->pos));
        memcpy(dst + got, r->data + r->pos, k);
        r->pos += (uint32_t)k;
        got += k;
    }
    return (ssize_t)got;
}

// After a piece of len bytes was written: starts the storage's write-out of
// it, then waits for the write-out of everything before it. So at most two
// pieces are dirty or on their way at any time, and the storage always has
// the latest one to work on while the next one fills. A file that cannot be
// written out by range (pipe, FIFO, character device) is left to the final
// sync. 0, or -1 with errno when the storage failed.
int write_out_behind(int fd, tftp_wbuf_t *w, uint64_t len)
{
    if (w->ranges == 0) {
        // Where the pieces start: 0 in a staging file, further on in a
        // descriptor's file that already holds data.
        const off_t end = lseek(fd, 0, SEEK_CUR);
        w->ranges = end >= 0 && (uint64_t)end >= len ? 1 : -1;
        if (w->ranges > 0) w->written = w->waited = (uint64_t)end - len;
    }
    if (w->ranges < 0) return 0;
    const uint64_t at = w->written;
    w->written += len;
    if (sync_file_range(fd, (off64_t)at, (off64_t)len, SYNC_FILE_RANGE_WRITE) == 0 &&
        (at == w->waited ||
         sync_file_range(fd, (off64_t)w->waited, (off64_t)(at - w->waited),
                         SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0)) {
        w->waited = at;
        return 0;
    }
    if (errno != ESPIPE && errno != EINVAL) return -1;
    w->ranges = -1;
    return 0;
}

} // namespace

void tftp_set_dev_name(const char *path, char *name)
{
    memset(name, 0, TFTP_DEV_NAME_SIZE);
    if (!path) return;
    while (*path == '/') path++;
    const char *slash = strchr(path, '/');
    if (!slash) return;
    size_t n = (size_t)(slash - path);
    if (n < TFTP_DEV_NAME_SIZE) memcpy(name, path, n);
}

void tftp_print_space_error(const tftp_wbuf_t *w)
{
    const char *name = w->dev_name ? w->dev_name : tftp_dev_name;
    TFTP_CLI_OR_LOG("%% The %s space is not enough, or something is wrong.\n", name);
    TFTP_CLI_OR_LOG("%% Please make sure that the %s can be available!\n", name);
}

void tftp_fill_buffer(int fd, int netascii, tftp_sess_t *s, int32_t block_size)
{
    tftp_xfer_buf_t *b = &s->bufs[s->next_idx];
    if (b->count != TFTP_BUF_FREE) return;
    uint8_t *data = tftp_buf_pkt(s, s->next_idx) + TFTP_HDR_SIZE;
    s->next_idx ^= 1;
    // block_size fits the buffer: the option reader bounded it.

    if (!netascii) {
        ssize_t n = take_file(fd, s->stream, s->rbuf, data, block_size > 0 ? (size_t)block_size : 0);
        b->count = n < 0 ? TFTP_BUF_READ_ERROR : (int32_t)n;
        return;
    }
    if (block_size <= 0) {
        b->count = 0;
        return;
    }
    // RFC 1350 / RFC 764 netascii: LF goes out as CR LF, CR as CR NUL; a
    // pair cut by the block boundary is completed at the next block's start.
    int32_t i = 0;
    while (i < block_size) {
        if (s->cr_pending) {
            data[i++] = s->last_char == kLF ? kLF : 0;
            s->cr_pending = 0;
            continue;
        }
        uint8_t c;
        ssize_t n = take_file(fd, s->stream, s->rbuf, &c, 1);
        if (n < 0) return; // stays free: readit reports the failure
        if (n == 0) break;
        if (c == kLF || c == kCR) {
            s->last_char = c;
            s->cr_pending = 1;
            data[i++] = kCR;
        } else {
            data[i++] = c;
        }
    }
    b->count = i;
}

int32_t readit(tftp_sess_t *s, int fd, int netascii, int32_t block_size)
{
    s->bufs[s->cur_idx].count = TFTP_BUF_FREE;
    s->cur_idx ^= 1;
    if (s->bufs[s->cur_idx].count == TFTP_BUF_FREE) tftp_fill_buffer(fd, netascii, s, block_size);
    return s->bufs[s->cur_idx].count;
}

int32_t tftp_flush_wbuf(int fd, tftp_wbuf_t *w, tftp_time_stat_t *stats)
{
    stats->flush_count++;
    tftp_timeval_t t0, t1;
    tftp_time_now(&t0);
    ssize_t n = tftp_local_write(w->stream, fd, w->data, (size_t)w->filled);
    const bool ok = n >= 0 && (uint64_t)n == w->filled && (!w->behind || write_out_behind(fd, w, w->filled) == 0);
    int e = errno;
    tftp_time_now(&t1);
    tftp_time_accumulate(&t1, &t0, &stats->write_time);
    if (ok) {
        // Only what is filled again is written: clearing a large piece would be wasted.
        if (!w->behind) memset(w->data, 0, (size_t)tftp_wbuf_size(w));
        w->room = tftp_wbuf_size(w);
        w->filled = 0;
        return (int32_t)n;
    }
    if (e == ENOMEM || e == ENOSPC || e == ENOBUFS)
        tftp_print_space_error(w);
    else
        TFTP_CLI_OR_LOG("write error %d:%s\n", e, strerror(e));
    w->filled = 0;
    errno = e;
    return -1;
}

int32_t write_behind(int fd, int netascii, tftp_sess_t *s, tftp_wbuf_t *w, tftp_time_stat_t *stats)
{
    tftp_xfer_buf_t *b = &s->bufs[s->next_idx];
    const uint8_t *data = tftp_buf_pkt(s, s->next_idx) + TFTP_HDR_SIZE;
    int32_t count = b->count;
    if (count < TFTP_BUF_READ_ERROR) return 0;
    b->count = TFTP_BUF_FREE;
    s->next_idx ^= 1;
    if (count == TFTP_BUF_READ_ERROR) return -1;
    if (count == 0) return 0;
    if (netascii) {
        // Received netascii is not converted back, so it is not stored.
        errno = EOPNOTSUPP;
        return -1;
    }

    if (w->tap) w->tap(w->tap_arg, data, (size_t)count);
    const uint64_t size = tftp_wbuf_size(w);
    int32_t result = count;
    bool flushed_ok = true;
    if ((uint64_t)count > w->room) {
        uint64_t first = w->room;
        memcpy(w->data + w->filled, data, (size_t)first);
        w->filled = size;
        w->room = 0;
        if (tftp_flush_wbuf(fd, w, stats) < 0) {
            result = -1;
            flushed_ok = false;
        } else {
            uint64_t rest = (uint64_t)count - first;
            if (rest > size) rest = size;
            memcpy(w->data, data + first, (size_t)rest);
            w->filled = rest;
            w->room = size - rest;
        }
    } else {
        memcpy(w->data + w->filled, data, (size_t)count);
        w->filled += (uint64_t)count;
        w->room -= (uint64_t)count;
    }
    if (flushed_ok && w->filled == size && tftp_flush_wbuf(fd, w, stats) < 0) result = -1;

    // Forcing the page cache out now and then keeps a large download from
    // leaving everything for the final fsync; large pieces do that as they go.
    if (w->behind) return result;
    int32_t &writes = w->write_count ? *w->write_count : tftp_write_count;
    if (++writes >= TFTP_SYNC_EVERY) {
        int e = errno;
        fsync(fd);
        errno = e;
        writes = 0;
    }
    return result;
}

int32_t writeit(tftp_sess_t *s, int32_t n, int fd, int netascii, tftp_wbuf_t *w, tftp_time_stat_t *stats)
{
    s->bufs[s->cur_idx].count = n;
    s->cur_idx ^= 1;
    bool ok = true;
    tftp_xfer_buf_t *b = &s->bufs[s->cur_idx];
    if (b->count != TFTP_BUF_FREE) {
        // Only when a block was not stored after its acknowledgement: store
        // it now, before its buffer takes the next packet.
        int32_t held = b->count;
        int32_t r = write_behind(fd, netascii, s, w, stats);
        ok = r >= 0 && r == held && b->count == TFTP_BUF_FREE;
    }
    b->count = TFTP_BUF_ALLOCATED;
    return ok ? n : -1;
}

uint64_t tftp_wbuf_piece(const tftp_settings *set)
{
    const uint64_t units = ((uint64_t)set->max_block + TFTP_WBUF_SIZE - 1) / TFTP_WBUF_SIZE * TFTP_WBUF_SIZE;
    // A size query stops at the first reply: its buffer stays small.
    if (set->write_piece == 0 || set->size_only) return units;
    return std::max(units, (uint64_t)set->write_piece);
}

void tftp_wbuf_init(tftp_wbuf_t *w, uint8_t *data, uint64_t size, const tftp_settings *set)
{
    *w = tftp_wbuf_t{size, 0, data, size, set->dev_name, set->write_count};
    w->behind = set->write_piece != 0;
}

int tftp_wbuf_sync(int fd, const tftp_wbuf_t *w)
{
    return w->behind ? fdatasync(fd) : fsync(fd);
}

bool tftp_rbuf_attach(tftp_rbuf_owner *o, tftp_sess_t *s, uint32_t size)
{
    if (size == 0) return true;
    o->r.data = static_cast<uint8_t *>(tftp_mem_alloc(size));
    if (!o->r.data) return false;
    o->r.size = size;
    o->s = s;
    s->rbuf = &o->r;
    return true;
}
