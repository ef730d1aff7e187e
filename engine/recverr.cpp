// The socket's error queue, which IP_RECVERR fills with each ICMP error.
#include "engine/recverr.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

int tftp_enable_recverr(int sock, int family)
{
    int on = 1;
    if (family == AF_INET6) return setsockopt(sock, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    return setsockopt(sock, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

void tftp_drain_errqueue(int sock)
{
    const int e = errno;
    char byte;
    // Bounded: each pass takes one queued error off.
    for (int i = 0; i < 64; i++) {
        struct iovec iov = {&byte, 1};
        struct msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        if (recvmsg(sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
    }
    errno = e;
}
