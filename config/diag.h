/*
 * The one diagnostic gate and the console gate. Both test their condition
 * before the arguments are evaluated, so a disabled line costs one branch.
 */
#ifndef TFTPC_DIAG_H
#define TFTPC_DIAG_H

#include "config/config.h"
#include "host/tftpc_host.h"

static inline bool tftp_log_on() { return debug_tftpc != 0 || tftpc_cfg.log_on != 0; }
static inline bool tftp_cli_on() { return tftpc_mode == 1; }

/* Debug line to the host log: level 7, module "TFTP", tag "DEBUG", flag 2. */
#define TFTP_LOG(...)                                                  \
    do {                                                               \
        if (tftp_log_on()) printk_syslog_ext(7, "TFTP", "DEBUG", 2, __VA_ARGS__); \
    } while (0)

/* Operator console line, only in interactive mode. */
#define TFTP_CLI(...)                                \
    do {                                             \
        if (tftp_cli_on()) cli_printf(__VA_ARGS__);  \
    } while (0)

/* A line meant for the operator: console in interactive mode, else the log. */
#define TFTP_CLI_OR_LOG(...)                        \
    do {                                            \
        if (tftp_cli_on()) cli_printf(__VA_ARGS__); \
        else TFTP_LOG(__VA_ARGS__);                 \
    } while (0)

#endif
