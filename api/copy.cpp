// The exported one-call copy and the size pretest.
#include <errno.h>
#include <string.h>

#include "api/checks.h"
#include "config/diag.h"
#include "engine/mem.h"
#include "frontend/frontend.h"

namespace {

// Both names are checked before anything else happens.
bool names_ok(const char *src, const char *dst)
{
    const struct {
        const char *name, *which;
    } names[] = {{src, "src"}, {dst, "dst"}};
    // src is tested first and the loop stops at the first refusal, so two bad names give one line,
    // about src.
    for (const auto &n : names) {
        if (!tftpc_name_ok(n.name)) {
            TFTP_LOG("error: input %s is NULL or long than %d\n", n.which, TFTPC_NAME_MAX);
            errno = EINVAL;
            return false;
        }
    }
    return true;
}

// Works on a snapshot of the counters. In Use is allocations less frees, so 12 and 9 print 3.
void memory_report()
{
    const tftp_mem_stat_t m = g_mem_stat;
    TFTP_LOG("TFTP Dynamic Memory Usage\n");
    TFTP_LOG("  %-15s  %-8s  %-8s  %-8s  %-8s\n", "Memory Block", "Allocs(Fail)", "Allocs", "Free", "In Use");
    TFTP_LOG("  %-15s  %-12u  %-8u  %-8u  %-8u\n", "TFTP client", m.alloc_fails, m.allocs, m.frees,
             m.allocs - m.frees);
}

} // namespace

// Refusals come in the order names, then ranges, and return -1 before tftp_copy runs. The names
// must pass before they are copied into the local buffers, which the driver may change.
extern "C" int tftpc_copy_without_cache_ext(const char *src, const char *dst, int vrf_index, int timeout,
                                            int retry)
{
    if (!names_ok(src, dst)) return -1;
    tftpc_reload_config();
    char s[TFTPC_NAME_SIZE], d[TFTPC_NAME_SIZE];
    tftpc_copy_name(s, src);
    tftpc_copy_name(d, dst);
    TFTP_LOG("tftp copy.src [%s] dst[%s] vrf_index[%d] timeout[%d], retry[%d], errno[%d].\n", s, d, vrf_index,
             timeout, retry, errno);
    if (!tftpc_range_ok(timeout, retry)) return -1;

    tftp_tran_t tran;
    tftp_tran_init(&tran, vrf_index, timeout, retry, nullptr, 0);
    // tftp_copy takes the destination first, the reverse of this function's own parameters.
    int result = tftp_copy(d, s, &tran);
    // Kept because the report and the log lines below could change errno before the caller sees
    // it; both exits put it back.
    int err = errno;
    memory_report();
    if (result != 0) {
        TFTP_LOG("tftp copy failed, ret[%d] errno[%d].\n", result, err);
        errno = err;
        return result;
    }
    TFTP_LOG("tftp copy success, ret[%d]\n", 0);
    errno = err;
    return 0;
}

extern "C" int tftpc_copy_without_cache(const char *src, const char *dst, int vrf_index)
{
    return tftpc_copy_without_cache_ext(src, dst, vrf_index, TFTPC_SHORT_TIMEOUT, TFTPC_SHORT_RETRY);
}

// Same order of checks as the copy, with file_size tested for null before the configuration is
// touched. The request receives file_size and a final 1 where the copy passes null and 0.
extern "C" int tftpc_copy_without_cache_pretest(const char *src, const char *dst, int vrf_index, int timeout,
                                                int retry, unsigned int *file_size)
{
    if (!names_ok(src, dst)) return -1;
    if (!file_size) {
        TFTP_LOG("error: input file size address is NULL \n");
        errno = EINVAL;
        return -1;
    }
    tftpc_reload_config();
    char s[TFTPC_NAME_SIZE], d[TFTPC_NAME_SIZE];
    tftpc_copy_name(s, src);
    tftpc_copy_name(d, dst);
    TFTP_LOG("tftp copy.src [%s] dst[%s] vrf_index[%d], errno[%d].\n", s, d, vrf_index, errno);
    if (!tftpc_range_ok(timeout, retry)) return -1;

    tftp_tran_t tran;
    tftp_tran_init(&tran, vrf_index, timeout, retry, file_size, 1);
    // tftpc_mode outlives this call, so the old value is kept and restored below; there is no
    // return in between that could skip it.
    const int saved_mode = tftpc_mode;
    tftpc_set_mode(0); // the pretest never talks to the console
    int result = tftp_copy(d, s, &tran);
    int err = errno;
    if (result != 0)
        TFTP_LOG("tftp pretest failed, ret[%d] errno[%d].\n", result, err);
    else {
        TFTP_LOG("tftp pretest , file size[%u].\n", *file_size);
        TFTP_LOG("tftp pretest success, ret[%d]\n", 0);
    }
    tftpc_set_mode(saved_mode);
    errno = err;
    return result;
}
