/* Configuration record, effective settings and switches (internal view). */
#ifndef TFTPC_CONFIG_H
#define TFTPC_CONFIG_H

#include "tftpc.h"

#ifdef __cplusplus
/* Reads the configuration file (shared lock) into cfg: the bytes read, or
 * -1 when it could not be opened or locked. Touches no library state. */
ssize_t tftp_load_config(tftpc_cfg_t *cfg);

extern "C" {
#endif

/* Effective settings derived by tftpc_read_config. */
extern uint8_t tftpc_opt_support;
extern int32_t tftpc_timeout;
extern int32_t tftpc_blksize;
extern int32_t tftpc_port;
/* Console mode: 1 interactive, 0 quiet. */
extern int32_t tftpc_mode;

#ifdef __cplusplus
}
#endif

#endif
