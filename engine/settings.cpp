// A transfer's settings: the configuration's view for the existing calls,
// the thread's current per-call transfer, and the progress callback's pace.
#include "engine/settings.h"

#include <string.h>
#include <time.h>

#include "config/config.h"
#include "config/diag.h"
#include "engine/stats.h"

__thread tftp_settings *tftp_call __attribute__((tls_model("initial-exec")));

namespace {

// About ten calls a second: often enough for a live display, rare enough
// to cost nothing beside the transfer.
constexpr int64_t kProgressEveryMs = 100;

} // namespace

bool tftp_log_on() { return tftp_call ? tftp_call->log : debug_tftpc != 0 || tftpc_cfg.log_on != 0; }
bool tftp_cli_on() { return tftp_call ? tftp_call->console : tftpc_mode == 1; }
bool tftp_stats_on() { return tftp_call ? tftp_call->stat_on : tftpc_cfg.stat_on != 0; }

void tftp_settings_from_config(tftp_settings *s)
{
    memset(s, 0, sizeof *s);
    s->port = tftpc_port;
    s->blksize = tftpc_blksize;
    s->opt_timeout = tftpc_timeout;
    s->options = tftpc_opt_support != 0;
    s->max_block = TFTPC_MAX_BLKSIZE;
    s->stat_on = tftpc_cfg.stat_on != 0;
    s->save_stats = tftpc_cfg.stat_on != 0;
    s->tune_writeback = tftp_writeback_tuning();
    s->cancel_fd = -1;
    s->progress_ms = -1;
}

void tftp_report_progress(tftp_settings *s, uint64_t done, bool final)
{
    if (!s || !s->progress) return;
    int64_t now = tftp_mono_ms();
    if (!final && s->progress_ms >= 0 && now - s->progress_ms < kProgressEveryMs) return;
    s->progress_ms = now;
    s->progress(s->progress_arg, done, s->total);
}
