/*
 * Reloads the shared configuration record and vets a caller's name and numbers before a transfer
 * uses them. tftpc_copy_name tests neither null nor length: it cuts at TFTPC_NAME_MAX, so a name
 * must pass tftpc_name_ok first or it could be shortened unnoticed.
 */
#include "api/checks.h"

#include <string.h>

#include "config/diag.h"

void tftpc_reload_config(void)
{
    memset(&tftpc_cfg, 0, sizeof tftpc_cfg);
    if (tftpc_read_config() < 0) {
        memset(&tftpc_cfg, 0, sizeof tftpc_cfg);
        // The cleared record's log switch is off: only the debug switch counts.
        if (debug_tftpc) TFTP_LOG("read config error\n");
    }
}

bool tftpc_name_ok(const char *s) { return s && s[0] != '\0' && strnlen(s, TFTPC_NAME_SIZE) <= TFTPC_NAME_MAX; }

bool tftpc_range_ok(int timeout, int retry)
{
    if (timeout < 0 || timeout > TFTPC_MAX_CALL_TIMEOUT) {
        TFTP_LOG("error:timeout  input error.\n");
        return false;
    }
    if (retry < 0 || retry > TFTPC_MAX_CALL_RETRY) {
        TFTP_LOG("error:trytime input error.\n");
        return false;
    }
    return true;
}

void tftpc_copy_name(char (&out)[TFTPC_NAME_SIZE], const char *s)
{
    size_t n = strnlen(s, TFTPC_NAME_MAX);
    memcpy(out, s, n);
    out[n] = '\0';
}
