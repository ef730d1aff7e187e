// Storage homes, named by the environment.
#include <stdlib.h>
#include <string.h>

#include "host/tftpc_host_linux.h"

// Copies the directory into buf; -1 when it is not set or does not fit.
static int home_from(const char *dir, char *buf, int size)
{
    if (buf == nullptr || size <= 0) return -1;
    if (dir == nullptr || dir[0] == '\0') return -1;
    size_t len = strlen(dir);
    // The terminator needs a byte too: "/tmp" has length 4, so size 5 takes it and size 4 is
    // refused. A refusal leaves buf untouched, never a truncated path.
    if (len >= (size_t)size) return -1;
    memcpy(buf, dir, len + 1);
    return 0;
}

extern "C" TFTPC_HOST_API int fs_get_rootfs_home(char *buf, int size)
{
    return home_from(getenv("TFTPC_HOME_ROOTFS"), buf, size);
}

extern "C" TFTPC_HOST_API int fs_get_sata_home(char *buf, int size)
{
    return home_from(getenv("TFTPC_HOME_SATA"), buf, size);
}

extern "C" TFTPC_HOST_API int fs_get_usb_home(char *buf, int size)
{
    return home_from(getenv("TFTPC_HOME_USB"), buf, size);
}

extern "C" TFTPC_HOST_API int fs_get_tmp_home(char *buf, int size)
{
    const char *dir = getenv("TFTPC_HOME_TMP");
    // An empty variable counts as unset and falls through to the next choice, so dir is never
    // empty below and only buf or size can make this call fail.
    if (dir == nullptr || dir[0] == '\0') dir = getenv("TMPDIR");
    if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
    return home_from(dir, buf, size);
}
