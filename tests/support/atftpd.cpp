#include "atftpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "loopback.h"
#include "netlab.h"
#include "server_proc.h"
#include "util.h"

namespace atftpd {

bool installed() { return access(kBinary, X_OK) == 0; }

namespace {

void wildcard(sockaddr_storage &a)
{
    if (a.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr = in6addr_any;
    else reinterpret_cast<sockaddr_in *>(&a)->sin_addr.s_addr = htonl(INADDR_ANY);
}

} // namespace

// atftpd notices SIGTERM only at its next one-second poll; it keeps
// nothing worth a clean exit, so its whole group stops at once.
Server::Server(Options o) : ServerProc("atftpd", 0), opt_(std::move(o))
{
    // Inside its namespace the server answers on that namespace's loopback.
    start(installed(), kMissing, 1, [this] { return launch(); },
          [this] { return answers(opt_.ipv6, "", opt_.netns, 5000); });
}

bool Server::launch()
{
    // Bound here, before the fork, so the port is ours from the start; a
    // socket stays in the namespace it was made in.
    std::optional<netlab::InNetns> in;
    if (!opt_.netns.empty() && !in.emplace(opt_.netns).ok()) {
        error_ = "no network namespace " + opt_.netns;
        return false;
    }
    int s = socket(opt_.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    socklen_t l;
    sockaddr_storage a = tu::loopback(opt_.ipv6, 0, &l);
    if (!opt_.netns.empty()) wildcard(a);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), l) < 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &l) < 0) {
        error_ = std::string("listening socket: ") + strerror(errno);
        if (s >= 0) close(s);
        return false;
    }
    port_ = opt_.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    make_root("atftpd", 0777);

    // -t: the idle time before a socket-activated atftpd exits; longer than
    // any test binary runs.
    std::vector<std::string> args;
    // Its reply sockets must be made in the namespace too.
    if (!opt_.netns.empty()) args = {"/usr/bin/nsenter", "--net=/run/netns/" + opt_.netns};
    args.insert(args.end(), {kBinary, "--user", "root", "--group", "root", "-t", "3600"});
    if (opt_.log) args.insert(args.end(), {"--logfile", "-", "-v7"});
    else args.insert(args.end(), {"--logfile", root_ + ".log"}); // beside the root, never a /dev node
    args.insert(args.end(), opt_.extra.begin(), opt_.extra.end());
    args.push_back(root_);

    pid_ = tu::spawn_server(args, s, opt_.log, &error_);
    close(s);
    return pid_ > 0;
}

} // namespace atftpd
