// RFC 6298 section 2 with alpha 1/8, beta 1/4 and K 4, in microseconds.
#include "engine/rto.h"

namespace {

// A floor well under the 1 s of RFC 6298 2.4: TFTP replies come from the
// server's own loop, not a delayed-ACK stack, so the round trip measured is
// the one to wait for; 20 ms still covers a scheduler's hiccup on a loaded
// host.
constexpr int64_t kFloorUs = 20000;

int64_t bounded(const tftp_rto *r, int64_t v)
{
    if (v < kFloorUs) v = kFloorUs;
    return v > r->ceiling_us ? r->ceiling_us : v;
}

} // namespace

void tftp_rto_init(tftp_rto *r, int64_t ceiling_us)
{
    *r = tftp_rto{};
    r->ceiling_us = ceiling_us < kFloorUs ? kFloorUs : ceiling_us;
    r->rto_us = r->ceiling_us;
}

void tftp_rto_sample(tftp_rto *r, int64_t rtt_us)
{
    if (rtt_us < 0) rtt_us = 0;
    if (!r->sampled) {
        // 2.2: the first measurement.
        r->srtt_us = rtt_us;
        r->rttvar_us = rtt_us / 2;
        r->sampled = true;
    } else {
        // 2.3: RTTVAR first, from the SRTT before this sample.
        int64_t dev = r->srtt_us - rtt_us;
        if (dev < 0) dev = -dev;
        r->rttvar_us = (3 * r->rttvar_us + dev) / 4;
        r->srtt_us = (7 * r->srtt_us + rtt_us) / 8;
    }
    // A new sample ends any back-off (5.7).
    r->rto_us = bounded(r, r->srtt_us + 4 * r->rttvar_us);
}

void tftp_rto_backoff(tftp_rto *r) { r->rto_us = bounded(r, 2 * r->rto_us); }

int tftp_rto_wait_ms(const tftp_rto *r)
{
    int64_t ms = (r->rto_us + 999) / 1000;
    return ms < 1 ? 1 : (int)ms;
}
