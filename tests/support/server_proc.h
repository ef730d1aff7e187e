// Starting and stopping a real server process for the interoperability
// tests: in its own process group, so the children it forks per transfer
// go with it.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace tu {

// What every real-server fixture shows its tests; the fixture starts the
// server in its constructor and stops it in its destructor.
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
    ServerProc() = default;
    ~ServerProc() = default;

    pid_t pid_ = -1;
    int port_ = 0;
    std::string root_;
    bool started_ = false;
    bool missing_ = false;
    std::string error_;
};

// Starts args[0] with args, standard input from stdin_fd (-1: /dev/null),
// standard output and error to /dev/null unless keep_stderr (then both go
// to the test's standard error). -1 with *error set when fork fails.
pid_t spawn_server(const std::vector<std::string> &args, int stdin_fd, bool keep_stderr, std::string *error);

// Stops the server's whole group: SIGTERM and up to grace_ms for it to
// exit, then SIGKILL (grace_ms 0: SIGKILL at once).
void stop_server(pid_t pid, int grace_ms);

// Asks the server on loopback port for a file that does not exist until it
// answers (with an ERROR), for up to ms. False when it never answered, with
// pid set to -1 when the server exited meanwhile (bad arguments, port taken).
bool await_answer(pid_t &pid, bool v6, int port, int ms);

// A UDP socket for start probes, bound to a port below the kernel's
// ephemeral range so that late answers to it never reach a transfer socket.
int probe_socket(bool v6);

} // namespace tu
