// The verify callback of a download: the caller's last word on the data
// before it replaces anything.
#include "frontend/verify.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/diag.h"
#include "engine/settings.h"

int tftp_verify_download(const tftp_settings *set, int fd, uint64_t written)
{
    if (!set->verify) return 0;
    uint64_t size = written;
    if (fd >= 0) {
        struct stat st;
        if (lseek(fd, 0, SEEK_SET) != 0 || fstat(fd, &st) != 0) return errno;
        size = (uint64_t)st.st_size;
    }
    int e = set->verify(set->verify_arg, fd, size);
    if (e == 0) return 0;
    // A callback that answers -1 out of habit still refuses.
    if (e < 0) e = EBADMSG;
    TFTP_LOG("the verify callback refused the %llu bytes received, %s.\n", (unsigned long long)size, strerror(e));
    return e;
}
