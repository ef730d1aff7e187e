/* Statistics time points, transfer statistics and the dirty-page ratio. */
#ifndef TFTPC_STATS_H
#define TFTPC_STATS_H

#include "tftpc.h"

#define TFTP_DIRTY_RATIO_PATH "/proc/sys/vm/dirty_ratio"
#define TFTP_DIRTY_RATIO_RUNNING 40

/* No effect while statistics are off (tftp_stats_on). */
void tftp_time_now(tftp_timeval_t *t);
void tftp_time_accumulate(const tftp_timeval_t *end, const tftp_timeval_t *start, tftp_timeval_t *acc);
/* Replaces the statistics file with the record; errno is preserved. */
void tftp_save_time_stat(const tftp_time_stat_t *stats);
int tftp_open_dirty_ratio(void);
/* The percentage the descriptor's file holds, or -1 (logged). */
int32_t tftp_read_dirty_ratio(int fd);
int tftp_write_dirty_ratio(int fd, int32_t value);

/* The switch tftpc_set_writeback_tuning sets (process-wide, old calls). */
bool tftp_writeback_tuning(void);

/* Raises the dirty ratio to TFTP_DIRTY_RATIO_RUNNING for one download, when
 * tuning is on and the value in force can be read and is lower, and puts
 * that value back at restore() or at the end of its scope, unless the
 * setting was changed meanwhile. errno is preserved, failures only logged. */
struct tftp_dirty_ratio_raise {
    int32_t saved = -1; /* the value to put back; -1: nothing raised */
    tftp_dirty_ratio_raise() : tftp_dirty_ratio_raise(tftp_writeback_tuning()) {}
    explicit tftp_dirty_ratio_raise(bool tuning);
    ~tftp_dirty_ratio_raise() { restore(); }
    tftp_dirty_ratio_raise(const tftp_dirty_ratio_raise &) = delete;
    tftp_dirty_ratio_raise &operator=(const tftp_dirty_ratio_raise &) = delete;
    /* Raises it now, when tuning (a guard made with false). */
    void raise(bool tuning);
    void restore();
};

#endif
