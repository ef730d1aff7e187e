// The sending half of tftp_trans: WRQ, then DATA blocks sent as the sender
// machine of engine/window.* allows (each once the previous one is
// acknowledged in lock-step, RFC 1350; a window at a time, RFC 7440),
// reading one block ahead, with the option acknowledgement of RFC 2347.
#include <errno.h>
#include <span>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "config/diag.h"
#include "engine/fileio.h"
#include "engine/mem.h"
#include "engine/owners.h"
#include "engine/packet.h"
#include "engine/core.h"
#include "engine/clock.h"
#include "engine/pace.h"
#include "engine/stats.h"
#include "engine/stream.h"
#include "engine/window.h"

namespace {

enum class ul_state { send, wait, reply, failure, end };

// Replies land here; one byte more than the largest packet.
constexpr size_t kReplySize = TFTP_PKT_SIZE + 1;
constexpr int32_t kReplyLimit = TFTP_PKT_SIZE;
constexpr int32_t kDefaultBlock = 512;

constexpr tftp_loop_msgs_t kMsgs = {
    .ctrlc = "ctrl+c\n",
    .wait_error = "%% Tftp: select error. errno=%d, %s.\n",
    .timeout_each = nullptr,
    .timeout_last = "time out\n",
    .recv_exhausted = "tftp: recvfrom.\n",
    .failed = "%% Tftp failed, error number = %d(%s).\n",
    .fresh_recv_time = false, // a resend after a time-out is timed from the last receive
    .blank_after_colon = true,
};


// One upload's locals: what it acquired, and where it stands.
struct ul {
    explicit ul(tftp_sess_t *ss) : s(ss) {}
    tftp_sess_t *s;
    tftp_xfer_t x;
    tftp_fd_owner file; // src_file, only read
    tftp_stream stream{}; // the caller's descriptor, when the upload reads it
    tftp_epoll_owner wait;
    tftp_mem_owner<uint8_t> reply{kReplySize};
    int netascii = 0;
    int64_t block_size = kDefaultBlock;
    tftp_tx_window txw;
    // A window's blocks go out at a rate (engine/pace.h); off in lock-step
    // and with the fixed timer, which has no round trip to pace by.
    tftp_pace pace;
    bool paced = false;
    int64_t probe_until = 0; // paced: a probe unanswered by then was lost
    // Paced: the first block of a go-back, which goes out twice (see
    // tftp_pace_resend_twice); 0: none.
    uint64_t twice = 0;
    uint64_t sent_since_ack = 0; // paced: blocks sent since an ACK took new ones
    bool silence_asked = false;  // paced: the receiver was asked since then
    // The blocks in flight, kept until acknowledged so that a resend never
    // reads the file again: in lock-step the buffer pair's current buffer,
    // in a window a ring allocated once.
    tftp_mem_owner<uint8_t> ring;
    tftp_mem_owner<int32_t> ring_lens; // each slot's data length
    // Paced: when each slot's block went out, 0 once it went out again.
    tftp_mem_owner<int64_t> ring_sent;
    int32_t lock_len = 0;              // the current buffer's, in lock-step
    uint64_t read_to = 0; // the last block read
    uint8_t *cur_pkt = nullptr; // what a time-out sends again: the WRQ, then the oldest block unacknowledged
    int32_t data_len = 0;
    uint64_t total = 0;
    int err = 0;
    tftp_rbuf_owner chunk; // the file read in chunks (per-call transfers)
    off_t origin = -1;     // where the file's data starts; -1: it cannot be read again (a stream)

    uint8_t *slot(uint64_t seq)
    {
        if (!ring) return tftp_buf_pkt(s, s->cur_idx);
        return ring.get() + (size_t)(seq % txw.size) * (size_t)(block_size + TFTP_HDR_SIZE);
    }
    int32_t &ring_len(uint64_t seq) { return ring_lens ? ring_lens.get()[seq % txw.size] : lock_len; }
    std::span<const uint8_t> cur_sent() const { return {cur_pkt, (size_t)(data_len + TFTP_HDR_SIZE)}; }
    void fill() { tftp_fill_buffer(file.fd, netascii, s, (int32_t)block_size); }
};

// The last block sent, alone, asks the receiver where it is; false (err)
// when the send failed.
bool probe(ul &u)
{
    const uint64_t high = u.txw.high;
    if (u.paced) {
        u.ring_sent.get()[high % u.txw.size] = 0;
        // Its answer, if the receiver has every block, comes a round trip
        // later (queues included); a little more, for the receiver's own
        // turn.
        constexpr int64_t kSlackUs = 2000;
        u.probe_until = tftp_mono_us() + u.pace.rtt_us * 3 / 2 + kSlackUs;
    }
    if (!tftp_resend_last(&u.x, std::span<const uint8_t>(u.slot(high), (size_t)(u.ring_len(high) + TFTP_HDR_SIZE)))) {
        u.err = errno;
        return false;
    }
    return true;
}

// A paced window goes back to base: the rate takes the loss, and base may
// go twice.
void go_back(ul &u)
{
    tftp_pace_lost(&u.pace, u.txw.base, u.txw.high);
    u.twice = tftp_pace_resend_twice(&u.pace, u.txw.size) ? u.txw.base : 0;
}

// Sends what the window allows from txw.next: blocks not read yet are read
// (and, in a window, kept in the ring), the others go out again from where
// they are kept. False with err set when a step failed.
bool send_window(ul &u)
{
    tftp_xfer_t &x = u.x;
    tftp_send_batch batch;
    x.wake_us = 0;
    while (tftp_tx_can_send(&u.txw)) {
        const uint64_t seq = u.txw.next;
        if (u.paced) {
            const int64_t now = tftp_mono_us();
            const int64_t later = tftp_pace_wait_us(&u.pace, now);
            if (later > 0) {
                x.wake_us = now + later;
                break;
            }
            tftp_pace_sent(&u.pace, now);
            u.ring_sent.get()[seq % u.txw.size] = seq <= u.read_to ? 0 : now;
        }
        int32_t &dlen = u.ring_len(seq);
        const bool fresh = seq > u.read_to;
        if (fresh) {
            dlen = readit(u.s, u.file.fd, u.netascii, (int32_t)u.block_size);
            if (dlen < 0) {
                u.err = errno;
                tftp_send_nak(u.err + 100, x.sock, u.reply.get(), &x.peer);
                TFTP_LOG("readit file fail\n");
                return false;
            }
            uint8_t *pkt = u.slot(seq);
            const uint8_t *read = tftp_buf_pkt(u.s, u.s->cur_idx);
            if (pkt != read) memcpy(pkt + TFTP_HDR_SIZE, read + TFTP_HDR_SIZE, (size_t)dlen);
            tftp_put_data_header(pkt, (uint16_t)seq);
            u.read_to = seq;
            if (dlen < u.block_size) u.txw.last = seq;
        }
        const std::span<const uint8_t> out(u.slot(seq), (size_t)(dlen + TFTP_HDR_SIZE));
        if (u.ring && !u.s->stream) {
            // Kept in the ring until acknowledged: the window goes out in
            // batches. Not from the caller's stream, whose next read may
            // wait: what is read goes out first.
            tftp_batch_send(&x, &batch, out, !fresh);
            if (seq == u.twice && !fresh) {
                u.twice = 0;
                tftp_batch_send(&x, &batch, out, true);
            }
        } else if (fresh) {
            tftp_xfer_send(&x, out.data(), (int32_t)out.size());
            if (!x.failed) tftp_xfer_sent(&x);
        } else {
            tftp_resend_last(&x, out);
        }
        if (x.failed) {
            u.err = errno;
            return false;
        }
        tftp_tx_sent(&u.txw);
        u.sent_since_ack++;
        // The next block is read while this one's ACK is on its way.
        if (fresh) u.fill();
    }
    if (!tftp_batch_flush(&x, &batch)) {
        u.err = errno;
        return false;
    }
    // A receiver that drops what follows a gap, its report of it lost, is
    // asked before the rest of a large window goes the same way: once until
    // it takes new blocks, then the time-outs go on as for any silence.
    if (u.paced && !u.silence_asked && tftp_pace_silent(&u.pace, u.sent_since_ack) && tftp_tx_ask(&u.txw)) {
        u.silence_asked = true;
        if (!probe(u)) return false;
    }
    if (u.paced && u.txw.probing) x.wake_us = u.probe_until;
    u.cur_pkt = u.slot(u.txw.base);
    u.data_len = u.ring_len(u.txw.base);
    return true;
}

// The server's first answer, to the WRQ: ACK 0, or an OACK whose values the
// transfer takes (a window gets its ring). The next state.
ul_state start(ul &u, bool is_ack)
{
    tftp_xfer_t &x = u.x;
    if (is_ack) {
        tftp_xfer_moved(&x, 0, false);
        tftp_tx_begin(&u.txw, 1, !x.timer.adaptive);
    } else {
        u.block_size = x.opts.block_size;
        tftp_xfer_set_timeout(&x, u.wait.ctx, x.opts.wait_seconds);
        tftp_tx_begin(&u.txw, (uint16_t)x.opts.window, !x.timer.adaptive);
        u.paced = u.txw.size > 1 && x.timer.adaptive && x.set->sliced;
        if (u.txw.size > 1) {
            u.ring.p = static_cast<uint8_t *>(tftp_mem_alloc((size_t)u.txw.size * (size_t)(u.block_size + TFTP_HDR_SIZE)));
            if (u.ring) u.ring_lens.p = static_cast<int32_t *>(tftp_mem_alloc((size_t)u.txw.size * sizeof(int32_t)));
            if (u.ring_lens && u.paced)
                u.ring_sent.p = static_cast<int64_t *>(tftp_mem_alloc((size_t)u.txw.size * sizeof(int64_t)));
            if (!u.ring_lens || (u.paced && !u.ring_sent)) {
                u.err = ENOMEM;
                TFTP_LOG("TFTP: Memory is not enough.\n");
                return ul_state::failure;
            }
        }
    }
    tftp_xfer_moved_on(&x);
    if (u.paced) {
        // The request's round trip is all that is known of the path yet.
        constexpr int64_t kUnknownRttUs = 10000;
        tftp_pace_begin(&u.pace, u.txw.size, x.timer.sampled ? x.timer.srtt_us : kUnknownRttUs, tftp_mono_us());
    }
    // The first block is read once the server has answered the WRQ, with
    // the block size it agreed to.
    u.fill();
    return ul_state::send;
}

// The request goes again (a smaller block for the path): the file is read
// again from its start, nothing of the first answer is kept. False, with
// errno, when the file could not be read again.
bool rewind(ul &u)
{
    if (lseek(u.file.fd, u.origin, SEEK_SET) != u.origin) return false;
    if (u.s->rbuf) u.s->rbuf->pos = u.s->rbuf->len = 0;
    tftp_bufs_begin(u.s, 1);
    u.ring_sent.reset();
    u.ring_lens.reset();
    u.ring.reset();
    u.read_to = 0;
    u.block_size = kDefaultBlock;
    u.txw = tftp_tx_window{};
    u.paced = false;
    u.x.wake_us = 0;
    u.cur_pkt = tftp_buf_pkt(u.s, 0);
    return true;
}

// The set-up before the request: the file, the wait. A failed one goes to
// Failure: it is reported, and counted in the statistics, like a failed
// transfer. False with err set.
bool set_up(ul &u, const tftp_tran_t *req, tftp_settings *set)
{
    u.err = errno;
    if (!u.reply) return false;
    u.file.fd = set->fd_given ? tftp_stream_open(&u.stream, set, &u.s->stream) : open(req->src_file, O_RDONLY | O_CLOEXEC);
    if (u.file.fd < 0) {
        u.err = errno;
        TFTP_LOG("open file fail\n");
        return false;
    }
    struct stat st;
    if (fstat(u.file.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The caller's descriptor is read from where it stands.
        const off_t at = set->fd_given ? lseek(u.file.fd, 0, SEEK_CUR) : 0;
        set->total = at >= 0 && at < st.st_size ? (uint64_t)(st.st_size - at) : 0;
        u.origin = at;
    }
    u.wait.ctx = tftp_epoll_create();
    if (!u.wait.ctx) {
        u.err = errno;
        TFTP_LOG("TFTP epoll create failed.\n");
        return false;
    }
    if (!tftp_rbuf_attach(&u.chunk, u.s, set->read_chunk)) {
        u.err = errno;
        TFTP_LOG("TFTP: Memory is not enough.\n");
        return false;
    }
    tftp_xfer_watch(&u.x, u.wait.ctx, req->timeout);
    TFTP_CLI("Press Ctrl+C to quit\n");
    return true;
}

// End: the file closed before the statistics are saved; len as ok says.
void finish(ul &u, bool ok, tftp_settings *set, uint32_t *len)
{
    tftp_xfer_t &x = u.x;
    tftp_end_marks_line();
    if (u.file.fd >= 0) close(u.file.release());
    tftp_xfer_stop_clock(&x);
    if (u.total != 0) {
        // Cut to 32 bits like len.
        TFTP_LOG("Sent %d.\n", (int)(uint32_t)u.total);
        x.stats.total_bytes = u.total;
    }
    tftp_xfer_moved(&x, u.total, true);
    u.ring_sent.reset();
    u.ring_lens.reset();
    u.ring.reset();
    u.reply.reset();
    if (set->save_stats) tftp_save_time_stat(&x.stats);
    *len = ok ? (uint32_t)u.total : 0;
}

} // namespace

int tftp_upload(tftp_tran_t *req, tftp_settings *set, tftp_sess_t *s, int sock, uint32_t *len, const char *mode)
{
    ul u{s};
    tftp_xfer_t &x = u.x;
    tftp_xfer_begin(&x, set, s, sock, req->retry, 1);
    // An ACK that moves nothing never puts off the resend of the oldest
    // block: only a send or a new block starts the wait again.
    x.timer.steady = true;
    // A lock-step receiver may answer the first copy of a block only, and
    // then only a whole timeout of silence (a lost ACK's answer lost too).
    x.timer.past_at_second = true;
    u.netascii = strcmp(mode, "netascii") == 0;
    u.cur_pkt = tftp_buf_pkt(s, 0);
    bool started = false; // the server has answered the WRQ
    bool ok = false;
    int32_t n = 0; // length of the reply in reply
    tftp_reply_view view{0, 0, false}; // what the reply is

    ul_state st = set_up(u, req, set) ? ul_state::send : ul_state::failure;
    tftp_time_now(&x.start);

    // State    does                                            goes to
    // send     WRQ, or what the sender machine lets go out      wait; failure
    // wait     Ctrl+C, deadline, time-out resend, receive       reply; send (a time-out
    //                                                            in the transfer); wait; failure
    // reply    the WRQ's answer starts the transfer; an ACK     send; end after the short
    //          is what the machine says: moved on, done,         block's ACK; wait; failure
    //          stray (lock-step: the block again), ignored
    // failure  report, keep a server's ERROR text               end
    // end      close, statistics                                leaves the loop
    for (bool running = true; running;) {
        switch (st) {
        case ul_state::send:
            if (!started) {
                u.data_len = tftp_build_request_with(TFTP_WRQ, req->dst_file, req->operation, u.cur_pkt, TFTP_PKT_SIZE,
                                                     mode, &x.opts.asked) - TFTP_HDR_SIZE;
                tftp_xfer_send(&x, u.cur_pkt, u.data_len + TFTP_HDR_SIZE);
                if (x.failed) u.err = errno;
                else tftp_xfer_sent(&x);
                st = x.failed ? ul_state::failure : ul_state::wait;
                break;
            }
            st = send_window(u) ? ul_state::wait : ul_state::failure;
            break;

        case ul_state::wait: {
            tftp_wait_result_t w =
                tftp_wait_reply(&x, u.wait.ctx, &kMsgs, u.cur_sent(), std::span<uint8_t>(u.reply.get(), kReplyLimit));
            if (w.what == tftp_wait::failed) {
                u.err = w.err;
                st = ul_state::failure;
            }
            // Answered, but no block of the size granted gets through: a
            // file that can be read again is asked for again.
            if (w.timed_out && started && st == ul_state::wait && u.txw.base == 1 && u.origin >= 0 &&
                !u.s->stream && tftp_xfer_path_fallback(&x, u.data_len, u.reply.get())) {
                started = false;
                st = rewind(u) ? ul_state::send : ul_state::failure;
                if (st == ul_state::failure) u.err = errno;
                break;
            }
            if (w.timed_out && started && st == ul_state::wait) {
                // The oldest block went out again, alone: a silent receiver
                // gets one block per time-out, never the window.
                if (u.paced) {
                    tftp_pace_lost(&u.pace, u.txw.base, u.txw.high);
                    u.ring_sent.get()[u.txw.base % u.txw.size] = 0;
                }
                tftp_tx_timeout(&u.txw);
                st = ul_state::send;
            }
            if (w.woke && st == ul_state::wait) {
                if (u.txw.probing && tftp_mono_us() >= u.probe_until) {
                    tftp_tx_probe_lost(&u.txw);
                    go_back(u);
                }
                st = ul_state::send;
            }
            if (w.what != tftp_wait::packet) break;
            n = w.n;
            view = tftp_view_reply(std::span<const uint8_t>(u.reply.get(), (size_t)n));
            if (!started && tftp_xfer_fallback(&x, u.reply.get(), n)) {
                st = ul_state::send;
                break;
            }
            // A repeated OACK is not read again: Reply answers it with the
            // current block, whatever it says.
            const bool late_oack = started && view.opcode == TFTP_OACK;
            if (!late_oack && !tftp_take_reply(&x, u.reply.get(), n, u.reply.get(), &u.err)) {
                st = ul_state::failure;
                break;
            }
            if (view.opcode == TFTP_ACK || view.opcode == TFTP_OACK) st = ul_state::reply;
            break;
        }

        case ul_state::reply: {
            const bool is_ack = view.opcode == TFTP_ACK;
            st = ul_state::wait;
            // Too short to carry a block number: not an answer, wait on.
            if (is_ack && !view.has_block) break;
            // The WRQ's answer is ACK 0 or an OACK; an OACK after it means the
            // server has not seen the DATA sent since (RFC 2347: it answers
            // the request only), and taking it as new would skip a block.
            const uint64_t from = u.txw.base;
            tftp_tx_act a;
            if (!started) a = is_ack && view.block != 0 ? tftp_tx_act::stray : tftp_tx_act::advanced;
            else a = is_ack ? tftp_tx_ack(&u.txw, view.block) : tftp_tx_act::stray;
            if (a == tftp_tx_act::stray && (!x.timer.adaptive || !is_ack)) {
                // RFC 1350 leaves a duplicate ACK unanswered; this client sends
                // the current block again, once per datagram received, so a
                // hostile server gets at most one datagram back for each it
                // sends, and only until the stall deadline. With the
                // adaptive timer a lost block is sent again when the wait runs
                // out instead: a delayed ACK would double every packet after it
                // (RFC 1123 4.2.3.1).
                if (is_ack)
                    TFTP_LOG("%% right block(%d), block(%d) of data is wrong.\n",
                             started ? (int)(uint16_t)u.txw.base : 0, view.block);
                if (!tftp_resend_last(&x, u.cur_sent())) {
                    u.err = errno;
                    st = ul_state::failure;
                }
                break;
            }
            if (a == tftp_tx_act::stray || a == tftp_tx_act::ignore) break;
            if (!started) {
                started = true;
                st = start(u, is_ack);
                break;
            }
            if (a == tftp_tx_act::resend) { // a go-back, or the window open again after a time-out
                if (u.paced) go_back(u);
                st = ul_state::send;
                break;
            }
            // Moved on, or done: the blocks acknowledged now count.
            for (uint64_t seq = from; seq < u.txw.base; seq++) u.total += (uint64_t)u.ring_len(seq);
            if (u.txw.base != from) {
                u.sent_since_ack = 0;
                u.silence_asked = false;
                // An ACK short of the blocks sent came when the receiver saw
                // a gap, soon after the block it names, or when its own
                // timer ran out (a second, for atftpd): a round trip from it
                // longer than the wait for it is that timer's, not the path's.
                const int64_t now = tftp_mono_us();
                int64_t sent_us = u.paced ? u.ring_sent.get()[(u.txw.base - 1) % u.txw.size] : -1;
                if (sent_us > 0 && u.txw.base - 1 < u.txw.high && now - sent_us > x.timer.rto_us) sent_us = 0;
                if (u.paced) tftp_pace_acked(&u.pace, u.txw.base - from, sent_us, now);
                tftp_xfer_moved(&x, u.total, false);
                tftp_xfer_moved_on(&x, sent_us);
            }
            if (a == tftp_tx_act::probe && !probe(u)) {
                st = ul_state::failure;
                break;
            }
            ok = a == tftp_tx_act::done;
            st = ok ? ul_state::end : ul_state::send;
            break;
        }

        case ul_state::failure:
            tftp_report_failure(&x, &kMsgs, u.err, u.reply.get(), n);
            ok = false;
            st = ul_state::end;
            break;

        case ul_state::end:
            finish(u, ok, set, len);
            running = false;
            break;
        }
    }
    if (!ok) errno = u.err;
    return ok ? 0 : -1;
}
