/*
 * Standalone Linux host (libtftpc_host.so): the eleven services of
 * tftpc_host.h, configured by the environment, plus the one call a program
 * needs to turn SIGINT into the console's Ctrl+C, and one to move or silence
 * the console.
 *
 * Environment:
 *   TFTPC_LOG=stderr   log lines go to standard error instead of syslog(3)
 *                      (they go there also when no syslog socket listens)
 *   TFTPC_MGMT_VRF     device that stands for the management VRF
 *   TFTPC_HOME_ROOTFS, TFTPC_HOME_SATA, TFTPC_HOME_USB, TFTPC_HOME_TMP
 *                      storage homes (the last defaults to TMPDIR, then /tmp)
 */
#ifndef TFTPC_HOST_LINUX_H
#define TFTPC_HOST_LINUX_H

#include "tftpc_host.h"

#if defined(__GNUC__)
#define TFTPC_HOST_API __attribute__((visibility("default")))
#else
#define TFTPC_HOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Records one Ctrl+C: the next cli_getc_no_block returns 3. Only stores a
 * flag, so it may be called from a signal handler. A SIGINT that is blocked
 * and pending counts as well (cli_getc_no_block consumes it), so a program
 * can keep SIGINT blocked while the library waits and let the library's own
 * cancel path end the transfer. */
TFTPC_HOST_API void tftpc_host_interrupt(void);

/* Sends the console (cli_printf, cli_flush) to descriptor fd instead of
 * standard output; -1 discards it, STDOUT_FILENO (1) restores the default.
 * A program that runs the library in interactive mode only to have Ctrl+C
 * watched passes -1. */
TFTPC_HOST_API void tftpc_host_console(int fd);

#ifdef __cplusplus
}
#endif

#endif
