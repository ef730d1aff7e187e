// The per-call transfers on a descriptor the caller owns: a download written
// to it as the data comes, an upload read from it to its end.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "api/xfer.h"

int tftp_fd_fit(int fd, bool writing)
{
    const int fl = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (fl < 0) return EBADF;
    const int mode = fl & O_ACCMODE;
    if (mode != O_RDWR && mode != (writing ? O_WRONLY : O_RDONLY)) return EBADF;
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    // Checked before the request, which would already create or truncate
    // the remote file.
    if (!writing && S_ISDIR(st.st_mode)) return EISDIR;
    return 0;
}

extern "C" int tftpc_get_fd(const char *url, int fd, const tftpc_xfer_opts_t *o, tftpc_xfer_result_t *r)
{
    return tftp_xfer_on_fd(o, url, fd, 2, r);
}

extern "C" int tftpc_put_fd(int fd, const char *url, const tftpc_xfer_opts_t *o, tftpc_xfer_result_t *r)
{
    return tftp_xfer_on_fd(o, url, fd, 1, r);
}
