/* ICMP errors on the transfer's socket: a refused request ends the
 * transfer at once instead of after every retry. */
#ifndef TFTPC_RECVERR_H
#define TFTPC_RECVERR_H

/* Asks the kernel to report ICMP errors on sock (IP_RECVERR or
 * IPV6_RECVERR by family): a port unreachable then shows as the socket's
 * pending error ECONNREFUSED. 0, or -1 with errno. */
int tftp_enable_recverr(int sock, int family);

/* Throws away the errors queued on sock, so that the wait does not report
 * them again; errno is kept. */
void tftp_drain_errqueue(int sock);

#endif
