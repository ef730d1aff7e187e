// A real TFTP server for interoperability tests: in.tftpd (tftpd-hpa) on a
// free port with a scratch root, stopped on destruction.
//
//   TFTPD_START(srv);                         // skips when not installed
//   tu::write_file(srv.path("a.bin"), data);
//   tu::write_config(srv.port());             // requests go to srv.port()
//
// Options pick IPv6 (::1), another listen address, a named network
// namespace to run in (the namespace must exist), and extra arguments.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace tftpd {

inline constexpr const char *kBinary = "/usr/sbin/in.tftpd";

bool installed();

struct Options {
    bool ipv6 = false;
    std::string address;            // default 127.0.0.1, or ::1 with ipv6
    std::string netns;              // "" = this process's network namespace
    int port = 0;                   // 0 = a free port
    std::vector<std::string> extra; // more in.tftpd arguments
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
    // The listener's pid; it leads its own process group (with the
    // children it forks per transfer).
    pid_t pid() const { return pid_; }
    // The scratch directory the server serves (and writes uploads to).
    const std::string &root() const { return root_; }
    std::string path(const std::string &name) const { return root_ + "/" + name; }

private:
    bool launch();
    bool probe(int ms);

    Options opt_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string root_;
    bool started_ = false;
    std::string error_;
};

} // namespace tftpd

// Declares and starts a server named var (constructor arguments follow);
// skips the test when in.tftpd is missing, fails it when it does not start.
#define TFTPD_START(var, ...)                                                   \
    if (!tftpd::installed()) GTEST_SKIP() << tftpd::kBinary << " not installed"; \
    tftpd::Server var{__VA_ARGS__};                                             \
    ASSERT_TRUE(var.started()) << var.error()
