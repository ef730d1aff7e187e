#include "netlab.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace netlab {

namespace {

const std::string k_script = std::string(TFTPC_SOURCE_DIR) + "/scripts/lib/netlab.sh";

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// The number after "avg " in the script's report, or -1.
double average(const std::string &out)
{
    size_t at = out.rfind(" avg ");
    return at == std::string::npos ? -1 : strtod(out.c_str() + at + 5, nullptr);
}

// Runs argv with standard output and error captured in *output; its exit
// status, or -1.
int run_command(const std::vector<std::string> &argv, std::string *output)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char *> args;
    for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) text.append(buf, (size_t)n);
    }
    close(out[0]);
    if (output) *output = text;
    if (rc != 0) {
        if (output) *output = std::string(argv[0]) + ": " + strerror(rc);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

std::string unavailable()
{
    if (geteuid() != 0) return "needs root";
    std::string out;
    return run_command({k_script, "check"}, &out) == 0 ? "" : trimmed(out);
}

Lab::Lab(double rtt_ms, double jitter_ms)
{
    static std::atomic<int> serial;
    name_ = "tftpc-t" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    char rtt[32], jitter[32];
    snprintf(rtt, sizeof rtt, "%g", rtt_ms);
    snprintf(jitter, sizeof jitter, "%g", jitter_ms);
    std::string out;
    if (run_command({k_script, "up", name_, rtt, jitter}, &out) != 0) {
        error_ = "netlab.sh up: " + trimmed(out);
        return;
    }
    rtt_ms_ = average(out);
    ok_ = rtt_ms_ >= 0;
    if (!ok_) error_ = "netlab.sh up printed no RTT: " + trimmed(out);
}

Lab::~Lab() { run_command({k_script, "down", name_}, nullptr); }

double Lab::measure_rtt_ms(int count) const
{
    std::string out;
    if (run_command({k_script, "rtt", name_, std::to_string(count)}, &out) != 0) return -1;
    return average(out);
}

bool Lab::set_loss(int percent) const
{
    return run_command({k_script, "loss", name_, std::to_string(percent)}, nullptr) == 0;
}

int Lab::run_in_client(const std::vector<std::string> &argv, std::string *output) const
{
    std::vector<std::string> all = {"nsenter", "--net=/run/netns/" + client_ns()};
    all.insert(all.end(), argv.begin(), argv.end());
    return run_command(all, output);
}

InNetns::InNetns(const std::string &ns)
{
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (there >= 0) close(there);
}

InNetns::~InNetns()
{
    if (home_ < 0) return;
    if (ok_) setns(home_, CLONE_NEWNET);
    close(home_);
}

} // namespace netlab
