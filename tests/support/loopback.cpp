/*
 * Builds loopback socket addresses and their text forms, the IPv4 or IPv6 variant chosen by a
 * flag.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

namespace tu {

sockaddr_storage loopback(bool v6, int port, socklen_t *len)
{
    sockaddr_storage a{};
    if (v6) {
        auto *s = reinterpret_cast<sockaddr_in6 *>(&a);
        s->sin6_family = AF_INET6;
        s->sin6_addr = in6addr_loopback;
        s->sin6_port = htons((uint16_t)port);
        if (len) *len = sizeof *s;
    } else {
        auto *s = reinterpret_cast<sockaddr_in *>(&a);
        s->sin_family = AF_INET;
        s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        s->sin_port = htons((uint16_t)port);
        if (len) *len = sizeof *s;
    }
    return a;
}

std::string loopback_url(bool v6, const std::string &name)
{
    return std::string("tftp://") + (v6 ? "[::1]/" : "127.0.0.1/") + name;
}

std::string own_loopback()
{
    static unsigned calls;
    const unsigned pid = (unsigned)getpid();
    // Process id 4660 (0x1234) gives x = 1 + 18 = 19 and y = 52, so the first call returns
    // 127.19.52.1. x is at least 1, and z runs from 1 to 254, then repeats.
    const unsigned x = 1 + (pid >> 8) % 255, y = pid & 0xff, z = 1 + calls++ % 254;
    return "127." + std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(z);
}

} // namespace tu
