/*
 * The one diagnostic gate and the console gate. Both test their condition
 * before the arguments are evaluated, so a disabled line costs one branch.
 */
#ifndef TFTPC_DIAG_H
#define TFTPC_DIAG_H

#include <errno.h>

#include "config/config.h"
#include "engine/settings.h"
#include "tftpc_host.h"

/* A per-call transfer answers from its own settings; the existing calls
 * read the process-wide switches. */
static inline bool tftp_log_on() { return tftp_call ? tftp_call->log : debug_tftpc != 0 || tftpc_cfg.log_on != 0; }
static inline bool tftp_cli_on() { return tftp_call ? tftp_call->console : tftpc_mode == 1; }
static inline bool tftp_stats_on() { return tftp_call ? tftp_call->stat_on : tftpc_cfg.stat_on != 0; }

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

/* Puts errno back when it goes out of scope, so logging and clean-up
 * after a failure leave the caller the failure's own reason. */
struct tftp_errno_keep {
    int e = errno;
    ~tftp_errno_keep() { errno = e; }
};

/* A debug line that leaves errno as it was. */
#define TFTP_LOG_KEEP(...)        \
    do {                          \
        tftp_errno_keep keep_;    \
        TFTP_LOG(__VA_ARGS__);    \
    } while (0)

#endif
