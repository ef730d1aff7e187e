/* Virtual-file internals. */
#ifndef TFTPC_VFS_H
#define TFTPC_VFS_H

#include "tftpc.h"

/* Creating an entry fails once tftpc_vfi_num has reached this: with 129 listed, the next open
   returns -1. */
#define TFTPC_VFI_MAX 129

extern int32_t tftpc_vfi_num;
extern int32_t tftpc_vf_seq;

int tftpc_vfs_open(const char *path, int flags, int oob, int timeout, int retry, int vrf_index);
int tftpc_vfs_close(int fd);
int tftpc_vf_close(tftpc_vf_t *vf);
int tftpc_vfi_destroy_vf(tftpc_vf_t *vf);

#endif
