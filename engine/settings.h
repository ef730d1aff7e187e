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
    char bad_option[16]; /* an unusable option answer (EBADMSG): its name, value, what was asked */
    char bad_value[24];
    int32_t bad_asked;
    bool heard;       /* a datagram of the transfer came from the server */
    bool size_contradicted; /* the data contradicted the announced tsize */
    uint32_t idle_ms; /* time since the last new block when it ended */
    int32_t blksize; /* in force once the server answered with OACK, DATA or ACK; 0 before */
    int32_t window;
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
    bool sliced;            /* per-call waits: the socket registered once, in
                               slices for a cancel flag, and through EINTR */
    uint16_t window;        /* windowsize asked for; 0 or 1: lock-step */
    bool adaptive;          /* the reply wait follows the measured round trip */
    tftp_gates gates;       /* per-call: its log, console and statistics switches */
    const volatile int *cancel; /* non-zero ends the transfer; read atomically */
    int cancel_fd;              /* readable ends the transfer; -1 none */
    tftpc_progress_fn progress;
    void *progress_arg;
    uint64_t total;             /* progress denominator; 0 unknown */
    int64_t callback_ms;        /* when progress may be called next; -1 at once */
    uint64_t progress_done;     /* bytes moved, not yet given to progress */
    bool progress_due;          /* progress_done is waiting for its call */
    bool keep_timeout;          /* an OACK without timeout keeps the call's wait */
    bool stats_laps;            /* wait, proc and write time each count a stretch once (per-call) */
    bool path_fallback;         /* a first block too large for the path is asked again at 1408 (per-call) */
    tftp_call_out *out;         /* per-call results, or NULL */
    /* The download's storage name for the space messages and its count
     * of writes between forced syncs: the process-wide ones for the
     * existing calls, the call's own for a per-call transfer. */
    char *dev_name;             /* TFTP_DEV_NAME_SIZE bytes */
    int32_t *write_count;
    /* 0: the download writes 4096-byte pieces with the periodic fsync, the
     * upload reads a block at a time (netascii: a byte). Otherwise the
     * download writes pieces of this size with write-out started behind
     * them and one fdatasync at the end, and the upload reads read_chunk
     * bytes at a time. */
    uint32_t write_piece;
    uint32_t read_chunk;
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

/* Bytes moved so far, for the progress callback when one is set: a final
 * count is given at once; any other waits for tftp_call_progress_due. */
void tftp_call_progress(tftp_settings *s, uint64_t done, bool final);

/* Gives the progress callback the count waiting for it, when its pace
 * allows: at most about ten calls a second, and never more than a fifth of
 * the time for a slow callback. The microseconds the call took, 0 when
 * none was made; now_ms is the monotonic clock. */
int64_t tftp_call_progress_due(tftp_settings *s, int64_t now_ms);

#endif
