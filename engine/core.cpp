// The transfer core of the download and upload loops: the Wait step, the
// receive, resends, the fallbacks, the server's ERROR record, progress
// marks and callback, and the statistics clock.
#include "engine/core.h"

#include <errno.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <poll.h>
#include <time.h>

#include "config/config.h"
#include "config/diag.h"
#include "engine/addr.h"
#include "engine/clock.h"
#include "engine/epoll.h"
#include "engine/mmsg.h"
#include "engine/packet.h"
#include "engine/recverr.h"
#include "engine/stats.h"

namespace {

enum class tftp_rx {
    accepted,  // a datagram from the server: hand it to the loop
    again,     // nothing usable: wait again
    exhausted, // `retry` failed receives in a row: errno ENETDOWN, fail
    refused,   // the request met a closed port: errno ECONNREFUSED, fail
    empty,     // an eager receive found nothing queued: wait
};

// A progress mark is due after a time-out, on the first receive, and then
// every 29 receives; "!" is printed for about one datagram in a thousand.
constexpr int64_t kTickEvery = 30;
constexpr int64_t kPktsEvery = 1000;

void mark(tftp_xfer_t *x, bool got_datagram)
{
    if (x->timer.timeouts == 0 && x->tick != 1 && x->tick < kTickEvery) return;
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
        if (a->sin_addr.s_addr != s->sin_addr.s_addr) return false;
    } else {
        auto *a = reinterpret_cast<const struct sockaddr_in6 *>(f);
        auto *s = reinterpret_cast<const struct sockaddr_in6 *>(x->server);
        if (memcmp(&a->sin6_addr, &s->sin6_addr, sizeof a->sin6_addr) != 0) return false;
    }
    if (!x->port_fixed) return x->abandoned_port == 0 || tftp_addr_port(f) != x->abandoned_port;
    return tftp_addr_port(f) == tftp_addr_port(&x->peer);
}

void adopt_port(tftp_xfer_t *x)
{
    if (x->port_fixed) return;
    tftp_set_addr_port(&x->peer, tftp_addr_port(&x->from));
    x->port_fixed = 1;
}


// The server's own retransmission timer, asked for with the adaptive one
// (utimeout, in microseconds): before the call knows a round trip, 100 ms,
// twice the longest round trip this client is tuned for (50 ms), so the
// server rarely resends a block that is only late, and a block it lost
// costs a tenth of its 1 s default; later, what the timer makes of the
// round trip (tftp_timer_server_wait_us). Servers without the option
// ignore it.
constexpr int32_t kServerUtimeoutUs = 100000;

// The request goes out again: to the server's port (a new transfer port
// may answer it), with the server's timer asked from what is now known.
void ask_again(tftp_xfer_t *x)
{
    x->peer = *x->server;
    x->port_fixed = 0;
    if (x->opts.asked.utimeout_us > 0) x->opts.asked.utimeout_us = tftp_timer_server_wait_us(&x->timer, kServerUtimeoutUs);
}

tftp_rx receive_error(tftp_xfer_t *x, const char *exhausted_msg);

int64_t us_of(const tftp_timeval_t &t) { return t.sec * 1000000 + t.usec; }

// Per-call statistics count each stretch of a transfer once: the time from
// the end of the last stretch to now, less the file writes inside it (they
// are write_time), goes to acc. A window's blocks then add the gaps between
// them, not each its time since the window's ACK.
void lap(tftp_xfer_t *x, const tftp_timeval_t *now, tftp_timeval_t *acc)
{
    const int64_t from = us_of(x->lap) + (us_of(x->stats.write_time) - us_of(x->lap_write));
    const tftp_timeval_t start{from / 1000000, from % 1000000};
    if (acc && us_of(*now) > from) tftp_time_accumulate(now, &start, acc);
    x->lap = *now;
    x->lap_write = x->stats.write_time;
}

// One receive after the wait reported the socket readable: at most limit
// bytes into buf; *len is the datagram's length, cut to limit, and
// *truncated tells that it was longer.
tftp_rx receive(tftp_xfer_t *x, uint8_t *buf, int32_t limit, int32_t *len, bool *truncated, const char *exhausted_msg,
                bool eager = false)
{
    memset(&x->from, 0, sizeof x->from);
    x->from.ss_family = x->peer.ss_family;
    socklen_t from_len = tftp_addr_len(&x->peer);

    // MSG_TRUNC makes a longer datagram report its real length, so a cut
    // one is told apart from one that fits exactly.
    // A window's blocks are taken from the socket several at a time, into
    // the batch's slots, when they fit one.
    ssize_t n = x->batch && limit <= x->batch->slot
                    ? tftp_rx_batch_recv(x->batch, x->sock, buf, &x->from)
                    : recvfrom(x->sock, buf, (size_t)limit, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<struct sockaddr *>(&x->from), &from_len);
    int e = errno;
    if (eager && n < 0 && (e == EAGAIN || e == EWOULDBLOCK)) return tftp_rx::empty;
    x->tick++;
    x->pkts++;
    *truncated = n > limit;
    if (n > limit) n = limit;
    *len = (int32_t)n;

    tftp_time_now(&x->last_recv);
    if (x->set->stats_laps) lap(x, &x->last_recv, &x->stats.wait_time);
    else tftp_time_accumulate(&x->last_recv, &x->last_send, &x->stats.wait_time);
    x->stats.recv_count++;
    mark(x, n > 0);

    if (n == 0) return tftp_rx::again;
    if (n < 0 && x->set->fail_fast && e == ECONNREFUSED) return receive_error(x, exhausted_msg);
    if (n < 0) {
        errno = e;
        return failed_receive(x, exhausted_msg);
    }
    if (!from_server(x)) return tftp_rx::again;
    x->recv_errors = 0;
    tftp_timer_heard(&x->timer, tftp_mono_us());
    adopt_port(x);
    return tftp_rx::accepted;
}

// The wait reported the socket, but not as readable: its pending error is
// read (which clears it) and counted as a failed receive. A transfer that
// fails fast reads its queued ICMP errors instead: a port unreachable for
// the request, before the server's transfer port is known, refuses it; any
// other is let pass as the silence it would be without them. The ICMP type
// is read rather than the errno value the kernel made of it.
tftp_rx receive_error(tftp_xfer_t *x, const char *exhausted_msg)
{
    int err = 0;
    socklen_t l = sizeof err;
    getsockopt(x->sock, SOL_SOCKET, SO_ERROR, &err, &l);
    if (x->set->fail_fast) {
        if (tftp_refused_by(x->sock, &x->peer) && !x->port_fixed) {
            TFTP_LOG("%% Tftp: port unreachable, request refused.\n");
            errno = ECONNREFUSED;
            return tftp_rx::refused;
        }
        return tftp_rx::again;
    }
    if (err) errno = err;
    return failed_receive(x, exhausted_msg);
}

// Sends last again, counted as a resend; false when the send failed.
bool resend(tftp_xfer_t *x, std::span<const uint8_t> last)
{
    x->stats.resend_count++;
    tftp_xfer_send(x, last.data(), (int32_t)last.size());
    tftp_timer_resent(&x->timer, x->send_us);
    return !x->failed;
}

// A server ERROR ended the transfer: its code and text are printed in
// interactive mode and kept in tftpc_err_msg.
void keep_server_error(const uint8_t *pkt, int32_t n, bool blank_after_colon, tftp_call_out *out)
{
    char text[TFTPC_ERR_MSG_SIZE];
    int32_t code = tftp_error_text(pkt, n, text, sizeof text);
    const char *sep = blank_after_colon ? ": " : ":";
    TFTP_CLI("%% Tftp: recv error packet. Error code = %d%s%s.\n", code, sep, text);
    // A per-call transfer keeps them in its own result.
    if (out) {
        out->server_code = code & 0xffff; // the wire's unsigned code; the line above keeps the signed one
        static_assert(sizeof out->server_text == sizeof text, "same size");
        memcpy(out->server_text, text, sizeof text);
        return;
    }
    memset(tftpc_err_msg, 0, sizeof tftpc_err_msg);
    // Cut to fit: the server's text may fill the whole buffer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    snprintf(tftpc_err_msg, sizeof tftpc_err_msg, "%% Tftp: recv error packet. Error code = %d%s%s", code, sep, text);
#pragma GCC diagnostic pop
}

// A cancel flag is looked at this often while a reply is awaited: a cancel
// ends the call well within 50 ms, for 40 wake-ups a second.
constexpr int kSliceMs = 25;
constexpr int kCancelled = -2;

bool flag_set(const tftp_settings *set)
{
    // Another thread may set the flag: an atomic load, which pairs with the
    // caller's atomic store (tftpc.h), and a signal handler's plain store
    // on this thread is seen as well.
    return set->cancel && __atomic_load_n(set->cancel, __ATOMIC_ACQUIRE) != 0;
}

bool fd_readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Before a wait: the flag costs a load, the cancel descriptor a system
// call, so the descriptor is polled once a slice at most; the wait itself
// watches it.
bool cancelled(tftp_xfer_t *x)
{
    const tftp_settings *set = x->set;
    if (flag_set(set)) return true;
    if (set->cancel_fd < 0) return false;
    const int64_t now = tftp_mono_ms();
    if (now < x->cancel_look_ms) return false;
    x->cancel_look_ms = now + kSliceMs;
    return fd_readable(set->cancel_fd);
}

// After a wait: a cancel descriptor in the watch list is answered by the
// wait's own events (level-triggered: readable at any time of the wait, it
// is among them); descriptor 0, which the list cannot hold, and a wait a
// signal cut short are polled.
bool cancelled_in_wait(tftp_xfer_t *x, const tftp_epoll_ctx_t *ctx, int ready)
{
    const tftp_settings *set = x->set;
    if (flag_set(set)) return true;
    if (set->cancel_fd < 0) return false;
    x->cancel_look_ms = tftp_mono_ms() + kSliceMs;
    if (set->cancel_fd > 0 && ready >= 0)
        return ready > 0 && tftp_epoll_event(const_cast<tftp_epoll_ctx_t *>(ctx), set->cancel_fd,
                                             EPOLLIN | EPOLLHUP | EPOLLERR);
    return fd_readable(set->cancel_fd);
}

// The timer's wait for a reply: whole, with the registration modified
// before each wait, for the existing calls. A per-call transfer keeps its
// registration (one system call a wait), waits on through a signal that
// only interrupted the wait, and looks at its cancel: a flag between
// slices, a descriptor through the wait; until_us (not 0) ends it sooner.
// kCancelled when it was cancelled.
int wait(tftp_xfer_t *x, tftp_epoll_ctx_t *ctx, int per_wait, int64_t until_us)
{
    const tftp_settings *set = x->set;
    if (!set->sliced) return tftp_epoll_ms(ctx, 1, per_wait);
    const bool slices = set->cancel || set->cancel_fd == 0;
    // The loop's own wake-up is kept to the microsecond (a paced send comes
    // due sooner than a millisecond allows); the timer's wait in whole
    // milliseconds, as it counts them.
    const bool fine = until_us != 0;
    constexpr int64_t kSliceUs = (int64_t)kSliceMs * 1000;
    const int64_t deadline = fine ? until_us : tftp_mono_us() + (int64_t)per_wait * 1000;
    for (;;) {
        int64_t left = deadline - tftp_mono_us();
        if (left < 0) left = 0;
        const bool last = !slices || left <= kSliceUs;
        const int64_t span = last ? left : kSliceUs;
        int ready = fine ? tftp_epoll_wait_us(ctx, span) : tftp_epoll_wait_ms(ctx, (int)((span + 999) / 1000));
        if (cancelled_in_wait(x, ctx, ready)) return kCancelled;
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 0 || last) return ready;
    }
}

// What a receive's outcome makes of the Wait step's result.
// The answer to the last datagram received has gone out: nothing is owed
// to the server while the progress callback runs.
bool answered(const tftp_xfer_t *x)
{
    const tftp_timeval_t &s = x->last_send, &r = x->last_recv;
    return s.sec > r.sec || (s.sec == r.sec && s.usec >= r.usec);
}

// The progress callback, when its pace allows and the server is owed
// nothing; its time is not counted against the reply's wait.
void progress_due(tftp_xfer_t *x)
{
    if (!x->set->progress_due || !answered(x)) return;
    tftp_timer_paused(&x->timer, tftp_call_progress_due(x->set, tftp_mono_ms()));
}

template <class Fail> tftp_wait_result_t received(tftp_rx rx, tftp_wait_result_t r, Fail fail)
{
    if (rx == tftp_rx::exhausted) return fail(ENETDOWN);
    if (rx == tftp_rx::refused) return fail(ECONNREFUSED);
    // Under 2 bytes there is no opcode to act on.
    if (rx == tftp_rx::accepted && r.n >= 2) r.what = tftp_wait::packet;
    return r;
}

} // namespace

void tftp_xfer_moved_on(tftp_xfer_t *x, int64_t sent_us)
{
    if (sent_us < 0) tftp_timer_moved(&x->timer, tftp_mono_us());
    else tftp_timer_moved_sent(&x->timer, tftp_mono_us(), sent_us);
}

void tftp_xfer_send(tftp_xfer_t *x, const uint8_t *pkt, int32_t len)
{
    x->send_us = tftp_mono_us();
    if (!x->set->stats_laps) {
        tftp_send_packet(&x->peer, x->sock, pkt, len, &x->failed, &x->stats, &x->last_send, &x->last_recv);
        return;
    }
    // The send counts the stretch since the last one itself (proc_time, for
    // DATA and ACK only); a request only starts the next.
    tftp_send_packet(&x->peer, x->sock, pkt, len, &x->failed, &x->stats, &x->last_send, &x->last_send);
    const uint16_t opcode = len >= 2 ? tftp_get16(pkt) : 0;
    lap(x, &x->last_send, opcode == TFTP_DATA || opcode == TFTP_ACK ? &x->stats.proc_time : nullptr);
}

void tftp_xfer_sent(tftp_xfer_t *x) { tftp_timer_sent(&x->timer, x->send_us); }

bool tftp_xfer_fallback(tftp_xfer_t *x, const uint8_t *pkt, int32_t n)
{
    tftp_req_opts_t *o = &x->opts.asked;
    if (x->fallbacks <= 0 || n < 4 || tftp_get16(pkt) != TFTP_ERROR || tftp_get16(pkt + 2) != TFTP_EOPTNEG)
        return false;
    // A server that refuses windowsize may take the other options; one
    // that refuses those too may still take a plain request.
    x->fallbacks--;
    if (o->window > 1) {
        o->window = 0;
    } else {
        o->on = false;
    }
    TFTP_LOG("%% Tftp: options refused, asking again with fewer.\n");
    // The refusal answered the request: its round trip is measured.
    tftp_xfer_moved_on(x);
    ask_again(x);
    return true;
}

bool tftp_xfer_path_fallback(tftp_xfer_t *x, int32_t len, uint8_t *nak_buf)
{
    if (!x->set->path_fallback || x->path_tried || len <= TFTP_PATH_BLKSIZE || ++x->path_waits < 2) return false;
    x->path_tried = true;
    TFTP_LOG("%% Tftp: no block of %d bytes got through, asking again with %d.\n", x->opts.block_size,
             TFTP_PATH_BLKSIZE);
    // The server's transfer stops rather than resend into the void.
    tftp_send_nak(0, x->sock, nak_buf, &x->peer);
    // What it sent before it saw that is no answer to the new request.
    if (x->port_fixed) x->abandoned_port = tftp_addr_port(&x->peer);
    tftp_oack_t fresh{};
    fresh.asked = x->opts.asked;
    fresh.asked.blksize = TFTP_PATH_BLKSIZE;
    fresh.max_block = x->opts.max_block;
    x->opts = fresh;
    x->eager = false;
    // Nothing answered the blocks: no round trip to measure, only the
    // give-up clock starts again.
    tftp_timer_restart(&x->timer, tftp_mono_us());
    ask_again(x);
    return true;
}

void tftp_xfer_watch(tftp_xfer_t *x, tftp_epoll_ctx_t *ctx, int32_t seconds)
{
    ctx->_client_fd[0] = x->sock;
    // The list ends at descriptor 0: a cancel descriptor 0 is still polled
    // between slices.
    if (x->set->cancel_fd > 0) ctx->_client_fd[1] = x->set->cancel_fd;
    ctx->timeout = seconds;
    tftp_timer_set_call_timeout(&x->timer, seconds);
}

void tftp_xfer_set_timeout(tftp_xfer_t *x, tftp_epoll_ctx_t *ctx, int32_t seconds)
{
    // A server that does not answer the timeout option runs its own; the
    // per-call transfers then keep the caller's wait rather than 1 s.
    if (x->set->keep_timeout && !x->opts.timeout_named) return;
    ctx->timeout = seconds;
    tftp_timer_set_timeout(&x->timer, seconds);
}

void tftp_xfer_moved(tftp_xfer_t *x, uint64_t total, bool final)
{
    tftp_call_progress(x->set, total, final);
    if (final && x->set->out) {
        tftp_call_out *out = x->set->out;
        out->bytes = total;
        out->stats = x->stats;
        out->heard = x->timer.heard_any;
        const int64_t idle = tftp_timer_idle_ms(&x->timer, tftp_mono_us());
        out->idle_ms = idle < 0 ? 0 : idle > UINT32_MAX ? UINT32_MAX : (uint32_t)idle;
        // An accepted OACK set the block size; without one, a transfer the
        // server answered with data or an ACK ran on RFC 1350's.
        const bool oack = x->opts.block_size > 0;
        if (oack || (x->port_fixed && (total > 0 || out->server_code < 0))) {
            out->blksize = oack ? x->opts.block_size : 512;
            out->window = oack ? x->opts.window : 1;
        }
    }
}

tftp_wait_result_t tftp_wait_reply(tftp_xfer_t *x, tftp_epoll_ctx_t *ctx, const tftp_loop_msgs_t *m,
                                   std::span<const uint8_t> last, std::span<uint8_t> buf)
{
    tftp_wait_result_t r{tftp_wait::again, 0, false, 0, false, false};
    auto fail = [&](int e) {
        r.what = tftp_wait::failed;
        r.err = e;
        x->failed = 1;
        return r;
    };
    if ((tftp_cli_on() && tftp_is_interrupt()) || cancelled(x)) {
        TFTP_LOG(m->ctrlc, ECANCELED, strerror(ECANCELED));
        return fail(ECANCELED);
    }
    progress_due(x);
    if (tftp_timer_stalled(&x->timer, tftp_mono_us())) {
        TFTP_LOG(m->timeout_last, ETIMEDOUT, strerror(ETIMEDOUT));
        return fail(ETIMEDOUT);
    }
    // A window's blocks arrive back to back: one that is queued already is
    // taken without the wait's two calls.
    if (x->eager) {
        tftp_rx rx = receive(x, buf.data(), (int32_t)buf.size(), &r.n, &r.truncated, m->recv_exhausted, true);
        if (rx != tftp_rx::empty) return received(rx, r, fail);
    }
    // The timer's wait, or less when the loop has something due sooner
    // (x->wake_us); that end is no time-out.
    const int64_t now = tftp_mono_us();
    int per_wait = tftp_timer_wait_ms(&x->timer, now);
    bool woken = false;
    if (x->wake_us > 0 && x->wake_us < now + (int64_t)per_wait * 1000) {
        per_wait = x->wake_us > now ? (int)((x->wake_us - now + 999) / 1000) : 0;
        woken = true;
    }
    int ready = wait(x, ctx, per_wait, woken ? x->wake_us : 0);
    if (ready == 0 && woken) {
        r.woke = true;
        return r;
    }
    if (ready == kCancelled) {
        TFTP_LOG(m->ctrlc, ECANCELED, strerror(ECANCELED));
        return fail(ECANCELED);
    }
    if (ready < 0) {
        int e = errno;
        TFTP_LOG(m->wait_error, e, strerror(e));
        return fail(e);
    }
    if (ready == 0) {
        if (m->timeout_each) TFTP_LOG(m->timeout_each, ETIMEDOUT, strerror(ETIMEDOUT));
        tftp_timer_expired(&x->timer);
        r.timed_out = true;
        if (x->set->stats_laps) {
            tftp_timeval_t now{};
            tftp_time_now(&now);
            lap(x, &now, &x->stats.wait_time);
        }
        if (m->fresh_recv_time) tftp_time_now(&x->last_recv);
        if (!resend(x, last)) return fail(errno);
        TFTP_CLI(".");
        if (tftp_cli_on()) cli_flush();
        if (!tftp_timer_gave_up(&x->timer, tftp_mono_us())) return r;
        // The last resend went out and is not waited for.
        TFTP_LOG(m->timeout_last, ETIMEDOUT, strerror(ETIMEDOUT));
        return fail(ETIMEDOUT);
    }
    tftp_rx rx = tftp_epoll_event(ctx, x->sock, EPOLLIN)
                     ? receive(x, buf.data(), (int32_t)buf.size(), &r.n, &r.truncated, m->recv_exhausted)
                     : receive_error(x, m->recv_exhausted);
    return received(rx, r, fail);
}

bool tftp_batch_send(tftp_xfer_t *x, tftp_send_batch *b, std::span<const uint8_t> pkt, bool again)
{
    if (b->n == TFTP_BATCH_MAX && !tftp_batch_flush(x, b)) return false;
    b->iov[b->n] = {const_cast<uint8_t *>(pkt.data()), pkt.size()};
    b->again[b->n] = again;
    b->n++;
    return true;
}

bool tftp_batch_flush(tftp_xfer_t *x, tftp_send_batch *b)
{
    const int n = b->n;
    b->n = 0;
    if (n == 0) return true;
    x->send_us = tftp_mono_us();
    const int sent = tftp_sendmmsg_all(x->sock, reinterpret_cast<const struct sockaddr *>(&x->peer),
                                       tftp_addr_len(&x->peer), b->iov, n);
    const int e = errno;
    // Each packet as its own send would have counted it, up to the one
    // that failed.
    for (int i = 0; i < n && i <= sent; i++) {
        const auto *pkt = static_cast<const uint8_t *>(b->iov[i].iov_base);
        if (b->again[i]) {
            tftp_time_now(&x->last_recv);
            tftp_timer_resent(&x->timer, x->send_us);
            x->stats.resend_count++;
        }
        errno = e;
        // Per-call statistics count the stretch since the last send once
        // (tftp_xfer_send), not each packet from the last receive.
        const bool laps = x->set->stats_laps;
        tftp_count_sent(pkt, (int32_t)b->iov[i].iov_len, i < sent, &x->failed, &x->stats, &x->last_send,
                        laps ? &x->last_send : &x->last_recv);
        if (laps) lap(x, &x->last_send, &x->stats.proc_time);
        if (i == sent) return false;
        if (!b->again[i]) tftp_xfer_sent(x);
    }
    return true;
}

bool tftp_resend_last(tftp_xfer_t *x, std::span<const uint8_t> last)
{
    tftp_time_now(&x->last_recv);
    return resend(x, last);
}

bool tftp_take_reply(tftp_xfer_t *x, const uint8_t *pkt, int32_t n, uint8_t *nak_buf, int *err)
{
    if (tftp_parse_reply(pkt, n, &x->opts) == 0) return true;
    *err = errno;
    // Told instead of being left to time out, and before any data moves.
    if (*err == EBADMSG) tftp_send_nak(TFTP_EOPTNEG, x->sock, nak_buf, &x->peer);
    if (*err == EBADMSG && x->set->out) {
        tftp_call_out *out = x->set->out;
        static_assert(sizeof out->bad_option == sizeof x->opts.bad_name, "same size");
        static_assert(sizeof out->bad_value == sizeof x->opts.bad_value, "same size");
        memcpy(out->bad_option, x->opts.bad_name, sizeof out->bad_option);
        memcpy(out->bad_value, x->opts.bad_value, sizeof out->bad_value);
        out->bad_asked = x->opts.bad_asked;
    }
    x->failed = 1;
    return false;
}

void tftp_report_failure(tftp_xfer_t *x, const tftp_loop_msgs_t *m, int err, const uint8_t *pkt, int32_t n)
{
    TFTP_CLI(m->failed, err, strerror(err));
    if (err == EPROTO && tftp_view_reply(std::span<const uint8_t>(pkt, (size_t)n)).opcode == TFTP_ERROR)
        keep_server_error(pkt, n, m->blank_after_colon, x->set->out);
}

void tftp_xfer_begin(tftp_xfer_t *x, tftp_settings *set, tftp_sess_t *s, int sock, int32_t retry, int32_t next_idx)
{
    *x = tftp_xfer_t{};
    x->sock = sock;
    x->set = set;
    x->opts.asked = {set->options, set->opt_timeout, set->blksize};
    if (set->options && set->window > 1) x->opts.asked.window = set->window;
    if (set->options && set->adaptive) x->opts.asked.utimeout_us = kServerUtimeoutUs;
    x->opts.max_block = set->max_block;
    x->fallbacks = set->options && set->window > 1 ? 2 : 0;
    x->retry = (uint32_t)retry; // compared as unsigned
    x->server = &s->server_addr;
    x->peer = s->server_addr;
    // The back-off's stretch differs between transfers, not between runs
    // of one: any seed serves.
    const int64_t now = tftp_mono_us();
    tftp_timer_begin(&x->timer, set->adaptive, x->retry, now, (uint64_t)now ^ (uint64_t)(uintptr_t)x);

    tftp_bufs_begin(s, next_idx);
}

void tftp_bufs_begin(tftp_sess_t *s, int32_t next_idx)
{
    s->bufs[0].count = TFTP_BUF_ALLOCATED;
    s->bufs[1].count = TFTP_BUF_FREE;
    s->cur_idx = 0;
    s->next_idx = next_idx;
    s->cr_pending = 0;
    s->last_char = -1;
}

void tftp_end_marks_line(void)
{
    if (!tftp_cli_on()) return;
    cli_printf("\n");
    cli_flush();
}

void tftp_xfer_stop_clock(tftp_xfer_t *x)
{
    tftp_time_now(&x->end);
    tftp_time_accumulate(&x->end, &x->start, &x->stats.total_time);
}
