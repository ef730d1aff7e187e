/* The transfer core both loops share: the Wait step with its receive and
 * the transfer-port rule, the resends, the ERROR 8 fallbacks, the record of
 * a server's ERROR, the progress marks and callback, and the statistics
 * clock. It tells the timer (engine/timer.h) what happened and waits as
 * long as the timer says. Its state is tftp_xfer_t (engine/session.h). */
#ifndef TFTPC_CORE_H
#define TFTPC_CORE_H

#include <span>

#include "engine/mmsg.h"
#include "engine/packet.h"
#include "engine/session.h"
#include "engine/settings.h"

/* Zeroes the locals, aims them at the working block's server address, and
 * gives the buffer pair its set-up values; next_idx is 1 for an upload
 * (read-ahead fills buffer 1) and 0 for a download. */
void tftp_xfer_begin(tftp_xfer_t *x, tftp_settings *set, tftp_sess_t *s, int sock, int32_t retry, int32_t next_idx);

/* Points ctx at the socket (and the cancel descriptor, when there is one)
 * with a wait of seconds per reply. */
void tftp_xfer_watch(tftp_xfer_t *x, tftp_epoll_ctx_t *ctx, int32_t seconds);

/* Bytes moved so far: the progress callback, at its pace, and the
 * per-call result at the end (final). */
void tftp_xfer_moved(tftp_xfer_t *x, uint64_t total, bool final);

/* A new block was received (download) or acknowledged (upload): the
 * timer's stall deadline starts again (tftp_timer_moved); sent_us >= 0:
 * a paced upload's newest block acknowledged went out then
 * (tftp_timer_moved_sent). */
void tftp_xfer_moved_on(tftp_xfer_t *x, int64_t sent_us = -1);

/* Sends len bytes of pkt to the peer (tftp_send_packet), timing it in the
 * statistics: for the existing calls proc_time from the last receive; for
 * per-call ones (stats_laps) each stretch once, from the last send, receive
 * or time-out, file writes left out. Sets x->failed on failure. */
void tftp_xfer_send(tftp_xfer_t *x, const uint8_t *pkt, int32_t len);

/* A packet went out for the first time (tftp_timer_sent). */
void tftp_xfer_sent(tftp_xfer_t *x);

/* The timeout an OACK granted, for the wait and the timer. */
void tftp_xfer_set_timeout(tftp_xfer_t *x, tftp_epoll_ctx_t *ctx, int32_t seconds);

/* An ERROR 8 answering a request that asked for windowsize: what is asked
 * (x->opts.asked) loses windowsize, the next time all options, and x aims
 * at the server's port again; true when the request is to be sent again. */
bool tftp_xfer_fallback(tftp_xfer_t *x, const uint8_t *pkt, int32_t n);

/* The block size a path of Ethernet frames carries, tunnels and options
 * in the IP header included. */
#define TFTP_PATH_BLKSIZE 1408

/* A time-out while the first block is awaited after an OACK (a download's
 * first DATA, an upload's ACK of block 1 of len bytes): a path that drops
 * datagrams above its MTU silently loses every block of a size the server
 * granted. At the second such time-out with a block above 1408, once per
 * transfer and for per-call ones only, the server's transfer is told to
 * stop (ERROR, built in nak_buf), what is asked keeps its options with
 * blksize 1408, the OACK read is forgotten and x aims at the server's port
 * again; true when the request is to be sent again. */
bool tftp_xfer_path_fallback(tftp_xfer_t *x, int32_t len, uint8_t *nak_buf);

/* The buffer pair as a transfer starts it; next_idx as tftp_xfer_begin. */
void tftp_bufs_begin(tftp_sess_t *s, int32_t next_idx);

/* Ends the progress marks' line in interactive mode. */
void tftp_end_marks_line(void);

/* Takes the end time and adds the transfer's duration to total_time. */
void tftp_xfer_stop_clock(tftp_xfer_t *x);

/* What tells the two directions apart in the steps they share: their
 * texts and timing. The texts are printf formats, like every log line; the
 * Wait step's are given the errno value of its failure and that value's
 * text, which they may use or not. */
typedef struct tftp_loop_msgs {
    const char *ctrlc;          /* logged on Ctrl+C */
    const char *wait_error;     /* logged when the wait fails; may use errno, strerror */
    const char *timeout_each;   /* logged at every time-out (errno, strerror), or NULL */
    const char *timeout_last;   /* logged when the time-outs reach `retry` */
    const char *recv_exhausted; /* logged when the failed receives reach `retry` */
    const char *failed;         /* printed when the transfer fails (errno, strerror) */
    bool fresh_recv_time;       /* a resend after a time-out is timed from now */
    bool blank_after_colon;     /* a server's ERROR text is printed after ": ", else ":" */
} tftp_loop_msgs_t;

enum class tftp_wait {
    packet, /* an accepted datagram of n bytes is in buf */
    again,  /* nothing for the loop: wait again */
    failed, /* the transfer fails with err */
};

typedef struct tftp_wait_result {
    tftp_wait what;
    int32_t n;      /* packet: the datagram's length, cut to the buffer */
    bool truncated; /* packet: it was longer than the buffer */
    int err;        /* failed: the errno value */
    bool timed_out; /* again: the wait ran out and last went out again */
    bool woke;      /* again: the loop's wake-up time (wake_us) came first */
} tftp_wait_result_t;

/* One pass of the Wait step both loops share: Ctrl+C (interactive mode),
 * the per-call cancel (the wait is cut into 25 ms slices to see a flag; a
 * cancel descriptor is watched by the wait),
 * the stall deadline, the wait on ctx (ending by x->wake_us, when set, as
 * `again` with no time-out), a time-out answered by sending last again, or
 * the receive into buf. A packet has an opcode: shorter
 * datagrams are waited past.
 * How long each wait lasts, and when time-outs or a stall end the
 * transfer (ETIMEDOUT), is the timer's to say (engine/timer.h). */
tftp_wait_result_t tftp_wait_reply(tftp_xfer_t *x, tftp_epoll_ctx_t *ctx, const tftp_loop_msgs_t *m,
                                   std::span<const uint8_t> last, std::span<uint8_t> buf);

/* A window's packets to the peer, sent together (sendmmsg) in the order
 * given, each counted as it would be alone: a first send as
 * tftp_send_packet and tftp_xfer_sent, a resend (again) as
 * tftp_resend_last. The packets must stay in place until they are sent. */
struct tftp_send_batch {
    int32_t n = 0;
    struct iovec iov[TFTP_BATCH_MAX];
    bool again[TFTP_BATCH_MAX];
};

/* Adds pkt, sending the batch first when it is full; false (errno, x->failed)
 * when a send failed. */
bool tftp_batch_send(tftp_xfer_t *x, tftp_send_batch *b, std::span<const uint8_t> pkt, bool again);

/* Sends what the batch holds; false (errno, x->failed) when a send failed:
 * what follows it is not sent. */
bool tftp_batch_flush(tftp_xfer_t *x, tftp_send_batch *b);

/* Answers a packet that is not the one expected by sending last again,
 * counted as a resend and timed from now; false when the send failed. */
bool tftp_resend_last(tftp_xfer_t *x, std::span<const uint8_t> last);

/* Reads a reply's ERROR or OACK into x->opts (tftp_parse_reply). False
 * when the transfer fails, with *err set: for an OACK that cannot be used
 * the server is told why (RFC 2347), in an ERROR built in nak_buf. */
bool tftp_take_reply(tftp_xfer_t *x, const uint8_t *pkt, int32_t n, uint8_t *nak_buf, int *err);

/* The Failure step: prints err in interactive mode and, when a server's
 * ERROR (the reply pkt, n bytes) ended the transfer, prints its code and
 * text and keeps them in the per-call result, or else in tftpc_err_msg. */
void tftp_report_failure(tftp_xfer_t *x, const tftp_loop_msgs_t *m, int err, const uint8_t *pkt, int32_t n);

#endif
