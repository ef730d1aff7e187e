// A third real TFTP server for interoperability tests: the read-only TFTP
// server of dnsmasq (DNS and DHCP off) on a free loopback port with a
// scratch root, stopped on destruction.
//
//   DNSMASQ_START(srv);                       // skips when not installed
//   srv.put("a.bin", data);
//   tu::write_config(srv.port());
//
// dnsmasq listens for TFTP on port 69 only. The fixture preloads a small
// shim that turns its bind to port 69 into a bind to a free port, so each
// test binary runs its own server on loopback beside every other one.
// Uploads are refused (ERROR 4); as root it serves only world-readable
// files, which put() makes.
#pragma once

#include <string>
#include <vector>

#include "server_proc.h"

namespace dnsmasq {

inline constexpr const char *kBinary = "/usr/sbin/dnsmasq";
inline const std::string kMissing = std::string(kBinary) + " or its port shim not installed";

bool installed();

// extra: --tftp-no-blocksize ...
using Options = tu::ServerOptions;

class Server : public tu::ServerProc {
public:
    explicit Server(Options o = {});
    // Writes a file the server will serve (mode 0644 whatever the umask).
    void put(const std::string &name, const std::string &data) const;

private:
    bool launch();

    Options opt_;
};

} // namespace dnsmasq

#define DNSMASQ_START(var, ...) TU_SERVER_START(dnsmasq, var, __VA_ARGS__)
