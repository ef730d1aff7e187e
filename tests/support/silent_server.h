// A server that has gone silent: a UDP port that takes requests and never
// answers, on a loopback address of the test's own (own_loopback).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "loopback.h"

namespace tu {

struct SilentServer {
    std::string host = own_loopback();
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int port = 0;
    SilentServer()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;
    ~SilentServer() { close(fd); }
    // "tftp://HOST:PORT/"
    std::string url() const { return "tftp://" + host + ":" + std::to_string(port) + "/"; }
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
