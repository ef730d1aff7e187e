/* A link-local server's zone beside the call's VRF and source settings. */
#ifndef TFTPC_ZONE_H
#define TFTPC_ZONE_H

#include <sys/socket.h>

/* For a server with a scope (a zoned link-local address): the zone's
 * interface must be the VRF device vrf_index or one of its members (-1: no
 * VRF, no check), and the interface source_if names ("" none), which is then
 * emptied: the zone picks the interface, and the kernel its link-local
 * address as the source. A link-local source address gets the zone's scope,
 * or must already have it. 0, or EINVAL after logging the conflict. A
 * server without scope: 0, nothing changed. */
int tftp_zone_fit(const struct sockaddr_storage &server, int vrf_index, char *source_if,
                  struct sockaddr_storage *source);

#endif
