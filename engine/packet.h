/* TFTP wire format: requests, ACK and DATA headers, ERROR sending, the
 * reply view, OACK and ERROR reading. */
#ifndef TFTPC_PACKET_H
#define TFTPC_PACKET_H

#include <span>

#include "tftpc.h"

enum : uint16_t {
    TFTP_RRQ = 1,
    TFTP_WRQ = 2,
    TFTP_DATA = 3,
    TFTP_ACK = 4,
    TFTP_ERROR = 5,
    TFTP_OACK = 6,
};

/* Opcode and block number of DATA and ACK. */
#define TFTP_HDR_SIZE 4

#define TFTPC_ERR_MSG_SIZE 256

typedef struct tftp_error_row {
    int32_t code;
    const char *text;
} tftp_error_row_t;

/* ERROR code for a refused option answer (RFC 2347). */
#define TFTP_EOPTNEG 8

extern "C" char tftpc_err_msg[TFTPC_ERR_MSG_SIZE];
/* Ordered by code, closed by {-1, ""}. */
extern const tftp_error_row_t tftp_error_table[10];

/* What a request asks for, and so what an answer may grant: no options
 * (on false), or timeout and blksize (and tsize for a download), then
 * windowsize and utimeout when set. The option reader bounds an answer by
 * it; 0 for timeout or blksize means the configuration's. */
typedef struct tftp_req_opts {
    bool on;
    int32_t timeout;
    int32_t blksize;
    int32_t window = 0;      /* windowsize when above 1 (RFC 7440); else unknown in an answer */
    int32_t utimeout_us = 0; /* utimeout when above 0; else unknown in an answer */
} tftp_req_opts_t;

/* What an OACK said, beyond the exported option record: whether it can be
 * used for the request that was sent, and the announced size in full. */
enum class tftp_tsize : uint8_t {
    absent,    /* not announced, or not a plain decimal number */
    known,     /* tsize holds it; it fits 32 bits */
    too_large, /* a number that does not fit 32 bits */
};
typedef struct tftp_oack {
    tftp_opt_t opts;      /* as tftp_param_option fills it */
    bool blksize_over;    /* the server's blksize was above the request */
    tftp_tsize tsize_state;
    uint64_t tsize;       /* the announced size, when known or too large */
    /* What the transfer goes on with once tftp_parse_reply accepted the
     * OACK: the block size (1..the request's, never past a packet buffer)
     * and the wait in seconds (1..the request's). */
    int32_t block_size = 0;
    int32_t wait_seconds = 0;
    bool timeout_named = false; /* the OACK answered the timeout option */
    /* What the request asked for, which bounds the answer, and the block
     * the buffers take (0: 4096). The request is built from asked, and
     * the fallbacks after an ERROR 8 change it there. */
    tftp_req_opts_t asked{};
    int32_t max_block = 0;
    /* RFC 7440: the window granted (1 when not answered). */
    int32_t window = 1;
    bool window_bad = false; /* the server's windowsize was 0 or above the request */
    /* Why an OACK was unusable, for a per-call result: the option ("" when
     * none that was asked for came first), its value as the server sent
     * it, control bytes as '?', and what was asked for (0: not asked). */
    char bad_name[16] = "";
    char bad_value[24] = "";
    int32_t bad_asked = 0;
    bool value_bad = false;  /* a value other than tsize was not all digits, or past 32 bits */
} tftp_oack_t;

/* Big-endian 16-bit field access. */
static inline uint16_t tftp_get16(const uint8_t *p) { return (uint16_t)((p[0] << 8) | p[1]); }
static inline void tftp_put16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }

/* A received datagram as the loops read it: the opcode (0 under 2 bytes)
 * and, from 4 bytes on, the block number of a DATA or ACK. */
struct tftp_reply_view {
    uint16_t opcode;
    uint16_t block;
    bool has_block; /* long enough to carry a block number */
};
static inline tftp_reply_view tftp_view_reply(std::span<const uint8_t> pkt)
{
    tftp_reply_view v{0, 0, false};
    if (pkt.size() >= 2) v.opcode = tftp_get16(pkt.data());
    if (pkt.size() >= 4) {
        v.block = tftp_get16(pkt.data() + 2);
        v.has_block = true;
    }
    return v;
}

/* The 4-byte headers of an ACK and a DATA packet, at pkt. The ACK's
 * length is returned: it is the whole packet. */
static inline int32_t tftp_build_ack(uint8_t *pkt, uint16_t block)
{
    tftp_put16(pkt, TFTP_ACK);
    tftp_put16(pkt + 2, block);
    return TFTP_HDR_SIZE;
}
static inline void tftp_put_data_header(uint8_t *pkt, uint16_t block)
{
    tftp_put16(pkt, TFTP_DATA);
    tftp_put16(pkt + 2, block);
}

/* Writes an RRQ (1) or WRQ (2) for file in mode into pkt (cap bytes), with
 * the options the configuration allows ("tsize" only when operation is 2).
 * Returns its length including the final NUL; names and mode are cut so
 * the packet always fits cap. */
int32_t tftp_build_request(uint16_t opcode, const char *file, int32_t operation, uint8_t *pkt,
                           size_t cap, const char *mode);


/* tftp_build_request with the options given rather than configured. */
int32_t tftp_build_request_with(uint16_t opcode, const char *file, int32_t operation, uint8_t *pkt, size_t cap,
                                const char *mode, const tftp_req_opts_t *opts);

/* What tftp_send_packet records of a send that went (sent) or failed
 * (logged, *failed set; errno kept): for a packet sent another way. */
void tftp_count_sent(const uint8_t *pkt, int32_t len, bool sent, uint8_t *failed, tftp_time_stat_t *stats,
                     tftp_timeval_t *send_time, const tftp_timeval_t *ref);

/* Sends len bytes of pkt to peer; sets *failed on failure (never clears it).
 * Counts send_count, stores the send time, and for DATA/ACK adds
 * send time - *ref to proc_time. */
void tftp_send_packet(const struct sockaddr_storage *peer, int sock, const uint8_t *pkt, int32_t len,
                      uint8_t *failed, tftp_time_stat_t *stats, tftp_timeval_t *send_time,
                      const tftp_timeval_t *ref);

/* Builds an ERROR with code (0 and empty text when not in the table) in pkt
 * (at least 40 bytes) and sends it; nothing when peer is NULL. */
void tftp_send_nak(int32_t code, int sock, uint8_t *pkt, const struct sockaddr_storage *peer);

/* 0 to go on, -1 for an ERROR (errno EPROTO) or an unusable OACK (errno
 * EBADMSG): no known option first, a value (tsize aside) that is not all
 * digits or does not fit 32 bits, a block size below 1 or above the
 * request, or a windowsize of 0 or above the request. An accepted OACK also sets block_size and wait_seconds; a
 * timeout above the request is capped there and logged. len is the datagram's length; nothing past it is read. An OACK
 * name (128 bytes with its NUL) or value (16 bytes with its NUL) that is not
 * closed inside the datagram and its limit ends the parse with what was read
 * before it; a list that runs to the datagram's end is complete. A datagram
 * under 2 bytes is no reply of interest (0). */
int32_t tftp_parse_reply(const uint8_t *pkt, int32_t len, tftp_oack_t *oack);

/* The ERROR packet's code (signed) and its text bounded by len, for the
 * failure lines of the loops; text is always NUL-terminated in out (size).
 * Control bytes (below 0x20, and 0x7F) come out as '?': the text reaches
 * the operator's console and the log, where they could forge lines. */
int32_t tftp_error_text(const uint8_t *pkt, int32_t len, char *out, size_t size);

#endif
