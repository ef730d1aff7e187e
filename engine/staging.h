/* A download's local file: the destination written in place, or a staging
 * file that the transfer owns from its creation to the rename. */
#ifndef TFTPC_STAGING_H
#define TFTPC_STAGING_H

#include "engine/owners.h"
#include "tftpc.h"

/* What the copy driver keeps of a download between the engine's end and the
 * rename: a second descriptor of the staging file, so that its lock outlives
 * the engine's own descriptor. */
struct tftp_stage {
    tftp_fd_owner file;  /* staging file, locked; -1 when there is none */
    tftp_fd_owner reader; /* a read-only descriptor of it for a verify callback; -1 none */
    bool direct = false; /* the destination itself was written */
};

/* True when dst exists and is written in place rather than replaced: a
 * device, FIFO or socket, or a link into /proc (a descriptor of this
 * process, like /dev/stdout). A directory is neither. */
bool tftp_written_in_place(const char *dst);

/* Opens dst for writing in place; -1 with errno when it cannot be, or when
 * it is no longer what tftp_written_in_place saw. */
int tftp_open_in_place(const char *dst);

/* Creates temp (mode 0600, never through a link) and locks it for the
 * transfer's life. A name held by a live transfer fails with EBUSY; an
 * unheld one is a leftover and is removed, then the create is tried once
 * more. The descriptor, or -1 with errno. */
int tftp_stage_create(const char *temp, const char *dst);

/* True when name is still the file open at fd; otherwise false with errno
 * (EBUSY: another file has taken the name). */
bool tftp_stage_is_named(int fd, const char *name);

/* A read-only descriptor of the staging file open at fd under name; -1
 * with errno (EBUSY when name is another file now). */
int tftp_stage_reader(int fd, const char *name);

/* Removes name when it is still the file at fd; errno is kept. */
void tftp_stage_remove(int fd, const char *name);

/* Gives the staging file at fd what the file it replaces has: the mode of
 * an existing dst (and, as root, its owner and group), else 0666 less the
 * umask. 0, or -1 with errno. */
int tftp_stage_take_mode(int fd, const char *dst);

#endif
