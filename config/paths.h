/* Opening the library's own files under TMPDIR (internal view). */
#ifndef TFTPC_PATHS_H
#define TFTPC_PATHS_H

#include <sys/types.h>

#include "tftpc.h"

/* Why tftp_open_private gave no descriptor. */
enum tftp_private_fault {
    TFTP_PRIVATE_NO_PATH,     /* no TMPDIR, too long, or a level missing: the caller logs */
    TFTP_PRIVATE_REFUSED,     /* an unsafe directory or not a regular file: logged already */
    TFTP_PRIVATE_OPEN_FAILED, /* open failed, errno says why: the caller decides */
};

/*
 * Opens $TMPDIR followed by name (see tftpc_make_path) for the library's
 * own use. TMPDIR is often shared by every local user, so the levels the
 * name adds below it must each be a real directory owned by the effective
 * user or root and writable by nobody else, and the file itself must be a
 * regular file: it is opened without following a link and without waiting
 * for a FIFO's peer. path (size bytes) receives the whole name.
 * The descriptor, or -1 with *fault set.
 */
int tftp_open_private(const char *name, int flags, mode_t mode, char *path, size_t size,
                      enum tftp_private_fault *fault);

#endif
