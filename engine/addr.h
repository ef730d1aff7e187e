/* Socket addresses of either family: length and port. */
#ifndef TFTPC_ADDR_H
#define TFTPC_ADDR_H

#include <netinet/in.h>
#include <sys/socket.h>

/* The length sendto and recvfrom take for a's family (IPv6 unless IPv4). */
static inline socklen_t tftp_addr_len(const struct sockaddr_storage *a)
{
    return a->ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
}

/* The port in network byte order (IPv6 unless IPv4). */
static inline in_port_t tftp_addr_port(const struct sockaddr_storage *a)
{
    if (a->ss_family == AF_INET) return reinterpret_cast<const struct sockaddr_in *>(a)->sin_port;
    return reinterpret_cast<const struct sockaddr_in6 *>(a)->sin6_port;
}

static inline void tftp_set_addr_port(struct sockaddr_storage *a, in_port_t port)
{
    if (a->ss_family == AF_INET)
        reinterpret_cast<struct sockaddr_in *>(a)->sin_port = port;
    else
        reinterpret_cast<struct sockaddr_in6 *>(a)->sin6_port = port;
}

#endif
