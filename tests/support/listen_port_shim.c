// Preloaded into a server that can only listen on the TFTP port (69): a
// bind to port 69 binds the port in TFTPC_LISTEN_PORT instead, so the test
// server runs on a free loopback port beside any other server.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

int bind(int fd, const struct sockaddr *addr, socklen_t len)
{
    static int (*real)(int, const struct sockaddr *, socklen_t);
    if (!real) real = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "bind");
    const char *want = getenv("TFTPC_LISTEN_PORT");
    int port = want ? atoi(want) : 0;
    if (port <= 0 || port > 65535 || !addr || len > sizeof(struct sockaddr_storage)) return real(fd, addr, len);

    struct sockaddr_storage copy;
    memcpy(&copy, addr, len);
    in_port_t *at;
    if (addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in))
        at = &((struct sockaddr_in *)&copy)->sin_port;
    else if (addr->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6))
        at = &((struct sockaddr_in6 *)&copy)->sin6_port;
    else
        return real(fd, addr, len);
    if (ntohs(*at) != 69) return real(fd, addr, len);
    *at = htons((in_port_t)port);
    return real(fd, (struct sockaddr *)&copy, len);
}
