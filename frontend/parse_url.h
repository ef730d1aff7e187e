/* The one URL grammar, in two modes: numeric (the copy calls and virtual
 * files: "tftp://" anywhere in the name, an address literal, no port) and
 * named (the per-call calls: tftp://HOST[:PORT]/PATH with names, ports,
 * brackets and link-local zones). tftpc_url_parse exports both. */
#ifndef TFTPC_PARSE_URL_H
#define TFTPC_PARSE_URL_H

#include <stdint.h>
#include <sys/socket.h>

#include <string_view>

#include "tftpc.h"

/* The scheme; the numeric mode matches it with case, the named in any case. */
#define TFTP_URL_MARK "tftp://"

enum class tftp_url_mode { numeric = TFTPC_URL_NUMERIC, named = TFTPC_URL_NAMED };

struct tftp_url {
    std::string_view host; /* a name, an IPv4 literal, or the IPv6 literal inside the brackets (no zone) */
    std::string_view zone; /* named: the zone after "%25" or "%" inside the brackets; "" none */
    bool bracketed;        /* host was written [like::this] */
    uint16_t port;         /* 0: none in the URL (always 0 in numeric mode) */
    std::string_view path; /* 1..128 bytes, what the request names (numeric: blanks trimmed) */
    size_t host_end;       /* numeric: offset of the "/" that ends the host, from the text after the slashes */
};

/* The host part of the numeric mode: text begins with the host, which ends
 * at the first "/" among its first 129 characters. TFTPC_URL_OK with the
 * literal's family and bytes written into addr (nothing else of it), or
 * TFTPC_URL_HOST (no such "/"), TFTPC_URL_ADDRESS (no literal),
 * TFTPC_URL_LINK_LOCAL (fe80::/10). host_len gets the host's length. */
int tftp_url_numeric_host(std::string_view text, struct sockaddr_storage *addr, size_t *host_len);

/* An address literal as the numeric mode takes it (IPv4 dotted quad, IPv6
 * with or without brackets, whatever follows "]" ignored); writes only the
 * family and the address bytes. */
bool tftp_url_numeric_literal(std::string_view host, struct sockaddr_storage *addr);

/* Splits url; TFTPC_URL_OK, or the TFTPC_URL_* code of the rule it breaks.
 * The bracketed literal is not checked here (tftp_url_literal does). */
int tftp_url_split(std::string_view url, tftp_url_mode mode, tftp_url *out);

/* Named mode, a bracketed host: the IPv6 literal into addr (family, bytes,
 * nothing else). TFTPC_URL_ADDRESS when it is none, TFTPC_URL_LINK_LOCAL for
 * fe80::/10 without a zone, TFTPC_URL_ZONE for a zone on any other address. */
int tftp_url_literal(const tftp_url &u, struct sockaddr_storage *addr);

/* Splits a per-call URL: false (errno EINVAL) when it breaks the named mode. */
bool tftp_parse_url(std::string_view url, tftp_url *out);

/* The server's address for u, with the URL's port or else port (host
 * order): a bracketed host is an IPv6 literal (its zone, an interface name
 * or index, gives the scope), any other a name or literal resolved with
 * getaddrinfo, the first result taken. 0, or -1 with errno: EINVAL for a
 * host no address can be made of (a link-local IPv6 address without zone),
 * ENODEV for a zone that names no interface, EHOSTUNREACH for a name that
 * does not resolve, EAGAIN when the resolver could not answer now. */
int tftp_resolve_url(const tftp_url &u, uint16_t port, struct sockaddr_storage *out);

#endif
