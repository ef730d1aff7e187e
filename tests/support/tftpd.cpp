#include "tftpd.h"

#include <unistd.h>

#include "server_proc.h"
#include "util.h"

namespace tftpd {

bool installed() { return access(kBinary, X_OK) == 0; }

// The listener forks one child per request: its whole group stops, with a
// second's grace.
Server::Server(Options o) : ServerProc("in.tftpd", 1000), opt_(std::move(o))
{
    if (opt_.address.empty()) opt_.address = opt_.ipv6 ? "::1" : "127.0.0.1";
    // The port was free a moment ago; another process may take it first.
    start(installed(), kMissing, 5, [this] { return launch(); },
          [this] { return answers(opt_.ipv6, opt_.address, opt_.netns, 5000); });
}

bool Server::launch()
{
    port_ = opt_.port ? opt_.port : tu::free_udp_port(opt_.ipv6);
    if (port_ < 1025) {
        error_ = "no free port";
        return false;
    }
    make_root("tftpd", 0777);
    std::string listen = opt_.ipv6 ? "[" + opt_.address + "]:" + std::to_string(port_)
                                   : opt_.address + ":" + std::to_string(port_);
    std::vector<std::string> args;
    if (!opt_.netns.empty()) args = {"/usr/sbin/ip", "netns", "exec", opt_.netns};
    std::vector<std::string> own = {kBinary, "-L", "-a", listen, "-s", root_, "-c", "-p", "-u", "root"};
    args.insert(args.end(), own.begin(), own.end());
    args.insert(args.end(), opt_.extra.begin(), opt_.extra.end());

    pid_ = tu::spawn_server(args, -1, opt_.log, &error_);
    return pid_ > 0;
}

} // namespace tftpd
