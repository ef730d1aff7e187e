// Paths of the library's two persistent files and their record locks.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tftpc.h"

extern "C" char *tftpc_make_path(char *buf, size_t size, const char *name)
{
    if (!buf || !name) return nullptr;
    const char *home = getenv("TMPDIR");
    if (!home) return nullptr;
    size_t hlen = strlen(home), nlen = strlen(name);
    if (hlen + nlen >= size) return nullptr;
    memcpy(buf, home, hlen + 1);

    const char *slash = strrchr(name, '/');
    if (!slash) {
        memcpy(buf + hlen, name, nlen + 1);
        return buf;
    }
    // Only the last directory level is created; its parent must exist.
    size_t dlen = (size_t)(slash - name) + 1;
    memcpy(buf + hlen, name, dlen);
    buf[hlen + dlen] = '\0';
    if (access(buf, F_OK) != 0 && mkdir(buf, 0700) != 0) return nullptr;
    memcpy(buf + hlen + dlen, slash + 1, nlen - dlen + 1);
    return buf;
}

extern "C" int file_lock(int fd, int cmd, short type, off_t start, short whence, off_t len)
{
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = whence;
    lock.l_start = start;
    lock.l_len = len;
    return fcntl(fd, cmd, &lock);
}
