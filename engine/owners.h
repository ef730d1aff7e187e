/* Owners of a transfer's descriptors, released when they go out of scope. */
#ifndef TFTPC_OWNERS_H
#define TFTPC_OWNERS_H

#include <unistd.h>

#include "tftpc.h"

struct tftp_fd_owner {
    int fd = -1;
    tftp_fd_owner() = default;
    explicit tftp_fd_owner(int f) : fd(f) {}
    tftp_fd_owner(const tftp_fd_owner &) = delete;
    tftp_fd_owner &operator=(const tftp_fd_owner &) = delete;
    ~tftp_fd_owner() {
        if (fd >= 0) close(fd);
    }
    /* Hands the descriptor over, e.g. to check its close. */
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

struct tftp_epoll_owner {
    tftp_epoll_ctx_t *ctx = nullptr;
    tftp_epoll_owner() = default;
    tftp_epoll_owner(const tftp_epoll_owner &) = delete;
    tftp_epoll_owner &operator=(const tftp_epoll_owner &) = delete;
    ~tftp_epoll_owner() { tftp_epoll_destroy(ctx); }
};

#endif
