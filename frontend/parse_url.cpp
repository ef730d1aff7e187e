// The one URL grammar. Numeric mode: "tftp://" (with case) anywhere in a
// name of at most 128 characters, slashes skipped, an address literal up to
// the next "/", the trimmed file name after it; no port, no zone, no names.
// Named mode: tftp://HOST[:PORT]/PATH (scheme in any case), HOST a name, an
// IPv4 literal or a bracketed IPv6 literal with an optional zone
// (RFC 6874 "%25eth0", or the common "%eth0"); the path as it stands.
#include "frontend/parse_url.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "config/diag.h"
#include "engine/addr.h"

namespace {

constexpr std::string_view kScheme = TFTP_URL_MARK;
constexpr size_t kHostMax = TFTPC_NAME_MAX;
constexpr size_t kPathMax = TFTPC_NAME_MAX;
constexpr size_t kZoneMax = IF_NAMESIZE - 1;
// A per-call URL: scheme, host and path of 128 each, a port: more is no URL.
constexpr size_t kNamedMax = 2 * TFTPC_NAME_MAX + 16;

// substr without its exception (the library has none): pos past the end
// gives an empty view.
std::string_view part(std::string_view s, size_t pos, size_t n = std::string_view::npos)
{
    if (pos > s.size()) return {};
    size_t len = s.size() - pos;
    return std::string_view(s.data() + pos, n < len ? n : len);
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters, digits, '-', '_' and '.' make names; ':' also IPv6 literals.
// Anything else (blanks, '@', control bytes) is refused here rather than
// handed to the resolver.
bool host_chars_ok(std::string_view h, bool bracketed)
{
    for (char c : h)
        if (!alnum(c) && c != '-' && c != '.' && c != '_' && !(bracketed && c == ':')) return false;
    return true;
}

// An interface name or index: RFC 3986 unreserved characters, at most what
// an interface name holds.
bool zone_ok(std::string_view z)
{
    if (z.empty() || z.size() > kZoneMax) return false;
    for (char c : z)
        if (!alnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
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

// fe80::/10 (RFC 4291 section 2.5.6): unusable without a zone.
bool link_local6(const struct sockaddr_storage *a)
{
    if (a->ss_family != AF_INET6) return false;
    const uint8_t *b = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr.s6_addr;
    return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

// Only the blank counts, as the names' own trimming has it.
std::string_view trim_blanks(std::string_view s)
{
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

int split_numeric(std::string_view name, tftp_url *out)
{
    if (name.size() > TFTPC_NAME_MAX) return TFTPC_URL_LENGTH;
    const size_t mark = name.find(kScheme);
    if (mark == std::string_view::npos) return TFTPC_URL_SCHEME;
    std::string_view body = part(name, mark + kScheme.size());
    while (!body.empty() && body.front() == '/') body.remove_prefix(1);
    struct sockaddr_storage a{};
    size_t host_len = 0;
    if (int f = tftp_url_numeric_host(body, &a, &host_len)) return f;
    out->host = part(body, 0, host_len);
    out->bracketed = !out->host.empty() && out->host[0] == '[';
    if (out->bracketed) out->host = part(out->host, 1, out->host.find(']') - 1);
    out->host_end = host_len;
    out->path = trim_blanks(part(body, host_len + 1));
    if (out->path.empty() || out->path.size() > kPathMax) return TFTPC_URL_PATH;
    return TFTPC_URL_OK;
}

int split_named(std::string_view url, tftp_url *out)
{
    if (url.size() > kNamedMax) return TFTPC_URL_LENGTH;
    if (url.size() < kScheme.size() || strncasecmp(url.data(), kScheme.data(), kScheme.size()) != 0)
        return TFTPC_URL_SCHEME;
    std::string_view rest = part(url, kScheme.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return TFTPC_URL_PATH;
    std::string_view authority = part(rest, 0, slash);
    out->path = part(rest, slash + 1);
    if (out->path.empty() || out->path.size() > kPathMax || out->path.find('\0') != std::string_view::npos)
        return TFTPC_URL_PATH;

    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return TFTPC_URL_ADDRESS;
        out->host = part(authority, 1, close - 1);
        out->bracketed = true;
        const size_t pct = out->host.find('%');
        if (pct != std::string_view::npos) {
            out->zone = part(out->host, pct + 1);
            out->host = part(out->host, 0, pct);
            // "%25" is the RFC 6874 form of the "%"; a zone of just "25"
            // is interface index 25 in the common form.
            if (out->zone.size() > 2 && out->zone.substr(0, 2) == "25") out->zone.remove_prefix(2);
            if (!zone_ok(out->zone)) return TFTPC_URL_ZONE;
        }
        std::string_view after = part(authority, close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return TFTPC_URL_ADDRESS;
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
    if (out->host.empty() || out->host.size() > kHostMax) return TFTPC_URL_HOST;
    if (!host_chars_ok(out->host, out->bracketed)) return TFTPC_URL_ADDRESS;
    if (has_port && !parse_port(port_text, &out->port)) return TFTPC_URL_PORT;
    return TFTPC_URL_OK;
}

// The interface a zone names: a decimal index of an existing interface, or
// an interface name; 0 when there is none.
unsigned zone_index(std::string_view zone)
{
    char text[IF_NAMESIZE] = {};
    memcpy(text, zone.data(), zone.size() < kZoneMax ? zone.size() : kZoneMax);
    if (zone.find_first_not_of("0123456789") == std::string_view::npos) {
        unsigned long v = strtoul(text, nullptr, 10);
        char name[IF_NAMESIZE];
        return v > 0 && v <= 0xffffffffUL && if_indextoname((unsigned)v, name) ? (unsigned)v : 0;
    }
    return if_nametoindex(text);
}

int resolve_failed(int err)
{
    errno = err;
    return -1;
}

} // namespace

bool tftp_url_numeric_literal(std::string_view host, struct sockaddr_storage *addr)
{
    if (host.size() > TFTPC_NAME_MAX) return false;
    char buf[TFTPC_NAME_SIZE] = {};
    memcpy(buf, host.data(), host.size());
    in6_addr a6;
    in_addr a4;
    if (strchr(buf, '[')) {
        const char *close = strchr(buf, ']');
        if (buf[0] != '[' || !close) return false;
        // Anything after "]" (such as ":69") is ignored: the port is configured.
        char inner[TFTPC_NAME_SIZE] = {};
        memcpy(inner, buf + 1, (size_t)(close - buf - 1));
        if (inet_pton(AF_INET6, inner, &a6) != 1) return false;
    } else if (strchr(buf, ':')) {
        if (strchr(buf, ']') || inet_pton(AF_INET6, buf, &a6) != 1) return false;
    } else {
        if (strchr(buf, ']') || inet_pton(AF_INET, buf, &a4) != 1) return false;
        addr->ss_family = AF_INET;
        reinterpret_cast<sockaddr_in *>(addr)->sin_addr = a4;
        return true;
    }
    addr->ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6 *>(addr)->sin6_addr = a6;
    return true;
}

int tftp_url_numeric_host(std::string_view text, struct sockaddr_storage *addr, size_t *host_len)
{
    // No "/" among the first 129 characters: no end of host, or a host of
    // 129 characters or more.
    const size_t slash = part(text, 0, TFTPC_NAME_SIZE).find('/');
    if (slash == std::string_view::npos) return TFTPC_URL_HOST;
    *host_len = slash;
    if (slash == 0 || !tftp_url_numeric_literal(part(text, 0, slash), addr)) return TFTPC_URL_ADDRESS;
    if (link_local6(addr)) return TFTPC_URL_LINK_LOCAL;
    return TFTPC_URL_OK;
}

int tftp_url_split(std::string_view url, tftp_url_mode mode, tftp_url *out)
{
    *out = tftp_url{};
    return mode == tftp_url_mode::numeric ? split_numeric(url, out) : split_named(url, out);
}

int tftp_url_literal(const tftp_url &u, struct sockaddr_storage *addr)
{
    char host[kHostMax + 1] = {};
    if (u.host.size() > kHostMax) return TFTPC_URL_HOST;
    memcpy(host, u.host.data(), u.host.size());
    in6_addr a6;
    if (inet_pton(AF_INET6, host, &a6) != 1) return TFTPC_URL_ADDRESS;
    addr->ss_family = AF_INET6;
    reinterpret_cast<sockaddr_in6 *>(addr)->sin6_addr = a6;
    if (link_local6(addr) != !u.zone.empty()) return u.zone.empty() ? TFTPC_URL_LINK_LOCAL : TFTPC_URL_ZONE;
    return TFTPC_URL_OK;
}

bool tftp_parse_url(std::string_view url, tftp_url *out)
{
    if (tftp_url_split(url, tftp_url_mode::named, out) == TFTPC_URL_OK) return true;
    errno = EINVAL;
    return false;
}

int tftp_resolve_url(const tftp_url &u, uint16_t port, struct sockaddr_storage *out)
{
    char host[kHostMax + 1];
    if (u.host.empty() || u.host.size() > kHostMax) return resolve_failed(EINVAL);
    memcpy(host, u.host.data(), u.host.size());
    host[u.host.size()] = '\0';

    if (u.bracketed) {
        struct sockaddr_storage a{};
        const int f = tftp_url_literal(u, &a);
        if (f == TFTPC_URL_LINK_LOCAL) TFTP_LOG("%% No valid source address for destination\n");
        if (f == TFTPC_URL_ADDRESS) TFTP_LOG("tftp: cannot resolve %s: not an IPv6 address\n", host);
        if (f == TFTPC_URL_ZONE) TFTP_LOG("tftp: a zone needs a link-local address, not %s\n", host);
        if (f != TFTPC_URL_OK) return resolve_failed(EINVAL);
        if (!u.zone.empty()) {
            const unsigned index = zone_index(u.zone);
            if (index == 0) {
                TFTP_LOG("tftp: zone %.*s names no interface\n", (int)u.zone.size(), u.zone.data());
                return resolve_failed(ENODEV);
            }
            reinterpret_cast<sockaddr_in6 *>(&a)->sin6_scope_id = index;
        }
        *out = a;
        tftp_set_addr_port(out, htons(u.port ? u.port : port));
        return 0;
    }

    struct addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_family = AF_UNSPEC;
    struct addrinfo *list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        int e = rc == EAI_SYSTEM ? errno : rc == EAI_AGAIN ? EAGAIN : rc == EAI_MEMORY ? ENOMEM : EHOSTUNREACH;
        TFTP_LOG("tftp: cannot resolve %s: %s\n", host, gai_strerror(rc));
        return resolve_failed(e);
    }
    memset(out, 0, sizeof *out);
    memcpy(out, list->ai_addr, list->ai_addrlen <= sizeof *out ? list->ai_addrlen : sizeof *out);
    freeaddrinfo(list);
    // A name cannot carry a zone.
    if (link_local6(out)) {
        TFTP_LOG("%% No valid source address for destination\n");
        memset(out, 0, sizeof *out);
        return resolve_failed(EINVAL);
    }
    tftp_set_addr_port(out, htons(u.port ? u.port : port));
    return 0;
}

extern "C" int tftpc_url_parse(const char *url, int mode, tftpc_url_t *out)
{
    if (!url || !out || out->size < sizeof *out || (mode != TFTPC_URL_NUMERIC && mode != TFTPC_URL_NAMED)) {
        errno = EINVAL;
        return -1;
    }
    const uint32_t size = out->size;
    memset(out, 0, sizeof *out);
    out->size = size;
    // Bounded: a name that long is refused whatever follows.
    std::string_view text(url, strnlen(url, kNamedMax + 1));
    tftp_url u;
    int f = tftp_url_split(text, (tftp_url_mode)mode, &u);
    if (f == TFTPC_URL_OK && mode == TFTPC_URL_NAMED && u.bracketed) {
        struct sockaddr_storage a{};
        f = tftp_url_literal(u, &a);
    }
    out->fault = f;
    if (f != TFTPC_URL_OK) {
        errno = EINVAL;
        return -1;
    }
    // Each fits its field with a NUL (the grammar's limits); an empty view
    // may have no data at all.
    auto copy = [](char *field, std::string_view v) {
        if (!v.empty()) memcpy(field, v.data(), v.size());
    };
    copy(out->host, u.host);
    copy(out->zone, u.zone);
    copy(out->path, u.path);
    out->port = u.port;
    out->bracketed = u.bracketed;
    return 0;
}
