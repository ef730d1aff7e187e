/*
 * tftpc.h - TFTP client library (RFC 1350, options RFC 2347/2348/2349,
 * windowsize RFC 7440).
 *
 * Transfers run lock-step, or in windows when a per-call transfer asks for
 * one and the server grants it; the reply wait is whole seconds, or for a
 * per-call transfer that asks for it, follows the measured round trip.
 *
 * Plain C interface; compiles as C and as C++. Every call runs on the
 * caller's thread and blocks it until the transfer ends. The library is not
 * reentrant: run one public call at a time per process; only the per-call
 * transfer calls (tftpc_get, tftpc_put, tftpc_size) may run on several
 * threads at once, beside each other.
 *
 * Results: 0 (or a descriptor or a length) on success, -1 on failure with the
 * reason in errno. The engine's own reasons are EPROTO (the server sent an
 * ERROR; tftpc_strerror() then returns its code and text), ETIMEDOUT,
 * ECANCELED (Ctrl+C), EISDIR, ENETDOWN, EBADMSG (an option answer that only
 * a larger size or none of the options asked for: the server gets ERROR 8)
 * and EOVERFLOW (a pretest size beyond 32 bits); anything else is the errno
 * of the failing system call. The give-up rule: a transfer ends with
 * ETIMEDOUT when no new block has been received or acknowledged for
 * timeout x retry seconds (timeout x 1 with retry 0), timeout being the
 * reply timeout in force (the server's answer may lower it), whether the
 * server is silent or sends something else; it answers at most one datagram
 * per datagram received, plus one per time-out. Refused names and unparsable URLs give EINVAL; a
 * refused timeout or retry count leaves errno unchanged.
 *
 * The host process supplies eleven services (logging, console, network
 * stack, storage homes); see tftpc_host.h. The ranges, defaults and file
 * names the calls use are the macros of tftpc_opts.h.
 */
#ifndef TFTPC_H
#define TFTPC_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <sys/epoll.h>

#include "tftpc_opts.h"
#include "tftpc_version.h"

#if defined(__GNUC__)
#define TFTPC_API __attribute__((visibility("default")))
#else
#define TFTPC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Longest file name or URL that crosses the interface; arrays hold it + NUL. */
#define TFTPC_NAME_MAX 128
#define TFTPC_NAME_SIZE 129

/* ---- Records ------------------------------------------------------------ */

/* A point on CLOCK_MONOTONIC, or an accumulated duration. */
typedef struct tftp_timeval {
    int64_t sec;
    int64_t usec; /* 0..999999 in an accumulated duration */
} tftp_timeval_t;

/* Statistics of one transfer; the statistics file is this record's image. */
typedef struct tftp_time_stat {
    uint64_t recv_count;   /* receive calls after a readable wait */
    uint64_t send_count;   /* packets handed to the socket (not ERRORs) */
    uint64_t resend_count; /* retransmissions: time-outs and wrong blocks */
    uint64_t flush_count;  /* 4096-byte writes of the local file */
    uint64_t total_bytes;  /* bytes received or acknowledged */
    tftp_timeval_t proc_time;  /* between a receive and its answer */
    tftp_timeval_t total_time; /* whole transfer */
    tftp_timeval_t wait_time;  /* waiting for the peer */
    tftp_timeval_t write_time; /* writing the local file */
} tftp_time_stat_t;

/* The 152-byte configuration record; the configuration file is its image. */
typedef struct tftpc_cfg {
    struct sockaddr_storage source_addr; /* family AF_INET/AF_INET6, else none */
    int32_t source_ifindex;              /* 0 = none, source_addr applies */
    uint8_t log_on;                      /* debug diagnostics */
    uint8_t stat_on;                     /* measure and save statistics */
    uint8_t option_off;                  /* send requests without options */
    uint8_t reserved1;
    int32_t timeout;                     /* option timeout, used when 1..60 */
    int32_t blksize;                     /* block size, used when 1..4096 */
    int32_t port;                        /* server port, used when 1025..65534 */
    int32_t reserved2;
} tftpc_cfg_t;

/* One transfer, filled by tftp_tran_init and tftp_get_tran_infor. */
typedef struct tftp_tran {
    struct sockaddr_storage server_addr; /* port unused: the configured one */
    struct sockaddr_storage source_addr; /* empty: socket left unbound */
    char src_file[TFTPC_NAME_SIZE];      /* download: remote; upload: local */
    char dst_file[TFTPC_NAME_SIZE];      /* download: local; upload: remote */
    char base_name[TFTPC_NAME_SIZE];
    char temp_file[TFTPC_NAME_SIZE];     /* download staging file */
    int32_t operation;                   /* 1 upload, 2 download */
    int32_t vrf_index;                   /* -1 = none */
    int32_t timeout;                     /* seconds per reply */
    int32_t retry;                       /* consecutive failures allowed */
    uint32_t *file_size;                 /* pretest: size announced */
    uint8_t pretest;                     /* 1 = size pretest */
} tftp_tran_t;

/* Option values of an OACK. */
typedef struct tftp_opt {
    int32_t timeout;
    int32_t blksize;
    int32_t tsize;
} tftp_opt_t;

#define TFTP_EPOLL_MAX 5

/* Socket-wait context around one epoll instance. */
typedef struct tftp_epoll_ctx {
    int32_t _client_fd[TFTP_EPOLL_MAX]; /* watch list, ends at the first 0 */
    int32_t epfd;
    struct epoll_event events[TFTP_EPOLL_MAX];
    uint8_t first_wait; /* 1 until the descriptors are registered */
    int32_t timeout;    /* seconds */
    int32_t nready;     /* result of the last wait */
} tftp_epoll_ctx_t;

/* Links of the circular list of open virtual files. */
typedef struct tftpc_list {
    struct tftpc_list *next;
    struct tftpc_list *prev;
} tftpc_list_t;

/* One open virtual file. */
typedef struct tftpc_vf {
    tftpc_list_t list; /* first: the entry is its own list node */
    int32_t fd;        /* -1 while opening and after close */
    int32_t flags;     /* open flags as given */
    int32_t vrf_index;
    char file[TFTPC_NAME_SIZE];       /* the URL */
    char local_file[TFTPC_NAME_SIZE]; /* the local temporary file */
} tftpc_vf_t;

typedef int (*tftpc_home_getter_t)(char *buf, int size);

#ifdef __cplusplus
#define TFTPC_STATIC_ASSERT static_assert
#else
#define TFTPC_STATIC_ASSERT _Static_assert
#endif
TFTPC_STATIC_ASSERT(sizeof(tftp_timeval_t) == 16, "timeval layout");
TFTPC_STATIC_ASSERT(sizeof(tftp_time_stat_t) == 104, "statistics record is 104 bytes");
TFTPC_STATIC_ASSERT(offsetof(tftp_time_stat_t, proc_time) == 40, "statistics layout");
TFTPC_STATIC_ASSERT(offsetof(tftp_time_stat_t, write_time) == 88, "statistics layout");
TFTPC_STATIC_ASSERT(sizeof(struct sockaddr_storage) == 128, "128-byte addresses");
TFTPC_STATIC_ASSERT(sizeof(tftpc_cfg_t) == 152, "configuration record is 152 bytes");
TFTPC_STATIC_ASSERT(offsetof(tftpc_cfg_t, source_ifindex) == 128, "configuration layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_cfg_t, log_on) == 132, "configuration layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_cfg_t, stat_on) == 133, "configuration layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_cfg_t, option_off) == 134, "configuration layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_cfg_t, timeout) == 136, "configuration layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_cfg_t, blksize) == 140, "configuration layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_cfg_t, port) == 144, "configuration layout");
TFTPC_STATIC_ASSERT(sizeof(((tftp_tran_t *)0)->src_file) == 129, "129-byte names");
TFTPC_STATIC_ASSERT(offsetof(tftp_tran_t, src_file) == 256, "request layout");
TFTPC_STATIC_ASSERT(offsetof(tftp_tran_t, operation) == 256 + 4 * 129, "request layout");
TFTPC_STATIC_ASSERT(sizeof(((tftpc_vf_t *)0)->local_file) == 129, "129-byte names");
TFTPC_STATIC_ASSERT(offsetof(tftpc_vf_t, list) == 0, "entry is its own list node");
TFTPC_STATIC_ASSERT(sizeof(tftp_opt_t) == 12, "option record layout");

/* ---- Library-wide objects ------------------------------------------------- */

TFTPC_API extern tftpc_cfg_t tftpc_cfg;     /* reloaded by every public call */
TFTPC_API extern uint8_t debug_tftpc;       /* non-zero: debug diagnostics */
TFTPC_API extern tftpc_list_t tftpc_vf_list; /* open virtual files, newest first */
TFTPC_API extern tftpc_home_getter_t __tftpc_get_dev_home[4]; /* rootfs, sata, usb, tmp */
TFTPC_API extern tftp_time_stat_t g_time_stat;   /* exported, unused by the library */
TFTPC_API extern tftp_epoll_ctx_t tftp_epoll_t;  /* exported, unused by the library */

/* ---- Version ------------------------------------------------------------------ */

/* The library's version, "MAJOR.MINOR.PATCH"; compare it with
 * TFTPC_VERSION_STRING to see which headers a program was built with. The
 * string is static and never changes. */
TFTPC_API const char *tftpc_version(void);

/* ---- Copy and pretest ------------------------------------------------------ */

/* Copy between a "tftp://" URL and a local path (either may be the URL).
 * Names 1..128 characters (else EINVAL); timeout 0..30 s and retry 0..40
 * (else -1, errno unchanged). A download replaces dst only by renaming a
 * complete staging file over it (a new inode with dst's mode, and as root
 * its owner; 0666 less the umask for a new dst). A dst that exists and is
 * not a regular file or directory (device, FIFO, a link into /proc such as
 * /dev/stdout) is written in place instead; a FIFO without a reader fails
 * with ENXIO. Another download to the same dst still running: EBUSY. The
 * caller's strings are not modified. */
TFTPC_API int tftpc_copy_without_cache_ext(const char *src, const char *dst, int vrf_index,
                                           int timeout, int retry);
/* Same with timeout TFTPC_SHORT_TIMEOUT (1) and retry TFTPC_SHORT_RETRY (30). */
TFTPC_API int tftpc_copy_without_cache(const char *src, const char *dst, int vrf_index);
/* Asks the server for the size of src (a URL) without storing it; stores the
 * announced tsize, or 0 when the server answered with data, in *file_size.
 * Runs in quiet console mode and restores the mode afterwards. 0 or -1, with
 * the copy's errno; a NULL file_size gives EINVAL. */
TFTPC_API int tftpc_copy_without_cache_pretest(const char *src, const char *dst, int vrf_index,
                                               int timeout, int retry, unsigned int *file_size);

/* ---- Per-call transfer interface (extension) -------------------------------
 * Calls that keep their whole state per call: two threads may run two
 * transfers at once. They never read or write the configuration statics
 * (tftpc_cfg, tftpc_mode, debug_tftpc, tftpc_err_msg, the dirty-ratio switch)
 * during a transfer; g_mem_stat stays a process-wide counter (atomic).
 * What stays process-wide: those counters, the host services (a host that
 * logs or prints from two threads must be safe for it) and the kernel's
 * dirty ratio when tune_writeback asks for it. The statistics are measured
 * for the result record and never written to the statistics file, which
 * belongs to the existing calls. tftpc_strerror() is not touched: the
 * server's text is in the result.
 * The existing calls keep their exact behaviour. */

typedef void (*tftpc_progress_fn)(void *arg, uint64_t done, uint64_t total /* 0: unknown */);

/* Verify callback of a download, called once on the thread of the call
 * after all data is stored and synced, before the call returns: it returns
 * 0 to keep the file, or an errno value (EBADMSG, EACCES, ...) to refuse
 * it; the call then fails with that value (r->error and errno; a return
 * that is no positive errno value counts as EBADMSG).
 * - A download staged next to its destination: fd is a read-only
 *   descriptor of the complete staging file at offset 0 (the callback may
 *   read and seek it; the library closes it), size its length. A refused
 *   file is removed and the destination keeps its old content.
 * - A download written in place (a device, FIFO or descriptor link as the
 *   destination, and every tftpc_get_fd): the data is already gone where
 *   it was written, so fd is -1 and size the number of bytes written; a
 *   refusal still fails the call (for a caller that digests through
 *   on_data), but takes nothing back.
 * It must not call the library. */
typedef int (*tftpc_verify_fn)(void *arg, int fd, uint64_t size);
/* Data tap of a download: called on the thread of the call with each piece
 * of the file's data, in order and exactly once, as it is stored (before it
 * reaches the file), so that a digest needs no second read. It sees data of
 * a transfer that fails later too; a size pretest calls it never. It must
 * not call the library and should return quickly (the server waits). */
typedef void (*tftpc_data_fn)(void *arg, const void *data, size_t n);

typedef struct tftpc_xfer_opts {
    uint32_t size;               /* sizeof(tftpc_xfer_opts_t) of the caller's header; set by the initializer */
    int32_t vrf_index;           /* VRF to bind to; -1 none (default) */
    int32_t timeout;             /* reply timeout in s, 1..255 (default: configuration file, else 1); also the `timeout` option sent */
    int32_t retry;               /* 0..255 (default 30): ETIMEDOUT after timeout x retry s without a new block */
    uint16_t port;               /* server port, 1..65535 (default: configuration file, else 69); a port in the URL wins */
    uint16_t blksize;            /* block size asked for, 8..65464 (default: configuration file, else 1408).
                                    Granted above 1408 with no first block through in two waits (a path
                                    MTU below it): asked once more at 1408, the result says so */
    uint8_t no_options;          /* 1: plain RFC 1350 request, no options (default: configuration file) */
    uint8_t quiet;               /* 1: no console output at all (default 0: progress marks as the copy call prints them) */
    uint8_t tune_writeback;      /* 1: a download raises the dirty ratio as the copy call does (default 0: left alone) */
    uint8_t fail_fast;           /* 1 (default): an ICMP port unreachable answer ends the call with ECONNREFUSED */
    struct sockaddr_storage source; /* local address to bind; family AF_UNSPEC = none (default: configuration file) */
    char source_if[16];          /* or the first address of this interface in the server's family; "" = none */
    tftpc_progress_fn progress;  /* NULL: none; called at most about 10 times a second (a slow one less often), only
                                    while the server owes the next datagram, and once at the end */
    void *progress_arg;
    const volatile int *cancel;  /* NULL or a flag; non-zero ends the call with ECANCELED within 50 ms. The call
                                    reads it atomically: another thread sets it with __atomic_store_n(&flag, 1,
                                    __ATOMIC_RELEASE) (a plain store is a data race); a signal handler on the
                                    calling thread may assign it */
    int32_t cancel_fd;           /* -1 (default) or a descriptor; readable = cancel, as the flag */
    uint8_t debug;               /* 1: the library's debug lines for this call (also on when the configuration's log switch is) */
    uint8_t reserved_flags[3];
    /* Windowed transfers and the retransmission timer: zero = lock-step, fixed timer (default). */
    uint16_t window;             /* RFC 7440 windowsize asked for, 2..65535; 0 or 1 = lock-step. Above
                                    32767 asks 32767: block numbers are 16 bits, and a larger window
                                    could take a copy a window old for a new block or ACK. A download
                                    sizes its receive buffer to hold the window (about 2 x (blksize +
                                    52) + 768 bytes a block; past net.core.rmem_max only with
                                    CAP_NET_ADMIN) and asks for what the kernel grants room for, with
                                    a debug line when that is less; an upload keeps window x (blksize
                                    + 4) bytes of blocks in flight and, with adaptive_timer, paces
                                    them at a rate it finds from the ACKs (cut for each window
                                    that lost a block). A server that ignores it gets a
                                    lock-step transfer; an ERROR 8 answer is retried without
                                    windowsize, then without options */
    uint8_t adaptive_timer;      /* 1: the reply wait follows the measured round trip (RFC 6298, 20 ms
                                    up to timeout, doubled per time-out up to 1.25 x timeout); the
                                    give-up rule is the same; the request adds utimeout 100000, and
                                    one sent again in the call (ERROR 8, the block size fallback)
                                    4 x the round trip measured if one was, 20000 to timeout x 1000000 */
    uint8_t reserved8;
    uint32_t reserved[8];
    /* Downloads only (tftpc_get, tftpc_get_fd); the other calls ignore these.
     * NULL (default): off. See tftpc_verify_fn and tftpc_data_fn. */
    tftpc_verify_fn verify;      /* checks the complete file before it replaces the destination */
    void *verify_arg;
    tftpc_data_fn on_data;       /* sees the file's bytes as they are stored */
    void *on_data_arg;
} tftpc_xfer_opts_t;

typedef struct tftpc_xfer_result {
    uint32_t size;               /* sizeof(tftpc_xfer_result_t) of the caller's header; the caller sets it */
    int32_t error;               /* 0 on success, else the errno value of the failure */
    uint64_t bytes;              /* bytes received or acknowledged */
    uint64_t tsize;              /* the server's announced size (tsize); 0 with tsize_known 0 = unknown */
    uint8_t tsize_known;
    uint8_t reserved_flags[3];
    int32_t server_code;         /* the server's ERROR code, 0..65535; -1 when none came */
    char server_text[256];       /* its text, control bytes as '?', NUL-terminated; "" when none */
    tftp_time_stat_t stats;      /* the statistics file's figures; each stretch of the transfer counted
                                    once, so wait, proc and write time never add up past total_time */
    struct sockaddr_storage server; /* the address the request went to (port included) */
    /* After EBADMSG, an option answer the call could not use (the server got ERROR 8): */
    char bad_option[16];         /* the option's name, control bytes as '?'; "" when the answer held none that was asked for */
    char bad_option_value[24];   /* the value the server answered, as it sent it (control bytes as '?') */
    uint32_t bad_option_asked;   /* the value asked for; 0 when the option was not asked for */
    uint8_t server_heard;        /* 1: a datagram of the transfer came from the server (ETIMEDOUT with 1:
                                    it answered, then made no progress; with 0: it never answered) */
    uint8_t size_contradicted;   /* 1: EBADMSG because the bytes received contradict the size the server
                                    announced (tsize: bytes, tsize above) */
    uint8_t reserved_tail[2];
    uint32_t idle_ms;            /* milliseconds since the last new block (or the start) when the call ended */
    /* What the transfer ran with once the server answered the request with
     * an OACK, DATA or ACK: the block size and the window (RFC 7440) in
     * force, the OACK's, else RFC 1350's 512 and 1. 0 when no such answer
     * came (no answer, a refusal, a size pretest answered by ERROR). A
     * caller whose record ends before them gets nothing written there. */
    uint32_t blksize;
    uint32_t window;
} tftpc_xfer_result_t;

TFTPC_STATIC_ASSERT(offsetof(tftpc_xfer_opts_t, source) == 24, "options record layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_xfer_opts_t, source_if) == 152, "options record layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_xfer_opts_t, progress) == 168, "options record layout");
/* The callbacks after reserved[]: at 240 on 64-bit CPUs, 224 on 32-bit ones. */
#define TFTPC_OPTS_CALLBACKS_AT ((212 + 4 * sizeof(void *) - 1) / sizeof(void *) * sizeof(void *))
TFTPC_STATIC_ASSERT(offsetof(tftpc_xfer_opts_t, verify) == TFTPC_OPTS_CALLBACKS_AT, "options record layout");
TFTPC_STATIC_ASSERT(sizeof(tftpc_xfer_opts_t) == TFTPC_OPTS_CALLBACKS_AT + 4 * sizeof(void *), "options record layout");
#undef TFTPC_OPTS_CALLBACKS_AT
TFTPC_STATIC_ASSERT(offsetof(tftpc_xfer_result_t, bytes) == 8, "result record layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_xfer_result_t, server_text) == 32, "result record layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_xfer_result_t, stats) == 288, "result record layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_xfer_result_t, server) == 392, "result record layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_xfer_result_t, bad_option) == 520, "result record layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_xfer_result_t, server_heard) == 564, "result record layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_xfer_result_t, idle_ms) == 568, "result record layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_xfer_result_t, blksize) == 572, "result record layout");
TFTPC_STATIC_ASSERT(sizeof(tftpc_xfer_result_t) == 584, "result record layout");

/* Fills o with the defaults above, taking port, block size, timeout,
 * options on/off and source address or interface from the configuration
 * file (read safely as the other calls read it): a port there outside
 * 1025..65534, a block size outside 8..4096 or a timeout outside 1..60
 * leaves the default; a source interface is given by its name. Writes no
 * library state. 0, or -1 with EINVAL when o is NULL. */
TFTPC_API int tftpc_xfer_opts_init(tftpc_xfer_opts_t *o);

/* URLs: tftp://HOST[:PORT]/PATH (the scheme in any case), HOST a name
 * (getaddrinfo, IPv4 and IPv6, the first result is used), an IPv4 literal or
 * a bracketed IPv6 literal ([::1]:6969). Names up to 128 characters as
 * elsewhere (HOST, PATH and the local name each); PATH may not be empty and
 * is sent as it stands. tftpc_url_parse(url, TFTPC_URL_NAMED, ...) tells
 * whether a URL is of this form.
 * A link-local IPv6 server (fe80::/10) needs a zone, the interface it is
 * reached through: [fe80::1%25eth0] (RFC 6874) or [fe80::1%eth0], by name or
 * by index ([fe80::1%252]); it sets the address's scope. A zone on any other
 * address, a link-local literal without one, and a name that resolves to a
 * link-local address are refused (EINVAL); a zone that names no interface
 * gives ENODEV. The zone must agree with the other settings, else EINVAL
 * before any request (with the server's address in r->server):
 * - vrf_index: the zone's interface must be a member of that VRF (on Linux,
 *   where a VRF is a device: the interface's master is the VRF); without a
 *   VRF it must be a member of none;
 * - source_if: must name the zone's interface, which the zone picks anyway:
 *   the source is then the kernel's choice, that interface's link-local
 *   address (its first address would be a global one, and the server would
 *   answer from its own global address);
 * - source: a link-local source address takes the zone's scope, and one
 *   with a scope of another interface is refused.
 * Each returns 0 or -1 with errno set (and r->error the same value when r is
 * not NULL); r may be NULL; o NULL means the defaults (tftpc_xfer_opts_init).
 * A record with a smaller size (an older header) gets the defaults for the
 * fields it does not reach; r is written only as far as its size reaches,
 * and a size below 8 fails with EINVAL.
 * errno: EINVAL for a refused URL, name or option value (timeout, retry,
 * port 0, blksize, window, adaptive_timer, a source of the other family);
 * EHOSTUNREACH for a name that does not resolve, EAGAIN when the resolver
 * could not answer now; ECONNREFUSED when fail_fast is on and the request
 * was answered by an ICMP port unreachable; ECANCELED when cancel was set
 * or cancel_fd became readable (a download's staging file is then removed);
 * ENODEV / EADDRNOTAVAIL for a source interface that is missing or has no
 * address of the server's family; otherwise as the existing calls (EPROTO
 * with the server's code and text in r, ETIMEDOUT, EISDIR, EBADMSG, ...).
 * progress gets done as bytes received or acknowledged so far and total
 * from the server's tsize (download) or the local file's size (upload); it
 * runs on the calling thread, inside the transfer, and must not call the
 * library.
 * A signal caught by a handler while a reply is awaited is no failure: the
 * call waits on (the existing calls end with EINTR).
 * quiet: nothing at all goes to the host's console (no marks, no prompt, no
 * flush, no Ctrl+C poll); debug lines follow debug or the configuration's
 * log switch alone, whatever tftpc_debug() or tftpc_set_mode() say.
 * A download keeps every guarantee of tftpc_copy_without_cache_ext: a
 * locked staging file next to local, fsync, one rename, local's mode kept;
 * devices, FIFOs and descriptor links written in place. Unlike it, a local
 * that is a symbolic link stays one: the file the link (chain) names is
 * staged beside and replaced. A link to nothing fails with ENOENT, and a
 * link that the sticky-directory rule forbids following (another user's, in
 * a sticky directory anyone can write, of which that user is not the owner)
 * with EACCES; neither creates anything. */
TFTPC_API int tftpc_get(const char *url, const char *local, const tftpc_xfer_opts_t *o, tftpc_xfer_result_t *r);
TFTPC_API int tftpc_put(const char *local, const char *url, const tftpc_xfer_opts_t *o, tftpc_xfer_result_t *r);
/* The size pretest: the server's announced size in r->tsize (64-bit) and
 * r->tsize_known 1; a server that answers with data instead gives 0 with
 * tsize_known 0 (still success). No file is written, not even a staging
 * file. */
TFTPC_API int tftpc_size(const char *url, const tftpc_xfer_opts_t *o, tftpc_xfer_result_t *r);

/* tftpc_get and tftpc_put on the caller's descriptor instead of a local
 * name: the same URLs, options, result record, fail-fast and errno. The
 * descriptor stays the caller's: the calls neither close it nor seek it, and
 * read or write it from where it stands (a regular file's offset moves by
 * the bytes moved). It may be a pipe, FIFO, terminal or socket; such a
 * descriptor is waited for in 100 ms slices, so cancel and cancel_fd end a
 * call that waits for it too (ECANCELED).
 * tftpc_get_fd writes the file to fd as it arrives, in order: there is no
 * staging file, so a failed download leaves in fd what came before the
 * failure. fd must be open for writing (else EBADF, before any request). A
 * pipe without a reader fails with EPIPE, and raises SIGPIPE unless the
 * process ignores or blocks it, as any write(2) does. fsync is skipped
 * where fd cannot be synced. verify is called with fd -1 (see
 * tftpc_verify_fn).
 * tftpc_put_fd reads fd until its end of file and sends what it read; the
 * size is not known in advance, so the request carries no tsize (RFC 2349),
 * and progress gets total 0 unless fd is a regular file (its size from the
 * offset on). fd must be open for reading and no directory (else EBADF or
 * EISDIR, before any request). Input that stalls for longer than the server
 * waits for a block loses the transfer. */
TFTPC_API int tftpc_get_fd(const char *url, int fd, const tftpc_xfer_opts_t *o, tftpc_xfer_result_t *r);
TFTPC_API int tftpc_put_fd(int fd, const char *url, const tftpc_xfer_opts_t *o, tftpc_xfer_result_t *r);

/* ---- URL grammar ---------------------------------------------------------------- */

/* The grammar each kind of call takes, for a caller (such as a tool) that
 * checks a URL before it calls:
 * TFTPC_URL_NUMERIC: the copy calls and the virtual files: a name of 1..128
 *   characters holding "tftp://" (with case; text before it is ignored),
 *   slashes, a numeric IPv4 or IPv6 address (brackets optional, anything
 *   after "]" ignored, no link-local), "/", a file name of 1..128 characters
 *   after its blanks are trimmed. No names, ports or zones.
 * TFTPC_URL_NAMED: tftpc_get, tftpc_put, tftpc_size: the form above them. */
#define TFTPC_URL_NUMERIC 0
#define TFTPC_URL_NAMED 1

/* Which rule a refused URL breaks (tftpc_url_t.fault). */
enum {
    TFTPC_URL_OK = 0,
    TFTPC_URL_LENGTH = 1,     /* longer than the calls take (numeric: 128; named: 272 characters) */
    TFTPC_URL_SCHEME = 2,     /* no "tftp://" (numeric: anywhere, with case; named: at the start, any case) */
    TFTPC_URL_HOST = 3,       /* no host, one over 128 characters, or (numeric) no "/" after it */
    TFTPC_URL_ADDRESS = 4,    /* the host is no address literal (numeric), or no name, IPv4 literal or
                                 bracketed IPv6 literal (named) */
    TFTPC_URL_LINK_LOCAL = 5, /* a link-local IPv6 literal: numeric never, named only with a zone */
    TFTPC_URL_ZONE = 6,       /* a zone that is empty, over 15 characters or not RFC 3986 unreserved
                                 characters, or on an address that is not link-local */
    TFTPC_URL_PORT = 7,       /* a port that is not 1..65535 in decimal */
    TFTPC_URL_PATH = 8        /* no "/FILE", or a file name empty or over 128 characters */
};

typedef struct tftpc_url {
    uint32_t size;               /* sizeof(tftpc_url_t); the caller sets it */
    int32_t fault;               /* TFTPC_URL_OK, or why the URL is refused */
    uint16_t port;               /* the URL's port; 0 = none (always 0 in numeric mode) */
    uint8_t bracketed;           /* 1: the host was written in brackets */
    uint8_t reserved;
    char host[TFTPC_NAME_SIZE];  /* the host as written, without brackets or zone */
    char zone[16];               /* the zone as written after "%25" or "%"; "" = none */
    char path[TFTPC_NAME_SIZE];  /* the file name the request names */
} tftpc_url_t;

TFTPC_STATIC_ASSERT(offsetof(tftpc_url_t, host) == 12, "URL record layout");
TFTPC_STATIC_ASSERT(offsetof(tftpc_url_t, path) == 157, "URL record layout");

/* Parses url in mode (TFTPC_URL_NUMERIC or TFTPC_URL_NAMED) without any
 * network or name look-up: a URL it refuses is refused by the calls of that
 * mode with EINVAL, and one it takes is refused by them for none of these
 * rules (a name may still not resolve, a zone name no interface). 0 with the
 * parts in out, or -1 with errno EINVAL and out->fault saying why (out->fault
 * stays 0 when url or out is NULL, out->size is below sizeof(tftpc_url_t) or
 * mode is unknown). Reads no configuration, writes no library state, safe
 * from any thread. */
TFTPC_API int tftpc_url_parse(const char *url, int mode, tftpc_url_t *out);

/* ---- Virtual files ------------------------------------------------------------ */

/* flags 0 (O_RDONLY): downloads the URL at open and returns a descriptor of
 * the local copy. flags with O_WRONLY: returns a descriptor of an empty local
 * file that is uploaded at close; its URL is parsed at the open (EINVAL).
 * Anything else is refused (EINVAL). Local copies are private (0600). The _ext forms
 * take the download's timeout (0..30) and retry (0..40); the short forms use
 * 1 and 30. The oob forms use the management VRF. Close returns -1 when the
 * upload failed (the data is then lost). */
/* Opens path with the short forms' timeout and retry and no VRF; the
 * descriptor, or -1 with errno (EINVAL for a refused name or flags). */
TFTPC_API int tftpc_open(const char *path, int flags);
/* Opens path with that timeout, retry and VRF (-1 = none); the descriptor
 * or -1 (a refused timeout or retry leaves errno unchanged). */
TFTPC_API int tftpc_open_ext(const char *path, int flags, int timeout, int retry, int vrf_index);
/* read(2) and write(2) on the local copy; -1 when fd is -1. */
TFTPC_API ssize_t tftpc_read(int fd, void *buf, size_t len);
TFTPC_API ssize_t tftpc_write(int fd, const void *buf, size_t len);
/* Closes fd, uploads a write file, removes the local copy; 0, or -1 when fd
 * is no open virtual file or the upload failed (errno says why). */
TFTPC_API int tftpc_close(int fd);
/* The same calls on the management VRF; an open fails with -1 (errno
 * unchanged) when the host knows none. */
TFTPC_API int oobtftpc_open(const char *path, int flags);
TFTPC_API int oobtftpc_open_ext(const char *path, int flags, int timeout, int retry);
TFTPC_API ssize_t oobtftpc_read(int fd, void *buf, size_t len);
TFTPC_API ssize_t oobtftpc_write(int fd, const void *buf, size_t len);
TFTPC_API int oobtftpc_close(int fd);
/* No effect: callers must not open or close virtual files concurrently. */
TFTPC_API void tftpc_vfs_lock(void);
TFTPC_API void tftpc_vfs_unlock(void);

/* ---- Configuration ----------------------------------------------------------- */

/* Loads $TMPDIR/app/tftpc/tftpc_config.dat (shared lock) into tftpc_cfg and
 * derives the effective settings; 0 when all 152 bytes were read, else -1. */
TFTPC_API int tftpc_read_config(void);
/* 1 interactive console, 0 quiet; -1 for any other value. */
TFTPC_API int tftpc_set_mode(int mode);
/* Write-back tuning of downloads, on at load. While on, a download raises
 * the kernel setting /proc/sys/vm/dirty_ratio to 40 when it holds a lower
 * value, and puts that value back when it ends (unless the setting was
 * changed meanwhile); an unreadable setting is left alone. 0 turns it off:
 * downloads then never touch the setting. Process-wide. */
TFTPC_API void tftpc_set_writeback_tuning(int on);
/* Stores the low 8 bits in debug_tftpc; returns its argument. */
TFTPC_API int tftpc_debug(int value);
/* The current debug_tftpc, 0..255. */
TFTPC_API int tftpc_debug_is_open(void);
/* $TMPDIR followed by name, creating name's last directory level (0700);
 * buf on success, NULL on failure. Each directory level that name adds
 * below TMPDIR must be a real directory (not a link) owned by the effective
 * user or root and not writable by group or others: otherwise NULL, with
 * errno ENOTDIR or EPERM. The library opens its files there without
 * following links and uses only regular files. */
TFTPC_API char *tftpc_make_path(char *buf, size_t size, const char *name);
/* fcntl(fd, cmd, {type, whence, start, len}). */
TFTPC_API int file_lock(int fd, int cmd, short type, off_t start, short whence, off_t len);
/* Text of the last failure: the server's ERROR text after EPROTO (its
 * control bytes, below 0x20 and 0x7F, shown as '?'), else the errno number
 * and text. Valid until the next call or transfer. */
TFTPC_API char *tftpc_strerror(void);

/* ---- Front-end building blocks ------------------------------------------------ */

/* Parses a (destination, source) pair, one of them a "tftp://" URL, into req.
 * Both names are trimmed in place. 0 or -1. */
TFTPC_API int tftp_get_tran_infor(char *dst, char *src, tftp_tran_t *req);
/* Parses the host part up to the first '/'; its length (1..128) or -1. */
TFTPC_API int tftp_get_tftp_server_ip(const char *text, struct sockaddr_storage *addr);
/* Numeric IPv4 or IPv6 literal (IPv6 optionally bracketed); 0 or -1. Writes
 * only the family and the address bytes. */
TFTPC_API int get_ip6orip4_addr(const char *text, int len, struct sockaddr_storage *addr);
/* Checks and copies a local name into field (129 bytes); 0 or -1. */
TFTPC_API int tftp_get_other_file(char *name, char *field);
/* Trims name in place; 1 when it holds 1..128 characters, else 0. */
TFTPC_API int tftpc_check_file_name(char *name);
/* Removes leading and trailing blanks (0x20 only) in place. */
TFTPC_API void delSpace(char *s);
/* 1 when addr is missing, of another family, or all-zero; else 0. */
TFTPC_API int tftpc_is_addr_empty(const struct sockaddr_storage *addr);

/* Zeroes req and stores the arguments unchecked; no effect on a NULL req. */
TFTPC_API void tftp_tran_init(tftp_tran_t *req, int vrf_index, int timeout, int retry,
                              uint32_t *file_size, uint8_t pretest);
/* Uploads src_file as dst_file ("octet"); the bytes moved in *len. 0 on
 * success, else the engine's -1 with errno. */
TFTPC_API int tftp_send_file_to(tftp_tran_t *req, uint32_t *len);
/* Runs tftp_trans in that direction ("octet"); 0 on success, else -1. */
TFTPC_API int tftp_receive_file_from(tftp_tran_t *req, uint32_t *len, int direction);
/* Downloads a parsed req: makes dst_file absolute, stages in temp_file and
 * renames it over dst_file when complete (a pretest removes it). 0 or -1. */
TFTPC_API int tftp_copy_from_tftp_to_other(tftp_tran_t *req);
/* Puts cwd before a relative dst_file; 0, also when dst_file is absolute.
 * -1 for a missing record, name or cwd, or a result over 128 characters
 * (dst_file unchanged, errno unchanged). */
TFTPC_API int tftp_get_absolute_patch_file(tftp_tran_t *req, const char *cwd);
/* Fills base_name and temp_file ("_temp_BASE__" beside dst_file, cut to 128
 * characters); 0, or -1 when req or its dst_file is missing. */
TFTPC_API int tftp_get_temp_patch_file(tftp_tran_t *req);
/* Logs the access line "Accessing tftp://HOST/FILE..." (debug only); 0. */
TFTPC_API int tftp_print_cli(struct sockaddr_storage server, const char *remote);

/* ---- Engine building blocks ----------------------------------------------------- */

/* Runs one transfer: direction 1 uploads src_file as dst_file, 2 downloads
 * src_file into temp_file (created 0600 and locked while the transfer runs;
 * a complete one takes dst_file's mode), or straight into a dst_file that is
 * not a regular file (see tftpc_copy_without_cache_ext). mode "netascii"
 * converts line ends. 0 or -1. */
TFTPC_API int tftp_trans(tftp_tran_t *req, uint64_t reserved, uint32_t *len, int direction,
                         const char *mode);
/* Reads the options of an OACK of len bytes (from its opcode) into opt;
 * 1 when a known option was read, else 0. Never reads past len. Names are
 * case-insensitive; blksize above the configured one is capped; tsize is
 * taken only as plain decimal digits that fit 32 bits, else left as it was. */
TFTPC_API int tftp_param_option(const char *pkt, int len, tftp_opt_t *opt);

/* A new wait context with its epoll instance; NULL when either cannot be
 * had (errno says why). */
TFTPC_API tftp_epoll_ctx_t *tftp_epoll_create(void);
/* bit 0 readability, bit 1 writability; >0 ready, 0 time-out, -1 error. */
TFTPC_API int tftp_epoll(tftp_epoll_ctx_t *ctx, uint32_t events);
/* 1 when the last wait reported fd with a bit of mask (EPOLLIN/EPOLLOUT). */
TFTPC_API int tftp_epoll_event(tftp_epoll_ctx_t *ctx, int fd, uint32_t mask);
/* Closes the epoll instance and frees ctx; 0, or -1 for a NULL ctx. */
TFTPC_API int tftp_epoll_destroy(tftp_epoll_ctx_t *ctx);
/* One-shot wait: bits 1, 8, 32 readability; 2, 16 writability. */
TFTPC_API int tftp_epoll_direct(int fd, uint32_t events, int timeout);
/* 1 when the operator pressed Ctrl+C (key value 3), else 0. */
TFTPC_API int tftp_is_interrupt(void);

#ifdef __cplusplus
}
#endif

#endif /* TFTPC_H */
