/*
 * The diagnostic gate and the console gate, and the switches behind them.
 * Both test their condition before the arguments are evaluated, so a
 * disabled line costs one branch.
 */
#ifndef TFTPC_DIAG_H
#define TFTPC_DIAG_H

#include <errno.h>

#include "config/config.h"
#include "tftpc_host.h"

/* The three switches a per-call transfer sets for itself: debug lines,
 * console output and the statistics clock. */
struct tftp_gates {
    bool log;
    bool console;
    bool stats;
};

/* The switches in force on this thread: those of the per-call transfer
 * running on it (tftp_gates_scope), else the process-wide ones the existing
 * calls read (debug_tftpc or the configuration's log_on, tftpc_mode 1,
 * the configuration's stat_on). One copy each, called from every line. */
bool tftp_log_on();
bool tftp_cli_on();
bool tftp_stats_on();
/* True while a per-call transfer runs on this thread. */
bool tftp_gates_per_call();

/* Makes g the thread's switches for the guard's scope. */
struct tftp_gates_scope {
    const tftp_gates *prev;
    explicit tftp_gates_scope(const tftp_gates *g);
    ~tftp_gates_scope();
    tftp_gates_scope(const tftp_gates_scope &) = delete;
    tftp_gates_scope &operator=(const tftp_gates_scope &) = delete;
};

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
