#include "engine/mem.h"

#include <errno.h>
#include <stdlib.h>

extern "C" {
__attribute__((visibility("hidden"))) tftp_mem_stat_t g_mem_stat;
}
int tftp_mem_fail_nth;

void *tftp_mem_alloc(size_t size)
{
    void *p = nullptr;
    if (tftp_mem_fail_nth > 0 && --tftp_mem_fail_nth == 0)
        errno = ENOMEM;
    else
        p = calloc(1, size);
    // Two threads may run per-call transfers at once: the counters are
    // process-wide and updated atomically.
    __atomic_fetch_add(p ? &g_mem_stat.allocs : &g_mem_stat.alloc_fails, 1, __ATOMIC_RELAXED);
    return p;
}

void tftp_mem_free(void *p)
{
    if (!p) return;
    free(p);
    __atomic_fetch_add(&g_mem_stat.frees, 1, __ATOMIC_RELAXED);
}
