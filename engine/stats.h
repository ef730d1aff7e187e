/* Monotonic time points, transfer statistics and the dirty-page ratio. */
#ifndef TFTPC_STATS_H
#define TFTPC_STATS_H

#include "tftpc.h"

#define TFTP_DIRTY_RATIO_PATH "/proc/sys/vm/dirty_ratio"
#define TFTP_DIRTY_RATIO_RUNNING 40
#define TFTP_DIRTY_RATIO_AFTER 20

/* No effect while statistics are off. */
void tftp_time_now(tftp_timeval_t *t);
void tftp_time_accumulate(const tftp_timeval_t *end, const tftp_timeval_t *start, tftp_timeval_t *acc);
/* Replaces the statistics file with the record; errno is preserved. */
void tftp_save_time_stat(const tftp_time_stat_t *stats);
int tftp_open_dirty_ratio(void);
int tftp_write_dirty_ratio(int fd, int32_t value);
/* Opens, writes value, closes; errno preserved, failures only logged. */
void tftp_set_dirty_ratio(int32_t value);

#endif
