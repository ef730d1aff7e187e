/* What one transfer runs with, and what it leaves for its caller. The
 * existing calls fill it from the configuration (tftp_settings_from_config);
 * the per-call interface fills it from its options record and makes it the
 * thread's current call, so that the gates every layer shares (log,
 * console, statistics clock) and the engine's few running counters answer
 * for that call alone. */
#ifndef TFTPC_SETTINGS_H
#define TFTPC_SETTINGS_H

#include "tftpc.h"

/* What a per-call transfer reports back (beside len and errno). */
struct tftp_call_out {
    uint64_t bytes;
    uint64_t tsize;
    bool tsize_known;
    int32_t server_code; /* -1: no ERROR came */
    char server_text[256];
    tftp_time_stat_t stats;
    char bad_option[16]; /* an unusable option answer (EBADMSG): its name, value, what was asked */
    char bad_value[24];
    int32_t bad_asked;
};

struct tftp_settings {
    int32_t port;           /* server port, host order */
    int32_t blksize;        /* the blksize option asked for */
    int32_t opt_timeout;    /* the timeout option asked for; an answer above it is capped */
    bool options;           /* requests carry options */
    int32_t max_block;      /* largest block the packet buffers take */
    bool stat_on;           /* the statistics clock runs */
    bool save_stats;        /* the statistics file is written at the end */
    bool tune_writeback;    /* a download raises the dirty ratio */
    bool fail_fast;         /* an ICMP refusal of the request ends the transfer */
    bool size_only;         /* a pretest that writes no local file and takes 64-bit sizes */
    bool sliced;            /* waits in slices for cancel, and through EINTR */
    bool log;               /* debug lines (per-call only; see tftp_log_on) */
    uint16_t window;        /* windowsize asked for; 0 or 1: lock-step */
    bool adaptive;          /* the reply wait follows the measured round trip */
    bool console;           /* console output (per-call only; see tftp_cli_on) */
    const volatile int *cancel; /* non-zero ends the transfer */
    int cancel_fd;              /* readable ends the transfer; -1 none */
    tftpc_progress_fn progress;
    void *progress_arg;
    uint64_t total;             /* progress denominator; 0 unknown */
    int64_t progress_ms;        /* when progress was last called; -1 never */
    tftp_call_out *out;         /* per-call results, or NULL */
    /* Running state the old calls keep process-wide. */
    char dev_name[32];
    int32_t write_count;
};

/* The configuration's view, as the existing calls have always run. */
void tftp_settings_from_config(tftp_settings *s);

/* The current per-call transfer of this thread, or NULL inside the
 * existing calls (which then read the configuration statics). */
extern __thread tftp_settings *tftp_call __attribute__((tls_model("initial-exec")));

/* Makes s the thread's current call for the guard's scope. */
struct tftp_call_scope {
    tftp_settings *prev;
    explicit tftp_call_scope(tftp_settings *s) : prev(tftp_call) { tftp_call = s; }
    ~tftp_call_scope() { tftp_call = prev; }
    tftp_call_scope(const tftp_call_scope &) = delete;
    tftp_call_scope &operator=(const tftp_call_scope &) = delete;
};

/* Calls the progress callback when one is set and 100 ms have passed since
 * the last call (always when final). */
void tftp_report_progress(tftp_settings *s, uint64_t done, bool final);

#endif
