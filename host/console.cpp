// Console service: standard output, and SIGINT as the Ctrl+C key.
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include "host/tftpc_host_linux.h"

// Set from a signal handler, read and cleared on the library's thread.
static volatile sig_atomic_t g_interrupted = 0;

extern "C" TFTPC_HOST_API void tftpc_host_interrupt(void) { g_interrupted = 1; }

extern "C" TFTPC_HOST_API int cli_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

extern "C" TFTPC_HOST_API int cli_flush(void) { return fflush(stdout); }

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
    if (g_interrupted) {
        g_interrupted = 0;
        return 3;
    }
    if (sigint_check_due() && take_pending_sigint()) return 3;
    return -1;
}
