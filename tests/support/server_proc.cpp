#include "server_proc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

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

} // namespace tu
