// Windowed datagrams several to a system call: recvmmsg and sendmmsg.
#include "engine/mmsg.h"

#include <errno.h>
#include <string.h>

#include "engine/mem.h"

namespace {

// The batch's room: enough for a window of typical blocks, bounded for
// large ones.
constexpr size_t kRoom = 256 * 1024;

} // namespace

tftp_rx_batch *tftp_rx_batch_new(int32_t slot)
{
    if (slot < 1) slot = 1;
    size_t slots = kRoom / (size_t)slot;
    if (slots > TFTP_BATCH_MAX) slots = TFTP_BATCH_MAX;
    if (slots < 1) slots = 1;
    auto *b = static_cast<tftp_rx_batch *>(tftp_mem_alloc(sizeof(tftp_rx_batch) + slots * (size_t)slot));
    if (!b) return nullptr;
    b->data = reinterpret_cast<uint8_t *>(b + 1);
    b->slot = slot;
    b->slots = (int32_t)slots;
    return b;
}

ssize_t tftp_rx_batch_recv(tftp_rx_batch *b, int sock, uint8_t *buf, struct sockaddr_storage *from)
{
    if (b->next >= b->held) {
        b->held = b->next = 0;
        for (int32_t i = 0; i < b->slots; i++) {
            b->iov[i] = {b->data + (size_t)i * (size_t)b->slot, (size_t)b->slot};
            b->msgs[i] = mmsghdr{};
            b->msgs[i].msg_hdr.msg_name = &b->from[i];
            b->msgs[i].msg_hdr.msg_namelen = sizeof b->from[i];
            b->msgs[i].msg_hdr.msg_iov = &b->iov[i];
            b->msgs[i].msg_hdr.msg_iovlen = 1;
        }
        // MSG_TRUNC: each length is the datagram's own, as with recvfrom.
        const int n = recvmmsg(sock, b->msgs, (unsigned)b->slots, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        if (n < 0) return -1;
        b->held = n;
    }
    const int32_t i = b->next++;
    const size_t len = b->msgs[i].msg_len;
    memcpy(buf, b->iov[i].iov_base, len < (size_t)b->slot ? len : (size_t)b->slot);
    memcpy(from, &b->from[i], sizeof *from);
    return (ssize_t)len;
}

int tftp_sendmmsg_all(int sock, const struct sockaddr *peer, socklen_t peer_len, const struct iovec *iov, int n)
{
    struct mmsghdr msgs[TFTP_BATCH_MAX];
    if (n > TFTP_BATCH_MAX) n = TFTP_BATCH_MAX;
    for (int i = 0; i < n; i++) {
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = const_cast<struct sockaddr *>(peer);
        msgs[i].msg_hdr.msg_namelen = peer_len;
        msgs[i].msg_hdr.msg_iov = const_cast<struct iovec *>(&iov[i]);
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = 0;
    while (sent < n) {
        // A failure after the first datagram only shortens the count (its
        // reason is lost): the rest is sent again, and a datagram that
        // fails first reports why.
        const int r = sendmmsg(sock, msgs + sent, (unsigned)(n - sent), 0);
        if (r < 0) return sent;
        // A datagram is sent whole or not at all.
        for (int i = sent; i < sent + r; i++)
            if (msgs[i].msg_len != iov[i].iov_len) {
                errno = EMSGSIZE;
                return i;
            }
        sent += r;
    }
    return sent;
}
