/* Configuration record, effective settings and switches (internal view). */
#ifndef TFTPC_CONFIG_H
#define TFTPC_CONFIG_H

#include "tftpc.h"

#ifdef __cplusplus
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
