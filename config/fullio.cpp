// Whole reads and writes of a descriptor.
#include "config/fullio.h"

#include <errno.h>
#include <stdint.h>
#include <unistd.h>

ssize_t tftp_read_full(int fd, void *buf, size_t n)
{
    // A pipe or FIFO hands out what its writer has written so far: a short
    // count is the end of the file only when the next read returns 0.
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, static_cast<uint8_t *>(buf) + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += (size_t)r;
    }
    return (ssize_t)got;
}

ssize_t tftp_write_full(int fd, const void *buf, size_t n)
{
    // A short write is no error by itself (a size limit or a full device is
    // reported by the next call): keep going until the system says why.
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, static_cast<const uint8_t *>(buf) + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -1;
        if (w == 0) {
            errno = EIO;
            return -1;
        }
        done += (size_t)w;
    }
    return (ssize_t)done;
}
