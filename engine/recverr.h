/* ICMP errors on the transfer's socket: a refused request ends the
 * transfer at once instead of after every retry. */
#ifndef TFTPC_RECVERR_H
#define TFTPC_RECVERR_H

#include <sys/socket.h>

/* Asks the kernel to queue ICMP errors on sock (IP_RECVERR or
 * IPV6_RECVERR by family). 0, or -1 with errno. */
int tftp_enable_recverr(int sock, int family);

/* Reads every queued error of sock; true when one was a port unreachable
 * for a datagram sent to dest (address and port). */
bool tftp_refused_by(int sock, const struct sockaddr_storage *dest);

#endif
