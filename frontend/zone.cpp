// A zoned link-local server and the rest of the addressing: the zone names
// the interface the packets leave by, so a VRF or a source interface that
// says otherwise is a contradiction, refused before anything is sent.
#include "frontend/zone.h"

#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "config/diag.h"

namespace {

// The interface's master device (a VRF, on Linux), 0 when it has none.
unsigned master_of(const char *name)
{
    char path[64], target[256];
    snprintf(path, sizeof path, "/sys/class/net/%s/master", name);
    ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    const char *base = strrchr(target, '/');
    return if_nametoindex(base ? base + 1 : target);
}

bool link_local(const sockaddr_in6 &a) { return a.sin6_addr.s6_addr[0] == 0xfe && (a.sin6_addr.s6_addr[1] & 0xc0) == 0x80; }

} // namespace

int tftp_zone_fit(const struct sockaddr_storage &server, int vrf_index, char *source_if,
                  struct sockaddr_storage *source)
{
    if (server.ss_family != AF_INET6) return 0;
    const unsigned zone = reinterpret_cast<const sockaddr_in6 *>(&server)->sin6_scope_id;
    if (zone == 0) return 0;
    char name[IF_NAMESIZE] = "";
    if (!if_indextoname(zone, name)) snprintf(name, sizeof name, "%u", zone);

#ifndef TFTPC_DEVICE_VRF_OPTIONS
    // A VRF is a device here: the zone's interface is it or one of its members.
    if (vrf_index != -1 && (unsigned)vrf_index != zone && master_of(name) != (unsigned)vrf_index) {
        TFTP_LOG("tftp: zone %s is not in the VRF (index %d)\n", name, vrf_index);
        return EINVAL;
    }
#else
    (void)vrf_index; // the device stack's VRF indices are no interfaces
#endif
    if (source_if && source_if[0] != '\0') {
        if (if_nametoindex(source_if) != zone) {
            TFTP_LOG("tftp: zone %s is not the source interface %s\n", name, source_if);
            return EINVAL;
        }
        // Its first address would be a global one, which a link-local
        // server answers from its own global address, not the one asked.
        source_if[0] = '\0';
    }
    if (source && source->ss_family == AF_INET6) {
        auto *src = reinterpret_cast<sockaddr_in6 *>(source);
        if (link_local(*src)) {
            if (src->sin6_scope_id != 0 && src->sin6_scope_id != zone) {
                TFTP_LOG("tftp: zone %s is not the source address's interface (index %u)\n", name,
                         (unsigned)src->sin6_scope_id);
                return EINVAL;
            }
            src->sin6_scope_id = zone; // bind() needs it for a link-local address
        }
    }
    return 0;
}
