// Monotonic time points, the per-transfer statistics file and the kernel's
// dirty-page ratio.
#include "engine/stats.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "config/config.h"
#include "config/diag.h"
#include "engine/fileio.h"

extern "C" {
tftp_time_stat_t g_time_stat;
}

namespace {

constexpr int64_t kUsecPerSec = 1000000;

struct fd_owner {
    int fd;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() {
        if (fd >= 0) close(fd);
    }
};

} // namespace

void tftp_time_now(tftp_timeval_t *t)
{
    if (!tftpc_cfg.stat_on) return;
    memset(t, 0, sizeof *t);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    t->sec = ts.tv_sec;
    t->usec = ts.tv_nsec / 1000;
}

void tftp_time_accumulate(const tftp_timeval_t *end, const tftp_timeval_t *start, tftp_timeval_t *acc)
{
    if (!tftpc_cfg.stat_on) return;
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
    if (!tftpc_make_path(path, sizeof path, TFTPC_STAT_NAME)) {
        TFTP_LOG("make %s path fail\n", TFTPC_STAT_NAME);
        return;
    }
    // Truncated before the lock is taken: a reader may briefly see it short.
    fd_owner f(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (f.fd < 0) {
        int e = errno;
        TFTP_LOG("fopen %s error,error:%d, %s\n", path, e, strerror(e));
        return;
    }
    if (file_lock(f.fd, F_SETLKW, F_WRLCK, 0, SEEK_SET, 0) < 0) {
        int e = errno;
        TFTP_LOG("Failed to lock file %s, errno=%d, %s.\n", path, e, strerror(e));
        return;
    }
    if (tftp_write_full(f.fd, stats, sizeof *stats) < 0) {
        int e = errno;
        TFTP_LOG("fwrite error, error:%d, %s\n", e, strerror(e));
    }
    fsync(f.fd);
    // Closing the descriptor releases the lock.
}

int tftp_open_dirty_ratio(void)
{
    int fd = open(TFTP_DIRTY_RATIO_PATH, O_RDWR | O_CLOEXEC);
    if (fd < 0) TFTP_LOG("open dirty ratio setting file failed.\n");
    return fd;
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

void tftp_set_dirty_ratio(int32_t value)
{
    tftp_errno_keep keep;
    fd_owner f(tftp_open_dirty_ratio());
    if (f.fd >= 0) tftp_write_dirty_ratio(f.fd, value);
}
