// A server that has gone silent: a UDP port on 127.0.0.1 that takes
// requests and never answers.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tu {

struct SilentServer {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int port = 0;
    SilentServer()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;
    ~SilentServer() { close(fd); }
    // Throws away what has arrived.
    void drain()
    {
        char b[600];
        while (recv(fd, b, sizeof b, MSG_DONTWAIT) >= 0) {
        }
    }
    // True once a request arrived within ms.
    bool request_arrived(int ms)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[600];
        return recv(fd, buf, sizeof buf, 0) > 0;
    }
};

} // namespace tu
