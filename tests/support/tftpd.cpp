#include "tftpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "netlab.h"
#include "server_proc.h"
#include "util.h"

namespace tftpd {

bool installed() { return access(kBinary, X_OK) == 0; }

Server::Server(Options o) : opt_(std::move(o))
{
    if (!installed()) {
        missing_ = true;
        error_ = std::string(kBinary) + " not installed";
        return;
    }
    if (opt_.address.empty()) opt_.address = opt_.ipv6 ? "::1" : "127.0.0.1";
    // The port was free a moment ago; another process may take it first.
    for (int attempt = 0; attempt < 5 && !started_; attempt++) {
        port_ = opt_.port ? opt_.port : tu::free_udp_port(opt_.ipv6);
        if (port_ < 1025) continue;
        if (launch() && probe(5000)) started_ = true;
        else {
            tu::stop_server(pid_, 0);
            pid_ = -1;
            tu::remove_tree(root_);
            root_.clear();
        }
    }
    if (!started_ && error_.empty()) error_ = "in.tftpd did not answer";
}

Server::~Server()
{
    // The listener forks one child per request: stop the whole group.
    tu::stop_server(pid_, 1000);
    tu::remove_tree(root_);
}

bool Server::launch()
{
    static int serial;
    root_ = tu::make_dir("tftpd-root-" + std::to_string(port_) + "-" + std::to_string(++serial));
    chmod(root_.c_str(), 0777);
    std::string listen = opt_.ipv6 ? "[" + opt_.address + "]:" + std::to_string(port_)
                                   : opt_.address + ":" + std::to_string(port_);
    std::vector<std::string> args;
    if (!opt_.netns.empty()) args = {"/usr/sbin/ip", "netns", "exec", opt_.netns};
    std::vector<std::string> own = {kBinary, "-L", "-a", listen, "-s", root_, "-c", "-p", "-u", "root"};
    args.insert(args.end(), own.begin(), own.end());
    args.insert(args.end(), opt_.extra.begin(), opt_.extra.end());

    pid_ = tu::spawn_server(args, -1, false, &error_);
    return pid_ > 0;
}

// Asks for a file that does not exist until the server answers (with an
// ERROR), from inside the server's network namespace when it has one.
bool Server::probe(int ms)
{
    bool answered = false;
    auto body = [&] {
        std::optional<netlab::InNetns> in;
        if (!opt_.netns.empty() && !in.emplace(opt_.netns).ok()) return;
        int s = tu::probe_socket(opt_.ipv6);
        if (s < 0) return;
        sockaddr_storage to{};
        socklen_t tl;
        if (opt_.ipv6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, opt_.address.c_str(), &a->sin6_addr);
            a->sin6_port = htons((uint16_t)port_);
            tl = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&to);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, opt_.address.c_str(), &a->sin_addr);
            a->sin_port = htons((uint16_t)port_);
            tl = sizeof *a;
        }
        static const char rrq[] = "\0\001tftpd-probe-none\0octet";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) { // exited: port taken or bad arguments
                pid_ = -1;
                break;
            }
            sendto(s, rrq, sizeof rrq, 0, reinterpret_cast<sockaddr *>(&to), tl);
            pollfd p{s, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[600];
                if (recv(s, buf, sizeof buf, 0) >= 4) {
                    answered = true;
                    break;
                }
            }
        }
        close(s);
    };
    // setns changes only the calling thread, so probe from a thread of its own.
    std::thread t(body);
    t.join();
    if (!answered && pid_ < 0) error_ = "in.tftpd exited at start";
    return answered;
}

} // namespace tftpd
