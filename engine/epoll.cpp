// Socket wait around one epoll instance per transfer, a one-shot wait, and
// the console's Ctrl+C.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include "config/diag.h"
#include "engine/epoll.h"
#include "tftpc.h"

extern "C" {
tftp_epoll_ctx_t tftp_epoll_t;
}

namespace {

constexpr int kCtrlC = 3;

// The wait limit in milliseconds. A negative limit (a server's OACK can
// announce one) would make epoll_wait block for ever, and seconds x 1000 in
// 32 bits wraps to a negative value above INT_MAX / 1000 seconds: both are
// bounded here, below 0 to "return at once", above to the largest limit.
int wait_ms(int32_t seconds)
{
    if (seconds <= 0) return 0;
    if (seconds > INT_MAX / 1000) return INT_MAX / 1000 * 1000;
    return seconds * 1000;
}

} // namespace

extern "C" tftp_epoll_ctx_t *tftp_epoll_create(void)
{
    // Not counted in g_mem_stat: the memory report covers the working block
    // and the transfer buffers only.
    auto *ctx = static_cast<tftp_epoll_ctx_t *>(calloc(1, sizeof(tftp_epoll_ctx_t)));
    if (!ctx) return nullptr;
    ctx->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (ctx->epfd < 0) {
        tftp_errno_keep keep;
        free(ctx);
        return nullptr;
    }
    ctx->first_wait = 1;
    return ctx;
}

extern "C" int tftp_epoll(tftp_epoll_ctx_t *ctx, uint32_t events)
{
    return tftp_epoll_ms(ctx, events, ctx ? wait_ms(ctx->timeout) : 0);
}

int tftp_epoll_ms(tftp_epoll_ctx_t *ctx, uint32_t events, int ms)
{
    if (!ctx) {
        errno = EINVAL;
        return -1;
    }
    if (ctx->_client_fd[0] < 0) {
        TFTP_LOG("(%s) socket not create, _client_fd(%d).\n", "tftp_epoll", ctx->_client_fd[0]);
        return -1;
    }
    for (int i = 0; i < TFTP_EPOLL_MAX && ctx->_client_fd[i] != 0; i++) {
        struct epoll_event *ev = &ctx->events[i];
        memset(ev, 0, sizeof *ev);
        ev->data.fd = ctx->_client_fd[i];
        if (events & 1) ev->events |= EPOLLIN;
        if (events & 2) ev->events |= EPOLLOUT;
        if (ctx->first_wait) {
            int r = epoll_ctl(ctx->epfd, EPOLL_CTL_ADD, ctx->_client_fd[i], ev);
            if (r < 0) {
                TFTP_LOG("(%s) epoll_ctl, fd set failed [%d](%d)[%d] %s.\n", "tftp_epoll", i,
                         ctx->_client_fd[i], r, strerror(errno));
                return -1;
            }
        } else {
            int r = epoll_ctl(ctx->epfd, EPOLL_CTL_MOD, ctx->_client_fd[i], ev);
            if (r < 0) {
                TFTP_LOG("(%s) epoll_ctl MOD, fd set failed [%d](%d)[%d] %s.\n", "tftp_epoll", i,
                         ctx->_client_fd[i], r, strerror(errno));
                return -1;
            }
        }
    }
    ctx->first_wait = 0;
    ctx->nready = epoll_wait(ctx->epfd, ctx->events, TFTP_EPOLL_MAX, ms);
    return ctx->nready;
}

int tftp_epoll_wait_ms(tftp_epoll_ctx_t *ctx, int ms)
{
    if (!ctx || ctx->first_wait) return tftp_epoll_ms(ctx, 1, ms);
    ctx->nready = epoll_wait(ctx->epfd, ctx->events, TFTP_EPOLL_MAX, ms);
    return ctx->nready;
}

int tftp_epoll_wait_us(tftp_epoll_ctx_t *ctx, int64_t us)
{
    if (us < 0) us = 0;
    if (ctx && !ctx->first_wait) {
        const struct timespec ts = {(time_t)(us / 1000000), (long)(us % 1000000) * 1000};
        ctx->nready = epoll_pwait2(ctx->epfd, ctx->events, TFTP_EPOLL_MAX, &ts, nullptr);
        if (ctx->nready >= 0 || errno != ENOSYS) return ctx->nready;
    }
    const int64_t ms = (us + 999) / 1000;
    return tftp_epoll_wait_ms(ctx, ms > INT_MAX ? INT_MAX : (int)ms);
}

extern "C" int tftp_epoll_event(tftp_epoll_ctx_t *ctx, int fd, uint32_t mask)
{
    if (!ctx || ctx->nready <= 0) return 0;
    int n = ctx->nready < TFTP_EPOLL_MAX ? ctx->nready : TFTP_EPOLL_MAX;
    for (int i = 0; i < n; i++)
        if (ctx->events[i].data.fd == fd) return (ctx->events[i].events & mask) ? 1 : 0;
    return 0;
}

extern "C" int tftp_epoll_destroy(tftp_epoll_ctx_t *ctx)
{
    if (!ctx) return -1;
    if (ctx->epfd >= 0) close(ctx->epfd);
    free(ctx);
    return 0;
}

extern "C" int tftp_epoll_direct(int fd, uint32_t events, int timeout)
{
    if (fd < 0) {
        TFTP_LOG("(%s) socket not create, _client_fd(%d).\n", "tftp_epoll_direct", fd);
        return -1;
    }
    int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) return -1;

    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.data.fd = fd;
    if (events & (1 | 8 | 32)) ev.events |= EPOLLIN;
    if (events & (2 | 16)) ev.events |= EPOLLOUT;
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        tftp_errno_keep keep;
        close(epfd);
        return -1;
    }
    // Room for the ready events lives on the stack: nothing to run out of.
    struct epoll_event ready[TFTP_EPOLL_MAX];
    int n = epoll_wait(epfd, ready, TFTP_EPOLL_MAX, wait_ms(timeout));
    for (int i = 0; i < n; i++) {
        if (ready[i].data.fd == fd) {
            if (ready[i].events & EPOLLIN)
                TFTP_LOG("(%s) _client_fd(%d) can read.\n", "tftp_epoll_direct", fd);
            break;
        }
    }
    tftp_errno_keep keep;
    close(epfd);
    return n;
}

extern "C" int tftp_is_interrupt(void) { return cli_getc_no_block() == kCtrlC ? 1 : 0; }
