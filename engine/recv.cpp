// The receive step and progress marks shared by the download and upload
// loops.
#include "engine/recv.h"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "config/diag.h"
#include "engine/stats.h"

namespace {

// A progress mark is due after a time-out, on the first receive, and then
// every 29 receives; "!" is printed for about one datagram in a thousand.
constexpr int64_t kTickEvery = 30;
constexpr int64_t kPktsEvery = 1000;

void progress(tftp_xfer_t *x, bool got_datagram)
{
    if (x->timeouts == 0 && x->tick != 1 && x->tick < kTickEvery) return;
    x->tick = 1;
    if (!tftp_cli_on()) return;
    if (!got_datagram) {
        cli_printf(".");
    } else if (x->pkts == 1 || x->pkts >= kPktsEvery) {
        x->pkts = 1;
        cli_printf("!");
    }
    cli_flush();
}

tftp_rx failed_receive(tftp_xfer_t *x, const char *exhausted_msg)
{
    x->recv_errors++;
    TFTP_CLI("C");
    if (tftp_cli_on()) cli_flush();
    if (x->recv_errors < x->retry) return tftp_rx::again;
    TFTP_LOG("%s", exhausted_msg);
    errno = ENETDOWN;
    return tftp_rx::exhausted;
}

// RFC 1350 section 4: a datagram belongs to the transfer when it comes from
// the server's address and, once the server's transfer port is known, from
// that port.
bool from_server(const tftp_xfer_t *x)
{
    const struct sockaddr_storage *f = &x->from;
    if (f->ss_family != x->server->ss_family) return false;
    if (f->ss_family == AF_INET) {
        auto *a = reinterpret_cast<const struct sockaddr_in *>(f);
        auto *s = reinterpret_cast<const struct sockaddr_in *>(x->server);
        auto *p = reinterpret_cast<const struct sockaddr_in *>(&x->peer);
        if (a->sin_addr.s_addr != s->sin_addr.s_addr) return false;
        return !x->port_fixed || a->sin_port == p->sin_port;
    }
    auto *a = reinterpret_cast<const struct sockaddr_in6 *>(f);
    auto *s = reinterpret_cast<const struct sockaddr_in6 *>(x->server);
    auto *p = reinterpret_cast<const struct sockaddr_in6 *>(&x->peer);
    if (memcmp(&a->sin6_addr, &s->sin6_addr, sizeof a->sin6_addr) != 0) return false;
    return !x->port_fixed || a->sin6_port == p->sin6_port;
}

void adopt_port(tftp_xfer_t *x)
{
    if (x->port_fixed) return;
    if (x->from.ss_family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(&x->peer)->sin_port =
            reinterpret_cast<const struct sockaddr_in *>(&x->from)->sin_port;
    else
        reinterpret_cast<struct sockaddr_in6 *>(&x->peer)->sin6_port =
            reinterpret_cast<const struct sockaddr_in6 *>(&x->from)->sin6_port;
    x->port_fixed = 1;
}

} // namespace

tftp_rx tftp_receive(tftp_xfer_t *x, uint8_t *buf, int32_t limit, int32_t *len, bool *truncated,
                     const char *exhausted_msg)
{
    memset(&x->from, 0, sizeof x->from);
    x->from.ss_family = x->peer.ss_family;
    socklen_t from_len = x->peer.ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
    x->tick++;
    x->pkts++;

    // MSG_TRUNC makes a longer datagram report its real length, so a cut
    // one is told apart from one that fits exactly.
    ssize_t n = recvfrom(x->sock, buf, (size_t)limit, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<struct sockaddr *>(&x->from), &from_len);
    int e = errno;
    *truncated = n > limit;
    if (n > limit) n = limit;
    *len = (int32_t)n;

    tftp_time_now(&x->last_recv);
    tftp_time_accumulate(&x->last_recv, &x->last_send, &x->stats.wait_time);
    x->stats.recv_count++;
    progress(x, n > 0);

    if (n == 0) return tftp_rx::again;
    if (n < 0) {
        errno = e;
        return failed_receive(x, exhausted_msg);
    }
    if (!from_server(x)) return tftp_rx::again;
    x->recv_errors = 0;
    x->timeouts = 0;
    adopt_port(x);
    return tftp_rx::accepted;
}

tftp_rx tftp_receive_error(tftp_xfer_t *x, const char *exhausted_msg)
{
    int err = 0;
    socklen_t l = sizeof err;
    getsockopt(x->sock, SOL_SOCKET, SO_ERROR, &err, &l);
    if (err) errno = err;
    return failed_receive(x, exhausted_msg);
}

int32_t tftp_server_timeout(int32_t seconds)
{
    if (seconds < 1) return 1;
    if (seconds > 255) return 255;
    return seconds;
}
