// tftp://HOST[:PORT]/PATH for the per-call interface: bounded parsing of
// the text, then the server's address by name or literal.
#include "frontend/parse_url.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>

#include "config/diag.h"
#include "engine/addr.h"

namespace {

constexpr std::string_view kScheme = "tftp://";
constexpr size_t kHostMax = TFTPC_NAME_MAX;
constexpr size_t kPathMax = TFTPC_NAME_MAX;

// substr without its exception (the library has none): pos past the end
// gives an empty view.
std::string_view part(std::string_view s, size_t pos, size_t n = std::string_view::npos)
{
    if (pos > s.size()) return {};
    size_t len = s.size() - pos;
    return std::string_view(s.data() + pos, n < len ? n : len);
}

bool fail()
{
    errno = EINVAL;
    return false;
}

// Letters, digits, '-', '_' and '.' make names; ':' also IPv6 literals.
// Anything else (blanks, '%' zones, '@', control bytes) is refused here
// rather than handed to the resolver.
bool host_chars_ok(std::string_view h, bool bracketed)
{
    for (char c : h) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '.' && c != '_' && !(bracketed && c == ':')) return false;
    }
    return true;
}

bool parse_port(std::string_view text, uint16_t *port)
{
    if (text.empty() || text.size() > 5) return false;
    uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (uint32_t)(c - '0');
    }
    if (v < 1 || v > 65535) return false;
    *port = (uint16_t)v;
    return true;
}

bool link_local6(const struct sockaddr_storage *a)
{
    if (a->ss_family != AF_INET6) return false;
    const uint8_t *b = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr.s6_addr;
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

} // namespace

bool tftp_parse_url(std::string_view url, tftp_url *out)
{
    *out = tftp_url{};
    if (url.size() < kScheme.size() || strncasecmp(url.data(), kScheme.data(), kScheme.size()) != 0) return fail();
    std::string_view rest = part(url, kScheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return fail();
    std::string_view authority = part(rest, 0, slash);
    out->path = part(rest, slash + 1);
    if (out->path.empty() || out->path.size() > kPathMax || out->path.find('\0') != std::string_view::npos)
        return fail();

    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return fail();
        out->host = part(authority, 1, close - 1);
        out->bracketed = true;
        std::string_view after = part(authority, close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return fail();
            port_text = part(after, 1);
            has_port = true;
        }
    } else {
        const size_t colon = authority.find(':');
        out->host = part(authority, 0, colon);
        if (colon != std::string_view::npos) {
            port_text = part(authority, colon + 1);
            has_port = true;
        }
    }
    if (out->host.empty() || out->host.size() > kHostMax || !host_chars_ok(out->host, out->bracketed)) return fail();
    if (has_port && !parse_port(port_text, &out->port)) return fail();
    return true;
}

int tftp_resolve_url(const tftp_url &u, uint16_t port, struct sockaddr_storage *out)
{
    char host[kHostMax + 1];
    if (u.host.empty() || u.host.size() > kHostMax) {
        errno = EINVAL;
        return -1;
    }
    memcpy(host, u.host.data(), u.host.size());
    host[u.host.size()] = '\0';

    struct addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_family = u.bracketed ? AF_INET6 : AF_UNSPEC;
    if (u.bracketed) hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo *list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        int e = rc == EAI_SYSTEM ? errno : rc == EAI_AGAIN ? EAGAIN : rc == EAI_MEMORY ? ENOMEM
                : u.bracketed                              ? EINVAL
                                                           : EHOSTUNREACH;
        TFTP_LOG("tftp: cannot resolve %s: %s\n", host, gai_strerror(rc));
        errno = e;
        return -1;
    }
    memset(out, 0, sizeof *out);
    memcpy(out, list->ai_addr, list->ai_addrlen <= sizeof *out ? list->ai_addrlen : sizeof *out);
    freeaddrinfo(list);
    if (link_local6(out)) {
        TFTP_LOG("%% No valid source address for destination\n");
        errno = EINVAL;
        return -1;
    }
    tftp_set_addr_port(out, htons(u.port ? u.port : port));
    return 0;
}
