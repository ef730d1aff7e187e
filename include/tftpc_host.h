/*
 * Services the library takes from its host process. The library declares
 * them and links against the host's copies; a standalone Linux build gets
 * them from libtftpc_host.so, the tests from a recording fake.
 */
#ifndef TFTPC_HOST_H
#define TFTPC_HOST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One diagnostic line; the library always passes 7, "TFTP", "DEBUG", 2. */
int printk_syslog_ext(int level, const char *module, const char *tag, int flag, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
/* Operator console of the command that started the operation. */
int cli_printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int cli_flush(void);
/* Next key without blocking; only the value 3 (Ctrl+C) means anything. */
int cli_getc_no_block(void);
/* VRF index of that name, -1 when none. */
int lsm_vrf_name2index(const char *name);
/* First IPv4 address of the interface in network byte order; 0 = none. */
uint32_t lsm_netif_get_first_ip_by_index(int ifindex);
/* First IPv6 address into the 16-byte out; non-zero = found. */
int lsm_ipv6_get_first_addr(int ifindex, void *out);
/* Home directory of one kind of storage into buf (size 129); -1 = absent. */
int fs_get_rootfs_home(char *buf, int size);
int fs_get_sata_home(char *buf, int size);
int fs_get_usb_home(char *buf, int size);
int fs_get_tmp_home(char *buf, int size);

#ifdef __cplusplus
}
#endif

#endif
