/*
 * Drives a shell script that builds a simulated network link, and reads its results back from the
 * text it prints. Every external command goes through run_command, which returns an exit status
 * and the captured output. A Lab brings the link up, takes the round-trip time from the script's
 * report, then loads an nftables counter table into both namespaces, which counts() later lists
 * and parses. InNetns moves the calling thread itself into a namespace and back.
 */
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
    // The last match counts, and the 5 skips " avg " itself: "rtt avg 20.1 ms" gives 20.1, as
    // strtod stops at the space.
    size_t at = out.rfind(" avg ");
    return at == std::string::npos ? -1 : strtod(out.c_str() + at + 5, nullptr);
}

// Runs argv with standard output and error captured in *output; its exit
// status, or -1.
int run_command(const std::vector<std::string> &argv, std::string *output)
{
    int out[2];
    // Close-on-exec keeps both pipe ends out of the new program; the copies made onto 1 and 2
    // below do not carry the flag and stay open.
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
    // The parent's write end must go before the read loop, or the pipe would never report end of
    // file.
    close(out[1]);
    std::string text;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        // Output is drained before waitpid, so a command that prints more than the pipe holds
        // cannot block for good. The loop ends once every process holding the write end has closed
        // it.
        while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) text.append(buf, (size_t)n);
    }
    close(out[0]);
    if (output) *output = text;
    // posix_spawnp returns the error number itself, and there is no child to wait for.
    if (rc != 0) {
        if (output) *output = std::string(argv[0]) + ": " + strerror(rc);
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A command killed by a signal has no exit status and gives -1 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

std::string unavailable()
{
    if (geteuid() != 0) return "needs root";
    std::string out;
    return run_command({k_script, "check"}, &out) == 0 ? "" : trimmed(out);
}

namespace {

// The counters' table in each namespace, beside the loss table (a drop
// there is final, so the input chain, later in the hook, sees only what
// was let through).
const char k_counter_table[] = R"(table inet tftpc_count {
  counter out {}
  counter in {}
  chain o { type filter hook output priority 0; oifname "lab0" meta l4proto udp counter name "out"; }
  chain i { type filter hook input priority 100; iifname "lab0" meta l4proto udp counter name "in"; }
}
)";

// The packets of the named counter in nft's listing, or -1.
long packets(const std::string &listing, const std::string &counter)
{
    // The " {" after the name picks the counter's own block, not the rule that refers to it by
    // quoted name. From "packets 12 bytes 6000" the result is 12.
    size_t at = listing.find("counter " + counter + " {");
    if (at == std::string::npos) return -1;
    at = listing.find("packets ", at);
    return at == std::string::npos ? -1 : strtol(listing.c_str() + at + 8, nullptr, 10);
}

// Runs nft in a namespace with text as its input file (a temporary file:
// run_command feeds no standard input).
bool nft_file(const std::string &ns, const std::string &text)
{
    char path[] = "/tmp/tftpc-netlab-nft-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    ok = ok && run_command({"ip", "netns", "exec", ns, "nft", "-f", path}, nullptr) == 0;
    // nft has exited by now, so the file can go whether or not it loaded.
    unlink(path);
    return ok;
}

std::string link_arg(double v)
{
    char b[32];
    snprintf(b, sizeof b, "%g", v);
    return b;
}

} // namespace

Lab::Lab(double rtt_ms, double jitter_ms, const Link &link)
{
    static std::atomic<int> serial;
    // Process id and serial keep names apart between test processes and between labs in one
    // process: the second lab of process 4242 is tftpc-t4242-2.
    name_ = "tftpc-t" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    char rtt[32], jitter[32];
    snprintf(rtt, sizeof rtt, "%g", rtt_ms);
    snprintf(jitter, sizeof jitter, "%g", jitter_ms);
    std::vector<std::string> argv = {k_script, "up", name_, rtt, jitter};
    // Values of zero or less add no option, leaving that setting to the script.
    if (link.dup_percent > 0) argv.insert(argv.end(), {"--dup", link_arg(link.dup_percent)});
    if (link.reorder) argv.push_back("--reorder");
    if (link.bandwidth > 0) argv.insert(argv.end(), {"--bandwidth", std::to_string(link.bandwidth)});
    if (link.queue > 0) argv.insert(argv.end(), {"--queue", std::to_string(link.queue)});
    if (link.mtu > 0) argv.insert(argv.end(), {"--mtu", std::to_string(link.mtu)});
    std::string out;
    if (run_command(argv, &out) != 0) {
        error_ = "netlab.sh up: " + trimmed(out);
        return;
    }
    rtt_ms_ = average(out);
    ok_ = rtt_ms_ >= 0;
    if (!ok_) {
        error_ = "netlab.sh up printed no RTT: " + trimmed(out);
        return;
    }
    // The counters go in last, since the namespaces exist only after a successful "up".
    ok_ = nft_file(client_ns(), k_counter_table) && nft_file(server_ns(), k_counter_table);
    if (!ok_) error_ = "no datagram counters in the lab's namespaces";
}

// Runs even when the constructor failed, so that whatever a partial "up" left behind is also taken
// down.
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

bool Lab::set_loss(int percent, char towards) const
{
    return run_command({k_script, "loss", name_, std::to_string(percent), std::string(1, towards)}, nullptr) == 0;
}

Counts Lab::counts() const
{
    Counts c;
    std::string out;
    // If a listing fails, its two fields keep their initial values; a counter missing from a
    // listing that worked reads -1.
    if (run_command({"ip", "netns", "exec", client_ns(), "nft", "list", "table", "inet", "tftpc_count"}, &out) == 0) {
        c.c2s = packets(out, "out");
        c.c_in = packets(out, "in");
    }
    if (run_command({"ip", "netns", "exec", server_ns(), "nft", "list", "table", "inet", "tftpc_count"}, &out) == 0) {
        c.s2c = packets(out, "out");
        c.s_in = packets(out, "in");
    }
    return c;
}

int Lab::run_in_client(const std::vector<std::string> &argv, std::string *output) const
{
    std::vector<std::string> all = {"nsenter", "--net=/run/netns/" + client_ns()};
    all.insert(all.end(), argv.begin(), argv.end());
    return run_command(all, output);
}

InNetns::InNetns(const std::string &ns)
{
    // A network namespace belongs to a thread, hence thread-self and not self. The object must be
    // destroyed on the thread that made it, or setns would move the wrong one.
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = home_ >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0;
    if (there >= 0) close(there);
}

InNetns::~InNetns()
{
    if (home_ < 0) return;
    // Going back is needed only if the move happened; home_ may be open without it.
    if (ok_) setns(home_, CLONE_NEWNET);
    close(home_);
}

} // namespace netlab
