/*
 * tftpc_opts.h - the numbers and names the library and its callers share:
 * where the library keeps its files, the ranges it takes, its defaults.
 * Macros only; tftpc.h includes this header.
 */
#ifndef TFTPC_OPTS_H
#define TFTPC_OPTS_H

/* The library's files, below $TMPDIR. */
#define TFTPC_CONFIG_NAME "/app/tftpc/tftpc_config.dat"
#define TFTPC_STAT_NAME "/app/tftpc/tftpc_stat.dat"

/* Configuration record: a value outside its range (0 included) means the
 * default. */
#define TFTPC_MIN_PORT 1025
#define TFTPC_MAX_PORT 65534
#define TFTPC_DEFAULT_PORT 69
#define TFTPC_MIN_BLKSIZE 1
#define TFTPC_MAX_BLKSIZE 4096
#define TFTPC_DEFAULT_BLKSIZE 1408
/* The timeout option sent to the server, in seconds. */
#define TFTPC_MIN_TIMEOUT 1
#define TFTPC_MAX_TIMEOUT 60
#define TFTPC_DEFAULT_TIMEOUT 5

/* Reply timeout (seconds) and retry count that the _ext calls accept, from
 * 0; and what the short forms use. */
#define TFTPC_MAX_CALL_TIMEOUT 30
#define TFTPC_MAX_CALL_RETRY 40
#define TFTPC_SHORT_TIMEOUT 1
#define TFTPC_SHORT_RETRY 30

/* The per-call interface (tftpc_xfer_opts_t): reply timeout, also the
 * timeout option sent, in seconds; retry count; block size (RFC 2348). */
#define TFTPC_XFER_MIN_TIMEOUT 1
#define TFTPC_XFER_MAX_TIMEOUT 255
#define TFTPC_XFER_MAX_RETRY 255
#define TFTPC_XFER_MIN_BLKSIZE 8
#define TFTPC_XFER_MAX_BLKSIZE 65464

/* The VRF name under which the library asks the host (lsm_vrf_name2index)
 * for the management VRF. */
#define TFTPC_MGMT_VRF_NAME "&#~_hidden_vrf_mgmt_0_@^$"

#endif /* TFTPC_OPTS_H */
