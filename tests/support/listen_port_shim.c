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
    if (port <= 0 || port > 65535 || !addr) return real(fd, addr, len);

    struct sockaddr_storage copy;
    if (addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in in;
        memcpy(&in, addr, sizeof in);
        if (ntohs(in.sin_port) != 69) return real(fd, addr, len);
        in.sin_port = htons((unsigned short)port);
        memcpy(&copy, &in, sizeof in);
        return real(fd, (struct sockaddr *)&copy, sizeof in);
    }
    if (addr->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) {
        struct sockaddr_in6 in6;
        memcpy(&in6, addr, sizeof in6);
        if (ntohs(in6.sin6_port) != 69) return real(fd, addr, len);
        in6.sin6_port = htons((unsigned short)port);
        memcpy(&copy, &in6, sizeof in6);
        return real(fd, (struct sockaddr *)&copy, sizeof in6);
    }
    return real(fd, addr, len);
}
