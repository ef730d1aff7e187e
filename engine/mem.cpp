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
    if (p)
        g_mem_stat.allocs++;
    else
        g_mem_stat.alloc_fails++;
    return p;
}

void tftp_mem_free(void *p)
{
    if (!p) return;
    free(p);
    g_mem_stat.frees++;
}
