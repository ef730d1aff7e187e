// Network-stack services: VRFs are Linux devices, addresses from getifaddrs.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "host/tftpc_host_linux.h"
#include "tftpc_opts.h"

extern "C" TFTPC_HOST_API int lsm_vrf_name2index(const char *name)
{
    if (name == nullptr || name[0] == '\0') return -1;
    if (strcmp(name, TFTPC_MGMT_VRF_NAME) == 0) {
        name = getenv("TFTPC_MGMT_VRF");
        if (name == nullptr || name[0] == '\0') return -1;
    }
    unsigned idx = if_nametoindex(name);
    return idx == 0 ? -1 : (int)idx;
}

// Owner of one getifaddrs list.
struct ifaddrs_list {
    struct ifaddrs *head = nullptr;
    ifaddrs_list() { if (getifaddrs(&head) != 0) head = nullptr; }
    ~ifaddrs_list() { if (head) freeifaddrs(head); }
    ifaddrs_list(const ifaddrs_list &) = delete;
    ifaddrs_list &operator=(const ifaddrs_list &) = delete;
};

// First address of the family on the interface with that index that pick()
// accepts.
template <typename Pick>
static const struct sockaddr *first_addr(int ifindex, int family, const ifaddrs_list &list, Pick pick)
{
    char name[IF_NAMESIZE];
    if (ifindex <= 0 || if_indextoname((unsigned)ifindex, name) == nullptr) return nullptr;
    for (struct ifaddrs *a = list.head; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != family) continue;
        if (a->ifa_name == nullptr || strcmp(a->ifa_name, name) != 0) continue;
        if (pick(a->ifa_addr)) return a->ifa_addr;
    }
    return nullptr;
}

extern "C" TFTPC_HOST_API uint32_t lsm_netif_get_first_ip_by_index(int ifindex)
{
    ifaddrs_list list;
    const struct sockaddr *sa =
        first_addr(ifindex, AF_INET, list, [](const struct sockaddr *) { return true; });
    if (sa == nullptr) return 0;
    struct sockaddr_in sin;
    memcpy(&sin, sa, sizeof sin);
    return sin.sin_addr.s_addr;
}

extern "C" TFTPC_HOST_API int lsm_ipv6_get_first_addr(int ifindex, void *out)
{
    if (out == nullptr) return 0;
    ifaddrs_list list;
    // A link-local address is useless as a source: the library never talks
    // to link-local servers, and binding one needs a scope it cannot pass.
    const struct sockaddr *sa = first_addr(ifindex, AF_INET6, list, [](const struct sockaddr *s) {
        struct sockaddr_in6 sin6;
        memcpy(&sin6, s, sizeof sin6);
        return !IN6_IS_ADDR_LINKLOCAL(&sin6.sin6_addr);
    });
    if (sa == nullptr) return 0;
    struct sockaddr_in6 sin6;
    memcpy(&sin6, sa, sizeof sin6);
    memcpy(out, &sin6.sin6_addr, 16);
    return 1;
}
