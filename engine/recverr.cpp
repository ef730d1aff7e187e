// The socket's error queue: which ICMP error came back, for which datagram.
#include "engine/recverr.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <string.h>

#include "engine/addr.h"

namespace {

// Compares only family, port and address, since other fields, such as an IPv6 scope or flow label,
// may differ for the same peer. Any family but AF_INET is read as IPv6.
bool same_endpoint(const struct sockaddr_storage *a, const struct sockaddr_storage *b)
{
    if (a->ss_family != b->ss_family || tftp_addr_port(a) != tftp_addr_port(b)) return false;
    if (a->ss_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                  &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, sizeof(in6_addr)) == 0;
}

bool port_unreachable(const sock_extended_err *e)
{
    // The origin has to be checked first because the two protocols number their types differently:
    // type 3 is destination unreachable in ICMP but time exceeded in ICMPv6.
    if (e->ee_origin == SO_EE_ORIGIN_ICMP) return e->ee_type == ICMP_DEST_UNREACH && e->ee_code == ICMP_PORT_UNREACH;
    if (e->ee_origin == SO_EE_ORIGIN_ICMP6) return e->ee_type == ICMP6_DST_UNREACH && e->ee_code == ICMP6_DST_UNREACH_NOPORT;
    return false;
}

} // namespace

int tftp_enable_recverr(int sock, int family)
{
    int on = 1;
    if (family == AF_INET6) return setsockopt(sock, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
    return setsockopt(sock, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
}

bool tftp_refused_by(int sock, const struct sockaddr_storage *dest)
{
    // The loop normally ends on a failing recvmsg, which would overwrite the caller's errno.
    const int e = errno;
    // A match does not end the loop: later entries, up to the 64 passes, are still taken off the
    // queue.
    bool refused = false;
    // Bounded: each pass takes one queued error off.
    for (int i = 0; i < 64; i++) {
        struct sockaddr_storage offender{};
        alignas(struct cmsghdr) char control[512];
        // One byte is enough: the returned payload is cut short, and only the address and the
        // control data are used.
        char byte;
        struct iovec iov = {&byte, 1};
        // Set up afresh on each pass, because recvmsg overwrites the name and control lengths.
        struct msghdr msg{};
        msg.msg_name = &offender;
        msg.msg_namelen = sizeof offender;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // An empty queue fails with EAGAIN instead of waiting; any other failure ends the loop
        // too.
        if (recvmsg(sock, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            const bool v4 = c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR;
            const bool v6 = c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_RECVERR;
            if (!v4 && !v6) continue;
            sock_extended_err ee;
            // Copied out because CMSG_DATA is not guaranteed to be aligned for the struct.
            memcpy(&ee, CMSG_DATA(c), sizeof ee);
            // msg_name is where the refused datagram went.
            if (port_unreachable(&ee) && same_endpoint(&offender, dest)) refused = true;
        }
    }
    errno = e;
    return refused;
}
