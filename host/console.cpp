// Console service: standard output (or a descriptor the program picks), and
// SIGINT as the Ctrl+C key.
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "host/tftpc_host_linux.h"

// Set from a signal handler or another thread, read and cleared on the
// library's thread.
static std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from signal handlers");

extern "C" TFTPC_HOST_API void tftpc_host_interrupt(void) { g_interrupted.store(1); }

// Where console output goes: standard output through stdio (the default),
// another descriptor written at once, or nowhere (-1).
static int g_console_fd = STDOUT_FILENO;

extern "C" TFTPC_HOST_API void tftpc_host_console(int fd)
{
    if (g_console_fd == STDOUT_FILENO) fflush(stdout);
    g_console_fd = fd < 0 ? -1 : fd;
}

extern "C" TFTPC_HOST_API int cli_printf(const char *fmt, ...)
{
    if (g_console_fd < 0) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = g_console_fd == STDOUT_FILENO ? vprintf(fmt, ap) : vdprintf(g_console_fd, fmt, ap);
    va_end(ap);
    return n;
}

extern "C" TFTPC_HOST_API int cli_flush(void) { return g_console_fd == STDOUT_FILENO ? fflush(stdout) : 0; }

// A SIGINT the program keeps blocked while the library runs stays pending:
// take it here, so the wait in progress is not interrupted by a handler and
// the transfer ends through the library's own Ctrl+C path.
static bool take_pending_sigint()
{
    sigset_t pending;
    if (sigpending(&pending) != 0 || sigismember(&pending, SIGINT) != 1) return false;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGINT);
    struct timespec zero = {0, 0};
    return sigtimedwait(&only, nullptr, &zero) == SIGINT;
}

// The library asks before every wait, that is once per block. Looking at the
// pending signals costs a system call, so during a fast transfer it is done
// at most every 20 ms (the clock is read through the vDSO, without one);
// when the server is slow every call looks, so Ctrl+C is never delayed by
// more than that.
static bool sigint_check_due()
{
    static struct timespec last;
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &now) != 0) return true;
    int64_t ms = (int64_t)(now.tv_sec - last.tv_sec) * 1000 + (now.tv_nsec - last.tv_nsec) / 1000000;
    if (ms >= 0 && ms < 20) return false;
    last = now;
    return true;
}

extern "C" TFTPC_HOST_API int cli_getc_no_block(void)
{
    if (g_interrupted.exchange(0) != 0) return 3;
    if (sigint_check_due() && take_pending_sigint()) return 3;
    return -1;
}
