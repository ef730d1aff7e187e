// The receiving half of tftp_trans: RRQ, then DATA blocks acknowledged one by
// one (RFC 1350), with the option acknowledgement of RFC 2347 and the size
// pretest that stops at the server's first reply.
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
#include "engine/fileio.h"
#include "engine/mem.h"
#include "engine/owners.h"
#include "engine/packet.h"
#include "engine/core.h"
#include "engine/staging.h"
#include "engine/stats.h"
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

} // namespace

int tftp_download(tftp_tran_t *req, tftp_settings *set, tftp_sess_t *s, int sock, uint32_t *len, const char *mode,
                  tftp_stage *stage)
{
    tftp_xfer_t x;
    tftp_xfer_begin(&x, set, s, sock, req->retry, 0);

    // The destination is only looked at: a directory there is refused
    // before anything is created.
    {
        int e = errno;
        struct stat st;
        if (stat(req->dst_file, &st) == 0 && S_ISDIR(st.st_mode)) {
            TFTP_LOG("%% File name error, %s is a directory.\n", req->dst_file);
            errno = EISDIR;
            return -1;
        }
        errno = e;
    }
    tftp_set_dev_name(req->dst_file, set->dev_name);

    uint8_t *rbuf = tftp_buf_pkt(s, 0);

    tftp_mem_owner<uint8_t> ack(TFTP_PKT_SIZE);
    if (!ack) {
        TFTP_LOG_KEEP("TFTP: Memory is not enough.\n");
        return -1;
    }
    // Whole 4096-byte units, at least one block.
    const uint64_t wsize = ((uint64_t)set->max_block + TFTP_WBUF_SIZE - 1) / TFTP_WBUF_SIZE * TFTP_WBUF_SIZE;
    tftp_mem_owner<uint8_t> wdata((size_t)wsize);
    if (!wdata) {
        TFTP_LOG_KEEP("TFTP: Memory is not enough.\n");
        return -1;
    }
    tftp_wbuf_t wbuf = {wsize, 0, wdata.get(), wsize, set->dev_name, set->write_count};

    // A device, FIFO or descriptor link at the destination takes the bytes
    // as they come; everything else goes to a staging file of this transfer's
    // own. A pretest never writes the destination.
    // A size-only pretest has no local file at all: what data comes is
    // taken into memory and dropped.
    const bool no_file = req->pretest && set->size_only;
    const bool direct = no_file || (!req->pretest && tftp_written_in_place(req->dst_file));
    const char *local = direct ? req->dst_file : req->temp_file;
    tftp_fd_owner file;
    file.fd = no_file  ? memfd_create("tftpc-pretest", MFD_CLOEXEC)
              : direct ? tftp_open_in_place(local)
                       : tftp_stage_create(local, req->dst_file);
    if (file.fd < 0) {
        TFTP_LOG_KEEP("TFTP: Failed to create file %s, %s.\n", local, strerror(errno));
        return -1;
    }
    // Removes the staging file, unless another transfer's file has its name.
    auto drop_staging = [&](int fd) {
        if (!direct) tftp_stage_remove(fd, local);
    };
    if (stage) {
        stage->direct = direct;
        // A second descriptor keeps the lock after this one is closed.
        if (!direct && (stage->file.fd = fcntl(file.fd, F_DUPFD_CLOEXEC, 0)) < 0) {
            TFTP_LOG_KEEP("TFTP: Failed to create file %s, %s.\n", local, strerror(errno));
            drop_staging(file.fd);
            return -1;
        }
    }

    tftp_dirty_ratio_raise dirty(set->tune_writeback && !no_file);

    tftp_epoll_owner wait;
    wait.ctx = tftp_epoll_create();
    if (!wait.ctx) {
        int e = errno;
        TFTP_LOG("TFTP epoll create failed.\n");
        drop_staging(file.fd);
        close(file.release());
        dirty.restore();
        errno = e;
        return -1;
    }
    tftp_xfer_watch(&x, wait.ctx, req->timeout);

    const int netascii = strcmp(mode, "netascii") == 0;
    int32_t block = 1;
    bool first = true;
    bool got_data = false; // a DATA block has been taken in
    uint64_t total = 0;
    int32_t recv_len = kDefaultRecvLen;
    int32_t send_len = 0;
    int32_t n = 0;          // length of the datagram in rbuf
    bool truncated = false; // it was longer than recv_len
    tftp_reply_view view{0, 0, false}; // what it is
    bool ok = false;        // set by End
    int err = 0;            // errno of the failure
    tftp_time_now(&x.start);
    TFTP_CLI("Press Ctrl+C to quit\n");
    // Lock-step unless the server granted a window (RFC 7440).
    tftp_rx_window rxw;
    tftp_rx_begin(&rxw, 1);
    bool windowed = false;
    int32_t block_acked = -1; // the block number of the last ACK sent

    auto send_ack = [&] { tftp_send_packet(&x.peer, sock, ack.get(), send_len, &x.failed, &x.stats, &x.last_send, &x.last_recv); };
    // A size-only pretest tells the server it is done (RFC 2347), so the
    // server's transfer does not hold on resending its answer.
    auto end_size_query = [&] {
        if (set->size_only) tftp_send_nak(TFTP_EOPTNEG, sock, ack.get(), &x.peer);
    };
    auto last_sent = [&] { return std::span<const uint8_t>(ack.get(), (size_t)send_len); };
    // Stores the block the other buffer holds; false, with err, when it failed.
    auto stored_behind = [&] {
        if (write_behind(file.fd, netascii, s, &wbuf, &x.stats) >= 0) return true;
        err = errno;
        x.failed = 1;
        TFTP_LOG("%% Tftp: write_behind error. errno=%d, %s.\n", err, strerror(err));
        return false;
    };

    // State    does                                        goes to
    // send     RRQ, or ACK of block; store the block acked  wait; failure
    // wait     Ctrl+C, deadline, time-out resend, receive   data, option; wait; failure
    // data     store the expected block; resend on others   send; end after the short block; failure
    // option   take the OACK (pretest: its size)            send; end for a pretest; failure
    // failure  report, keep a server's ERROR text           end
    // end      write out, sync, close, statistics           leaves the loop
    dl_state st = dl_state::send;
    for (bool running = true; running;) {
        switch (st) {
        case dl_state::send:
            if (first) {
                send_len = tftp_build_request_with(TFTP_RRQ, req->src_file, req->operation, ack.get(), TFTP_PKT_SIZE,
                                                   mode, &x.opts.asked);
                first = false;
            } else {
                send_len = tftp_build_ack(ack.get(), (uint16_t)block);
                block = (block + 1) & 0xffff; // block 0 follows 65535
            }
            send_ack();
            if (x.failed) {
                err = errno;
                st = dl_state::failure;
                break;
            }
            tftp_xfer_sent(&x);
            block_acked = (block - 1) & 0xffff;
            // Stores the block acknowledged just now while the server sends the next.
            st = stored_behind() ? dl_state::wait : dl_state::failure;
            break;

        case dl_state::wait: {
            tftp_wait_result_t w =
                tftp_wait_reply(&x, wait.ctx, &kMsgs, last_sent(), std::span<uint8_t>(rbuf, (size_t)recv_len));
            if (w.what == tftp_wait::failed) {
                err = w.err;
                st = dl_state::failure;
            }
            if (w.timed_out && windowed) tftp_rx_timeout(&rxw);
            if (w.what != tftp_wait::packet) break;
            n = w.n;
            truncated = w.truncated;
            view = tftp_view_reply(std::span<const uint8_t>(rbuf, (size_t)n));
            if (!got_data && tftp_xfer_fallback(&x, rbuf, n)) {
                first = true;
                st = dl_state::send;
                break;
            }
            // RFC 2347: an OACK answers the request only. Once data has come,
            // a late one must not reset the block count (the blocks would be
            // stored twice): it is ignored like any other stray opcode.
            if (got_data && view.opcode == TFTP_OACK) break;
            if (!tftp_take_reply(&x, rbuf, n, ack.get(), &err)) {
                st = dl_state::failure;
                break;
            }
            if (view.opcode == TFTP_DATA) st = dl_state::data;
            else if (view.opcode == TFTP_OACK) st = dl_state::option;
            break;
        }

        case dl_state::data: {
            // Too short to carry a block number: not a block, wait on.
            if (!view.has_block) {
                st = dl_state::wait;
                break;
            }
            int32_t got = view.block;
            int32_t dlen = n - TFTP_HDR_SIZE;
            tftp_rx_act act = tftp_rx_act::store_ack;
            if (windowed) {
                act = tftp_rx_data(&rxw, (uint16_t)got, !truncated && dlen < recv_len - TFTP_HDR_SIZE);
                // The rest of a window past a gap is dropped: the ACK sent
                // for the gap makes the server start again after it.
                if (act == tftp_rx_act::drop) {
                    st = dl_state::wait;
                    break;
                }
            }
            if (act == tftp_rx_act::ack_gap || (!windowed && got != block)) {
                // A duplicate or a stray block: say again where we are.
                TFTP_LOG("%% right block(%d), block(%d) of data is wrong.\n", block, got);
                if (!tftp_resend_last(&x, last_sent())) {
                    err = errno;
                    st = dl_state::failure;
                    break;
                }
                // An ACK of a block not acknowledged before has one answer
                // only, so its round trip is a fair sample (Karn).
                if (windowed && block_acked != tftp_rx_last_in_order(&rxw)) tftp_xfer_sent(&x);
                block_acked = tftp_rx_last_in_order(&rxw);
                st = dl_state::wait;
                break;
            }
            int32_t w;
            if (truncated) {
                // Longer than the negotiated block size (RFC 2348): its tail
                // is lost, so the block cannot be stored as it was sent.
                errno = EMSGSIZE;
                w = -1;
            } else {
                w = writeit(s, dlen, file.fd, netascii, &wbuf, &x.stats);
            }
            rbuf = tftp_buf_pkt(s, s->cur_idx);
            if (w != dlen) {
                err = errno;
                TFTP_LOG("%% Tftp: writeit error.\n");
                tftp_send_nak(err + 100, sock, ack.get(), &x.peer);
                x.failed = 1;
                st = dl_state::failure;
                break;
            }
            total += (uint64_t)dlen;
            got_data = true;
            tftp_xfer_moved_on(&x);
            tftp_xfer_moved(&x, total, false);
            if (req->pretest) {
                *req->file_size = 0;
                TFTP_LOG("%% Tftp: server doesn't support tsize option.\n");
                end_size_query();
                st = dl_state::end;
                break;
            }
            if (act == tftp_rx_act::store) {
                // Inside a window: no ACK yet, but a time-out or a gap
                // acknowledges this block, the last one in order.
                send_len = tftp_build_ack(ack.get(), (uint16_t)block);
                block = (block + 1) & 0xffff;
                st = stored_behind() ? dl_state::wait : dl_state::failure;
                break;
            }
            if (dlen == recv_len - TFTP_HDR_SIZE) {
                st = dl_state::send;
                break;
            }
            // The short block ends the transfer; its ACK is sent once
            // (RFC 1350 section 6: the server may dally, we do not).
            send_len = tftp_build_ack(ack.get(), (uint16_t)block);
            send_ack();
            if (x.failed) err = errno;
            st = x.failed ? dl_state::failure : dl_state::end;
            break;
        }

        case dl_state::option: {
            recv_len = x.opts.block_size + TFTP_HDR_SIZE;
            block = 0;
            windowed = x.opts.window > 1;
            x.eager = windowed;
            tftp_rx_begin(&rxw, (uint16_t)x.opts.window);
            tftp_xfer_set_timeout(&x, wait.ctx, x.opts.wait_seconds);
            if (x.opts.tsize_state != tftp_tsize::absent) {
                set->total = x.opts.tsize;
                if (set->out) {
                    set->out->tsize = x.opts.tsize;
                    set->out->tsize_known = true;
                }
            }
            if (req->pretest) {
                // The low 32 bits of a larger size would be a wrong answer;
                // a size-only pretest gives all 64.
                if (x.opts.tsize_state == tftp_tsize::too_large && !set->size_only) {
                    TFTP_LOG("%% Tftp: size %llu does not fit the size result.\n", (unsigned long long)x.opts.tsize);
                    err = EOVERFLOW;
                    x.failed = 1;
                    st = dl_state::failure;
                    break;
                }
                *req->file_size = x.opts.tsize_state == tftp_tsize::known ? (uint32_t)x.opts.tsize : 0;
                end_size_query();
                st = dl_state::end;
                break;
            }
            memset(rbuf, 0, (size_t)tftp_buf_size(s));
            TFTP_LOG("%% Tftp: receive option and continue.\n");
            st = dl_state::send;
            break;
        }

        case dl_state::failure: {
            tftp_report_failure(&x, &kMsgs, err, rbuf, n);
            st = dl_state::end;
            break;
        }

        case dl_state::end: {
            tftp_end_progress_line();
            ok = !x.failed;
            // Whatever arrived is written out, also after a failure; the
            // failure's own errno is what the caller sees then.
            if (write_behind(file.fd, netascii, s, &wbuf, &x.stats) < 0 && ok) {
                ok = false;
                err = errno;
            }
            if (wbuf.filled > 0) {
                TFTP_LOG("write the last %d bytes.\n", (int)wbuf.filled);
                if (tftp_write_full(file.fd, wbuf.data, (size_t)wbuf.filled) < 0) {
                    int e = errno;
                    if (e == ENOMEM || e == ENOSPC || e == ENOBUFS) tftp_print_space_error(&wbuf);
                    if (ok) err = e;
                    ok = false;
                }
            }
            if (total != 0) {
                TFTP_LOG("Received %lu bytes.\n", (unsigned long)total);
                x.stats.total_bytes = total;
            }
            dirty.restore();
            // Data the storage could not take is a failed download, even
            // when the writes before looked fine. Pipes and most devices
            // cannot be synced at all.
            if (fsync(file.fd) < 0 && ok && !(direct && (errno == EINVAL || errno == EROFS))) {
                ok = false;
                err = errno;
            }
            // The staging file was private while it filled; complete, it
            // takes on what the file it replaces had.
            if (ok && !direct && !req->pretest && tftp_stage_take_mode(file.fd, req->dst_file) != 0) {
                ok = false;
                err = errno;
                TFTP_LOG("TFTP: cannot give %s the mode of %s, %s.\n", local, req->dst_file, strerror(err));
            }
            if (!ok) drop_staging(file.fd);
            if (close(file.release()) < 0 && ok) {
                ok = false;
                err = errno;
                if (stage && stage->file.fd >= 0) drop_staging(stage->file.fd);
                else if (!direct) unlink(local);
            }
            tftp_xfer_stop_clock(&x);
            *len = ok ? (uint32_t)total : 0;
            tftp_xfer_moved(&x, total, true);
            ack.reset();
            wdata.reset();
            if (set->save_stats) tftp_save_time_stat(&x.stats);
            running = false;
            break;
        }
        }
    }
    if (!ok) errno = err;
    return ok ? 0 : -1;
}
