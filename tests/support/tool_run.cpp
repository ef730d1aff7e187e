// Running the built tftpc tool as a child process.
#include "support/tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace tool_run {

namespace {

const std::string k_tool = std::string(TFTPC_BUILD_DIR) + "/tftpc";

} // namespace

// The caller owns the returned descriptors and the process; collect() closes the descriptors and
// reaps the child.
Child spawn(const Call &r)
{
    int in[2], out[2], err[2];
    // Every end is close-on-exec. dup2 clears that flag on the child's copies 0 to 2, so the tool
    // keeps only those and sees the end of its input once the parent closes in[1].
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) abort();
    if (r.tty_stderr) {
        // The master is read as the pipe's end would be; the slave is the
        // child's standard error.
        // Raw, so that what the tool writes arrives as written ("\n" not
        // turned into "\r\n").
        termios raw{};
        cfmakeraw(&raw);
        winsize ws{};
        ws.ws_col = r.tty_cols;
        ws.ws_row = r.tty_rows;
        // With tty_cols 0 no window size is passed, so tty_rows is ignored as well.
        if (openpty(&err[0], &err[1], nullptr, &raw, r.tty_cols != 0 ? &ws : nullptr) != 0) abort();
        fcntl(err[0], F_SETFD, FD_CLOEXEC);
        fcntl(err[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(err, O_CLOEXEC)) {
        abort();
    }
    std::vector<std::string> argv;
    if (!r.netns.empty()) argv = {"/usr/sbin/ip", "netns", "exec", r.netns};
    argv.push_back(k_tool);
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    // Everything the child needs is built here: after a fork in a process
    // with other threads running, the child may only make plain system calls
    // (an allocation could wait for ever on a lock another thread held).
    std::vector<std::string> envs;
    for (char **e = environ; *e; e++) {
        std::string kv = *e, key = kv.substr(0, kv.find('='));
        // unset wins over env. An inherited A=1 with A set to 2 in env becomes A=2; with A in
        // unset too, the child gets no A at all. Dropping the inherited entry first keeps a name
        // from appearing twice.
        bool dropped = std::find(r.unset.begin(), r.unset.end(), key) != r.unset.end();
        for (auto &set : r.env) dropped = dropped || set.first == key;
        if (!dropped) envs.push_back(kv);
    }
    for (auto &kv : r.env)
        if (std::find(r.unset.begin(), r.unset.end(), kv.first) == r.unset.end())
            envs.push_back(kv.first + "=" + kv.second);
    // These arrays point into the strings of argv and envs, which must not change or go away
    // before execve.
    std::vector<char *> av, ev;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (auto &e : envs) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (r.close_stderr) close(2);
        // Exit status 126 means the setup before the exec failed, 127 that the exec itself did.
        if (!r.cwd.empty() && chdir(r.cwd.c_str()) != 0) _exit(126);
        if (r.file_size_limit >= 0) {
            rlimit lim{(rlim_t)r.file_size_limit, (rlim_t)r.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(126);
        }
        // A signal ignored by the test process would stay ignored across the exec, so the defaults
        // are put back.
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    // The parent must drop the child's ends: while it held a write end itself, collect() would
    // never see the end of that stream.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    Child c{pid, in[1], out[0], err[0]};
    // With keep_stdin, input is not written and c.in stays open for the caller, until collect()
    // closes it.
    if (!r.keep_stdin) {
        size_t done = 0;
        while (done < r.input.size()) {
            ssize_t n = write(c.in, r.input.data() + done, r.input.size() - done);
            if (n <= 0) break;
            done += (size_t)n;
        }
        close(c.in);
        c.in = -1;
    }
    return c;
}

// Reads both streams together until each ends, so a child that fills one pipe is not stuck while
// the other is being read.
Result collect(Child &c)
{
    Result res;
    if (c.in >= 0) close(c.in);
    pollfd p[2] = {{c.out, POLLIN, 0}, {c.err, POLLIN, 0}};
    std::string *dst[2] = {&res.out, &res.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(p, 2, -1) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                dst[i]->append(buf, (size_t)n);
            } else {
                // A pty master reports an error rather than 0 once the slave is closed, so both
                // count as the end. poll skips an entry whose fd is -1.
                close(p[i].fd);
                p[i].fd = -1;
                open_fds--;
            }
        }
    }
    int st = 0;
    // Reaped only after both streams have ended; waiting first could hang on a child blocked
    // writing to a full pipe.
    waitpid(c.pid, &st, 0);
    if (WIFEXITED(st)) res.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) res.signal = WTERMSIG(st);
    return res;
}

Result run(const Call &r)
{
    Child c = spawn(r);
    return collect(c);
}

Result tool(std::vector<std::string> args, const std::string &cwd)
{
    Call r;
    r.args = std::move(args);
    r.cwd = cwd;
    return run(r);
}

// Counts newlines, so an unfinished last line is left out: "a\nb" gives 1.
int lines(const std::string &s)
{
    int n = 0;
    for (char ch : s) n += ch == '\n';
    return n;
}

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// Splits terminal output at each carriage return or newline, after removing the
// erase-to-end-of-line sequences. Empty pieces are dropped: "\r10%\x1b[K\r20%\r\n" gives "10%" and
// "20%". Text after the last separator still counts as a frame.
std::vector<std::string> frames(std::string err)
{
    std::vector<std::string> out;
    for (size_t at; (at = err.find("\x1b[K")) != std::string::npos;) err.erase(at, 3);
    std::string cur;
    for (char ch : err) {
        if (ch != '\r' && ch != '\n') {
            cur += ch;
        } else if (!cur.empty()) {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

std::string describe(const Result &r)
{
    return "status " + std::to_string(r.status) + " signal " + std::to_string(r.signal) + "\nstdout: " + r.out +
           "\nstderr: " + r.err;
}

} // namespace tool_run
