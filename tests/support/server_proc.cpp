#include "server_proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>

#include "loopback.h"
#include "netlab.h"
#include "util.h"

namespace tu {

pid_t spawn_server(const std::vector<std::string> &args, int stdin_fd, bool keep_stderr, std::string *error)
{
    pid_t pid = fork();
    if (pid < 0) {
        if (error) *error = std::string("fork: ") + strerror(errno);
        return -1;
    }
    if (pid == 0) {
        setpgid(0, 0);
        // A test process that dies without its destructors (a crash, a
        // signal) takes its server with it instead of leaving it listening.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_RDWR);
        dup2(stdin_fd >= 0 ? stdin_fd : null, 0); // dup2 clears close-on-exec on the copy
        if (keep_stderr) {
            dup2(2, 1);
        } else if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

void stop_server(pid_t pid, int grace_ms)
{
    if (pid <= 0) return;
    if (grace_ms > 0) {
        kill(-pid, SIGTERM);
        for (int waited = 0; waited < grace_ms; waited += 10) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A probe socket on a port below the kernel's ephemeral range. The server
// answers every probe request it got, and answers that arrive after the
// probe has closed must not land on a transfer socket that the kernel has
// since given the same port (its first reply would fix a stranger as the
// server).
int probe_socket(bool v6)
{
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int low = 32768;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1) low = 32768;
        fclose(f);
    }
    const int first = low - 8000 > 1025 ? low - 8000 : 1025, span = low - first;
    for (int i = 0; span > 0 && i < 64; i++) {
        socklen_t l;
        sockaddr_storage a = loopback(v6, first + (getpid() * 61 + i * 127) % span, &l);
        // Any local address: a server in a test's namespace may listen elsewhere.
        if (v6) reinterpret_cast<sockaddr_in6 *>(&a)->sin6_addr = in6addr_any;
        else reinterpret_cast<sockaddr_in *>(&a)->sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), l) == 0) return s;
    }
    return s; // unbound: the kernel picks a port at the first send
}

ServerProc::~ServerProc()
{
    stop_server(pid_, grace_ms_);
    remove_tree(root_);
}

void ServerProc::start(bool present, const std::string &why, int attempts, const std::function<bool()> &launch,
                       const std::function<bool()> &answered)
{
    if (!present) {
        missing_ = true;
        error_ = why;
        return;
    }
    for (int i = 0; i < attempts; i++) {
        error_.clear();
        if (launch() && answered()) {
            started_ = true;
            return;
        }
        if (error_.empty()) error_ = name_ + (pid_ < 0 ? " exited at start" : " did not answer");
        stop_server(pid_, 0);
        pid_ = -1;
        remove_tree(root_);
        root_.clear();
    }
}

void ServerProc::make_root(const std::string &prefix, mode_t mode)
{
    static int serial;
    root_ = make_dir(prefix + "-root-" + std::to_string(port_) + "-" + std::to_string(++serial));
    chmod(root_.c_str(), mode);
}

bool ServerProc::answers(bool v6, const std::string &address, const std::string &netns, int ms)
{
    bool answered = false;
    auto body = [&] {
        std::optional<netlab::InNetns> in;
        if (!netns.empty() && !in.emplace(netns).ok()) return;
        int s = probe_socket(v6);
        if (s < 0) return;
        socklen_t tl;
        sockaddr_storage to = loopback(v6, port_, &tl);
        if (!address.empty() && v6)
            inet_pton(AF_INET6, address.c_str(), &reinterpret_cast<sockaddr_in6 *>(&to)->sin6_addr);
        else if (!address.empty())
            inet_pton(AF_INET, address.c_str(), &reinterpret_cast<sockaddr_in *>(&to)->sin_addr);
        static const char rrq[] = "\0\001server-probe-none\0octet";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            sendto(s, rrq, sizeof rrq, 0, reinterpret_cast<sockaddr *>(&to), tl);
            pollfd p{s, POLLIN, 0};
            char buf[600];
            answered = poll(&p, 1, 100) > 0 && recv(s, buf, sizeof buf, 0) >= 4;
        }
        close(s);
    };
    // setns changes only the calling thread, so probe from a thread of its own.
    std::thread t(body);
    t.join();
    return answered;
}

} // namespace tu
