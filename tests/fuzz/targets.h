// Fuzz targets. Each takes one input and returns 0; a broken invariant
// aborts, so libFuzzer and the replay driver both see it as a crash.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

// Once per process: private TMPDIR and dirty-ratio setting (as the tests
// get them), quiet host.
void fuzz_init();

// OACK and ERROR reading: tftp_param_option, tftp_parse_reply, tftp_error_text.
int fuzz_reply(const uint8_t *data, size_t size);
// Names and URLs: tftp_get_tran_infor, get_ip6orip4_addr, tftp_get_tftp_server_ip,
// delSpace, tftpc_check_file_name, the absolute and staging names, and the
// per-call URL parser (tftp_parse_url, tftp_resolve_url on IPv6 literals).
int fuzz_url(const uint8_t *data, size_t size);
// One whole transfer (download, pretest or upload) against server datagrams
// taken from the input.
int fuzz_transfer(const uint8_t *data, size_t size);

struct fuzz_target {
    const char *name; // also the seed directory tests/fuzz/<name>/
    int (*run)(const uint8_t *, size_t);
};
inline constexpr fuzz_target fuzz_targets[] = {
    {"reply", fuzz_reply},
    {"url", fuzz_url},
    {"transfer", fuzz_transfer},
};
