// The sending half of tftp_trans: WRQ, then DATA blocks each sent once the
// previous one is acknowledged (RFC 1350), reading one block ahead, with the
// option acknowledgement of RFC 2347.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "config/config.h"
#include "config/diag.h"
#include "engine/fileio.h"
#include "engine/mem.h"
#include "engine/owners.h"
#include "engine/packet.h"
#include "engine/recv.h"
#include "engine/stats.h"

namespace {

enum class ul_state { send, wait, reply, failure, end };

// Replies land here; one byte more than the largest packet.
constexpr size_t kReplySize = TFTP_PKT_SIZE + 1;
constexpr int32_t kReplyLimit = TFTP_PKT_SIZE;
constexpr int32_t kDefaultBlock = 512;

constexpr tftp_wait_msgs_t kWaitMsgs = {
    "ctrl+c\n",
    "%% Tftp: select error. errno=%d, %s.\n",
    nullptr,
    "time out\n",
    "tftp: recvfrom.\n",
    false, // a resend after a time-out is timed from the last receive
};

} // namespace

int tftp_upload(tftp_tran_t *req, tftp_sess_t *s, int sock, uint32_t *len, const char *mode)
{
    tftp_xfer_t x;
    tftp_xfer_begin(&x, s, sock, req->retry, 1);

    const int netascii = strcmp(mode, "netascii") == 0;
    uint8_t *cur_pkt = s->bufs[0].pkt;
    int32_t data_len = 0;
    int32_t block = 0;
    int64_t wraps = 0;
    int64_t block_size = kDefaultBlock;
    bool started = false;
    uint64_t total = 0;
    bool ok = false;
    int err = 0;
    int32_t n = 0;
    bool truncated = false;
    tftp_fd_owner file; // src_file, only read
    tftp_epoll_owner wait;

    ul_state st = ul_state::send;
    tftp_mem_owner<uint8_t> reply(kReplySize);
    if (!reply) {
        err = errno;
        st = ul_state::failure;
    }
    if (st == ul_state::send) {
        file.fd = open(req->src_file, O_RDONLY | O_CLOEXEC);
        if (file.fd < 0) {
            err = errno;
            TFTP_LOG("open file fail\n");
            st = ul_state::failure;
        }
    }
    if (st == ul_state::send) {
        wait.ctx = tftp_epoll_create();
        if (!wait.ctx) {
            err = errno;
            TFTP_LOG("TFTP epoll create failed.\n");
            st = ul_state::failure;
        } else {
            wait.ctx->_client_fd[0] = sock;
            wait.ctx->timeout = req->timeout;
            TFTP_CLI("Press Ctrl+C to quit\n");
        }
    }
    tftp_time_now(&x.start);

    auto send_cur = [&] {
        tftp_send_packet(&x.peer, sock, cur_pkt, data_len + TFTP_HDR_SIZE, &x.failed, &x.stats, &x.last_send,
                         &x.last_recv);
    };
    auto fill = [&] { tftp_fill_buffer(file.fd, netascii, s, (int32_t)block_size); };

    for (bool running = true; running;) {
        switch (st) {
        case ul_state::send:
            if (block == 0 && wraps == 0) {
                data_len = tftp_build_request(TFTP_WRQ, req->dst_file, req->operation, cur_pkt, TFTP_PKT_SIZE,
                                              mode) - TFTP_HDR_SIZE;
            } else {
                data_len = readit(s, file.fd, netascii, (int32_t)block_size);
                if (data_len < 0) {
                    err = errno;
                    tftp_send_nak(err + 100, sock, reply.get(), &x.peer);
                    TFTP_LOG("readit file fail\n");
                    st = ul_state::failure;
                    break;
                }
                cur_pkt = s->bufs[s->cur_idx].pkt;
                tftp_put16(cur_pkt, TFTP_DATA);
                tftp_put16(cur_pkt + 2, (uint16_t)block);
            }
            send_cur();
            if (x.failed) {
                err = errno;
                st = ul_state::failure;
                break;
            }
            // The next block is read while this one's ACK is on its way.
            if (started) fill();
            st = ul_state::wait;
            break;

        case ul_state::wait: {
            tftp_wait w = tftp_wait_reply(&x, wait.ctx, &kWaitMsgs, cur_pkt, data_len + TFTP_HDR_SIZE, reply.get(),
                                          kReplyLimit, &n, &truncated, &err);
            if (w == tftp_wait::failed) st = ul_state::failure;
            if (w != tftp_wait::packet) break;
            // A repeated OACK is not read again: Reply answers it with the
            // current block, whatever it says.
            const bool late_oack = started && tftp_get16(reply.get()) == TFTP_OACK;
            if (!late_oack && tftp_parse_reply(reply.get(), n, &x.opts) < 0) {
                err = errno;
                // An option answer we cannot use: the server is told why
                // (RFC 2347) before any data goes out.
                if (err == EBADMSG) tftp_send_nak(TFTP_EOPTNEG, sock, reply.get(), &x.peer);
                x.failed = 1;
                st = ul_state::failure;
                break;
            }
            uint16_t op = tftp_get16(reply.get());
            if (op == TFTP_ACK || op == TFTP_OACK) st = ul_state::reply;
            break;
        }

        case ul_state::reply: {
            const uint8_t *p = reply.get();
            const bool is_ack = tftp_get16(p) == TFTP_ACK;
            // Too short to carry a block number: not an answer, wait on.
            if (is_ack && n < TFTP_HDR_SIZE) {
                st = ul_state::wait;
                break;
            }
            const int32_t got = is_ack ? tftp_get16(p + 2) : 0;
            // RFC 1350 leaves a duplicate ACK unanswered; this client sends
            // the current block again, once per datagram received, so a
            // hostile server gets at most one datagram back for each it
            // sends, and only until the progress deadline. RFC 2347: an OACK answers the request
            // only, so a repeated one means the server has not seen the DATA
            // sent since; taking it as new would skip a block.
            if ((is_ack && got != block) || (!is_ack && started)) {
                if (is_ack) TFTP_LOG("%% right block(%d), block(%d) of data is wrong.\n", block, got);
                if (!tftp_resend_last(&x, cur_pkt, data_len + TFTP_HDR_SIZE)) {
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
            } else {
                const tftp_opt_t &o = x.opts.opts;
                block_size = o.blksize < TFTPC_MAX_BLKSIZE ? o.blksize : TFTPC_MAX_BLKSIZE;
                data_len = (int32_t)block_size;
                wait.ctx->timeout = tftp_server_timeout(o.timeout);
            }
            tftp_xfer_progress(&x);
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
            TFTP_CLI("%% Tftp failed, error number = %d(%s).\n", err, strerror(err));
            const uint8_t *p = reply.get();
            if (err == EPROTO && p && n >= 2 && tftp_get16(p) == TFTP_ERROR) tftp_keep_server_error(p, n, true);
            ok = false;
            st = ul_state::end;
            break;
        }

        case ul_state::end:
            tftp_end_progress_line();
            if (file.fd >= 0) close(file.release()); // closed before the statistics are saved
            tftp_xfer_stop_clock(&x);
            if (total != 0) {
                // Cut to 32 bits like len.
                TFTP_LOG("Sent %d.\n", (int)(uint32_t)total);
                x.stats.total_bytes = total;
            }
            reply.reset();
            if (tftpc_cfg.stat_on) tftp_save_time_stat(&x.stats);
            *len = ok ? (uint32_t)total : 0;
            running = false;
            break;
        }
    }
    if (!ok) errno = err;
    return ok ? 0 : -1;
}
