// Reads and writes of a stream the caller handed in. A blocking read of an
// idle pipe or terminal, or a write to a pipe nobody drains, would hold the
// transfer beyond any cancel: each waits for the descriptor with poll in
// 100 ms slices instead, looking at the cancel between them.
#include "engine/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/fullio.h"
#include "engine/settings.h"

namespace {

constexpr int kSliceMs = 100;

// Waits until st's descriptor is ready for events; false with errno
// (ECANCELED for a cancel).
bool wait_ready(const tftp_stream *st, short events)
{
    for (;;) {
        if (st->cancel && *st->cancel) {
            errno = ECANCELED;
            return false;
        }
        struct pollfd p[2] = {{st->fd, events, 0}, {st->cancel_fd, POLLIN, 0}};
        int n = poll(p, st->cancel_fd >= 0 ? 2 : 1, kSliceMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (st->cancel_fd >= 0 && (p[1].revents & POLLIN)) {
            errno = ECANCELED;
            return false;
        }
        // An error or hang-up is for the read or write to report.
        if (p[0].revents != 0) return true;
    }
}

} // namespace

int tftp_stream_open(tftp_stream *st, const tftp_settings *set, const tftp_stream **use)
{
    // A descriptor of its own, closed by the transfer; the open file (and
    // its offset) stays the caller's.
    int fd = fcntl(set->local_fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -1;
    struct stat sb;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode)) return fd;
    *st = {fd, set->cancel, set->cancel_fd};
    *use = st;
    return fd;
}

ssize_t tftp_stream_read(const tftp_stream *st, void *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        if (!wait_ready(st, POLLIN)) return -1;
        ssize_t r = read(st->fd, static_cast<uint8_t *>(buf) + got, n - got);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

ssize_t tftp_stream_write(const tftp_stream *st, const void *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        if (!wait_ready(st, POLLOUT)) return -1;
        const size_t part = n - done < PIPE_BUF ? n - done : PIPE_BUF;
        ssize_t w = write(st->fd, static_cast<const uint8_t *>(buf) + done, part);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w < 0) return -1;
        if (w == 0) {
            errno = EIO;
            return -1;
        }
        done += (size_t)w;
    }
    return (ssize_t)done;
}

ssize_t tftp_local_read(const tftp_stream *st, int fd, void *buf, size_t n)
{
    return st ? tftp_stream_read(st, buf, n) : tftp_read_full(fd, buf, n);
}

ssize_t tftp_local_write(const tftp_stream *st, int fd, const void *buf, size_t n)
{
    return st ? tftp_stream_write(st, buf, n) : tftp_write_full(fd, buf, n);
}
