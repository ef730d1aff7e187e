/* The steps both transfer loops share: the receive with the transfer-port
 * rule, the progress marks, and the per-transfer locals they work on. */
#ifndef TFTPC_RECV_H
#define TFTPC_RECV_H

#include "tftpc.h"

/* Locals common to both directions of one transfer. */
typedef struct tftp_xfer {
    int sock;
    uint32_t retry;                       /* limit of consecutive time-outs / failed receives */
    const struct sockaddr_storage *server; /* the working block's server address */
    struct sockaddr_storage peer;         /* where packets go; port fixed by the first reply */
    struct sockaddr_storage from;         /* source of the last datagram */
    tftp_time_stat_t stats;
    tftp_opt_t opts;
    uint8_t failed;
    uint8_t port_fixed;                   /* the server's transfer port is known */
    tftp_timeval_t start, end, last_send, last_recv;
    uint32_t timeouts;                    /* consecutive time-outs */
    uint32_t recv_errors;                 /* consecutive failed receives */
    int64_t tick;
    int64_t pkts;
} tftp_xfer_t;

enum class tftp_rx {
    accepted,  /* a datagram from the server: hand it to the loop */
    again,     /* nothing usable: wait again */
    exhausted, /* `retry` failed receives in a row: errno ENETDOWN, fail */
};

/* One receive after the wait reported the socket readable: at most limit
 * bytes into buf; *len is the datagram's length, cut to limit, and
 * *truncated tells that it was longer. exhausted_msg is the direction's log
 * line for running out of receives. */
tftp_rx tftp_receive(tftp_xfer_t *x, uint8_t *buf, int32_t limit, int32_t *len, bool *truncated,
                     const char *exhausted_msg);

/* The wait reported the socket, but not as readable: its pending error is
 * read (which clears it) and counted as a failed receive. */
tftp_rx tftp_receive_error(tftp_xfer_t *x, const char *exhausted_msg);

/* A server timeout from an OACK, bounded to RFC 2349's 1..255 seconds. */
int32_t tftp_server_timeout(int32_t seconds);

#endif
