// The receiving half of tftp_trans: RRQ, then DATA blocks stored and
// acknowledged as the receiver machine of engine/window.* says (one by one
// in lock-step, RFC 1350; once per window, RFC 7440, blocks that overtake
// others held in the reorder store of engine/reorder.*), with the option
// acknowledgement of RFC 2347 and the size pretest that stops at the
// server's first reply.
#include <errno.h>
#include <span>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "config/diag.h"
#include "engine/clock.h"
#include "engine/fileio.h"
#include "engine/mem.h"
#include "engine/mmsg.h"
#include "engine/owners.h"
#include "engine/packet.h"
#include "engine/core.h"
#include "engine/reorder.h"
#include "engine/staging.h"
#include "engine/stats.h"
#include "engine/stream.h"
#include "engine/window.h"

namespace {

enum class dl_state { send, wait, data, option, failure, end };

constexpr int32_t kDefaultRecvLen = 512 + TFTP_HDR_SIZE;

constexpr tftp_loop_msgs_t kMsgs = {
    .ctrlc = "%% Tftp: ctrl+c.\n",
    .wait_error = "%% Tftp: socket error.\n",
    .timeout_each = "%% Tftp: socket timeout,errno=%d, %s.\n",
    .timeout_last = "%% Tftp: timeout.\n",
    .recv_exhausted = "tftp: recvfrom error.\n",
    .failed = "%% Tftp failed, error number %d(%s).\n",
    .fresh_recv_time = true,
    .blank_after_colon = false,
};


// One download's locals: what it acquired, and where it stands.
struct dl {
    dl(tftp_tran_t *r, tftp_settings *st, tftp_sess_t *ss) : req(r), set(st), s(ss) {}
    tftp_tran_t *req;
    tftp_settings *set;
    tftp_sess_t *s;
    tftp_xfer_t x;
    tftp_mem_owner<uint8_t> ack; // the request or the last ACK, ready to go again
    tftp_mem_owner<uint8_t> wdata;
    tftp_mem_owner<tftp_rx_batch> batch; // a window's blocks, taken several a call
    tftp_mem_owner<tftp_reorder> store;  // blocks that came ahead of the next in order
    tftp_wbuf_t wbuf{};
    tftp_fd_owner file;
    tftp_stream stream{}; // the caller's descriptor, when the download writes it
    tftp_epoll_owner wait;
    bool no_file = false; // a size-only pretest: data goes to memory and is dropped
    bool direct = false;  // the destination itself is written
    const char *local = nullptr;
    int netascii = 0;
    tftp_rx_window rxw;
    uint64_t total = 0;
    int32_t recv_len = kDefaultRecvLen;
    int32_t send_len = 0;
    int err = 0;            // errno of the failure
    uint8_t *rbuf = nullptr; // where the next datagram lands
    int32_t n = 0;          // length of the datagram in rbuf
    bool truncated = false; // it was longer than recv_len
    tftp_reply_view view{0, 0, false}; // what it is
    bool got_data = false;  // a DATA block has been taken in
    bool woken = false;     // the last wait ended with nothing received

    // Removes the staging file, unless another transfer's file has its name.
    void drop_staging(int fd)
    {
        if (!direct) tftp_stage_remove(fd, local);
    }
    // Stores the block the other buffer holds; false, with err, when it failed.
    bool stored_behind()
    {
        if (write_behind(file.fd, netascii, s, &wbuf, &x.stats) >= 0) return true;
        err = errno;
        x.failed = 1;
        TFTP_LOG("%% Tftp: write_behind error. errno=%d, %s.\n", err, strerror(err));
        return false;
    }
    // RFC 2349: an octet download holds exactly the size the server
    // announced. More, or a last block short of it, fails the download
    // (the server is told) rather than replace the destination with
    // something else. full: the block just taken is a full one.
    bool size_as_announced(bool full)
    {
        if (x.opts.tsize_state == tftp_tsize::absent || netascii) return true;
        if (total <= x.opts.tsize && (full || total == x.opts.tsize)) return true;
        TFTP_LOG("%% Tftp: received %llu bytes, the server announced %llu.\n", (unsigned long long)total,
                 (unsigned long long)x.opts.tsize);
        err = EBADMSG;
        if (x.set->out) x.set->out->size_contradicted = true;
        tftp_send_nak(err + 100, x.sock, ack.get(), &x.peer);
        x.failed = 1;
        return false;
    }
    // A size-only pretest tells the server it is done (RFC 2347), so the
    // server's transfer does not hold on resending its answer.
    void end_size_query()
    {
        if (set->size_only) tftp_send_nak(TFTP_EOPTNEG, x.sock, ack.get(), &x.peer);
    }
    std::span<const uint8_t> last_sent() const { return {ack.get(), (size_t)send_len}; }
    // The receiver machine learns when an ACK went out (the request is none).
    void note_ack_sent()
    {
        if (send_len == TFTP_HDR_SIZE && tftp_get16(ack.get()) == TFTP_ACK) tftp_rx_acked(&rxw, tftp_mono_us());
    }
    // ACK of the last block in order, then the block it names stored; false
    // (err) on failure.
    bool send_ack()
    {
        send_len = tftp_build_ack(ack.get(), tftp_rx_last_in_order(&rxw));
        tftp_xfer_send(&x, ack.get(), send_len);
        if (x.failed) {
            err = errno;
            return false;
        }
        tftp_xfer_sent(&x);
        note_ack_sent();
        return stored_behind();
    }
    // The last ACK again, for a gap or a server still resending, after
    // block showed it; false (err) when the send failed.
    bool answer_again(uint16_t expected, uint16_t block)
    {
        TFTP_LOG("%% right block(%d), block(%d) of data is wrong.\n", expected, block);
        // In lock-step an ACK of a block not acknowledged before has one
        // answer only, so its round trip is a fair sample (Karn). Inside a
        // window the block it asks for may be on its way already, only
        // overtaken: its arrival would time nothing but the reordering.
        const bool fresh = rxw.size == 1 && rxw.has_acked && rxw.acked != tftp_rx_last_in_order(&rxw);
        if (!tftp_resend_last(&x, last_sent())) {
            err = errno;
            return false;
        }
        if (fresh) tftp_xfer_sent(&x);
        note_ack_sent();
        return true;
    }
};

// The set-up before the request: the destination looked at, the buffers,
// the local file, the dirty ratio and the wait. False when the download
// cannot start (errno set, len untouched).
bool set_up(dl &d, const char *mode, tftp_stage *stage, tftp_dirty_ratio_raise &dirty)
{
    tftp_tran_t *req = d.req;
    // The destination is only looked at: a directory there is refused
    // before anything is created.
    {
        int e = errno;
        struct stat st;
        if (stat(req->dst_file, &st) == 0 && S_ISDIR(st.st_mode)) {
            TFTP_LOG("%% File name error, %s is a directory.\n", req->dst_file);
            errno = EISDIR;
            return false;
        }
        errno = e;
    }
    tftp_set_dev_name(req->dst_file, d.set->dev_name);
    d.ack.p = static_cast<uint8_t *>(tftp_mem_alloc(TFTP_PKT_SIZE));
    if (!d.ack) {
        TFTP_LOG_KEEP("TFTP: Memory is not enough.\n");
        return false;
    }
    const uint64_t wsize = tftp_wbuf_piece(d.set);
    d.wdata.p = static_cast<uint8_t *>(tftp_mem_alloc((size_t)wsize));
    if (!d.wdata) {
        TFTP_LOG_KEEP("TFTP: Memory is not enough.\n");
        return false;
    }
    tftp_wbuf_init(&d.wbuf, d.wdata.get(), wsize, d.set);
    d.wbuf.tap = d.set->on_data;
    d.wbuf.tap_arg = d.set->on_data_arg;

    // A device, FIFO or descriptor link at the destination takes the bytes
    // as they come; everything else goes to a staging file of this transfer's
    // own. A pretest never writes the destination; a size-only pretest has
    // no local file at all.
    d.no_file = req->pretest && d.set->size_only;
    d.direct = d.no_file || d.set->fd_given || (!req->pretest && tftp_written_in_place(req->dst_file));
    d.local = d.direct ? req->dst_file : req->temp_file;
    d.file.fd = d.no_file         ? memfd_create("tftpc-pretest", MFD_CLOEXEC)
                : d.set->fd_given ? tftp_stream_open(&d.stream, d.set, &d.wbuf.stream)
                : d.direct        ? tftp_open_in_place(d.local)
                                  : tftp_stage_create(d.local, req->dst_file);
    if (d.file.fd < 0) {
        TFTP_LOG_KEEP("TFTP: Failed to create file %s, %s.\n", d.local, strerror(errno));
        return false;
    }
    if (stage) {
        stage->direct = d.direct;
        // A second descriptor keeps the lock after this one is closed.
        if (!d.direct && (stage->file.fd = fcntl(d.file.fd, F_DUPFD_CLOEXEC, 0)) < 0) {
            TFTP_LOG_KEEP("TFTP: Failed to create file %s, %s.\n", d.local, strerror(errno));
            d.drop_staging(d.file.fd);
            return false;
        }
        // Opened now, while the file is still 0600 and this transfer's.
        if (!d.direct && d.set->verify && (stage->reader.fd = tftp_stage_reader(d.file.fd, d.local)) < 0) {
            TFTP_LOG_KEEP("TFTP: Failed to create file %s, %s.\n", d.local, strerror(errno));
            d.drop_staging(d.file.fd);
            return false;
        }
    }
    dirty.raise(d.set->tune_writeback && !d.no_file);
    d.wait.ctx = tftp_epoll_create();
    if (!d.wait.ctx) {
        int e = errno;
        TFTP_LOG("TFTP epoll create failed.\n");
        d.drop_staging(d.file.fd);
        close(d.file.release());
        dirty.restore();
        errno = e;
        return false;
    }
    tftp_xfer_watch(&d.x, d.wait.ctx, req->timeout);
    d.netascii = strcmp(mode, "netascii") == 0;
    return true;
}

// Option: the OACK's values; for a pretest, its size. The next state.
dl_state take_option(dl &d)
{
    tftp_xfer_t &x = d.x;
    d.recv_len = x.opts.block_size + TFTP_HDR_SIZE;
    x.eager = x.opts.window > 1; // a window's blocks come back to back
    // Without the memory for it, the blocks are taken one a call.
    if (x.eager && !d.batch) d.batch.p = tftp_rx_batch_new(d.recv_len);
    x.batch = d.batch.get();
    // Without it, every gap is answered at once. A second answer (after the
    // path's fallback) reuses it when its blocks fit.
    if (x.eager && (!d.store || d.store.get()->block < x.opts.block_size)) {
        d.store.reset();
        d.store.p = tftp_reorder_new((uint16_t)x.opts.window, x.opts.block_size);
    }
    tftp_rx_begin(&d.rxw, (uint16_t)x.opts.window, x.eager && d.store ? d.store.get()->slots : 0);
    tftp_xfer_set_timeout(&x, d.wait.ctx, x.opts.wait_seconds);
    // The answer to the request times the path for a window: its first
    // blocks may come out of order, and only a block taken in order would
    // time it otherwise (the reorder allowance is a share of that time).
    if (x.eager) tftp_xfer_moved_on(&x);
    if (x.opts.tsize_state != tftp_tsize::absent) {
        d.set->total = x.opts.tsize;
        if (d.set->out) {
            d.set->out->tsize = x.opts.tsize;
            d.set->out->tsize_known = true;
        }
    }
    if (d.req->pretest) {
        // The low 32 bits of a larger size would be a wrong answer; a
        // size-only pretest gives all 64.
        if (x.opts.tsize_state == tftp_tsize::too_large && !d.set->size_only) {
            TFTP_LOG("%% Tftp: size %llu does not fit the size result.\n", (unsigned long long)x.opts.tsize);
            d.err = EOVERFLOW;
            x.failed = 1;
            return dl_state::failure;
        }
        *d.req->file_size = x.opts.tsize_state == tftp_tsize::known ? (uint32_t)x.opts.tsize : 0;
        d.end_size_query();
        return dl_state::end;
    }
    memset(tftp_buf_pkt(d.s, 0), 0, (size_t)tftp_buf_size(d.s));
    TFTP_LOG("%% Tftp: receive option and continue.\n");
    return dl_state::send;
}

// End: whatever arrived is written out, also after a failure (whose own
// errno the caller then sees); synced, closed, measured. True on success.
bool finish(dl &d, tftp_stage *stage, tftp_dirty_ratio_raise &dirty, uint32_t *len)
{
    tftp_xfer_t &x = d.x;
    tftp_end_marks_line();
    bool ok = !x.failed;
    if (write_behind(d.file.fd, d.netascii, d.s, &d.wbuf, &x.stats) < 0 && ok) {
        ok = false;
        d.err = errno;
    }
    if (d.wbuf.filled > 0) {
        TFTP_LOG("write the last %d bytes.\n", (int)d.wbuf.filled);
        if (tftp_local_write(d.wbuf.stream, d.file.fd, d.wbuf.data, (size_t)d.wbuf.filled) < 0) {
            int e = errno;
            if (e == ENOMEM || e == ENOSPC || e == ENOBUFS) tftp_print_space_error(&d.wbuf);
            if (ok) d.err = e;
            ok = false;
        }
    }
    if (d.total != 0) {
        TFTP_LOG("Received %lu bytes.\n", (unsigned long)d.total);
        x.stats.total_bytes = d.total;
    }
    dirty.restore();
    // Data the storage could not take is a failed download, even when the
    // writes before looked fine. Pipes and most devices cannot be synced.
    if (tftp_wbuf_sync(d.file.fd, &d.wbuf) < 0 && ok && !(d.direct && (errno == EINVAL || errno == EROFS))) {
        ok = false;
        d.err = errno;
    }
    // The staging file was private while it filled; complete, it takes on
    // what the file it replaces had.
    if (ok && !d.direct && !d.req->pretest && tftp_stage_take_mode(d.file.fd, d.req->dst_file) != 0) {
        ok = false;
        d.err = errno;
        TFTP_LOG("TFTP: cannot give %s the mode of %s, %s.\n", d.local, d.req->dst_file, strerror(d.err));
    }
    if (!ok) d.drop_staging(d.file.fd);
    if (close(d.file.release()) < 0 && ok) {
        ok = false;
        d.err = errno;
        if (stage && stage->file.fd >= 0) d.drop_staging(stage->file.fd);
        else if (!d.direct) unlink(d.local);
    }
    tftp_xfer_stop_clock(&x);
    *len = ok ? (uint32_t)d.total : 0;
    tftp_xfer_moved(&x, d.total, true);
    d.ack.reset();
    d.wdata.reset();
    d.store.reset();
    x.batch = nullptr;
    d.batch.reset();
    if (d.set->save_stats) tftp_save_time_stat(&x.stats);
    return ok;
}

// One block in order, dlen bytes in d.rbuf, as act (store or store_ack)
// says: into the file, counted. The next state: wait (stored, no ACK
// due), send (the window's end), end (the last block), or failure.
dl_state take_block(dl &d, tftp_rx_act act, int32_t dlen)
{
    tftp_xfer_t &x = d.x;
    tftp_sess_t *s = d.s;
    int32_t w;
    if (d.truncated) {
        // Longer than the negotiated block size (RFC 2348): its tail
        // is lost, so the block cannot be stored as it was sent.
        errno = EMSGSIZE;
        w = -1;
    } else {
        w = writeit(s, dlen, d.file.fd, d.netascii, &d.wbuf, &x.stats);
    }
    d.rbuf = tftp_buf_pkt(s, s->cur_idx);
    if (w != dlen) {
        d.err = errno;
        TFTP_LOG("%% Tftp: writeit error.\n");
        tftp_send_nak(d.err + 100, x.sock, d.ack.get(), &x.peer);
        x.failed = 1;
        return dl_state::failure;
    }
    d.total += (uint64_t)dlen;
    d.got_data = true;
    tftp_xfer_moved_on(&x);
    tftp_xfer_moved(&x, d.total, false);
    if (d.req->pretest) {
        *d.req->file_size = 0;
        TFTP_LOG("%% Tftp: server doesn't support tsize option.\n");
        d.end_size_query();
        return dl_state::end;
    }
    if (!d.size_as_announced(dlen == d.recv_len - TFTP_HDR_SIZE)) return dl_state::failure;
    if (act == tftp_rx_act::store) {
        // Inside a window: no ACK yet, but a time-out or a gap
        // acknowledges this block, the last one in order.
        d.send_len = tftp_build_ack(d.ack.get(), tftp_rx_last_in_order(&d.rxw));
        return d.stored_behind() ? dl_state::wait : dl_state::failure;
    }
    if (dlen == d.recv_len - TFTP_HDR_SIZE) return dl_state::send;
    // The short block ends the transfer; its ACK is sent once
    // (RFC 1350 section 6: the server may dally, we do not).
    d.send_len = tftp_build_ack(d.ack.get(), tftp_rx_last_in_order(&d.rxw));
    tftp_xfer_send(&x, d.ack.get(), d.send_len);
    if (x.failed) d.err = errno;
    return x.failed ? dl_state::failure : dl_state::end;
}

// Data: what the receiver machine makes of the block in d.rbuf. The next state.
dl_state take_data(dl &d)
{
    tftp_xfer_t &x = d.x;
    // Too short to carry a block number: not a block, wait on.
    if (!d.view.has_block) return dl_state::wait;
    const int32_t full = d.recv_len - TFTP_HDR_SIZE;
    int32_t dlen = d.n - TFTP_HDR_SIZE;
    const uint16_t expected = d.rxw.expected;
    // A block cut short cannot be held: its tail is lost.
    const int64_t reorder = d.truncated ? 0 : tftp_reorder_base_us(&x.timer);
    tftp_rx_act act = tftp_rx_data(&d.rxw, d.view.block, !d.truncated && dlen < full, tftp_mono_us(),
                                   tftp_timer_interval_ms(&x.timer) * 1000, reorder);
    switch (act) {
    case tftp_rx_act::drop:
        // The rest of a window past a gap answered (the ACK makes the
        // server start again after it), or a copy of a block taken or held.
        return dl_state::wait;
    case tftp_rx_act::hold:
        tftp_reorder_put(d.store.get(), tftp_rx_slot(&d.rxw, d.view.block),
                         std::span<const uint8_t>(d.rbuf + TFTP_HDR_SIZE, (size_t)dlen));
        return dl_state::wait;
    case tftp_rx_act::ack_gap:
    case tftp_rx_act::ack_again:
        // A stray block, or the server still resending: say again where we are.
        return d.answer_again(expected, d.view.block) ? dl_state::wait : dl_state::failure;
    case tftp_rx_act::store:
    case tftp_rx_act::store_ack:
        break;
    }
    // This block, then those held right behind it, each once and in order.
    for (;;) {
        const dl_state st = take_block(d, act, dlen);
        if (st != dl_state::wait && st != dl_state::send) return st;
        const int32_t slot = tftp_rx_held_next(&d.rxw);
        if (slot < 0) return st;
        // A window's end before the blocks held (a server seen to send
        // lock-step): its ACK goes first.
        if (st == dl_state::send && !d.send_ack()) return dl_state::failure;
        const std::span<const uint8_t> held = tftp_reorder_get(d.store.get(), (uint16_t)slot);
        memcpy(d.rbuf + TFTP_HDR_SIZE, held.data(), held.size());
        dlen = (int32_t)held.size();
        d.truncated = false;
        act = tftp_rx_take_held(&d.rxw, dlen < full);
    }
}

} // namespace

int tftp_download(tftp_tran_t *req, tftp_settings *set, tftp_sess_t *s, int sock, uint32_t *len, const char *mode,
                  tftp_stage *stage)
{
    dl d{req, set, s};
    tftp_xfer_t &x = d.x;
    tftp_xfer_begin(&x, set, s, sock, req->retry, 0);
    // Blocks that move nothing (copies, the rest of a window past a gap)
    // never put off the ACK that restarts the server: only a send or a new
    // block starts the wait again.
    x.timer.steady = true;
    tftp_dirty_ratio_raise dirty(false);
    if (!set_up(d, mode, stage, dirty)) return -1;

    d.rbuf = tftp_buf_pkt(s, 0);
    bool first = true; // the request is still to be sent
    tftp_time_now(&x.start);
    TFTP_CLI("Press Ctrl+C to quit\n");
    tftp_rx_begin(&d.rxw, 1); // lock-step unless the server grants a window

    // State    does                                              goes to
    // send     RRQ, or ACK of the last block in order; store it   wait; failure
    // wait     Ctrl+C, a held gap ACK due, deadline, time-out     data, option; wait; failure
    //          resend, receive
    // data     what the receiver machine says of the block:       wait (stored inside a window,
    //          store it and those held behind it, hold it, ACK     held, gap, dropped); send; end
    //          it (window end), ACK the gap again, or drop it      after the short block; failure
    // option   take the OACK (pretest: its size)                  send; end for a pretest; failure
    // failure  report, keep a server's ERROR text                 end
    // end      write out, sync, close, statistics                 leaves the loop
    dl_state st = dl_state::send;
    for (bool running = true; running;) {
        switch (st) {
        case dl_state::send:
            if (!first) {
                st = d.send_ack() ? dl_state::wait : dl_state::failure;
                break;
            }
            d.send_len = tftp_build_request_with(TFTP_RRQ, req->src_file, req->operation, d.ack.get(),
                                                 TFTP_PKT_SIZE, mode, &x.opts.asked);
            first = false;
            tftp_xfer_send(&x, d.ack.get(), d.send_len);
            if (x.failed) {
                d.err = errno;
                st = dl_state::failure;
                break;
            }
            tftp_xfer_sent(&x);
            // Stores the block acknowledged just now while the server sends the next.
            st = d.stored_behind() ? dl_state::wait : dl_state::failure;
            break;

        case dl_state::wait: {
            // A gap's held ACK falls due once nothing more is queued: what
            // came by then was within the allowance.
            if (d.woken && tftp_rx_hold_expired(&d.rxw, tftp_mono_us()) &&
                !d.answer_again(d.rxw.expected, tftp_rx_first_held(&d.rxw))) {
                st = dl_state::failure;
                break;
            }
            x.wake_us = tftp_rx_hold_end(&d.rxw);
            tftp_wait_result_t w = tftp_wait_reply(&x, d.wait.ctx, &kMsgs, d.last_sent(),
                                                   std::span<uint8_t>(d.rbuf, (size_t)d.recv_len));
            d.woken = w.what == tftp_wait::again && !w.timed_out;
            if (w.what == tftp_wait::failed) {
                d.err = w.err;
                st = dl_state::failure;
            }
            if (w.timed_out) {
                tftp_rx_timeout(&d.rxw);
                d.note_ack_sent();
            }
            // Answered, but no block of the size granted gets through.
            if (w.timed_out && st == dl_state::wait && !d.got_data && x.opts.block_size > 0 &&
                tftp_xfer_path_fallback(&x, x.opts.block_size, d.ack.get())) {
                tftp_rx_begin(&d.rxw, 1);
                d.recv_len = kDefaultRecvLen;
                first = true;
                st = dl_state::send;
                break;
            }
            if (w.what != tftp_wait::packet) break;
            d.n = w.n;
            d.truncated = w.truncated;
            d.view = tftp_view_reply(std::span<const uint8_t>(d.rbuf, (size_t)d.n));
            if (!d.got_data && tftp_xfer_fallback(&x, d.rbuf, d.n)) {
                first = true;
                st = dl_state::send;
                break;
            }
            // RFC 2347: an OACK answers the request only. Once data has come,
            // a late one must not reset the block count (the blocks would be
            // stored twice): it is ignored like any other stray opcode.
            if (d.got_data && d.view.opcode == TFTP_OACK) break;
            if (!tftp_take_reply(&x, d.rbuf, d.n, d.ack.get(), &d.err)) {
                st = dl_state::failure;
                break;
            }
            if (d.view.opcode == TFTP_DATA) st = dl_state::data;
            else if (d.view.opcode == TFTP_OACK) st = dl_state::option;
            break;
        }

        case dl_state::data:
            st = take_data(d);
            break;

        case dl_state::option:
            st = take_option(d);
            break;

        case dl_state::failure:
            tftp_report_failure(&x, &kMsgs, d.err, d.rbuf, d.n);
            st = dl_state::end;
            break;

        case dl_state::end:
            if (finish(d, stage, dirty, len)) return 0;
            running = false;
            break;
        }
    }
    errno = d.err;
    return -1;
}
