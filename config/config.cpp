// The configuration record, its effective settings and the two switches.
#include "config/config.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "config/diag.h"
#include "config/fullio.h"
#include "config/paths.h"

extern "C" {
// Turns the stored configuration record into the settings in force. tftpc_read_config sets
// defaults, has tftp_load_config fill tftpc_cfg from the file under a shared lock, then takes over
// the values that lie in range. The mode and debug switches are process-wide state outside that
// path, which the gates in diag.cpp consult when no per-call transfer runs on the thread.
tftpc_cfg_t tftpc_cfg;
uint8_t debug_tftpc;
__attribute__((visibility("hidden"))) uint8_t tftpc_opt_support;
__attribute__((visibility("hidden"))) int32_t tftpc_timeout;
__attribute__((visibility("hidden"))) int32_t tftpc_blksize;
__attribute__((visibility("hidden"))) int32_t tftpc_port;
__attribute__((visibility("hidden"))) int32_t tftpc_mode = 1;
}

static bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

ssize_t tftp_load_config(tftpc_cfg_t *cfg)
{
    char path[TFTPC_NAME_SIZE];
    tftp_private_fault fault;
    int fd = tftp_open_private(TFTPC_CONFIG_NAME, O_RDONLY, 0, path, sizeof path, &fault);
    if (fd < 0) {
        // A refused file counts as a missing one (already logged).
        if (fault == TFTP_PRIVATE_NO_PATH) TFTP_LOG_KEEP("make %s path fail\n", TFTPC_CONFIG_NAME);
        return -1;
    }
    // Waits while another process holds a write lock; length 0 reaches to the end of the file, so
    // the whole record is covered.
    if (file_lock(fd, F_SETLKW, F_RDLCK, 0, SEEK_SET, 0) < 0) {
        int e = errno;
        TFTP_LOG("Failed to lock file %s, errno=%d, %s.\n", path, e, strerror(e));
        close(fd);
        errno = e;
        return -1;
    }
    ssize_t got = tftp_read_full(fd, cfg, sizeof *cfg);
    close(fd); // releases the lock
    return got;
}

extern "C" int tftpc_read_config(void)
{
    // Set before the load, so a missing or unlockable file leaves usable settings despite the -1.
    tftpc_opt_support = 1;
    tftpc_timeout = TFTPC_DEFAULT_TIMEOUT;
    tftpc_blksize = TFTPC_DEFAULT_BLKSIZE;
    tftpc_port = TFTPC_DEFAULT_PORT;
    ssize_t got = tftp_load_config(&tftpc_cfg);
    if (got < 0) return -1;
    // A short record also gives -1, yet the settings below are still derived from tftpc_cfg.
    int result = got == (ssize_t)sizeof tftpc_cfg ? 0 : -1;

    // With options off, timeout and block size stay at their defaults whatever the record says;
    // the port applies either way.
    if (tftpc_cfg.option_off) {
        tftpc_opt_support = 0;
    } else {
        tftpc_opt_support = 1;
        tftpc_timeout = in_range(tftpc_cfg.timeout, TFTPC_MIN_TIMEOUT, TFTPC_MAX_TIMEOUT) ? tftpc_cfg.timeout : TFTPC_DEFAULT_TIMEOUT;
        tftpc_blksize = in_range(tftpc_cfg.blksize, TFTPC_MIN_BLKSIZE, TFTPC_MAX_BLKSIZE) ? tftpc_cfg.blksize
                                                                                          : TFTPC_DEFAULT_BLKSIZE;
    }
    tftpc_port = in_range(tftpc_cfg.port, TFTPC_MIN_PORT, TFTPC_MAX_PORT) ? tftpc_cfg.port : TFTPC_DEFAULT_PORT;

    TFTP_LOG("read config support %d blk %d timeout %d\n", tftpc_opt_support, tftpc_blksize, tftpc_timeout);
    TFTP_LOG("read config tftp client used port %d\n", tftpc_port);
    return result;
}

extern "C" int tftpc_set_mode(int mode)
{
    // The cast turns -1 into a huge value, so one comparison refuses negatives too.
    if ((unsigned)mode > 1) {
        TFTP_LOG("mode is error.\n");
        return -1;
    }
    tftpc_mode = mode;
    return 0;
}

extern "C" int tftpc_debug(int value)
{
    // Zero does not silence debug lines while the configuration's log_on is set: tftp_log_on
    // accepts either.
    debug_tftpc = (uint8_t)value;
    return value;
}

extern "C" int tftpc_debug_is_open(void) { return debug_tftpc; }
