// A second real TFTP server for interoperability tests: atftpd, unpacked
// (not installed) at kBinary, on a free loopback port with a scratch root,
// stopped on destruction.
//
//   ATFTPD_START(srv);                        // skips when not unpacked
//   tu::write_file(srv.path("a.bin"), data);
//   tu::write_config(srv.port());
//
// atftpd's standalone mode listens on IPv4 only, so the fixture runs it the
// way a super-server would: it binds the UDP socket itself (127.0.0.1 or
// ::1, or the wildcard address inside a namespace; port 0 = a port the
// kernel picks, so no race for a free port) and hands it over as standard
// input. atftpd then serves that socket in the foreground until it is
// stopped.
#pragma once

#include <string>
#include <vector>

#include "server_proc.h"

namespace atftpd {

inline constexpr const char *kBinary = "/opt/tftpc-peers/usr/sbin/atftpd";
inline const std::string kMissing = std::string(kBinary) + " not unpacked";

bool installed();

// log is verbose; extra: --no-tsize ...
struct Options : tu::ServerOptions {
    std::string netns; // "" = here; else run in this named network
                       // namespace, on every address it has
};

class Server : public tu::ServerProc {
public:
    explicit Server(Options o = {});

private:
    bool launch();

    Options opt_;
};

} // namespace atftpd

#define ATFTPD_START(var, ...) TU_SERVER_START(atftpd, var, __VA_ARGS__)
