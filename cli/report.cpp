// The one line a failed transfer leaves on standard error, and the exit
// status that goes with it.
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

#include "cli/tool.h"

namespace cli {

namespace {

// Failures of the local file rather than of the network or the server.
bool local_errno(int err)
{
    switch (err) {
    case EACCES: case EPERM: case ENOENT: case ENOTDIR: case EISDIR: case EROFS: case ENOSPC:
    case EDQUOT: case EFBIG: case ENAMETOOLONG: case ELOOP: case EEXIST: case EBUSY: case ETXTBSY:
    case EIO: case ENXIO:
        return true;
    default:
        return false;
    }
}

bool network_errno(int err)
{
    return err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH || err == ENODEV;
}

// RFC 1350's meanings, for a server that sends a code without a text.
const char *standard_text(int code)
{
    static const char *const texts[] = {"Not defined", "File not found", "Access violation",
                                        "Disk full or allocation exceeded", "Illegal TFTP operation",
                                        "Unknown transfer ID", "File already exists", "No such user",
                                        "Option negotiation refused"};
    return code >= 0 && code < 9 ? texts[code] : "(no text)";
}

} // namespace

std::string url_host(const std::string &url)
{
    size_t b = url.find("://");
    if (b == std::string::npos) return "";
    b += 3;
    if (b < url.size() && url[b] == '[') {
        size_t e = url.find(']', b);
        return e == std::string::npos ? "" : url.substr(b + 1, e - b - 1);
    }
    size_t e = url.find_first_of(":/", b);
    return url.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

std::string resolve_failure(const std::string &host)
{
    if (host.empty()) return "";
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_DGRAM;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc == 0) {
        freeaddrinfo(res);
        return "";
    }
    return rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
}

int report_failure(const std::string &what, const Outcome &f)
{
    if (f.server_code >= 0) {
        const std::string text = f.server_text.empty() ? standard_text(f.server_code) : f.server_text;
        return fail(k_server, what + ": server says: " + text + " (TFTP error " + std::to_string(f.server_code) + ")");
    }
    const std::string where = f.host + " port " + std::to_string(f.port);
    if (f.err == ETIMEDOUT && f.heard)
        return fail(k_timeout, what + ": no progress for " + std::to_string((long)(f.idle + 0.5)) + " s from " + where);
    if (f.err == ETIMEDOUT)
        return fail(k_timeout, what + ": no answer from " + where + " after " + std::to_string((long)(f.seconds + 0.5)) + " s");
    if (!f.resolve_error.empty()) return fail(k_network, what + ": cannot resolve " + f.host + ": " + f.resolve_error);
    if (f.err == ECONNREFUSED) return fail(k_network, what + ": " + where + " refused the request (port unreachable)");
    if (network_errno(f.err)) return fail(k_network, what + ": cannot reach " + where + ": " + strerror(f.err));
    if (!f.local.empty() && local_errno(f.err))
        return fail(k_local, what + ": cannot " + (f.writing ? "write " : "read ") + f.local + ": " + strerror(f.err));
    if (f.err == 0) return fail(k_fail, what + ": failed (the library gave no reason; -d shows its log)");
    return fail(k_fail, what + ": " + strerror(f.err));
}

} // namespace cli
