#include "dnsmasq.h"

#include <sys/stat.h>
#include <unistd.h>

#include "server_proc.h"
#include "util.h"

namespace dnsmasq {

bool installed() { return access(kBinary, X_OK) == 0 && access(TFTPC_LISTEN_PORT_SHIM, R_OK) == 0; }

// It keeps nothing worth a clean exit: its group stops at once.
Server::Server(Options o) : ServerProc("dnsmasq", 0), opt_(std::move(o))
{
    // The port was free a moment ago; another process may take it first,
    // and then dnsmasq exits at once.
    start(installed(), kMissing, 5, [this] { return launch(); },
          [this] { return answers(opt_.ipv6, "", "", 5000); });
}

void Server::put(const std::string &name, const std::string &data) const
{
    tu::write_file(path(name), data);
    chmod(path(name).c_str(), 0644);
}

bool Server::launch()
{
    port_ = tu::free_udp_port(opt_.ipv6);
    make_root("dnsmasq", 0755);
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
