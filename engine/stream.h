/* The caller's descriptor of a transfer on a descriptor (a pipe, FIFO,
 * terminal or socket): reads and writes that wait for it in slices, so that
 * the transfer's cancel ends a wait for a reader or a writer too. */
#ifndef TFTPC_STREAM_H
#define TFTPC_STREAM_H

#include <sys/types.h>

struct tftp_stream {
    int fd;
    const volatile int *cancel; /* non-zero ends a wait (ECANCELED); may be NULL */
    int cancel_fd;              /* readable ends a wait; -1 none */
};

/* As tftp_read_full: until n bytes or the end of the file. -1 with errno
 * (ECANCELED when a cancel came while it waited). */
ssize_t tftp_stream_read(const tftp_stream *st, void *buf, size_t n);
/* As tftp_write_full: all n bytes, at most PIPE_BUF after each wait, so no
 * write blocks for long. -1 with errno (ECANCELED as above). */
ssize_t tftp_stream_write(const tftp_stream *st, const void *buf, size_t n);

struct tftp_settings;

/* A descriptor of the caller's set->local_fd for the transfer to use and
 * close, or -1 with errno. When it is no regular file, *st describes it and
 * *use points at st (the reads and writes then wait through it); else *use
 * is left alone. */
int tftp_stream_open(tftp_stream *st, const tftp_settings *set, const tftp_stream **use);

/* Through st when there is one, else tftp_read_full / tftp_write_full. */
ssize_t tftp_local_read(const tftp_stream *st, int fd, void *buf, size_t n);
ssize_t tftp_local_write(const tftp_stream *st, int fd, const void *buf, size_t n);

#endif
