// The TFTP wire format as this client writes and reads it (RFC 1350), with
// the option extension (RFC 2347) for timeout and tsize (RFC 2349) and
// blksize (RFC 2348).
#include "engine/packet.h"

#include <errno.h>
#include <stdint.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include "config/config.h"
#include "config/diag.h"
#include "engine/addr.h"
#include "engine/session.h"
#include "engine/stats.h"

extern "C" {
char tftpc_err_msg[TFTPC_ERR_MSG_SIZE];
}

// Error codes of the ERROR packet (RFC 1350, appendix; 8 from RFC 2347).
const tftp_error_row_t tftp_error_table[10] = {
    {0, "Undefined error code"},
    {1, "File not found"},
    {2, "Access violation"},
    {3, "Disk full or allocation exceeded"},
    {4, "Illegal TFTP operation"},
    {5, "Unknown transfer ID"},
    {6, "File already exists"},
    {7, "No such user"},
    {TFTP_EOPTNEG, "Option negotiation failed"},
    {-1, ""},
};

namespace {

// Limits of one OACK field, its NUL included.
constexpr int kOptNameMax = 128;
constexpr int kOptValueMax = 16;
// A tsize value: up to 20 digits (any 64-bit size) and its NUL.
constexpr int kSizeValueMax = 21;

// Appends NUL-closed texts to a packet without ever passing its capacity. A
// text that does not fit is cut to the room left (keeping its NUL), and
// nothing is appended after it.
struct pkt_writer {
    uint8_t *p;
    size_t cap;
    size_t len;
    bool full;

    void text(const char *s)
    {
        if (full) return;
        size_t n = strlen(s);
        if (len + n + 1 > cap) {
            full = true;
            if (len >= cap) return;
            n = cap - len - 1;
        }
        memcpy(p + len, s, n);
        p[len + n] = '\0';
        len += n + 1;
    }

    void number(int32_t v)
    {
        char buf[12];
        snprintf(buf, sizeof buf, "%d", v);
        text(buf);
    }
};

// The NUL-closed field of at most limit bytes (NUL included) at pos, or
// nullptr when no NUL closes it inside both the datagram and the limit.
const char *opt_field(const char *pkt, int len, int pos, int limit, int *next)
{
    int room = len - pos;
    if (room > limit) room = limit;
    if (room <= 0) return nullptr;
    const char *nul = static_cast<const char *>(memchr(pkt + pos, '\0', (size_t)room));
    if (!nul) return nullptr;
    *next = (int)(nul - pkt) + 1;
    return pkt + pos;
}

enum class opt_name { timeout, blksize, tsize, windowsize, utimeout, unknown };

opt_name known_option(const char *name)
{
    // RFC 2347: option names are case-insensitive.
    if (strcasecmp(name, "timeout") == 0) return opt_name::timeout;
    if (strcasecmp(name, "blksize") == 0) return opt_name::blksize;
    if (strcasecmp(name, "tsize") == 0) return opt_name::tsize;
    if (strcasecmp(name, "windowsize") == 0) return opt_name::windowsize;
    if (strcasecmp(name, "utimeout") == 0) return opt_name::utimeout;
    return opt_name::unknown;
}

// RFC 2349: the size is a plain decimal number of octets. A sign, blanks or
// trailing characters make it no size at all rather than a wrong one.
bool parse_size(const char *text, uint64_t *out)
{
    if (*text == '\0') return false;
    uint64_t v = 0;
    for (const char *c = text; *c; c++) {
        if (*c < '0' || *c > '9') return false;
        unsigned d = (unsigned)(*c - '0');
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d; // saturates: too large either way
    }
    *out = v;
    return true;
}

// An answer's number as the transfer takes it: all digits and within 32
// bits. A lenient reading would take "8x" for 8 and 4294967300 for 4.
bool parse_number(const char *text, int32_t *out)
{
    uint64_t v;
    if (!parse_size(text, &v) || v > INT32_MAX) return false;
    *out = (int32_t)v;
    return true;
}

void take_size(const char *text, tftp_oack_t *o)
{
    uint64_t v;
    if (!parse_size(text, &v)) {
        TFTP_LOG("get option tsize is not a size, ignored.\n");
        return;
    }
    o->tsize = v;
    if (v > UINT32_MAX) {
        o->tsize_state = tftp_tsize::too_large;
        TFTP_LOG("get option tsize %llu > %u.\n", (unsigned long long)v, UINT32_MAX);
        return;
    }
    o->tsize_state = tftp_tsize::known;
    o->opts.tsize = (int32_t)(uint32_t)v;
    TFTP_LOG("get option tsize %d.\n", o->opts.tsize);
}

// The row sent for code. The loops' own failures (errno + 100) are not in
// the table: they go out as code 0 with no text, as does any other code
// the table does not hold.
const tftp_error_row_t *error_row(int32_t code)
{
    static constexpr tftp_error_row_t kUnlisted = {0, ""};
    for (const tftp_error_row_t *row = tftp_error_table; row->code != -1; row++)
        if (row->code == code) return row;
    return &kUnlisted;
}

// RFC 2349 has the server echo the request's timeout: a larger one is
// capped and logged, and a wait is at least 1 s.
int32_t bounded_wait(int32_t seconds, int32_t asked)
{
    if (asked < 1) asked = 1;
    if (seconds > asked) {
        TFTP_LOG("get option timeout %d > %d.\n", seconds, asked);
        return asked;
    }
    return seconds < 1 ? 1 : seconds;
}

// Copies a server's field into a bounded one, control bytes as '?'.
template <size_t N> void keep_field(char (&out)[N], const char *text)
{
    size_t i = 0;
    for (; text[i] != '\0' && i < N - 1; i++) {
        const unsigned char c = (unsigned char)text[i];
        out[i] = c < 0x20 || c == 0x7f ? '?' : (char)c;
    }
    out[i] = '\0';
}

void note_unusable(tftp_oack_t *o, const char *name, const char *value, int32_t asked)
{
    keep_field(o->bad_name, name);
    keep_field(o->bad_value, value);
    o->bad_asked = asked;
}

// Reads an OACK into o; 1 when at least one known option was read. strict:
// a value other than tsize that is not a number (parse_number) sets
// value_bad; otherwise values are read the C library's lenient way.
int read_oack(const char *pkt, int len, tftp_oack_t *o, bool strict)
{
    tftp_opt_t *opt = &o->opts;
    opt->blksize = 512;
    opt->timeout = 1;
    o->timeout_named = false;
    o->blksize_over = false;
    o->tsize_state = tftp_tsize::absent;
    o->window = 1;
    o->window_bad = false;
    note_unusable(o, "", "", 0);
    o->value_bad = false;
    if (!pkt) return 0;
    const int32_t asked_blksize = o->asked.blksize > 0 ? o->asked.blksize : tftpc_blksize;
    int result = 0;
    int pos = 2;
    for (;;) {
        // A list that runs to the datagram's end is closed there, as by an
        // empty name (RFC 2347 sends no terminator after the last value).
        if (pos >= len || pkt[pos] == '\0') {
            TFTP_LOG("end of parse option\n");
            return result;
        }
        int next;
        const char *name = opt_field(pkt, len, pos, kOptNameMax, &next);
        if (!name) return result; // unclosed or over-long: stop with what we have
        pos = next;
        opt_name which = known_option(name);
        // RFC 2347: a server answers only what was asked.
        if (which == opt_name::windowsize && o->asked.window <= 1) which = opt_name::unknown;
        if (which == opt_name::utimeout && o->asked.utimeout_us <= 0) which = opt_name::unknown;
        if (which == opt_name::unknown) {
            if (result == 0) note_unusable(o, name, "", 0);
            return result;
        }
        const char *text = opt_field(pkt, len, pos, which == opt_name::tsize ? kSizeValueMax : kOptValueMax, &next);
        if (!text) return result;
        pos = next;
        // Converted at 64 bits, then cut to 32: a 32-bit long would saturate
        // instead of keeping the low 32 bits.
        int32_t value = (int32_t)strtoll(text, nullptr, 10);
        if (strict && which != opt_name::tsize && !parse_number(text, &value)) {
            // The name matched a known one; the value may hold any byte.
            TFTP_LOG("get option %s is not a number.\n", name);
            o->value_bad = true;
            const int32_t asked = which == opt_name::blksize ? asked_blksize
                                  : which == opt_name::windowsize ? o->asked.window
                                  : which == opt_name::timeout ? o->asked.timeout : 0;
            note_unusable(o, name, text, asked);
            return result;
        }
        switch (which) {
        case opt_name::timeout:
            opt->timeout = value;
            o->timeout_named = true;
            TFTP_LOG("get option timeout %d.\n", value);
            break;
        case opt_name::blksize:
            if (value > asked_blksize) {
                TFTP_LOG("get option blksize %d > %d.\n", value, asked_blksize);
                opt->blksize = asked_blksize;
                o->blksize_over = true;
                note_unusable(o, name, text, asked_blksize);
            } else {
                opt->blksize = value;
                TFTP_LOG("get option blksize %d.\n", value);
            }
            break;
        case opt_name::tsize:
            take_size(text, o);
            break;
        case opt_name::windowsize:
            // RFC 7440: the server may lower the window only; none at all
            // would never acknowledge.
            if (value < 1 || value > o->asked.window) {
                o->window_bad = true;
                note_unusable(o, name, text, o->asked.window);
            } else {
                o->window = value;
            }
            TFTP_LOG("get option windowsize %d.\n", value);
            break;
        case opt_name::utimeout: // the server's own timer: nothing for ours
            break;
        case opt_name::unknown:
            return result;
        }
        result = 1;
    }
}

} // namespace

int32_t tftp_build_request(uint16_t opcode, const char *file, int32_t operation, uint8_t *pkt,
                           size_t cap, const char *mode)
{
    const tftp_req_opts_t configured = {tftpc_opt_support != 0, tftpc_timeout, tftpc_blksize};
    return tftp_build_request_with(opcode, file, operation, pkt, cap, mode, &configured);
}

int32_t tftp_build_request_with(uint16_t opcode, const char *file, int32_t operation, uint8_t *pkt, size_t cap,
                                const char *mode, const tftp_req_opts_t *opts)
{
    if (!pkt || cap < 2) return 0;
    tftp_put16(pkt, opcode);
    pkt_writer w{pkt, cap, 2, false};
    w.text(file ? file : "");
    w.text(mode ? mode : "");
    if (!opts->on) return (int32_t)w.len;
    w.text("timeout");
    w.number(opts->timeout);
    w.text("blksize");
    w.number(opts->blksize);
    if (operation == 2) { // a download asks for the file's size with 0 (RFC 2349)
        w.text("tsize");
        w.text("0");
    }
    if (opts->window > 1) {
        w.text("windowsize");
        w.number(opts->window);
    }
    if (opts->utimeout_us > 0) {
        w.text("utimeout");
        w.number(opts->utimeout_us);
    }
    return (int32_t)w.len;
}

void tftp_send_packet(const struct sockaddr_storage *peer, int sock, const uint8_t *pkt, int32_t len,
                      uint8_t *failed, tftp_time_stat_t *stats, tftp_timeval_t *send_time,
                      const tftp_timeval_t *ref)
{
    if (!peer || (peer->ss_family != AF_INET && peer->ss_family != AF_INET6)) {
        TFTP_LOG("%% Tftp: Family unknowable.\n");
        *failed = 1;
        return;
    }
    ssize_t sent = -1;
    if (len >= 0)
        sent = sendto(sock, pkt, (size_t)len, 0, reinterpret_cast<const struct sockaddr *>(peer),
                      tftp_addr_len(peer));
    else
        errno = EINVAL;
    tftp_count_sent(pkt, len, sent == len, failed, stats, send_time, ref);
}

void tftp_count_sent(const uint8_t *pkt, int32_t len, bool sent, uint8_t *failed, tftp_time_stat_t *stats,
                     tftp_timeval_t *send_time, const tftp_timeval_t *ref)
{
    uint16_t opcode = len >= 2 ? tftp_get16(pkt) : 0;
    if (!sent) {
        tftp_errno_keep keep; // the caller reports the send's own reason
        TFTP_LOG("TFTP: Failed to send %d packet, %s.\n", opcode, strerror(keep.e));
        *failed = 1;
    }
    stats->send_count++;
    tftp_time_now(send_time);
    if (opcode == TFTP_DATA || opcode == TFTP_ACK) tftp_time_accumulate(send_time, ref, &stats->proc_time);
}

void tftp_send_nak(int32_t code, int sock, uint8_t *pkt, const struct sockaddr_storage *peer)
{
    if (!peer) return;
    // Sent on a failure path: the reason the caller reports stays in errno.
    tftp_errno_keep keep;
    const tftp_error_row_t *row = error_row(code);
    tftp_put16(pkt, TFTP_ERROR);
    tftp_put16(pkt + 2, (uint16_t)row->code);
    size_t tlen = strlen(row->text);
    memcpy(pkt + 4, row->text, tlen + 1);
    size_t n = 4 + tlen + 1;
    ssize_t sent = sendto(sock, pkt, n, 0, reinterpret_cast<const struct sockaddr *>(peer), tftp_addr_len(peer));
    if (sent != (ssize_t)n) TFTP_LOG("nak\n");
}

extern "C" int tftp_param_option(const char *pkt, int len, tftp_opt_t *opt)
{
    if (!opt) return 0;
    tftp_oack_t o{*opt, false, tftp_tsize::absent, 0};
    int r = read_oack(pkt, len, &o, false);
    *opt = o.opts;
    return r;
}

int32_t tftp_error_text(const uint8_t *pkt, int32_t len, char *out, size_t size)
{
    // The code field is read as a signed 16-bit number.
    int32_t code = len >= 4 ? (int16_t)tftp_get16(pkt + 2) : 0;
    if (!out || size == 0) return code;
    size_t n = 0;
    if (len > 4) {
        size_t room = (size_t)len - 4;
        const void *nul = memchr(pkt + 4, '\0', room);
        n = nul ? (size_t)(static_cast<const uint8_t *>(nul) - (pkt + 4)) : room;
        if (n > size - 1) n = size - 1;
        for (size_t i = 0; i < n; i++) {
            uint8_t c = pkt[4 + i];
            out[i] = c < 0x20 || c == 0x7f ? '?' : (char)c;
        }
    }
    out[n] = '\0';
    return code;
}

int32_t tftp_parse_reply(const uint8_t *pkt, int32_t len, tftp_oack_t *oack)
{
    if (!pkt || len < 2) return 0;
    switch (tftp_get16(pkt)) {
    case TFTP_OACK:
        // RFC 2348: the server may only lower the block size. A larger one
        // cannot be capped on our side alone: the server would take our
        // shorter blocks for the last one. Below 1, every empty block would
        // count as a full one.
        if (read_oack(reinterpret_cast<const char *>(pkt), len, oack, true) == 1 && oack->opts.blksize >= 1 &&
            !oack->blksize_over && !oack->window_bad && !oack->value_bad) {
            // Bounded here once, so the loops and the buffer pair trust it.
            static_assert(TFTPC_MAX_BLKSIZE + TFTP_HDR_SIZE <= TFTP_PKT_SIZE, "a block fits a packet buffer");
            const int32_t cap = oack->max_block > 0 ? oack->max_block : TFTPC_MAX_BLKSIZE;
            int32_t b = oack->opts.blksize;
            oack->block_size = b < cap ? b : cap;
            oack->wait_seconds =
                bounded_wait(oack->opts.timeout, oack->asked.timeout > 0 ? oack->asked.timeout : tftpc_timeout);
            return 0;
        }
        if (oack->opts.blksize < 1 && !oack->blksize_over && !oack->window_bad) {
            char value[12];
            snprintf(value, sizeof value, "%d", oack->opts.blksize);
            note_unusable(oack, "blksize", value, oack->asked.blksize > 0 ? oack->asked.blksize : tftpc_blksize);
        }
        TFTP_LOG("%% Tftp parse errno with OACK.\n");
        errno = EBADMSG;
        return -1;
    case TFTP_ERROR: {
        char text[TFTPC_ERR_MSG_SIZE];
        int32_t code = tftp_error_text(pkt, len, text, sizeof text);
        TFTP_LOG("%% Tftp: recv error packet. Error code=%d: %s.\n", code, text);
        errno = EPROTO;
        return -1;
    }
    default:
        return 0;
    }
}

extern "C" char *tftpc_strerror(void)
{
    int e = errno;
    // After EPROTO the engine has put the server's code and text here.
    if (e == EPROTO) return tftpc_err_msg;
    snprintf(tftpc_err_msg, sizeof tftpc_err_msg, "%% Tftp failed, error number %d(%s)", e, strerror(e));
    errno = e;
    return tftpc_err_msg;
}
