// Paths of the library's two persistent files and their record locks.
#include "config/paths.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/diag.h"

namespace {

constexpr size_t kNone = (size_t)-1;

// Joins TMPDIR and name into buf (size bytes); false when it cannot be built.
bool join(char *buf, size_t size, const char *name, size_t *hlen)
{
    if (!buf || !name) return false;
    const char *home = getenv("TMPDIR");
    if (!home) return false;
    size_t h = strlen(home), n = strlen(name);
    if (h + n >= size) return false;
    memcpy(buf, home, h);
    memcpy(buf + h, name, n + 1);
    *hlen = h;
    return true;
}

// Nobody but the user and root can change what a safe level holds.
bool safe_level(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return S_ISDIR(st.st_mode) && (st.st_uid == geteuid() || st.st_uid == 0) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void close_keep_errno(int fd)
{
    int e = errno;
    close(fd);
    errno = e;
}

// Opens the directory that holds the last component of path. The part that
// TMPDIR names (up to its last '/', counting the name's leading one) is the
// host's choice and is opened as it stands. Each level below it is opened
// without following a link, one at a time, so nothing can be swapped in
// between the check and the use; it must be safe, and the last one is
// created (0700) when it is missing. A descriptor, or -1 with errno; when a
// level was refused, *refused is the length of its path (else 0).
int open_parent(char *path, size_t hlen, size_t *refused)
{
    *refused = 0;
    const char *final_slash = strrchr(path, '/');
    if (!final_slash) return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const size_t dir_end = (size_t)(final_slash - path);
    size_t base_end = kNone;
    for (size_t i = 0; i <= hlen && path[i]; i++)
        if (path[i] == '/') base_end = i;

    int dir;
    if (base_end == kNone) {
        dir = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        size_t len = base_end == 0 ? 1 : base_end;
        char keep = path[len];
        path[len] = '\0';
        dir = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        // A name that adds no level is placed in TMPDIR itself, which is
        // then the one level to create.
        if (dir < 0 && errno == ENOENT && base_end == dir_end && mkdir(path, 0700) == 0)
            dir = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        path[len] = keep;
    }
    if (dir < 0) return -1;

    size_t i = base_end == kNone ? 0 : base_end + 1;
    while (i < dir_end) {
        size_t j = i;
        while (j < dir_end && path[j] != '/') j++;
        if (j == i) {
            i++;
            continue;
        }
        size_t rest = j;
        while (rest < dir_end && path[rest] == '/') rest++;
        const bool last = rest == dir_end;
        char comp[NAME_MAX + 1];
        if (j - i > NAME_MAX) {
            close(dir);
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(comp, path + i, j - i);
        comp[j - i] = '\0';

        const int how = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(dir, comp, how);
        if (next < 0 && errno == ENOENT && last && (mkdirat(dir, comp, 0700) == 0 || errno == EEXIST))
            next = openat(dir, comp, how);
        if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
            *refused = j;
            errno = ENOTDIR;
        } else if (next >= 0 && !safe_level(next)) {
            close(next);
            next = -1;
            *refused = j;
            errno = EPERM;
        }
        close_keep_errno(dir);
        if (next < 0) return -1;
        dir = next;
        i = rest;
    }
    return dir;
}

} // namespace

extern "C" char *tftpc_make_path(char *buf, size_t size, const char *name)
{
    size_t hlen;
    if (!join(buf, size, name, &hlen)) return nullptr;
    const char *slash = strrchr(name, '/');
    if (!slash) return buf;
    // The walk sees the directory part only; on failure buf keeps it.
    size_t end = hlen + (size_t)(slash - name) + 1;
    char keep = buf[end];
    buf[end] = '\0';
    size_t refused;
    int dir = open_parent(buf, hlen, &refused);
    if (dir < 0) return nullptr;
    close(dir);
    buf[end] = keep;
    return buf;
}

int tftp_open_private(const char *name, int flags, mode_t mode, char *path, size_t size,
                      enum tftp_private_fault *fault)
{
    *fault = TFTP_PRIVATE_NO_PATH;
    size_t hlen;
    if (!join(path, size, name, &hlen)) return -1;
    size_t refused;
    int dir = open_parent(path, hlen, &refused);
    if (dir < 0) {
        if (refused) {
            TFTP_LOG_KEEP("unsafe directory %.*s (a link, or not the user's or root's, or writable by others), "
                          "not used.\n",
                          (int)refused, path);
            *fault = TFTP_PRIVATE_REFUSED;
        }
        return -1;
    }
    const char *slash = strrchr(path, '/');
    int fd = openat(dir, slash ? slash + 1 : path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    close_keep_errno(dir);
    struct stat st;
    // A link fails the open with ELOOP, a FIFO nobody reads (opened for
    // writing) with ENXIO; neither is the library's file.
    bool not_regular = fd < 0 ? errno == ELOOP || errno == ENXIO : fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    if (not_regular) {
        if (fd >= 0) close(fd);
        TFTP_LOG("%s is not a regular file, not used.\n", path);
        *fault = TFTP_PRIVATE_REFUSED;
        errno = EPERM;
        return -1;
    }
    if (fd < 0) *fault = TFTP_PRIVATE_OPEN_FAILED;
    return fd;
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
