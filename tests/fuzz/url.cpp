// The two names of a copy, one of them a URL. The input is split at its first
// newline into destination and source; the first byte says which one gets a
// "tftp://" in front, so the parser's deeper paths are reached at once.
#include <string.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "config/config.h"
#include "frontend/parse_url.h"
#include "support/test_host.h"
#include "targets.h"

namespace {

void fill_name(char (&field)[TFTPC_NAME_SIZE], const char *prefix, const uint8_t *p, size_t n)
{
    memset(field, 0, sizeof field);
    size_t pl = strlen(prefix);
    memcpy(field, prefix, pl);
    size_t room = TFTPC_NAME_MAX - pl;
    memcpy(field + pl, p, n < room ? n : room);
}

bool terminated(const char (&field)[TFTPC_NAME_SIZE])
{
    return memchr(field, '\0', sizeof field) != nullptr;
}

} // namespace

int fuzz_url(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 4096) return 0;
    th::reset();
    tftpc_cfg.log_on = 1;
    uint8_t mode = data[0];
    data++, size--;

    // Address literal: not NUL-terminated, exact-size block.
    {
        uint8_t *p = static_cast<uint8_t *>(malloc(size ? size : 1));
        if (size) memcpy(p, data, size);
        struct sockaddr_storage a;
        memset(&a, 0xa5, sizeof a);
        int r = get_ip6orip4_addr(reinterpret_cast<const char *>(p), (int)size, &a);
        FUZZ_CHECK(r == 0 || r == -1);
        if (r == 0) FUZZ_CHECK(a.ss_family == AF_INET || a.ss_family == AF_INET6);
        free(p);
    }
    // Host part of a URL body: a NUL-terminated text.
    {
        char *t = static_cast<char *>(malloc(size + 1));
        memcpy(t, data, size);
        t[size] = '\0';
        struct sockaddr_storage a;
        memset(&a, 0, sizeof a);
        int r = tftp_get_tftp_server_ip(t, &a);
        FUZZ_CHECK(r == -1 || (r >= 1 && r <= TFTPC_NAME_MAX && t[r] == '/'));
        char *u = strdup(t);
        delSpace(u);
        FUZZ_CHECK(strlen(u) <= size);
        FUZZ_CHECK(u[0] != ' ' && (u[0] == '\0' || u[strlen(u) - 1] != ' '));
        int c = tftpc_check_file_name(t);
        FUZZ_CHECK(c == 0 || c == 1);
        if (c == 1) FUZZ_CHECK(strlen(t) >= 1 && strlen(t) <= TFTPC_NAME_MAX);
        free(u);
        free(t);
    }

    // A per-call URL: the views stay inside the text and within their
    // limits; a bracketed host is resolved (numeric only, no lookup).
    {
        std::string_view text(reinterpret_cast<const char *>(data), size);
        tftp_url u;
        if (tftp_parse_url(text, &u)) {
            const char *lo = text.data(), *hi = text.data() + text.size();
            FUZZ_CHECK(u.host.size() >= 1 && u.host.size() <= TFTPC_NAME_MAX);
            FUZZ_CHECK(u.path.size() >= 1 && u.path.size() <= TFTPC_NAME_MAX);
            FUZZ_CHECK(u.host.data() >= lo && u.host.data() + u.host.size() <= hi);
            FUZZ_CHECK(u.path.data() >= lo && u.path.data() + u.path.size() == hi);
            if (u.bracketed) {
                struct sockaddr_storage a;
                int r = tftp_resolve_url(u, 69, &a);
                FUZZ_CHECK(r == -1 || a.ss_family == AF_INET6);
            }
        } else {
            FUZZ_CHECK(errno == EINVAL);
        }
    }

    // The whole pair, as the copy driver hands it over.
    const uint8_t *nl = static_cast<const uint8_t *>(memchr(data, '\n', size));
    size_t first = nl ? (size_t)(nl - data) : size;
    const uint8_t *second = nl ? nl + 1 : data + size;
    size_t second_len = nl ? size - first - 1 : 0;
    char dst[TFTPC_NAME_SIZE], src[TFTPC_NAME_SIZE];
    fill_name(dst, (mode & 3) == 1 ? "tftp://" : "", data, first);
    fill_name(src, (mode & 3) == 2 ? "tftp://" : "", second, second_len);

    tftpc_cfg.source_ifindex = (mode & 4) ? 3 : 0;
    if (mode & 8) th::host().ipv4[3] = 0x0100007f;
    tftp_tran_t req;
    tftp_tran_init(&req, -1, 1, 1, nullptr, 0);
    int r = tftp_get_tran_infor(dst, src, &req);
    FUZZ_CHECK(r == 0 || r == -1);
    FUZZ_CHECK(terminated(req.src_file) && terminated(req.dst_file));
    if (r == 0) {
        FUZZ_CHECK(req.operation == 1 || req.operation == 2);
        FUZZ_CHECK(req.server_addr.ss_family == AF_INET || req.server_addr.ss_family == AF_INET6);
        FUZZ_CHECK(strlen(req.src_file) >= 1 && strlen(req.dst_file) >= 1);
        // The staging name of a download stays within its field.
        if (req.operation == 2) {
            static const char *cwds[] = {"/", "/flash", "/a/very/long/working/directory/that/eats/room"};
            int a = tftp_get_absolute_patch_file(&req, cwds[(mode >> 4) % 3]);
            FUZZ_CHECK(a == 0 || a == -1);
            FUZZ_CHECK(terminated(req.dst_file));
            int t = tftp_get_temp_patch_file(&req);
            FUZZ_CHECK(t == 0 || t == -1);
            FUZZ_CHECK(terminated(req.temp_file) && terminated(req.base_name));
        }
    }
    tftpc_cfg.source_ifindex = 0;
    th::reset();
    return 0;
}
