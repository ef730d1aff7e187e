// The one line a failed transfer leaves on standard error, and the exit
// status that goes with it.
#include <arpa/inet.h>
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
    // failure_text asks this only when the outcome names a local file; with no such name, EACCES
    // for instance ends in the plain strerror line.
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
    // lstat describes the link itself, so st_uid below is the link's owner, not its target's.
    struct stat ls;
    char target[PATH_MAX];
    ssize_t n;
    // The order counts: n is set only once the name is known to be a link. readlink writes no
    // terminator, so one byte of target is held back for it.
    if (lstat(local.c_str(), &ls) != 0 || !S_ISLNK(ls.st_mode) ||
        (n = readlink(local.c_str(), target, sizeof target - 1)) < 0)
        return why;
    target[n] = '\0';
    const std::string link = "it is a link to " + std::string(target);
    // The link itself was just seen by lstat, so ENOENT can only concern the path it points to.
    if (err == ENOENT) return link + ", which does not exist";
    if (err == EACCES && ls.st_uid != geteuid())
        return link + " owned by another user: " + why +
               " (such a link in a sticky directory that anyone can write is not followed)";
    return link + ": " + why;
}

// RFC 1350's meanings, for a server that sends a code without a text.
const char *standard_text(int code)
{
    // Indexed by the code itself, 0 to 8; entry 8 comes from the option extension, RFC 2347.
    // Another entry needs the bound below raised with it.
    static const char *const texts[] = {"Not defined", "File not found", "Access violation",
                                        "Disk full or allocation exceeded", "Illegal TFTP operation",
                                        "Unknown transfer ID", "File already exists", "No such user",
                                        "Option negotiation refused"};
    return code >= 0 && code < 9 ? texts[code] : "(no text)";
}

} // namespace

// Looks the name up a second time, only to learn the resolver's reason. "" means there is nothing
// to tell: no host, or a lookup that succeeds this time; failure_text then goes on to its later
// cases.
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
    // For EAI_SYSTEM the reason is in errno, so no call may come between getaddrinfo and this
    // line.
    return rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc);
}

// Gives the numeric address and the port in host byte order. On false, host and port are
// untouched, and outcome_of then fills them from the URL.
bool address_text(const sockaddr_storage &ss, std::string &host, int &port)
{
    char text[INET6_ADDRSTRLEN];
    if (ss.ss_family == AF_INET) {
        const sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
        port = ntohs(sin->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const sockaddr_in6 *sin6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
        port = ntohs(sin6->sin6_port);
    } else {
        return false;
    }
    host = text;
    return true;
}

// Gathers what failure_text needs from the library's result and the parsed URL. The local file's
// name and direction are not set here; without a name, failure_text blames no local file.
Outcome outcome_of(const tftpc_xfer_result_t &res, int err, double seconds, const tftpc_url_t &parts, int port)
{
    Outcome f;
    // The error recorded in the result wins; err counts only when the result holds 0.
    f.err = res.error != 0 ? res.error : err;
    f.seconds = seconds;
    if (!address_text(res.server, f.host, f.port)) {
        f.host = parts.host;
        f.port = parts.port ? parts.port : port;
    }
    f.server_code = res.server_code;
    f.server_text = res.server_text;
    // The family test keeps an address that was never filled in from passing for the unspecified
    // one, so this and before_request are never both true.
    f.unspecified = res.server.ss_family != AF_UNSPEC && tftpc_is_addr_empty(&res.server) == 1;
    f.bytes = res.bytes;
    f.bad_option = res.bad_option;
    f.bad_value = res.bad_option_value;
    f.bad_asked = res.bad_option_asked;
    f.heard = res.server_heard != 0;
    f.idle = res.idle_ms / 1000.0;
    f.size_contradicted = res.size_contradicted != 0;
    f.tsize = res.tsize;
    f.before_request = res.server.ss_family == AF_UNSPEC;
    f.zone = parts.zone;
    // The extra lookup may take time, so it is made only for the two errors that can stand for a
    // failed name resolution, and only when no server address was set.
    if (f.before_request && (f.err == EHOSTUNREACH || f.err == EAGAIN)) f.resolve_error = resolve_failure(parts.host);
    return f;
}

// Sets text and returns the matching exit status, printing nothing. The first case that matches
// wins, so specific cases must stay ahead of the general ones for the same errno.
int failure_text(const std::string &what, const Outcome &f, std::string &text)
{
    auto said = [&](int status, const std::string &line) {
        text = line;
        return status;
    };
    if (f.before_request) {
        // Refused before any request: the URL itself, its host name or its zone.
        if (f.err == EINVAL)
            return said(k_usage, what + ": not a usable URL: tftp://HOST[:PORT]/FILE, HOST a name, an IPv4 "
                                        "address or [IPv6 address], PORT 1-65535");
        // Without a zone, ENODEV falls through to the "cannot reach" case below.
        if (f.err == ENODEV && !f.zone.empty()) return said(k_network, what + ": the zone " + f.zone + " names no interface");
    } else if (f.err == EINVAL && !f.zone.empty()) {
        // Refused by the library before any request: the zone contradicts the VRF or the source interface.
        return said(k_usage, what + ": the zone " + f.zone + " conflicts with the VRF or the source "
                                 "interface (it must be an interface of the VRF, and the source interface)");
    }
    // EPROTO: the server sent an ERROR, whatever its code.
    if (f.server_code >= 0 || f.err == EPROTO) {
        // With EPROTO and no code (negative), standard_text yields "(no text)" and the number is
        // left out: "server says: (no text) (TFTP error)".
        const std::string says = f.server_text.empty() ? standard_text(f.server_code) : f.server_text;
        const std::string code = f.server_code >= 0 ? " " + std::to_string(f.server_code) : "";
        return said(k_server, what + ": server says: " + says + " (TFTP error" + code + ")");
    }
    const std::string where = f.host + " port " + std::to_string(f.port);
    if (f.unspecified)
        return said(k_usage, what + ": " + f.host + " is no server's address (it is the unspecified address)");
    // The server did answer at some point, so the time given is the silence since, not the whole
    // transfer. Adding 0.5 before the cast rounds to the nearest second: 4.6 s is shown as 5.
    if (f.err == ETIMEDOUT && f.heard)
        return said(k_timeout, what + ": no progress for " + std::to_string((long)(f.idle + 0.5)) + " s from " + where);
    if (f.err == ETIMEDOUT)
        return said(k_timeout, what + ": no answer from " + where + " after " + std::to_string((long)(f.seconds + 0.5)) + " s");
    // Must precede the network_errno case, which would report an unresolved name with EHOSTUNREACH
    // as a host that cannot be reached.
    if (!f.resolve_error.empty()) return said(k_network, what + ": cannot resolve " + f.host + ": " + f.resolve_error);
    // Once data has moved, a refusal is the server's transfer port gone.
    if (f.err == ECONNREFUSED && f.bytes > 0)
        return said(k_network, what + ": " + f.host + " stopped answering: it closed the transfer mid-way, after " +
                                   std::to_string(f.bytes) + " bytes (its transfer port is unreachable)");
    if (f.err == ECONNREFUSED) return said(k_network, what + ": " + where + " refused the request (port unreachable)");
    // A wrong size shares EBADMSG with a bad option answer, so it is told apart first.
    if (f.err == EBADMSG && f.size_contradicted)
        return said(k_fail, what + ": " + where + " sent " + std::to_string(f.bytes) + " bytes where it announced " +
                                std::to_string(f.tsize));
    if (f.err == EBADMSG) {
        // Three cases: no option named keeps this text; an option with bad_asked 0 was never
        // requested; otherwise both values are shown. For blksize answered with 9000 where 1428
        // was asked: "its answer to the option blksize is unusable: 9000 where 1428 was asked
        // for".
        std::string why = "its option answer holds no option that was asked for";
        if (!f.bad_option.empty() && f.bad_asked == 0)
            why = "its option answer names " + f.bad_option + ", which was not asked for";
        else if (!f.bad_option.empty())
            why = "its answer to the option " + f.bad_option + " is unusable: " + f.bad_value + " where " +
                  std::to_string(f.bad_asked) + " was asked for";
        return said(k_fail, what + ": " + where + " broke the option negotiation: " + why + " (sent ERROR 8)");
    }
    if (network_errno(f.err)) return said(k_network, what + ": cannot reach " + where + ": " + strerror(f.err));
    if (!f.local.empty() && local_errno(f.err)) {
        const std::string why = strerror(f.err);
        // Only a failed write has its link explained; a failed read gives the bare errno text.
        return said(k_local, what + ": cannot " + (f.writing ? "write " : "read ") + f.local + ": " +
                                 (f.writing ? through_link(f.local, f.err, why) : why));
    }
    // strerror(0) would describe a success, so a failure without an errno value gets its own
    // words.
    if (f.err == 0) return said(k_fail, what + ": failed (the library gave no reason; -d shows its log)");
    return said(k_fail, what + ": " + strerror(f.err));
}

// The wording is chosen apart from the reporting, so failure_text can also serve a caller that
// wants the text without a report.
int report_failure(const std::string &what, const Outcome &f)
{
    std::string text;
    int status = failure_text(what, f, text);
    return fail(status, text);
}

} // namespace cli
