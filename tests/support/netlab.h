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
// set_loss() drops a share of the UDP datagrams each way (or towards one
// side), a Link makes the wire itself duplicate, reorder, cap the rate or
// drop large frames, and counts() tells what each side put on the wire.
#pragma once

#include <string>
#include <vector>

namespace netlab {

inline constexpr const char *kClient = "192.0.2.1";
inline constexpr const char *kServer = "192.0.2.2";
inline constexpr const char *kClient6 = "2001:db8::1";
inline constexpr const char *kServer6 = "2001:db8::2";

// What the wire does besides the delay, in both directions (wirefilter's
// options; zero: not at all).
struct Link {
    double dup_percent = 0; // copies of this share of the frames
    bool reorder = false;   // frames may overtake each other (with a jitter)
    long bandwidth = 0;     // bytes/s at most, the rest queued
    long queue = 0;         // bytes the rate cap's queue holds; beyond them, dropped
    int mtu = 0;            // frames larger than this are dropped
};

// UDP datagrams on the lab device since the lab came up: sent by each side
// (nftables counters in the output hook, before any loss or duplication on
// the way, whatever a client reports) and taken in by each side (in the
// input hook, after the loss set_loss() makes). -1 when unreadable.
struct Counts {
    long c2s = -1, s2c = -1;     // sent by the client, by the server
    long c_in = -1, s_in = -1;   // received by the client, by the server
    bool ok() const { return c2s >= 0 && s2c >= 0 && c_in >= 0 && s_in >= 0; }
    Counts operator-(const Counts &o) const { return {c2s - o.c2s, s2c - o.s2c, c_in - o.c_in, s_in - o.s_in}; }
};

// "" when a lab can be made here, else why not (for GTEST_SKIP).
std::string unavailable();

class Lab {
public:
    explicit Lab(double rtt_ms, double jitter_ms = 0, const Link &link = {});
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
    // Drops this share only of the UDP datagrams to one side: 'c' the
    // client, 's' the server.
    bool set_loss(int percent, char towards) const;
    // The datagram counters now.
    Counts counts() const;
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
