// Server replies as they come off the wire: any bytes, any length. The
// datagram is copied into a block of exactly its size, so a read one byte
// past it is caught by the address sanitizer (or valgrind in the replay).
#include <errno.h>
#include <string.h>

#include <cstdlib>

#include "config/config.h"
#include "engine/packet.h"
#include "support/test_host.h"
#include "targets.h"

namespace {

struct exact_copy {
    uint8_t *p;
    exact_copy(const uint8_t *src, size_t n, const uint8_t *prefix = nullptr, size_t plen = 0)
        : p(static_cast<uint8_t *>(malloc(n + plen ? n + plen : 1)))
    {
        if (plen) memcpy(p, prefix, plen);
        if (n) memcpy(p + plen, src, n);
    }
    ~exact_copy() { free(p); }
};

void check_oack(const uint8_t *pkt, int len)
{
    tftp_opt_t o{-7, -7, -7};
    int r = tftp_param_option(reinterpret_cast<const char *>(pkt), len, &o);
    FUZZ_CHECK(r == 0 || r == 1);
    // Capped from above, so never past a packet buffer; 512 when absent.
    FUZZ_CHECK(o.blksize <= tftpc_blksize || o.blksize == 512);

    tftp_oack_t o2{};
    errno = 12345;
    int p = tftp_parse_reply(pkt, len, &o2);
    FUZZ_CHECK(p == 0 || p == -1);
    if (len >= 2 && tftp_get16(pkt) == TFTP_ERROR) FUZZ_CHECK(p == -1 && errno == EPROTO);
    if (len >= 2 && tftp_get16(pkt) == TFTP_OACK) {
        if (p == 0) {
            // Usable: a known option, and a block size the request allows.
            FUZZ_CHECK(r == 1);
            FUZZ_CHECK(o2.opts.blksize >= 1 && o2.opts.blksize <= (tftpc_blksize > 512 ? tftpc_blksize : 512));
            FUZZ_CHECK(!o2.blksize_over);
        } else {
            FUZZ_CHECK(errno == EBADMSG);
        }
        // Both readers agree on what they read, unless the transfer's
        // reader stopped at a value that is no number: the answer is unusable.
        if (o2.value_bad) FUZZ_CHECK(p == -1);
        else FUZZ_CHECK(o2.opts.blksize == o.blksize && o2.opts.timeout == o.timeout);
        if (o2.tsize_state == tftp_tsize::known) {
            FUZZ_CHECK(o2.tsize <= UINT32_MAX && o2.opts.tsize == (int32_t)(uint32_t)o2.tsize);
            if (!o2.value_bad) FUZZ_CHECK(o.tsize == o2.opts.tsize); // the lenient one reads on past it
        }
        if (o2.tsize_state == tftp_tsize::too_large) FUZZ_CHECK(o2.tsize > UINT32_MAX);
    }
    if (len < 2 || (tftp_get16(pkt) != TFTP_ERROR && tftp_get16(pkt) != TFTP_OACK)) FUZZ_CHECK(p == 0);

    char text[TFTPC_ERR_MSG_SIZE];
    memset(text, 'x', sizeof text);
    tftp_error_text(pkt, len, text, sizeof text);
    FUZZ_CHECK(memchr(text, '\0', sizeof text) != nullptr);
    // No control byte of the server's reaches a console or log line.
    for (const char *c = text; *c; c++) FUZZ_CHECK((uint8_t)*c >= 0x20 && (uint8_t)*c != 0x7f);
}

} // namespace

int fuzz_reply(const uint8_t *data, size_t size)
{
    if (size > 70000) return 0;
    th::reset();
    // Logging on: the log lines format the values and names read, so an
    // unterminated field would show up as a read past the block.
    tftpc_cfg.log_on = 1;
    static const int32_t caps[] = {512, 1408, 4096, 8};
    tftpc_blksize = caps[size % 4];

    exact_copy raw(data, size);
    check_oack(raw.p, (int)size);
    static const uint8_t oack[] = {0, 6}, error[] = {0, 5};
    exact_copy as_oack(data, size, oack, 2);
    check_oack(as_oack.p, (int)size + 2);
    exact_copy as_error(data, size, error, 2);
    check_oack(as_error.p, (int)size + 2);
    th::reset();
    return 0;
}
