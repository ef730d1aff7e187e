// Where a download's bytes go. A device, FIFO or descriptor link at the
// destination takes them directly (replacing it would break whatever the
// name stands for); anything else is staged in a file that this transfer
// alone creates, holds locked and, once complete, gives the destination's
// mode before the copy driver renames it into place.
#include "engine/staging.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/diag.h"

namespace {

constexpr char kProc[] = "/proc/";

bool starts_with_proc(const char *s) { return strncmp(s, kProc, sizeof kProc - 1) == 0; }

// A name inside /proc, or a link into it (/dev/stdout, /dev/fd/N): it stands
// for an open descriptor, whatever the descriptor refers to.
bool names_a_descriptor(const char *dst)
{
    if (starts_with_proc(dst)) return true;
    char target[sizeof kProc];
    ssize_t n = readlink(dst, target, sizeof target - 1);
    if (n < (ssize_t)sizeof kProc - 1) return false;
    target[n] = '\0';
    return starts_with_proc(target);
}

bool in_place_kind(mode_t m, const char *dst)
{
    if (S_ISDIR(m)) return false;
    return !S_ISREG(m) || names_a_descriptor(dst);
}

void say_busy(const char *dst)
{
    TFTP_CLI_OR_LOG("%% Another download to %s is in progress.\n", dst);
    errno = EBUSY;
}

// The process's umask without changing it (another thread may be creating
// files); where /proc cannot tell, it is read by setting it back at once.
mode_t current_umask()
{
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4096];
        size_t got = 0;
        ssize_t n;
        while (got < sizeof buf - 1 && (n = read(fd, buf + got, sizeof buf - 1 - got)) > 0) got += (size_t)n;
        close(fd);
        buf[got] = '\0';
        if (const char *at = strstr(buf, "\nUmask:")) return (mode_t)strtoul(at + 7, nullptr, 8) & 0777;
    }
    mode_t m = umask(022);
    umask(m);
    return m;
}

enum class leftover { removed, busy, failed };

// The name exists: a live transfer holds it locked; an unheld regular file
// is what a transfer that died left behind, and anything else is not a
// transfer's at all. Both of these are removed.
leftover clear_leftover(const char *temp, const char *dst)
{
    struct stat st;
    if (lstat(temp, &st) != 0) return errno == ENOENT ? leftover::removed : leftover::failed;
    if (!S_ISREG(st.st_mode)) {
        if (unlink(temp) != 0 && errno != ENOENT) return leftover::failed;
        return leftover::removed;
    }
    int old = open(temp, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (old < 0) return errno == ENOENT ? leftover::removed : leftover::failed;
    if (flock(old, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        close(old);
        if (e != EWOULDBLOCK) {
            errno = e;
            return leftover::failed;
        }
        say_busy(dst);
        return leftover::busy;
    }
    TFTP_LOG("removed the leftover staging file %s\n", temp);
    tftp_stage_remove(old, temp);
    close(old);
    return leftover::removed;
}

} // namespace

bool tftp_written_in_place(const char *dst)
{
    tftp_errno_keep keep;
    struct stat st;
    return stat(dst, &st) == 0 && in_place_kind(st.st_mode, dst);
}

int tftp_open_in_place(const char *dst)
{
    // Not waiting in open: nothing could cancel a wait for a FIFO's reader
    // or a line's carrier. A FIFO nobody reads fails at once (ENXIO).
    int fd = open(dst, O_WRONLY | O_TRUNC | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0 || fstat(fd, &st) != 0) {
        tftp_errno_keep keep;
        close(fd);
        return -1;
    }
    if (!in_place_kind(st.st_mode, dst)) {
        // Swapped for a plain file since it was looked at: that one would
        // be written without a staging file.
        close(fd);
        errno = EAGAIN;
        return -1;
    }
    return fd;
}

int tftp_stage_create(const char *temp, const char *dst)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
            // Another transfer took the new file for a leftover and will
            // remove it.
            int e = errno;
            close(fd);
            if (e != EWOULDBLOCK) {
                errno = e;
                return -1;
            }
            say_busy(dst);
            return -1;
        }
        if (errno != EEXIST) return -1;
        if (attempt == 1) break; // created again meanwhile: by a live transfer
        leftover l = clear_leftover(temp, dst);
        if (l != leftover::removed) return -1;
    }
    say_busy(dst);
    return -1;
}

bool tftp_stage_is_named(int fd, const char *name)
{
    struct stat own, now;
    if (fstat(fd, &own) != 0 || lstat(name, &now) != 0) return false;
    if (own.st_dev != now.st_dev || own.st_ino != now.st_ino) {
        errno = EBUSY;
        return false;
    }
    return true;
}

int tftp_stage_reader(int fd, const char *name)
{
    // Not waiting in open should the name stand for a FIFO now.
    tftp_fd_owner r(open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (r.fd < 0) return -1;
    struct stat own, got;
    if (fstat(fd, &own) != 0 || fstat(r.fd, &got) != 0) return -1;
    if (own.st_dev != got.st_dev || own.st_ino != got.st_ino) {
        errno = EBUSY;
        return -1;
    }
    if (fcntl(r.fd, F_SETFL, 0) != 0) return -1;
    return r.release();
}

void tftp_stage_remove(int fd, const char *name)
{
    tftp_errno_keep keep;
    if (tftp_stage_is_named(fd, name)) unlink(name);
}

int tftp_stage_take_mode(int fd, const char *dst)
{
    struct stat st;
    if (stat(dst, &st) != 0) return fchmod(fd, 0666 & ~current_umask());
    // Only root can give a file away; anyone else's download is its own.
    // Set-id bits are not carried over to new content.
    if (geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) return -1;
    return fchmod(fd, st.st_mode & 0777);
}
