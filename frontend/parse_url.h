/* URLs of the per-call interface: tftp://HOST[:PORT]/PATH. */
#ifndef TFTPC_PARSE_URL_H
#define TFTPC_PARSE_URL_H

#include <stdint.h>
#include <sys/socket.h>

#include <string_view>

struct tftp_url {
    std::string_view host; /* a name, an IPv4 literal, or the IPv6 literal inside the brackets */
    bool bracketed;        /* host was written [like::this] */
    uint16_t port;         /* 0: none in the URL */
    std::string_view path; /* 1..128 bytes, what the request names */
};

/* Splits url; false (errno EINVAL) when it is not tftp://HOST[:PORT]/PATH
 * with a host of 1..128 characters, a port 1..65535 and a path of 1..128. */
bool tftp_parse_url(std::string_view url, tftp_url *out);

/* The server's address for u, with the URL's port or else port (host
 * order): a bracketed host is an IPv6 literal, any other a name or literal
 * resolved with getaddrinfo, the first result taken. 0, or -1 with errno:
 * EINVAL for a host no address can be made of (a link-local IPv6 address,
 * which needs a zone), EHOSTUNREACH for a name that does not resolve,
 * EAGAIN when the resolver could not answer now. */
int tftp_resolve_url(const tftp_url &u, uint16_t port, struct sockaddr_storage *out);

#endif
