// Starting and stopping a real server process for the interoperability
// tests: in its own process group, so the children it forks per transfer
// go with it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tu {

// What every real-server fixture takes; each adds its own.
struct ServerOptions {
    bool ipv6 = false;              // listen on ::1 instead of 127.0.0.1
    bool log = false;               // the server's log to the test's standard error
    std::vector<std::string> extra; // more arguments for the server
};

// What every real-server fixture shows its tests; the fixture starts the
// server in its constructor (start()) and stops it in the destructor.
class ServerProc {
public:
    ServerProc(const ServerProc &) = delete;
    ServerProc &operator=(const ServerProc &) = delete;

    // True once the server answered a probe request.
    bool started() const { return started_; }
    // True when the server's program is not on this machine (a reason to
    // skip, not to fail).
    bool missing() const { return missing_; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    // The server's pid; it leads its own process group (with any children
    // it forks per transfer).
    pid_t pid() const { return pid_; }
    // The scratch directory the server serves.
    const std::string &root() const { return root_; }
    std::string path(const std::string &name) const { return root_ + "/" + name; }

protected:
    // name is the program's, for the errors; grace_ms is how long the
    // server may take to exit on SIGTERM (0: SIGKILL at once).
    ServerProc(std::string name, int grace_ms) : name_(std::move(name)), grace_ms_(grace_ms) {}
    ~ServerProc();

    // Runs launch() and then answered() up to attempts times (a free port
    // may be taken before the server binds it); a failed attempt's server
    // is stopped and its root removed. A server not installed (present
    // false) is missing, with why as its error.
    void start(bool present, const std::string &why, int attempts, const std::function<bool()> &launch,
               const std::function<bool()> &answered);
    // A fresh scratch root for port_ with the given mode.
    void make_root(const std::string &prefix, mode_t mode);
    // Asks the server at address ("": loopback) on port_ for a file that
    // does not exist until it answers (with an ERROR), for up to ms, from
    // inside netns when it is not empty. False when it never answered, with
    // pid_ set to -1 when the server exited meanwhile (bad arguments, port
    // taken).
    bool answers(bool v6, const std::string &address, const std::string &netns, int ms);

    pid_t pid_ = -1;
    int port_ = 0;
    std::string root_;
    bool started_ = false;
    bool missing_ = false;
    std::string error_;

private:
    std::string name_;
    int grace_ms_;
};

// Starts args[0] with args, standard input from stdin_fd (-1: /dev/null),
// standard output and error to /dev/null unless keep_stderr (then both go
// to the test's standard error). -1 with *error set when fork fails.
pid_t spawn_server(const std::vector<std::string> &args, int stdin_fd, bool keep_stderr, std::string *error);

// Stops the server's whole group: SIGTERM and up to grace_ms for it to
// exit, then SIGKILL (grace_ms 0: SIGKILL at once).
void stop_server(pid_t pid, int grace_ms);

// A UDP socket for start probes, bound to a port below the kernel's
// ephemeral range so that late answers to it never reach a transfer socket.
int probe_socket(bool v6);

} // namespace tu

// Declares and starts a server of namespace ns (tftpd, atftpd, dnsmasq)
// named var (constructor arguments follow); skips the test when its program
// is missing, fails it when the server does not start.
#define TU_SERVER_START(ns, var, ...)                        \
    if (!ns::installed()) GTEST_SKIP() << ns::kMissing;      \
    ns::Server var{__VA_ARGS__};                             \
    ASSERT_TRUE(var.started()) << var.error()
