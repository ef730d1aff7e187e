/* A download's verify callback, run between the complete transfer and the
 * placement of its file. */
#ifndef TFTPC_VERIFY_H
#define TFTPC_VERIFY_H

#include <stdint.h>

struct tftp_settings;

/* Asks set's verify callback, when it has one, whether to keep the data:
 * fd a read-only descriptor of the complete staging file (rewound; its size
 * from the file), or -1 for data written in place, of which written bytes
 * went out. 0 to keep it, else the errno value of the refusal. */
int tftp_verify_download(const tftp_settings *set, int fd, uint64_t written);

#endif
