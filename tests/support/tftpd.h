// A real TFTP server for interoperability tests: in.tftpd (tftpd-hpa) on a
// free port with a scratch root, stopped on destruction.
//
//   TFTPD_START(srv);                         // skips when not installed
//   tu::write_file(srv.path("a.bin"), data);
//   tu::write_config(srv.port());             // requests go to srv.port()
//
// Options pick IPv6 (::1), another listen address, a named network
// namespace to run in (the namespace must exist), the server's log and
// extra arguments.
#pragma once

#include <string>
#include <vector>

#include "server_proc.h"

namespace tftpd {

inline constexpr const char *kBinary = "/usr/sbin/in.tftpd";
inline const std::string kMissing = std::string(kBinary) + " not installed";

bool installed();

struct Options : tu::ServerOptions {
    std::string address; // default 127.0.0.1, or ::1 with ipv6
    std::string netns;   // "" = this process's network namespace
    int port = 0;        // 0 = a free port
};

class Server : public tu::ServerProc {
public:
    explicit Server(Options o = {});

private:
    bool launch();

    Options opt_;
};

} // namespace tftpd

#define TFTPD_START(var, ...) TU_SERVER_START(tftpd, var, __VA_ARGS__)
