#include "atftpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "netlab.h"
#include "server_proc.h"
#include "util.h"

namespace atftpd {

bool installed() { return access(kBinary, X_OK) == 0; }

namespace {

socklen_t loopback(bool v6, int port, sockaddr_storage &a)
{
    a = {};
    if (v6) {
        auto *s = reinterpret_cast<sockaddr_in6 *>(&a);
        s->sin6_family = AF_INET6;
        s->sin6_addr = in6addr_loopback;
        s->sin6_port = htons((uint16_t)port);
        return sizeof *s;
    }
    auto *s = reinterpret_cast<sockaddr_in *>(&a);
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s->sin_port = htons((uint16_t)port);
    return sizeof *s;
}

void wildcard(sockaddr_storage &a)
{
    if (a.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr = in6addr_any;
    else reinterpret_cast<sockaddr_in *>(&a)->sin_addr.s_addr = htonl(INADDR_ANY);
}

} // namespace

Server::Server(Options o) : opt_(std::move(o))
{
    if (!installed()) {
        error_ = std::string(kBinary) + " not unpacked";
        return;
    }
    if (launch() && probe(5000)) started_ = true;
    if (!started_ && error_.empty()) error_ = "atftpd did not answer";
}

Server::~Server()
{
    // atftpd notices SIGTERM only at its next one-second poll; it keeps
    // nothing worth a clean exit, so stop the whole group at once.
    tu::stop_server(pid_, 0);
    tu::remove_tree(root_);
}

bool Server::launch()
{
    static int serial;
    // Bound here, before the fork, so the port is ours from the start; a
    // socket stays in the namespace it was made in.
    std::optional<netlab::InNetns> in;
    if (!opt_.netns.empty() && !in.emplace(opt_.netns).ok()) {
        error_ = "no network namespace " + opt_.netns;
        return false;
    }
    int s = socket(opt_.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a;
    socklen_t l = loopback(opt_.ipv6, 0, a);
    if (!opt_.netns.empty()) wildcard(a);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), l) < 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &l) < 0) {
        error_ = std::string("listening socket: ") + strerror(errno);
        if (s >= 0) close(s);
        return false;
    }
    port_ = opt_.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    root_ = tu::make_dir("atftpd-root-" + std::to_string(port_) + "-" + std::to_string(++serial));
    chmod(root_.c_str(), 0777);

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

// Asks for a file that does not exist until the server answers (with an
// ERROR).
bool Server::probe(int ms)
{
    bool answered = false;
    std::optional<netlab::InNetns> in;
    if (!opt_.netns.empty() && !in.emplace(opt_.netns).ok()) return false;
    int s = socket(opt_.ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_storage to;
    socklen_t tl = loopback(opt_.ipv6, port_, to);
    static const char rrq[] = "\0\001atftpd-probe-none\0octet";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) { // bad arguments
            pid_ = -1;
            error_ = "atftpd exited at start";
            break;
        }
        sendto(s, rrq, sizeof rrq, 0, reinterpret_cast<sockaddr *>(&to), tl);
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buf[600];
            if (recv(s, buf, sizeof buf, 0) >= 4) {
                answered = true;
                break;
            }
        }
    }
    close(s);
    return answered;
}

} // namespace atftpd
