// A delayed, optionally lossy link between two network namespaces of the
// test's own, for interoperability and loss tests across a real round trip.
// scripts/lib/netlab.sh makes it (vde_switch and wirefilter joining two tap
// devices) and removes it on destruction; root only.
//
//   NETLAB_START(lab, 10);                        // 10 ms RTT; skips unless root with the tools
//   tftpd::Options o;                             // or atftpd::Options (netns only)
//   o.address = netlab::kServer;
//   o.netns = lab.server_ns();
//   TFTPD_START(srv, o);
//   lab.run_in_client({tool, "get", url, dst});   // a command across the link
//   { netlab::InNetns in(lab.client_ns()); ... }  // or the library's calls, in this thread
//
// The client is 192.0.2.1 / 2001:db8::1, the server 192.0.2.2 / 2001:db8::2;
// set_loss() drops a share of the UDP datagrams each way.
#pragma once

#include <string>
#include <vector>

namespace netlab {

inline constexpr const char *kClient = "192.0.2.1";
inline constexpr const char *kServer = "192.0.2.2";
inline constexpr const char *kClient6 = "2001:db8::1";
inline constexpr const char *kServer6 = "2001:db8::2";

// "" when a lab can be made here, else why not (for GTEST_SKIP).
std::string unavailable();

class Lab {
public:
    explicit Lab(double rtt_ms, double jitter_ms = 0);
    ~Lab();
    Lab(const Lab &) = delete;
    Lab &operator=(const Lab &) = delete;

    bool ok() const { return ok_; }
    const std::string &error() const { return error_; }
    // Network namespace names, as `ip netns` and /run/netns/ know them.
    std::string client_ns() const { return name_ + "-c"; }
    std::string server_ns() const { return name_ + "-s"; }
    // The average of the pings made when the link came up, in ms.
    double rtt_ms() const { return rtt_ms_; }
    // A fresh measurement (average of count pings); a negative value when
    // the link carries nothing.
    double measure_rtt_ms(int count = 10) const;
    // Drops this share of UDP datagrams in each direction (0: none).
    bool set_loss(int percent) const;
    // Runs argv in the client namespace (the environment as it is); its
    // exit status, or -1 when it could not run or died by a signal.
    int run_in_client(const std::vector<std::string> &argv, std::string *output = nullptr) const;

private:
    std::string name_;
    double rtt_ms_ = -1;
    bool ok_ = false;
    std::string error_;
};

// Moves the calling thread into a named network namespace for its scope:
// sockets made meanwhile (the library's, in-process) live there.
class InNetns {
public:
    explicit InNetns(const std::string &ns);
    ~InNetns();
    InNetns(const InNetns &) = delete;
    InNetns &operator=(const InNetns &) = delete;
    bool ok() const { return ok_; }

private:
    int home_ = -1;
    bool ok_ = false;
};

} // namespace netlab

// Declares and makes a lab named var (constructor arguments follow); skips
// the test when no lab can be made here, fails it when making one fails.
#define NETLAB_START(var, ...)                                          \
    if (std::string why_ = netlab::unavailable(); !why_.empty())        \
        GTEST_SKIP() << "no delayed link: " << why_;                    \
    netlab::Lab var{__VA_ARGS__};                                       \
    ASSERT_TRUE(var.ok()) << var.error()
