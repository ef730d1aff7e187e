// Statistics time points, the per-transfer statistics file and the kernel's
// dirty-page ratio.
#include "engine/stats.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "config/config.h"
#include "config/diag.h"
#include "config/paths.h"
#include "engine/clock.h"
#include "engine/fileio.h"
#include "engine/owners.h"

extern "C" {
tftp_time_stat_t g_time_stat;
}

// Downloads tune the dirty ratio unless the host asked them not to.
static bool g_writeback_tuning = true;

namespace {

constexpr int64_t kUsecPerSec = 1000000;

} // namespace

void tftp_time_now(tftp_timeval_t *t)
{
    if (!tftp_stats_on()) return;
    memset(t, 0, sizeof *t);
    int64_t us = tftp_mono_us();
    t->sec = us / 1000000;
    t->usec = us % 1000000;
}

void tftp_time_accumulate(const tftp_timeval_t *end, const tftp_timeval_t *start, tftp_timeval_t *acc)
{
    if (!tftp_stats_on()) return;
    int64_t d = (end->sec - start->sec) * kUsecPerSec + (end->usec - start->usec);
    acc->usec += d;
    if (acc->usec >= kUsecPerSec) {
        acc->sec += acc->usec / kUsecPerSec;
        acc->usec %= kUsecPerSec;
    }
}

void tftp_save_time_stat(const tftp_time_stat_t *stats)
{
    tftp_errno_keep keep;
    char path[TFTPC_NAME_SIZE];
    tftp_private_fault fault;
    // Not truncated here: until the lock is held the file keeps the last
    // whole record for readers that lock it too.
    tftp_fd_owner f(tftp_open_private(TFTPC_STAT_NAME, O_WRONLY | O_CREAT, 0644, path, sizeof path, &fault));
    if (f.fd < 0) {
        int e = errno;
        if (fault == TFTP_PRIVATE_NO_PATH) TFTP_LOG("make %s path fail\n", TFTPC_STAT_NAME);
        else if (fault == TFTP_PRIVATE_OPEN_FAILED) TFTP_LOG("fopen %s error,error:%d, %s\n", path, e, strerror(e));
        return;
    }
    if (file_lock(f.fd, F_SETLKW, F_WRLCK, 0, SEEK_SET, 0) < 0) {
        int e = errno;
        TFTP_LOG("Failed to lock file %s, errno=%d, %s.\n", path, e, strerror(e));
        return;
    }
    int err = 0;
    if (tftp_write_full(f.fd, stats, sizeof *stats) < 0) err = errno;
    // Cut to one record only once the whole of it is in place.
    if (err == 0 && ftruncate(f.fd, (off_t)sizeof *stats) != 0) err = errno;
    if (err != 0) TFTP_LOG("fwrite error, error:%d, %s\n", err, strerror(err));
    fsync(f.fd);
    // Closing the descriptor releases the lock.
}

extern "C" void tftpc_set_writeback_tuning(int on) { g_writeback_tuning = on != 0; }

bool tftp_writeback_tuning(void) { return g_writeback_tuning; }

int tftp_open_dirty_ratio(void)
{
    int fd = open(TFTP_DIRTY_RATIO_PATH, O_RDWR | O_CLOEXEC);
    if (fd < 0) TFTP_LOG("open dirty ratio setting file failed.\n");
    return fd;
}

int32_t tftp_read_dirty_ratio(int fd)
{
    // Read from the start without moving the offset: the kernel takes a
    // numeric setting only when it is written at offset 0.
    char text[32];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    int32_t value = -1;
    if (n > 0) {
        text[n] = '\0';
        char *end = nullptr;
        errno = 0;
        long v = strtol(text, &end, 10);
        if (errno == 0 && end != text && (*end == '\0' || strcmp(end, "\n") == 0) && v >= 0 && v <= 100)
            value = (int32_t)v;
    }
    if (value < 0) TFTP_LOG("read dirty ratio setting file failed.\n");
    return value;
}

int tftp_write_dirty_ratio(int fd, int32_t value)
{
    char text[32];
    int n = snprintf(text, sizeof text, "%d", value);
    if (write(fd, text, (size_t)n) < 0) {
        TFTP_LOG("write dirty ratio setting file failed.\n");
        return -1;
    }
    return 0;
}

tftp_dirty_ratio_raise::tftp_dirty_ratio_raise(bool tuning) { raise(tuning); }

void tftp_dirty_ratio_raise::raise(bool tuning)
{
    if (!tuning || saved >= 0) return;
    tftp_errno_keep keep;
    tftp_fd_owner f(tftp_open_dirty_ratio());
    if (f.fd < 0) return;
    int32_t now = tftp_read_dirty_ratio(f.fd);
    // Unknown: nothing could be put back, so nothing is changed. As high
    // already (the machine's choice, or a download running elsewhere):
    // nothing to raise, and nothing to undo at the end.
    if (now < 0 || now >= TFTP_DIRTY_RATIO_RUNNING) return;
    if (tftp_write_dirty_ratio(f.fd, TFTP_DIRTY_RATIO_RUNNING) == 0) saved = now;
}

void tftp_dirty_ratio_raise::restore()
{
    if (saved < 0) return;
    int32_t value = saved;
    saved = -1;
    tftp_errno_keep keep;
    tftp_fd_owner f(tftp_open_dirty_ratio());
    if (f.fd < 0) return;
    // Someone who set another value meanwhile keeps it.
    int32_t now = tftp_read_dirty_ratio(f.fd);
    if (now >= 0 && now != TFTP_DIRTY_RATIO_RUNNING) return;
    tftp_write_dirty_ratio(f.fd, value);
}
