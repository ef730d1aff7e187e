// A transfer's settings: the configuration's view for the existing calls,
// and the progress callback's pace.
#include "engine/settings.h"

#include <string.h>

#include "config/config.h"
#include "engine/clock.h"
#include "engine/fileio.h"
#include "engine/stats.h"

namespace {

// About ten calls a second: often enough for a live display, rare enough
// to cost nothing beside the transfer. The pause is counted from the end of
// the last call, and is four times that call's length when it is longer,
// so a slow callback takes at most a fifth of the transfer's time.
constexpr int64_t kProgressEveryMs = 100;
constexpr int64_t kProgressShare = 4;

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

void tftp_call_progress(tftp_settings *s, uint64_t done, bool final)
{
    if (!s || !s->progress) return;
    if (!final) {
        s->progress_done = done;
        s->progress_due = true;
        return;
    }
    s->progress_due = false;
    s->progress(s->progress_arg, done, s->total);
}

int64_t tftp_call_progress_due(tftp_settings *s, int64_t now_ms)
{
    if (!s || !s->progress || !s->progress_due) return 0;
    if (s->callback_ms >= 0 && now_ms < s->callback_ms) return 0;
    s->progress_due = false;
    const int64_t t0 = tftp_mono_us();
    s->progress(s->progress_arg, s->progress_done, s->total);
    const int64_t took = tftp_mono_us() - t0;
    const int64_t pause_ms = took / 1000 * kProgressShare;
    s->callback_ms = (t0 + took) / 1000 + (pause_ms > kProgressEveryMs ? pause_ms : kProgressEveryMs);
    return took;
}
