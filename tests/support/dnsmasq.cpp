#include "dnsmasq.h"

#include <sys/stat.h>
#include <unistd.h>

#include "server_proc.h"
#include "util.h"

namespace dnsmasq {

bool installed() { return access(kBinary, X_OK) == 0 && access(TFTPC_LISTEN_PORT_SHIM, R_OK) == 0; }

Server::Server(Options o) : opt_(std::move(o))
{
    if (!installed()) {
        missing_ = true;
        error_ = std::string(kBinary) + " or its port shim not installed";
        return;
    }
    // The port was free a moment ago; another process may take it first,
    // and then dnsmasq exits at once.
    for (int attempt = 0; attempt < 5 && !started_; attempt++) {
        port_ = tu::free_udp_port(opt_.ipv6);
        if (launch() && tu::await_answer(pid_, opt_.ipv6, port_, 5000)) {
            started_ = true;
            error_.clear();
        } else {
            error_ = pid_ < 0 ? "dnsmasq exited at start" : "dnsmasq did not answer";
            tu::stop_server(pid_, 0);
            pid_ = -1;
            tu::remove_tree(root_);
            root_.clear();
        }
    }
}

Server::~Server()
{
    // It keeps nothing worth a clean exit.
    tu::stop_server(pid_, 0);
    tu::remove_tree(root_);
}

void Server::put(const std::string &name, const std::string &data) const
{
    tu::write_file(path(name), data);
    chmod(path(name).c_str(), 0644);
}

bool Server::launch()
{
    static int serial;
    root_ = tu::make_dir("dnsmasq-root-" + std::to_string(port_) + "-" + std::to_string(++serial));
    chmod(root_.c_str(), 0755);
    // Only TFTP (DNS port 0, no DHCP range), in the foreground, as root, no
    // pid file, no configuration, resolver or hosts file of the machine's.
    std::vector<std::string> args = {"/usr/bin/env",
                                     std::string("LD_PRELOAD=") + TFTPC_LISTEN_PORT_SHIM,
                                     "TFTPC_LISTEN_PORT=" + std::to_string(port_),
                                     kBinary,
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--port=0",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--user=root",
                                     "--pid-file=",
                                     "--log-facility=-",
                                     std::string("--listen-address=") + (opt_.ipv6 ? "::1" : "127.0.0.1"),
                                     "--bind-interfaces",
                                     "--enable-tftp",
                                     "--tftp-root=" + root_};
    args.insert(args.end(), opt_.extra.begin(), opt_.extra.end());
    pid_ = tu::spawn_server(args, -1, opt_.log, &error_);
    return pid_ > 0;
}

} // namespace dnsmasq
