// The tool at a terminal and under signals: the progress line on a
// pseudo-terminal of a given size and across a resize, the note while a
// server is awaited, interrupts that come in bursts, a file size limit, and
// the bash completion as bash-completion runs it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_server.h"
#include "support/silent_server.h"
#include "support/tftpd.h"
#include "support/tool_run.h"
#include "support/util.h"

namespace {

using tool_run::Call;
using tool_run::Child;
using tool_run::collect;
using tool_run::contains;
using tool_run::describe;
using tool_run::frames;
using tool_run::lines;
using tool_run::Result;
using tool_run::run;
using tool_run::spawn;

class TerminalTest : public testing::Test {
protected:
    void SetUp() override
    {
        tu::remove_config();
        work_ = tu::make_dir("work");
    }
    std::string work_;
};

// Reads the terminal's master side into got until done(got) or 10 s.
template <typename Done>
bool read_until(int fd, std::string &got, Done done)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(got)) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return done(got);
        got.append(buf, (size_t)n);
    }
    return true;
}

// Holds the server's script at a call() step until released.
struct Gate {
    std::atomic<bool> reached{false}, open{false};
    void hold()
    {
        reached = true;
        for (int i = 0; i < 2000 && !open; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool wait_reached()
    {
        for (int i = 0; i < 2000 && !reached; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return reached;
    }
};

// ---- the progress line fits the terminal ------------------------------------------

TEST_F(TerminalTest, ProgressLineFitsTheTerminalAndFollowsAResize)
{
    // A size in hundreds of megabytes and a slow start: the whole line
    // ("  0%  20.5 kB / 360.0 MB  20.5 kB/s  ETA 4:52:47") is longer than
    // 44 columns. The server then ends the file far short of that size, so
    // the download fails and its one line replaces the progress line.
    fake::Server srv;
    Gate gate;
    fake::Script sc;
    sc.expect().oack({{"tsize", "360000000"}}).expect();
    for (uint16_t b = 1; b <= 40; b++) sc.data(b, std::string(512, 'a')).expect();
    sc.call([&] { gate.hold(); });
    sc.data(41, std::string(100, 'b')).expect();
    srv.start(sc);
    Call r;
    r.args = {"--window", "1", "get", "tftp://" + srv.host() + ":" + std::to_string(srv.port()) + "/big.bin", "big.bin"};
    r.cwd = work_;
    r.tty_stderr = true;
    r.tty_cols = 44;
    r.tty_rows = 24;
    Child c = spawn(r);
    ASSERT_TRUE(gate.wait_reached());
    // Narrower, as a terminal window is made: its size, then SIGWINCH.
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 30;
    ASSERT_EQ(ioctl(c.err, TIOCSWINSZ, &ws), 0);
    kill(c.pid, SIGWINCH);
    // Redrawn at once, while no data moves: only the new width fits a frame
    // in 29 columns (at 44 the shortest is the rate's or the note's).
    std::string before;
    bool redrawn = read_until(c.err, before, [](const std::string &got) {
        for (const std::string &f : frames(got))
            if (f.size() < 30) return true;
        return false;
    });
    gate.open = true;
    Result res = collect(c);
    srv.finish();
    ASSERT_EQ(res.status, 1) << describe(res);
    EXPECT_TRUE(redrawn) << "no redraw after the resize: " << before;
    std::vector<std::string> f = frames(before + res.err);
    ASSERT_FALSE(f.empty());
    EXPECT_TRUE(contains(f.back(), "sent 20580 bytes where it announced 360000000")) << f.back();
    f.pop_back();
    size_t narrow = 0;
    while (narrow < f.size() && f[narrow].size() >= 30) narrow++;
    ASSERT_LT(narrow, f.size()) << before + res.err;
    ASSERT_GT(narrow, 0u) << before + res.err;
    // Off the last column, as wide as it may be: the time left gone first.
    for (size_t i = 0; i < narrow; i++) {
        EXPECT_LT(f[i].size(), 44u) << f[i];
        if (contains(f[i], "%")) {
            EXPECT_TRUE(contains(f[i], "/s")) << f[i];
        }
    }
    for (size_t i = narrow; i < f.size(); i++) EXPECT_LT(f[i].size(), 30u) << f[i];
    // One line: nothing wrapped, the failure line ends it.
    EXPECT_EQ(lines(before + res.err), 1) << before + res.err;
}

// ---- the note while a server is awaited ------------------------------------------

TEST_F(TerminalTest, SilentServerIsNamedEachSecondThenTheFailureReplacesIt)
{
    tu::SilentServer silent;
    const std::string where = silent.host + " port " + std::to_string(silent.port);
    const std::string url = silent.url() + "f.bin";
    tu::write_file(work_ + "/up.bin", "up\n");
    const std::vector<std::vector<std::string>> cases = {
        {"get", url, "f.bin"}, {"put", "up.bin", url}, {"size", url}};
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        Call r;
        r.args = {"--fixed-timer", "--timeout", "1", "--retry", "3"};
        r.args.insert(r.args.end(), args.begin(), args.end());
        r.cwd = work_;
        r.tty_stderr = true;
        r.tty_cols = 80;
        Result res = run(r);
        EXPECT_EQ(res.status, 5) << describe(res);
        std::vector<std::string> f = frames(res.err);
        ASSERT_GE(f.size(), 2u) << res.err;
        // Nothing has moved (a transfer may show its line at 0 bytes), then
        // "waiting for 127.0.0.1 port N, 1 s", a second more each time.
        size_t first = 0;
        if (args[0] != "size" && f.size() > 2 && !contains(f[0], "waiting")) {
            EXPECT_TRUE(f[0].rfind("0 B  ", 0) == 0 || f[0].rfind("  0%  0 B / ", 0) == 0) << f[0];
            first = 1;
        }
        unsigned last = 0;
        for (size_t i = first; i + 1 < f.size(); i++) {
            unsigned s = 0;
            ASSERT_EQ(f[i].rfind("waiting for " + where + ", ", 0), 0u) << f[i];
            ASSERT_EQ(sscanf(f[i].c_str() + where.size() + 14, "%u s", &s), 1) << f[i];
            EXPECT_EQ(f[i], "waiting for " + where + ", " + std::to_string(s) + " s");
            EXPECT_GT(s, last) << f[i];
            last = s;
        }
        // The failure line stands alone where the note was.
        EXPECT_EQ(f.back().rfind("tftpc: " + args[0] + " " + url + ": no answer from " + where, 0), 0u) << f.back();
        EXPECT_TRUE(contains(res.err, "\r\x1b[Ktftpc: ")) << res.err;
        EXPECT_EQ(lines(res.err), 1) << res.err;
        EXPECT_EQ(res.out, "");
    }
    // Elsewhere no note, also with the progress lines asked for.
    Call r;
    r.args = {"--fixed-timer", "--timeout", "1", "--retry", "2", "--progress", "get", url, "f.bin"};
    r.cwd = work_;
    Result res = run(r);
    EXPECT_EQ(res.status, 5) << describe(res);
    EXPECT_TRUE(contains(res.err, "tftpc: get " + url + ": no answer from ")) << res.err;
    EXPECT_FALSE(contains(res.err, "waiting")) << res.err;
}

TEST_F(TerminalTest, NoteGivesWayToTheProgressLineWhenDataComes)
{
    fake::Server srv;
    Gate gate;
    fake::Script sc;
    sc.expect().call([&] { gate.hold(); }).serve(std::string(3000, 'x'));
    srv.start(sc);
    Call r;
    // No request sent again while the note is awaited.
    r.args = {"--no-options", "--fixed-timer", "--timeout", "5", "--retry", "3", "get",
              "tftp://" + srv.host() + ":" + std::to_string(srv.port()) + "/f.bin", "f.bin"};
    r.cwd = work_;
    r.tty_stderr = true;
    r.tty_cols = 80;
    Child c = spawn(r);
    ASSERT_TRUE(gate.wait_reached());
    std::string before;
    bool noted = read_until(c.err, before, [](const std::string &got) { return contains(got, "waiting for "); });
    gate.open = true;
    Result res = collect(c);
    srv.finish();
    ASSERT_EQ(res.status, 0) << describe(res);
    EXPECT_TRUE(noted) << before;
    std::vector<std::string> f = frames(before + res.err);
    ASSERT_GE(f.size(), 2u);
    if (!contains(f[0], "waiting")) f.erase(f.begin()); // the line at 0 bytes
    EXPECT_EQ(f[0].rfind("waiting for " + srv.host() + " port " + std::to_string(srv.port()) + ", ", 0), 0u) << f[0];
    // Once data has come, only the transfer's own lines.
    size_t i = 0;
    while (i < f.size() && contains(f[i], "waiting")) i++;
    ASSERT_LT(i, f.size());
    for (; i < f.size(); i++) EXPECT_FALSE(contains(f[i], "waiting")) << f[i];
    EXPECT_EQ(f.back().rfind("3.0 kB in ", 0), 0u) << f.back();
    EXPECT_EQ(lines(before + res.err), 1) << before + res.err;
}

// ---- interrupts in bursts ---------------------------------------------------------

// The pending signals of the process, as /proc shows them.
unsigned long long pending(pid_t pid)
{
    std::string st = tu::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = st.find("\nShdPnd:");
    return at == std::string::npos ? 0 : strtoull(st.c_str() + at + 8, nullptr, 16);
}

TEST_F(TerminalTest, AnyBurstOfSignalsLeavesNoStagingFileAndTheOldDestination)
{
    // Closing a terminal: the shell passes SIGHUP on and the kernel sends
    // its own 0.4 ms later. Each signal is sent once the one before has been
    // taken (two pending at once would merge into one).
    const std::vector<std::vector<int>> bursts = {
        {SIGHUP, SIGHUP}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT, SIGQUIT, SIGHUP}};
    for (const auto &burst : bursts) {
        std::string name;
        for (int s : burst) name += std::string(strsignal(s)) + " ";
        SCOPED_TRACE(name);
        fake::Server srv;
        tu::write_file(work_ + "/dest.bin", "untouched\n");
        std::atomic<pid_t> pid{-1};
        fake::Script sc;
        sc.expect();
        for (uint16_t b = 1; b <= 20; b++) sc.data(b, std::string(512, 'd')).expect();
        // Mid-transfer, the staging file holding data: then the server holds.
        sc.call([&] {
            for (int s : burst) {
                auto sent = std::chrono::steady_clock::now();
                kill(pid.load(), s);
                for (int i = 0; i < 2000 && (pending(pid.load()) & (1ull << (s - 1))) != 0; i++)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
                std::this_thread::sleep_until(sent + std::chrono::microseconds(400));
            }
        }).pause(60000);
        srv.start(sc);
        Call r;
        r.args = {"--timeout", "1", "--retry", "40", "get",
                  "tftp://" + srv.host() + ":" + std::to_string(srv.port()) + "/big.bin", "dest.bin"};
        r.cwd = work_;
        Child c = spawn(r);
        pid = c.pid;
        Result res = collect(c);
        srv.finish();
        EXPECT_EQ(res.status, 128 + burst[0]) << describe(res);
        EXPECT_TRUE(contains(res.err, "big.bin: interrupted\n")) << res.err;
        EXPECT_EQ(lines(res.err), 1) << res.err;
        EXPECT_EQ(tu::read_file(work_ + "/dest.bin"), "untouched\n");
        EXPECT_EQ(tu::list_dir(work_), std::vector<std::string>{"dest.bin"});
    }
}

// ---- a file size limit ------------------------------------------------------------

TEST_F(TerminalTest, FileSizeLimitFailsTheDownloadAndCleansUp)
{
    // ulimit -f: the write past the limit fails (EFBIG) instead of the
    // kill that would leave the staging file.
    TFTPD_START(srv);
    tu::write_file(srv.path("big.bin"), tu::random_bytes(300000, 4));
    tu::write_file(work_ + "/dest.bin", "untouched\n");
    const std::string url = "tftp://127.0.0.1:" + std::to_string(srv.port()) + "/big.bin";
    Call r;
    r.args = {"get", url, "dest.bin"};
    r.cwd = work_;
    r.file_size_limit = 100000;
    Result res = run(r);
    EXPECT_EQ(res.status, 3) << describe(res);
    EXPECT_EQ(res.err, "tftpc: get " + url + ": cannot write dest.bin: " + strerror(EFBIG) + "\n");
    EXPECT_EQ(tu::read_file(work_ + "/dest.bin"), "untouched\n");
    EXPECT_EQ(tu::list_dir(work_), std::vector<std::string>{"dest.bin"});
}

// ---- bash completion --------------------------------------------------------------

TEST_F(TerminalTest, BashCompletionTakesAUrlAsOneWord)
{
    const char *helpers = "/usr/share/bash-completion/bash_completion";
    struct stat st;
    if (stat(helpers, &st) != 0) GTEST_SKIP() << "bash-completion not installed";
    for (const char *f : {"local.bin", "lower.txt", "a:b.bin", "other"}) tu::write_file(work_ + "/" + f, "");
    struct Case {
        std::string line;               // the command line up to the cursor
        std::vector<std::string> words; // as bash splits it (":" breaks words)
        const char *offers;
    };
    const Case cases[] = {
        {"tftpc get tftp://h/f lo", {"tftpc", "get", "tftp", ":", "//h/f", "lo"}, "local.bin lower.txt"},
        {"tftpc -p 69 get tftp://h:6969/f lo", {"tftpc", "-p", "69", "get", "tftp", ":", "//h", ":", "6969/f", "lo"},
         "local.bin lower.txt"},
        // A local name with a ":" is offered from after it.
        {"tftpc get tftp://h/f a:", {"tftpc", "get", "tftp", ":", "//h/f", "a", ":"}, "b.bin"},
        {"tftpc put lo", {"tftpc", "put", "lo"}, "local.bin lower.txt"},
        // A URL is not a local file.
        {"tftpc put local.bin tftp://h/", {"tftpc", "put", "local.bin", "tftp", ":", "//h/"}, ""},
        {"tftpc get tftp://h/f local.bin o", {"tftpc", "get", "tftp", ":", "//h/f", "local.bin", "o"}, ""},
    };
    const std::string script = std::string(TFTPC_SOURCE_DIR) + "/completion/tftpc";
    for (const Case &k : cases) {
        SCOPED_TRACE(k.line);
        std::string words;
        for (const std::string &w : k.words) words += " '" + w + "'";
        const std::string file = tu::tmpdir() + "/complete.sh";
        tu::write_file(file, std::string(". ") + helpers + "\n. '" + script + "'\ncd '" + work_ + "'\nCOMP_LINE='" +
                                 k.line + "'\nCOMP_POINT=${#COMP_LINE}\nCOMP_WORDS=(" + words + ")\nCOMP_CWORD=" +
                                 std::to_string(k.words.size() - 1) + "\n_tftpc\necho \"${COMPREPLY[*]}\"\n");
        FILE *f = popen(("bash " + file + " 2>&1").c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[512] = "";
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        buf[n] = '\0';
        pclose(f);
        EXPECT_EQ(std::string(buf), std::string(k.offers) + "\n");
    }
}

} // namespace
