// The sending half of tftp_trans: WRQ, then DATA blocks each sent once the
// previous one is acknowledged (RFC 1350), reading one block ahead, with the
// option acknowledgement of RFC 2347.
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
#include "engine/stats.h"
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

} // namespace

int tftp_upload(tftp_tran_t *req, tftp_settings *set, tftp_sess_t *s, int sock, uint32_t *len, const char *mode)
{
    tftp_xfer_t x;
    tftp_xfer_begin(&x, set, s, sock, req->retry, 1);

    const int netascii = strcmp(mode, "netascii") == 0;
    uint8_t *cur_pkt = tftp_buf_pkt(s, 0);
    int32_t data_len = 0;
    int32_t block = 0;
    int64_t wraps = 0;
    int64_t block_size = kDefaultBlock;
    bool started = false;
    uint64_t total = 0;
    bool ok = false;
    int err = 0;
    int32_t n = 0; // length of the reply in reply
    tftp_reply_view view{0, 0, false}; // what the reply is
    tftp_fd_owner file; // src_file, only read
    tftp_epoll_owner wait;
    tftp_mem_owner<uint8_t> reply(kReplySize);
    // A granted window (RFC 7440): the blocks in flight stay in a ring
    // allocated once, so a resend never reads the file again.
    bool windowed = false;
    tftp_tx_window txw;
    tftp_mem_owner<uint8_t> ring;
    int32_t ring_len[TFTP_WINDOW_MAX] = {};
    uint64_t read_to = 0; // the last block read into the ring

    // A failed set-up goes to Failure: it is reported, and counted in the
    // statistics, like a failed transfer.
    auto set_up = [&] {
        if (!reply) {
            err = errno;
            return false;
        }
        file.fd = open(req->src_file, O_RDONLY | O_CLOEXEC);
        if (file.fd < 0) {
            err = errno;
            TFTP_LOG("open file fail\n");
            return false;
        }
        struct stat st;
        if (fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode)) set->total = (uint64_t)st.st_size;
        wait.ctx = tftp_epoll_create();
        if (!wait.ctx) {
            err = errno;
            TFTP_LOG("TFTP epoll create failed.\n");
            return false;
        }
        tftp_xfer_watch(&x, wait.ctx, req->timeout);
        TFTP_CLI("Press Ctrl+C to quit\n");
        return true;
    };
    ul_state st = set_up() ? ul_state::send : ul_state::failure;
    tftp_time_now(&x.start);

    auto send_cur = [&] {
        tftp_send_packet(&x.peer, sock, cur_pkt, data_len + TFTP_HDR_SIZE, &x.failed, &x.stats, &x.last_send,
                         &x.last_recv);
    };
    auto fill = [&] { tftp_fill_buffer(file.fd, netascii, s, (int32_t)block_size); };
    auto cur_sent = [&] { return std::span<const uint8_t>(cur_pkt, (size_t)(data_len + TFTP_HDR_SIZE)); };
    auto slot = [&](uint64_t seq) { return ring.get() + (size_t)(seq % txw.size) * (size_t)(block_size + TFTP_HDR_SIZE); };
    // Sends what the window allows from txw.next: blocks not read yet are
    // read into the ring, the others go out again from it. A time-out then
    // sends the oldest one again. False with err set when a step failed.
    auto send_window = [&] {
        while (tftp_tx_can_send(&txw)) {
            const uint64_t seq = txw.next;
            uint8_t *pkt = slot(seq);
            int32_t &dlen = ring_len[seq % txw.size];
            const bool fresh = seq > read_to;
            if (fresh) {
                dlen = readit(s, file.fd, netascii, (int32_t)block_size);
                if (dlen < 0) {
                    err = errno;
                    tftp_send_nak(err + 100, sock, reply.get(), &x.peer);
                    TFTP_LOG("readit file fail\n");
                    return false;
                }
                memcpy(pkt + TFTP_HDR_SIZE, tftp_buf_pkt(s, s->cur_idx) + TFTP_HDR_SIZE, (size_t)dlen);
                tftp_put_data_header(pkt, (uint16_t)seq);
                read_to = seq;
                if (dlen < block_size) txw.last = seq;
            }
            const std::span<const uint8_t> out(pkt, (size_t)(dlen + TFTP_HDR_SIZE));
            if (fresh) {
                tftp_send_packet(&x.peer, sock, out.data(), (int32_t)out.size(), &x.failed, &x.stats, &x.last_send,
                                 &x.last_recv);
                if (!x.failed) tftp_xfer_sent(&x);
            } else {
                tftp_resend_last(&x, out);
            }
            if (x.failed) {
                err = errno;
                return false;
            }
            txw.next++;
            if (fresh) fill();
        }
        cur_pkt = slot(txw.base);
        data_len = ring_len[txw.base % txw.size];
        return true;
    };

    // State    does                                          goes to
    // send     WRQ, or the next block read ahead; read on     wait; failure
    // wait     Ctrl+C, deadline, time-out resend, receive     reply; wait; failure
    // reply    ACK of the block or first OACK; resend others  send; end after the short block's ACK; wait
    // failure  report, keep a server's ERROR text             end
    // end      close, statistics                              leaves the loop
    for (bool running = true; running;) {
        switch (st) {
        case ul_state::send:
            if (block == 0 && wraps == 0) {
                data_len = tftp_build_request_with(TFTP_WRQ, req->dst_file, req->operation, cur_pkt, TFTP_PKT_SIZE,
                                                   mode, &x.opts.asked) - TFTP_HDR_SIZE;
            } else if (windowed) {
                st = send_window() ? ul_state::wait : ul_state::failure;
                break;
            } else {
                data_len = readit(s, file.fd, netascii, (int32_t)block_size);
                if (data_len < 0) {
                    err = errno;
                    tftp_send_nak(err + 100, sock, reply.get(), &x.peer);
                    TFTP_LOG("readit file fail\n");
                    st = ul_state::failure;
                    break;
                }
                cur_pkt = tftp_buf_pkt(s, s->cur_idx);
                tftp_put_data_header(cur_pkt, (uint16_t)block);
            }
            send_cur();
            if (x.failed) {
                err = errno;
                st = ul_state::failure;
                break;
            }
            tftp_xfer_sent(&x);
            // The next block is read while this one's ACK is on its way.
            if (started) fill();
            st = ul_state::wait;
            break;

        case ul_state::wait: {
            tftp_wait_result_t w =
                tftp_wait_reply(&x, wait.ctx, &kMsgs, cur_sent(), std::span<uint8_t>(reply.get(), kReplyLimit));
            if (w.what == tftp_wait::failed) {
                err = w.err;
                st = ul_state::failure;
            }
            if (w.timed_out && windowed && st == ul_state::wait) {
                // The oldest block went out again; the rest of its window follows.
                tftp_tx_timeout(&txw);
                st = ul_state::send;
            }
            if (w.what != tftp_wait::packet) break;
            n = w.n;
            view = tftp_view_reply(std::span<const uint8_t>(reply.get(), (size_t)n));
            if (!started && tftp_xfer_fallback(&x, reply.get(), n)) {
                st = ul_state::send;
                break;
            }
            // A repeated OACK is not read again: Reply answers it with the
            // current block, whatever it says.
            const bool late_oack = started && view.opcode == TFTP_OACK;
            if (!late_oack && !tftp_take_reply(&x, reply.get(), n, reply.get(), &err)) {
                st = ul_state::failure;
                break;
            }
            if (view.opcode == TFTP_ACK || view.opcode == TFTP_OACK) st = ul_state::reply;
            break;
        }

        case ul_state::reply: {
            const bool is_ack = view.opcode == TFTP_ACK;
            // Too short to carry a block number: not an answer, wait on.
            if (is_ack && !view.has_block) {
                st = ul_state::wait;
                break;
            }
            const int32_t acked = is_ack ? view.block : 0;
            if (windowed && is_ack) {
                const uint64_t from = txw.base;
                const tftp_tx_act a = tftp_tx_ack(&txw, (uint16_t)acked);
                for (uint64_t seq = from; seq < txw.base; seq++) total += (uint64_t)ring_len[seq % txw.size];
                if (txw.base != from) {
                    tftp_xfer_moved(&x, total, false);
                    tftp_xfer_moved_on(&x);
                }
                ok = a == tftp_tx_act::done;
                st = ok ? ul_state::end : a == tftp_tx_act::ignore ? ul_state::wait : ul_state::send;
                break;
            }
            // With the adaptive timer a duplicate ACK is never answered: a
            // delayed one would double every packet after it (RFC 1123
            // 4.2.3.1); a lost block is sent again when the wait runs out.
            if (x.timer.adaptive && is_ack && acked != block) {
                st = ul_state::wait;
                break;
            }
            // RFC 1350 leaves a duplicate ACK unanswered; this client sends
            // the current block again, once per datagram received, so a
            // hostile server gets at most one datagram back for each it
            // sends, and only until the progress deadline. RFC 2347: an
            // OACK answers the request only, so a repeated one means the
            // server has not seen the DATA sent since; taking it as new
            // would skip a block.
            if ((is_ack && acked != block) || (!is_ack && started)) {
                if (is_ack) TFTP_LOG("%% right block(%d), block(%d) of data is wrong.\n", block, acked);
                if (!tftp_resend_last(&x, cur_sent())) {
                    err = errno;
                    st = ul_state::failure;
                    break;
                }
                st = ul_state::wait;
                break;
            }
            if (is_ack) {
                // The WRQ's ACK 0 carried no data.
                if (block != 0 || wraps != 0) total += (uint64_t)data_len;
                tftp_xfer_moved(&x, total, false);
            } else {
                block_size = x.opts.block_size;
                data_len = (int32_t)block_size;
                tftp_xfer_set_timeout(&x, wait.ctx, x.opts.wait_seconds);
                if (x.opts.window > 1) {
                    tftp_tx_begin(&txw, (uint16_t)x.opts.window);
                    ring.p = static_cast<uint8_t *>(
                        tftp_mem_alloc((size_t)txw.size * (size_t)(block_size + TFTP_HDR_SIZE)));
                    if (!ring) {
                        err = ENOMEM;
                        TFTP_LOG("TFTP: Memory is not enough.\n");
                        st = ul_state::failure;
                        break;
                    }
                    windowed = true;
                }
            }
            tftp_xfer_moved_on(&x);
            if (++block > 0xffff) {
                block = 0;
                wraps++;
            }
            // The first block is read once the server has answered the WRQ,
            // with the block size it agreed to.
            if (!started) fill();
            started = true;
            if (data_len == block_size || (wraps == 0 && block == 1)) {
                st = ul_state::send;
                break;
            }
            ok = true; // the short last block is acknowledged
            st = ul_state::end;
            break;
        }

        case ul_state::failure: {
            tftp_report_failure(&x, &kMsgs, err, reply.get(), n);
            ok = false;
            st = ul_state::end;
            break;
        }

        case ul_state::end:
            tftp_end_marks_line();
            if (file.fd >= 0) close(file.release()); // closed before the statistics are saved
            tftp_xfer_stop_clock(&x);
            if (total != 0) {
                // Cut to 32 bits like len.
                TFTP_LOG("Sent %d.\n", (int)(uint32_t)total);
                x.stats.total_bytes = total;
            }
            tftp_xfer_moved(&x, total, true);
            ring.reset();
            reply.reset();
            if (set->save_stats) tftp_save_time_stat(&x.stats);
            *len = ok ? (uint32_t)total : 0;
            running = false;
            break;
        }
    }
    if (!ok) errno = err;
    return ok ? 0 : -1;
}
