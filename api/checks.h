/* What every public call does first: reload the configuration and check
 * its arguments. */
#ifndef TFTPC_CHECKS_H
#define TFTPC_CHECKS_H

#include "tftpc.h"

/* Clears tftpc_cfg and reloads it; an unusable file leaves it all zero. */
void tftpc_reload_config(void);
/* 1..128 characters. */
bool tftpc_name_ok(const char *s);
/* timeout 0..30 and retry 0..40; logs the refused one. */
bool tftpc_range_ok(int timeout, int retry);
/* A private copy of a checked name, for the driver to trim in place. */
void tftpc_copy_name(char (&out)[TFTPC_NAME_SIZE], const char *s);

#endif
