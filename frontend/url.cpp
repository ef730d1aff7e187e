// "tftp://host/file" names of the copy calls: direction, numeric server
// address, remote name, and the local address the transfer binds to. The
// grammar is the numeric mode of frontend/parse_url; the server port comes
// from the configuration, never from the URL.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "config/diag.h"
#include "frontend/frontend.h"
#include "frontend/parse_url.h"

namespace {

constexpr size_t kMarkLen = sizeof TFTP_URL_MARK - 1;

sockaddr_in *as_in(struct sockaddr_storage *a) { return reinterpret_cast<sockaddr_in *>(a); }
sockaddr_in6 *as_in6(struct sockaddr_storage *a) { return reinterpret_cast<sockaddr_in6 *>(a); }

// Logs one address line with the address in text form; nothing when
// logging is off.
void log_addr(const char *fmt, int family, const void *bytes)
{
    if (!tftp_log_on()) return;
    char text[INET6_ADDRSTRLEN] = "";
    if (!inet_ntop(family, bytes, text, sizeof text)) text[0] = '\0';
    printk_syslog_ext(7, "TFTP", "DEBUG", 2, fmt, text);
}

// The request's source address: the configured address, or the first
// address of the configured interface in the server's family.
int tftp_get_source_addr(tftp_tran_t *req)
{
    if (tftpc_cfg.source_ifindex == 0) {
        memcpy(&req->source_addr, &tftpc_cfg.source_addr, sizeof req->source_addr);
        if (req->source_addr.ss_family == AF_INET6)
            log_addr("tftp get source ipv6 address[%s]\n", AF_INET6, &as_in6(&req->source_addr)->sin6_addr);
        else if (req->source_addr.ss_family == AF_INET)
            log_addr("tftp get source ipv4 address[%s]\n", AF_INET, &as_in(&req->source_addr)->sin_addr);
        return 0;
    }

    memset(&req->source_addr, 0, sizeof req->source_addr);
    if (req->server_addr.ss_family == AF_INET) {
        uint32_t ip = lsm_netif_get_first_ip_by_index(tftpc_cfg.source_ifindex);
        if (ip != 0) {
            as_in(&req->source_addr)->sin_family = AF_INET;
            as_in(&req->source_addr)->sin_addr.s_addr = ip;
            log_addr("ipv4 address[%s]\n", AF_INET, &as_in(&req->source_addr)->sin_addr);
            return 0;
        }
    } else if (req->server_addr.ss_family == AF_INET6) {
        // A scratch copy, so a failed query leaves the record's address zero.
        uint8_t ip6[16] = {};
        if (lsm_ipv6_get_first_addr(tftpc_cfg.source_ifindex, ip6) != 0) {
            as_in6(&req->source_addr)->sin6_family = AF_INET6;
            memcpy(&as_in6(&req->source_addr)->sin6_addr, ip6, sizeof ip6);
            log_addr("ipv6 address[%s]\n", AF_INET6, &as_in6(&req->source_addr)->sin6_addr);
            return 0;
        }
    }
    TFTP_LOG("tftp get source address failed!");
    return -1;
}

} // namespace

extern "C" int get_ip6orip4_addr(const char *text, int len, struct sockaddr_storage *addr)
{
    if (!text || !addr || len < 1 || len > TFTPC_NAME_MAX) return -1;
    // The text need not be terminated: read at most len bytes of it.
    return tftp_url_numeric_literal(std::string_view(text, strnlen(text, (size_t)len)), addr) ? 0 : -1;
}

extern "C" int tftp_get_tftp_server_ip(const char *text, struct sockaddr_storage *addr)
{
    if (!text || !addr) return -1;
    size_t host_len = 0;
    switch (tftp_url_numeric_host(std::string_view(text, strnlen(text, TFTPC_NAME_SIZE)), addr, &host_len)) {
    case TFTPC_URL_OK:
        return (int)host_len;
    case TFTPC_URL_HOST:
        TFTP_LOG("Error: host or address is too long!\n");
        return -1;
    case TFTPC_URL_LINK_LOCAL:
        TFTP_LOG("%% No valid source address for destination\n");
        return -1;
    default:
        TFTP_LOG("Error: Unrecognized  host or address!\n");
        return -1;
    }
}

int tftp_get_server_ip_and_file(char *text, struct sockaddr_storage *server, char *field)
{
    if (!text || !server || !field) return -1;
    while (*text == '/') text++; // tftp:///h/f reads like tftp://h/f
    int host_len = tftp_get_tftp_server_ip(text, server);
    if (host_len < 0) {
        TFTP_LOG("get tftp server ip fail\n");
        return -1;
    }
    // Further slashes belong to the name.
    return tftp_store_file_name(text + host_len + 1, field);
}

extern "C" int tftp_get_tran_infor(char *dst, char *src, tftp_tran_t *req)
{
    if (!dst || !src || !req) {
        TFTP_LOG("parameters is  illegal\n");
        return -1;
    }
    // The source is examined first: when both names are URLs, the copy is a
    // download and the destination's whole text is a local name.
    if (char *mark = strstr(src, TFTP_URL_MARK)) {
        if (tftp_get_server_ip_and_file(mark + kMarkLen, &req->server_addr, req->src_file) != 0) {
            TFTP_LOG("tftp get server ip and file fail\n");
            return -1;
        }
        req->operation = 2;
        if (tftp_get_other_file(dst, req->dst_file) != 0) {
            TFTP_LOG("tftp get other file fail\n");
            return -1;
        }
    } else if (char *mark = strstr(dst, TFTP_URL_MARK)) {
        if (tftp_get_server_ip_and_file(mark + kMarkLen, &req->server_addr, req->dst_file) != 0) {
            TFTP_LOG("tftp get server ip and file fail\n");
            return -1;
        }
        req->operation = 1;
        if (tftp_get_other_file(src, req->src_file) != 0) {
            TFTP_LOG("tftp get other file fail\n");
            return -1;
        }
    } else {
        TFTP_LOG("Error: Unrecognized tftp URL!\n");
        return -1;
    }
    return tftp_get_source_addr(req);
}
