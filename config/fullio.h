/* Whole reads and writes of a descriptor, for the library's own files (the
 * configuration and statistics records) and the engine's local file. */
#ifndef TFTPC_FULLIO_H
#define TFTPC_FULLIO_H

#include <sys/types.h>

/* read(2) until n bytes or the end of the file, and write(2) until all n
 * bytes are out; both retry EINTR. -1 with errno on failure. */
ssize_t tftp_read_full(int fd, void *buf, size_t n);
ssize_t tftp_write_full(int fd, const void *buf, size_t n);

#endif
