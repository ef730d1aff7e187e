// A transfer's settings: the configuration's view for the existing calls,
// and the progress callback's pace.
#include "engine/settings.h"

#include <string.h>

#include "config/config.h"
#include "engine/fileio.h"
#include "engine/stats.h"

namespace {

// About ten calls a second: often enough for a live display, rare enough
// to cost nothing beside the transfer.
constexpr int64_t kProgressEveryMs = 100;

} // namespace

void tftp_settings_from_config(tftp_settings *s)
{
    memset(s, 0, sizeof *s);
    s->port = tftpc_port;
    s->blksize = tftpc_blksize;
    s->opt_timeout = tftpc_timeout;
    s->options = tftpc_opt_support != 0;
    s->max_block = TFTPC_MAX_BLKSIZE;
    s->save_stats = tftpc_cfg.stat_on != 0;
    s->tune_writeback = tftp_writeback_tuning();
    s->cancel_fd = -1;
    s->callback_ms = -1;
    s->dev_name = tftp_dev_name;
    s->write_count = &tftp_write_count;
}

void tftp_call_progress(tftp_settings *s, uint64_t done, bool final, int64_t now_ms)
{
    if (!s || !s->progress) return;
    if (!final && s->callback_ms >= 0 && now_ms - s->callback_ms < kProgressEveryMs) return;
    s->callback_ms = now_ms;
    s->progress(s->progress_arg, done, s->total);
}
