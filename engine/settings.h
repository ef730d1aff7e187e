/* What one transfer runs with, and what it leaves for its caller: the one
 * record the calls hand down to the engine. The existing calls fill it
 * from the configuration (tftp_settings_from_config); the per-call
 * interface fills it from its options record, and installs its gates as
 * the thread's switches while it runs (config/diag.h). */
#ifndef TFTPC_SETTINGS_H
#define TFTPC_SETTINGS_H

#include "config/diag.h"
#include "tftpc.h"

/* What a per-call transfer reports back (beside len and errno). */
struct tftp_call_out {
    uint64_t bytes;
    uint64_t tsize;
    bool tsize_known;
    int32_t server_code; /* -1: no ERROR came */
    char server_text[256];
    tftp_time_stat_t stats;
};

struct tftp_settings {
    int32_t port;           /* server port, host order */
    int32_t blksize;        /* the blksize option asked for */
    int32_t opt_timeout;    /* the timeout option asked for; an answer above it is capped */
    bool options;           /* requests carry options */
    int32_t max_block;      /* largest block the packet buffers take */
    bool save_stats;        /* the statistics file is written at the end */
    bool tune_writeback;    /* a download raises the dirty ratio */
    bool fail_fast;         /* an ICMP refusal of the request ends the transfer */
    bool size_only;         /* a pretest that writes no local file and takes 64-bit sizes */
    bool sliced;            /* waits in slices for cancel, and through EINTR */
    uint16_t window;        /* windowsize asked for; 0 or 1: lock-step */
    bool adaptive;          /* the reply wait follows the measured round trip */
    tftp_gates gates;       /* per-call: its log, console and statistics switches */
    const volatile int *cancel; /* non-zero ends the transfer */
    int cancel_fd;              /* readable ends the transfer; -1 none */
    tftpc_progress_fn progress;
    void *progress_arg;
    uint64_t total;             /* progress denominator; 0 unknown */
    int64_t callback_ms;        /* when progress was last called; -1 never */
    tftp_call_out *out;         /* per-call results, or NULL */
    /* The download's storage name for the space messages and its count
     * of writes between forced syncs: the process-wide ones for the
     * existing calls, the call's own for a per-call transfer. */
    char *dev_name;             /* TFTP_DEV_NAME_SIZE bytes */
    int32_t *write_count;
    /* A download's checks of its data (per-call; NULL: none). */
    tftpc_verify_fn verify;
    void *verify_arg;
    tftpc_data_fn on_data;
    void *on_data_arg;
    /* A transfer on the caller's descriptor instead of a local name: a
     * download writes it in place, an upload reads it to its end. */
    bool fd_given;
    int32_t local_fd;
};

/* The configuration's view, as the existing calls have always run. */
void tftp_settings_from_config(tftp_settings *s);

/* Calls the progress callback when one is set and 100 ms have passed since
 * its last call (always when final); now_ms is the monotonic clock. */
void tftp_call_progress(tftp_settings *s, uint64_t done, bool final, int64_t now_ms);

#endif
