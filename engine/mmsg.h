/* Datagrams moved several to a system call: a window's blocks arrive and
 * go out back to back, so one recvmmsg takes what is queued and one
 * sendmmsg sends what the window lets go. The loops see one datagram at a
 * time, as from recvfrom and sendto. */
#ifndef TFTPC_MMSG_H
#define TFTPC_MMSG_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

/* Datagrams one call moves at most. */
#define TFTP_BATCH_MAX 32

/* Received datagrams not yet handed out: held of them, next the first. */
struct tftp_rx_batch {
    uint8_t *data;  /* slots x slot bytes, after the record */
    int32_t slot;   /* room for one datagram */
    int32_t slots;
    int32_t held;
    int32_t next;
    struct mmsghdr msgs[TFTP_BATCH_MAX];
    struct iovec iov[TFTP_BATCH_MAX];
    struct sockaddr_storage from[TFTP_BATCH_MAX];
};

/* A batch for datagrams of up to slot bytes, in one counted block of
 * bounded size (fewer slots for larger blocks); NULL when there is no
 * memory (the caller then receives one datagram a call). Released with
 * tftp_mem_free. */
tftp_rx_batch *tftp_rx_batch_new(int32_t slot);

/* recvfrom(sock, buf, b->slot, MSG_DONTWAIT | MSG_TRUNC, from): the next
 * datagram held, or, with none held, those queued on the socket taken in
 * one call. The datagram's real length (more than b->slot when it was
 * cut), or -1 with errno. */
ssize_t tftp_rx_batch_recv(tftp_rx_batch *b, int sock, uint8_t *buf, struct sockaddr_storage *from);

/* Sends n datagrams to peer in order, in as few calls as the kernel
 * allows; the number sent before the first that failed (errno), n when
 * all went. */
int tftp_sendmmsg_all(int sock, const struct sockaddr *peer, socklen_t peer_len, const struct iovec *iov, int n);

#endif
