/* Counted heap blocks: every allocation and release shows in g_mem_stat
 * (process-wide, updated atomically). */
#ifndef TFTPC_MEM_H
#define TFTPC_MEM_H

#include <stddef.h>
#include <stdint.h>

typedef struct tftp_mem_stat {
    uint32_t allocs;
    uint32_t alloc_fails;
    uint32_t frees;
} tftp_mem_stat_t;
static_assert(sizeof(tftp_mem_stat_t) == 12, "three 32-bit counters");

extern "C" tftp_mem_stat_t g_mem_stat;

/* Test hook: when > 0, the n-th counted allocation from now fails (ENOMEM). */
extern int tftp_mem_fail_nth;

/* Zero-filled block of size bytes, counted; NULL (errno ENOMEM) on failure. */
void *tftp_mem_alloc(size_t size);
/* Releases a counted block; NULL is ignored and not counted. */
void tftp_mem_free(void *p);

/* Owner of one counted block, released when it goes out of scope. */
template <typename T>
struct tftp_mem_owner {
    T *p = nullptr;
    tftp_mem_owner() = default;
    explicit tftp_mem_owner(size_t size) : p(static_cast<T *>(tftp_mem_alloc(size))) {}
    tftp_mem_owner(const tftp_mem_owner &) = delete;
    tftp_mem_owner &operator=(const tftp_mem_owner &) = delete;
    ~tftp_mem_owner() { tftp_mem_free(p); }
    T *get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
    void reset() { tftp_mem_free(p); p = nullptr; }
};

#endif
