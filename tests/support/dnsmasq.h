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

bool installed();

struct Options {
    bool ipv6 = false;              // listen on ::1 instead of 127.0.0.1
    bool log = false;               // server log to stderr
    std::vector<std::string> extra; // more dnsmasq arguments (--tftp-no-blocksize ...)
};

class Server : public tu::ServerProc {
public:
    explicit Server(Options o = {});
    ~Server();
    // Writes a file the server will serve (mode 0644 whatever the umask).
    void put(const std::string &name, const std::string &data) const;

private:
    bool launch();

    Options opt_;
};

} // namespace dnsmasq

// Declares and starts a dnsmasq named var (constructor arguments follow);
// skips the test when the binary is missing, fails it when it does not start.
#define DNSMASQ_START(var, ...)                                                                      \
    if (!dnsmasq::installed()) GTEST_SKIP() << dnsmasq::kBinary << " or its port shim not installed"; \
    dnsmasq::Server var{__VA_ARGS__};                                                                \
    ASSERT_TRUE(var.started()) << var.error()
