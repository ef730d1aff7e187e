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

#include <sys/types.h>

namespace dnsmasq {

inline constexpr const char *kBinary = "/usr/sbin/dnsmasq";

bool installed();

struct Options {
    bool ipv6 = false;              // listen on ::1 instead of 127.0.0.1
    bool log = false;               // server log to stderr
    std::vector<std::string> extra; // more dnsmasq arguments (--tftp-no-blocksize ...)
};

class Server {
public:
    explicit Server(Options o = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // True once the server answered a probe request.
    bool started() const { return started_; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    // The server's pid; it leads its own process group.
    pid_t pid() const { return pid_; }
    // The scratch directory the server serves.
    const std::string &root() const { return root_; }
    std::string path(const std::string &name) const { return root_ + "/" + name; }
    // Writes a file the server will serve (mode 0644 whatever the umask).
    void put(const std::string &name, const std::string &data) const;

private:
    bool launch();

    Options opt_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string root_;
    bool started_ = false;
    std::string error_;
};

} // namespace dnsmasq

// Declares and starts a dnsmasq named var (constructor arguments follow);
// skips the test when the binary is missing, fails it when it does not start.
#define DNSMASQ_START(var, ...)                                                                      \
    if (!dnsmasq::installed()) GTEST_SKIP() << dnsmasq::kBinary << " or its port shim not installed"; \
    dnsmasq::Server var{__VA_ARGS__};                                                                \
    ASSERT_TRUE(var.started()) << var.error()
