// The one line a failed transfer leaves on standard error, and the exit
// status that goes with it.
#include <cerrno>
#include <climits>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Why writing a local name that is a symbolic link failed, in words; why
// as it stands when local is no link.
std::string through_link(const std::string &local, int err, const std::string &why)
{
    struct stat ls;
    char target[PATH_MAX];
    ssize_t n;
    if (lstat(local.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode) ||
        (n = readlink(local.c_str(), target, sizeof target - 1)) < 0)
        return why;
    target[n] = '\0';
    const std::string link = "it is a link to " + std::string(target);
    if (err == ENOENT) return link + ", which does not exist";
    if (err == EACCES && ls.st_uid != geteuid())
        return link + " owned by another user: " + why +
               " (such a link in a sticky directory that anyone can write is not followed)";
    return link + ": " + why;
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
    // EPROTO: the server sent an ERROR, whatever its code.
    if (f.server_code >= 0 || f.err == EPROTO) {
        const std::string text = f.server_text.empty() ? standard_text(f.server_code) : f.server_text;
        const std::string code = f.server_code >= 0 ? " " + std::to_string(f.server_code) : "";
        return fail(k_server, what + ": server says: " + text + " (TFTP error" + code + ")");
    }
    const std::string where = f.host + " port " + std::to_string(f.port);
    if (f.unspecified)
        return fail(k_usage, what + ": " + f.host + " is no server's address (it is the unspecified address)");
    if (f.err == ETIMEDOUT && f.heard)
        return fail(k_timeout, what + ": no progress for " + std::to_string((long)(f.idle + 0.5)) + " s from " + where);
    if (f.err == ETIMEDOUT)
        return fail(k_timeout, what + ": no answer from " + where + " after " + std::to_string((long)(f.seconds + 0.5)) + " s");
    if (!f.resolve_error.empty()) return fail(k_network, what + ": cannot resolve " + f.host + ": " + f.resolve_error);
    // Once data has moved, a refusal is the server's transfer port gone.
    if (f.err == ECONNREFUSED && f.bytes > 0)
        return fail(k_network, what + ": " + f.host + " stopped answering: it closed the transfer mid-way, after " +
                                   std::to_string(f.bytes) + " bytes (its transfer port is unreachable)");
    if (f.err == ECONNREFUSED) return fail(k_network, what + ": " + where + " refused the request (port unreachable)");
    if (f.err == EBADMSG && f.size_contradicted)
        return fail(k_fail, what + ": " + where + " sent " + std::to_string(f.bytes) + " bytes where it announced " +
                                std::to_string(f.tsize));
    if (f.err == EBADMSG) {
        std::string why = "its option answer holds no option that was asked for";
        if (!f.bad_option.empty() && f.bad_asked == 0)
            why = "its option answer names " + f.bad_option + ", which was not asked for";
        else if (!f.bad_option.empty())
            why = "its answer to the option " + f.bad_option + " is unusable: " + f.bad_value + " where " +
                  std::to_string(f.bad_asked) + " was asked for";
        return fail(k_fail, what + ": " + where + " broke the option negotiation: " + why + " (sent ERROR 8)");
    }
    if (network_errno(f.err)) return fail(k_network, what + ": cannot reach " + where + ": " + strerror(f.err));
    if (!f.local.empty() && local_errno(f.err)) {
        const std::string why = strerror(f.err);
        return fail(k_local, what + ": cannot " + (f.writing ? "write " : "read ") + f.local + ": " +
                                 (f.writing ? through_link(f.local, f.err, why) : why));
    }
    if (f.err == 0) return fail(k_fail, what + ": failed (the library gave no reason; -d shows its log)");
    return fail(k_fail, what + ": " + strerror(f.err));
}

} // namespace cli
