/* One transfer's state: the working block with its buffer pair, the loop
 * locals both directions share (their timer included), and the download's
 * write-back buffer. */
#ifndef TFTPC_SESSION_H
#define TFTPC_SESSION_H

#include "engine/clock.h"
#include "engine/packet.h"
#include "engine/timer.h"
#include "tftpc.h"

/* One packet buffer: the 4-byte header and the largest block (4096 bytes),
 * with 4 bytes to spare. */
#define TFTP_PKT_SIZE 4104
#define TFTP_WBUF_SIZE 4096

/* Buffer states held in count; 0 or more is a data length. */
enum : int32_t { TFTP_BUF_READ_ERROR = -1, TFTP_BUF_FREE = -2, TFTP_BUF_ALLOCATED = -3 };

typedef struct tftp_xfer_buf {
    int32_t count;
    uint8_t pkt[TFTP_PKT_SIZE];
} tftp_xfer_buf_t;

typedef struct tftp_sess {
    tftp_xfer_buf_t bufs[2];
    struct sockaddr_storage server_addr; /* port = the transfer's server port */
    int32_t next_idx;
    int32_t cur_idx;
    int32_t cr_pending; /* netascii: second byte of a line end still due */
    int32_t last_char;  /* netascii: LF or CR that started it; -1 none */
    /* Blocks above 4096 bytes: room for the pair the transfer allocated
     * once, pkt_size bytes each, used instead of the buffers' own. */
    uint8_t *big;
    int32_t pkt_size;
    struct tftp_rbuf *rbuf; /* the upload's file read in chunks; NULL: one read per block */
    /* An upload from the caller's stream: its reads wait through it. */
    const struct tftp_stream *stream;
} tftp_sess_t;
static_assert(sizeof(tftp_xfer_buf_t) == 4108, "buffer layout");
static_assert(offsetof(tftp_sess_t, server_addr) % 8 == 0, "address alignment");

/* Packet room of buffer i, and how many bytes it holds. */
static inline uint8_t *tftp_buf_pkt(tftp_sess_t *s, int32_t i)
{
    return s->big ? s->big + (size_t)i * (size_t)s->pkt_size : s->bufs[i].pkt;
}
static inline int32_t tftp_buf_size(const tftp_sess_t *s) { return s->big ? s->pkt_size : TFTP_PKT_SIZE; }

/* Locals common to both directions of one transfer. */
struct tftp_settings;

typedef struct tftp_xfer {
    int sock;
    struct tftp_settings *set;            /* what this transfer runs with */
    uint32_t retry;                       /* limit of consecutive time-outs / failed receives */
    const struct sockaddr_storage *server; /* the working block's server address */
    struct sockaddr_storage peer;         /* where packets go; port fixed by the first reply */
    struct sockaddr_storage from;         /* source of the last datagram */
    tftp_time_stat_t stats;
    tftp_oack_t opts;
    uint8_t failed;
    uint8_t port_fixed;                   /* the server's transfer port is known */
    tftp_timeval_t start, end, last_send, last_recv;
    uint32_t recv_errors;                 /* consecutive failed receives */
    int64_t tick;                         /* receives since the last progress mark */
    int64_t pkts;                         /* datagrams since the last "!" */
    tftp_timer timer;                     /* every wait, time-out and give-up decision */
    int32_t fallbacks;                    /* ERROR 8 answers still retried with fewer options */
    bool eager;                           /* a queued datagram is taken before waiting (windows) */
    int64_t cancel_look_ms;               /* the cancel descriptor is polled again from then */
    struct tftp_rx_batch *batch;          /* windowed receives several a call (engine/mmsg.h); NULL: one */
    /* Per-call statistics: where the last interval counted ended, and the
     * write_time then; each stretch of the transfer is counted once. */
    tftp_timeval_t lap, lap_write;
    int32_t path_waits;                   /* time-outs while the first block of a large size is awaited */
    bool path_tried;                      /* the request went again with a block that fits the path */
    uint16_t abandoned_port;              /* network order: the transfer port left then; its datagrams are stale */
    /* Monotonic microseconds at which the loop has work of its own (a
     * paced send, a download's held gap ACK falling due): a per-call wait
     * ends then if nothing came, with nothing resent; 0: none. */
    int64_t wake_us;
    /* Monotonic microseconds just before the last send began: a round trip
     * timed from there is never shorter than the peer's own delay. */
    int64_t send_us;
} tftp_xfer_t;

typedef struct tftp_wbuf {
    uint64_t room;   /* free bytes in data */
    uint64_t filled; /* bytes held from the start of data */
    uint8_t *data;   /* size bytes */
    uint64_t size = 0; /* 0: TFTP_WBUF_SIZE; never below the block size */
    /* The transfer's storage name (space messages) and its count of writes
     * between forced syncs; NULL: the process-wide ones. */
    const char *dev_name = nullptr;
    int32_t *write_count = nullptr;
    /* The caller's stream the writes wait through, and the data tap that
     * sees each block as it is stored; NULL: none. */
    const struct tftp_stream *stream = nullptr;
    tftpc_data_fn tap = nullptr;
    void *tap_arg = nullptr;
    /* Per-call downloads: the storage's write-out started behind each piece
     * instead of the periodic fsync. */
    bool behind = false;
    int8_t ranges = 0;    /* write-out by file range: 0 not tried yet, 1 yes, -1 not for this file */
    uint64_t written = 0; /* file offset past the last piece written */
    uint64_t waited = 0;  /* write-out of everything before it has completed */
} tftp_wbuf_t;
static_assert(offsetof(tftp_wbuf_t, size) == 24 && offsetof(tftp_wbuf_t, behind) == 32 + 5 * sizeof(void *) &&
                  offsetof(tftp_wbuf_t, written) == (32 + 5 * sizeof(void *) + 2 + 7) / 8 * 8 &&
                  sizeof(tftp_wbuf_t) == offsetof(tftp_wbuf_t, written) + 16,
              "write-back buffer layout");

/* The upload's read-ahead of its file in chunks: data[pos, len) is read
 * from the file and not yet taken. */
typedef struct tftp_rbuf {
    uint8_t *data; /* size bytes */
    uint32_t size;
    uint32_t pos;
    uint32_t len;
} tftp_rbuf_t;
static inline uint64_t tftp_wbuf_size(const tftp_wbuf_t *w) { return w->size ? w->size : TFTP_WBUF_SIZE; }

/* The two directions of tftp_trans, entered with the socket and the
 * zero-filled working block; each releases what it acquired and stores len
 * as its end says. The download hands its staging file to stage when one is
 * given. 0 or -1. */
struct tftp_stage;
int tftp_download(tftp_tran_t *req, tftp_settings *set, tftp_sess_t *s, int sock, uint32_t *len, const char *mode,
                  tftp_stage *stage);
int tftp_upload(tftp_tran_t *req, tftp_settings *set, tftp_sess_t *s, int sock, uint32_t *len, const char *mode);

#endif
