// The tool's per-call transfers end to end: real servers reached by
// address, by name and by a port per call; the progress line; the exit
// statuses; the bash completion.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/dnsmasq.h"
#include "support/fake_server.h"
#include "support/silent_server.h"
#include "support/tftpd.h"
#include "support/tool_run.h"
#include "support/tool_test.h"
#include "support/util.h"

namespace {

using tool_run::Call;
using tool_run::contains;
using tool_run::describe;
using tool_run::frames;
using tool_run::lines;
using tool_run::Result;
using tool_run::run;
using tool_run::tool;

using TransferTest = tool_run::WorkTest;

// A file both servers serve (dnsmasq, as root, only world-readable ones).
void serve(const tu::ServerProc &srv, const std::string &name, const std::string &data)
{
    tu::write_file(srv.path(name), data);
    chmod(srv.path(name).c_str(), 0644);
}

// Every address form and port source against one server; uploads too
// unless it is read-only.
void transfers_with(const tu::ServerProc &srv, bool v6, bool writable, const std::string &work, int &n)
{
    const std::string data = tu::random_bytes(300000, 3);
    tu::write_file(work + "/up.bin", data);
    serve(srv, "f.bin", data);
    const std::string port = std::to_string(srv.port());
    // localhost names 127.0.0.1 only on this machine.
    for (const std::string &host : v6 ? std::vector<std::string>{"[::1]"} : std::vector<std::string>{"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const std::string at_port = "tftp://" + host + ":" + port + "/f.bin";
        const std::string no_port = "tftp://" + host + "/f.bin";
        struct Case {
            std::vector<std::string> args; // "@": a fresh destination, which must then hold the file
            std::string out;               // standard output
        };
        const std::vector<Case> cases = {
            {{"get", at_port, "@"}, ""},
            {{"-p", port, "get", no_port, "@"}, ""},
            {{"--port=1", "get", at_port, "@"}, ""}, // the URL's port wins
            {{"-b", "8192", "get", at_port, "@"}, ""},
            {{"--no-options", "-p" + port, "get", no_port, "@"}, ""},
            {{"size", at_port}, "300000\n"},
            // Standard output: cat and get URL -, with the URL's port or -p.
            {{"cat", at_port}, data},
            {{"-p", port, "cat", no_port}, data},
            {{"get", at_port, "-"}, data},
        };
        for (Case k : cases) {
            std::string dest;
            for (std::string &a : k.args)
                if (a == "@") a = dest = work + "/d" + std::to_string(n++) + ".bin";
            Result r = tool(k.args, work);
            ASSERT_EQ(r.status, 0) << k.args[0] << " " << k.args[1] << ": " << describe(r);
            EXPECT_TRUE(r.out == k.out) << "standard output holds " << r.out.size() << " bytes";
            EXPECT_EQ(r.err, ""); // a pipe: no progress line
            if (!dest.empty()) {
                EXPECT_TRUE(tu::read_file(dest) == data) << dest;
            }
        }
        if (!writable) continue;
        // -v: one line before, one after, on standard error.
        Result r = tool({"-v", "-p", port, "put", "up.bin", "tftp://" + host + "/up.bin"}, work);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(tu::read_file(srv.path("up.bin")) == data);
        EXPECT_EQ(lines(r.err), 2) << r.err;
        const std::string addr = v6 ? "::1" : "127.0.0.1";
        EXPECT_TRUE(contains(r.err, "300000 bytes to " + addr + " port " + port + ", ")) << r.err;
        unlink(srv.path("up.bin").c_str());
        // Standard input: write and put - URL.
        for (const std::vector<std::string> &args : {std::vector<std::string>{"write", "tftp://" + host + ":" + port + "/in.bin"},
                                                     std::vector<std::string>{"-p", port, "put", "-", "tftp://" + host + "/in.bin"}}) {
            Call c;
            c.args = args;
            c.input = data;
            Result w = run(c);
            ASSERT_EQ(w.status, 0) << describe(w);
            EXPECT_EQ(w.out + w.err, "");
            EXPECT_TRUE(tu::server_file_is(srv.path("in.bin"), data));
            unlink(srv.path("in.bin").c_str());
        }
    }
}

TEST_F(TransferTest, RealServersByAddressAndByNameWithThePortPerCall)
{
    int n = 0;
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        {
            SCOPED_TRACE("in.tftpd");
            tftpd::Options o;
            o.ipv6 = v6;
            TFTPD_START(srv, o);
            transfers_with(srv, v6, true, work_, n);
        }
        {
            SCOPED_TRACE("dnsmasq");
            dnsmasq::Options o;
            o.ipv6 = v6;
            DNSMASQ_START(srv, o);
            transfers_with(srv, v6, false, work_, n);
        }
    }
}

// The server's announced size in full, past 32 bits.
TEST_F(TransferTest, SizePrintsSixtyFourBitSizes)
{
    fake::Server srv;
    srv.start(fake::Script().expect().oack({{"tsize", "5000000000"}}).pause(200));
    Result r = tool({"size", "tftp://" + srv.host() + ":" + std::to_string(srv.port()) + "/huge.img"});
    srv.finish();
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "5000000000\n");
}

// ---- the progress line ---------------------------------------------------------

// What one drawing of the progress display shows.
struct Frame {
    enum { known, unknown, summary, other } kind = other;
    std::string total; // the size it names: the whole (known) or what moved (summary)
};

// "  7%  210.0 kB / 3.0 MB  2.1 MB/s  ETA 0:01", "210.0 kB  2.1 MB/s" or
// "3.0 MB in 0.09 s, 33.1 MB/s".
Frame classify(const std::string &f)
{
    Frame out;
    unsigned pct;
    double a, b, c;
    char u1[16], u2[16], u3[16];
    int end = 0;
    size_t in = f.find(" in ");
    if (in != std::string::npos &&
        sscanf(f.c_str() + in, " in %lf s, %lf %15s%n", &a, &b, u1, &end) == 3 && in + end == f.size()) {
        out.kind = Frame::summary;
        out.total = f.substr(0, in);
    } else if (sscanf(f.c_str(), "%u%%  %lf %15s / %lf %15s  %lf %15s", &pct, &a, u1, &b, u2, &c, u3) == 7 && pct <= 100) {
        out.kind = Frame::known;
        size_t at = f.find(" / ") + 3;
        out.total = f.substr(at, f.find("  ", at) - at);
    } else if (f.find('%') == std::string::npos && sscanf(f.c_str(), "%lf %15s  %lf %15s%n", &a, u1, &b, u2, &end) == 4 &&
               (size_t)end == f.size()) {
        out.kind = Frame::unknown;
    }
    return out;
}

TEST_F(TransferTest, ProgressLineOnATerminalOnlyUnlessAskedAndNeverWithQuiet)
{
    TFTPD_START(srv);
    serve(srv, "p.bin", tu::random_bytes(3000000, 5));
    tu::write_file(work_ + "/p.bin", tu::random_bytes(2000000, 6));
    const std::string url = "tftp://127.0.0.1:" + std::to_string(srv.port()) + "/p.bin";
    const std::string up = "tftp://127.0.0.1:" + std::to_string(srv.port()) + "/up.bin";
    struct Case {
        const char *what;
        std::vector<std::string> args;
        bool tty;
        enum { redrawn, lines, nothing } shows;
        int line_kind;     // the progress lines' Frame kind
        const char *total; // the size they and the summary name
    };
    const Case cases[] = {
        {"terminal", {"get", url, "a.bin"}, true, Case::redrawn, Frame::known, "3.0 MB"},
        {"size unknown", {"--no-options", "get", url, "b.bin"}, true, Case::redrawn, Frame::unknown, "3.0 MB"},
        {"upload", {"put", "p.bin", up}, true, Case::redrawn, Frame::known, "2.0 MB"},
        {"pipe", {"get", url, "c.bin"}, false, Case::nothing, 0, ""},
        {"pipe --progress", {"--progress", "get", url, "d.bin"}, false, Case::lines, Frame::known, "3.0 MB"},
        {"terminal -q", {"-q", "get", url, "e.bin"}, true, Case::nothing, 0, ""},
        {"-q --progress", {"-q", "--progress", "get", url, "f.bin"}, false, Case::nothing, 0, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Call c;
        c.args = k.args;
        c.cwd = work_;
        c.tty_stderr = k.tty;
        Result r = run(c);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(r.out, "");
        if (k.shows == Case::nothing) {
            EXPECT_EQ(r.err, "");
            continue;
        }
        // At least one progress line, then the summary, and nothing else.
        std::vector<std::string> f = frames(r.err);
        ASSERT_GE(f.size(), 2u) << r.err;
        for (size_t i = 0; i + 1 < f.size(); i++) {
            Frame p = classify(f[i]);
            EXPECT_EQ(p.kind, k.line_kind) << f[i];
            if (k.line_kind == Frame::known) {
                EXPECT_EQ(p.total, k.total) << f[i];
            }
        }
        Frame last = classify(f.back());
        EXPECT_EQ(last.kind, Frame::summary) << f.back();
        EXPECT_EQ(last.total, k.total) << f.back();
        if (k.shows == Case::redrawn) {
            // One line, each drawing from its start and cleared to its end.
            EXPECT_EQ(lines(r.err), 1) << r.err;
            EXPECT_EQ(r.err.substr(r.err.size() - 4), "\x1b[K\n") << r.err;
            EXPECT_EQ(r.err[0], '\r') << r.err;
        } else {
            EXPECT_FALSE(contains(r.err, "\r")) << r.err;
            EXPECT_FALSE(contains(r.err, "\x1b")) << r.err;
            EXPECT_EQ((size_t)lines(r.err), f.size()) << r.err;
        }
    }
}

// ---- exit statuses ---------------------------------------------------------------

// "HOST port PORT" and "HOST:PORT" of a loopback port where nothing
// listens: the kernel answers a request with port unreachable.
std::pair<std::string, std::string> closed_port()
{
    tu::SilentServer gone;
    return {gone.host + " port " + std::to_string(gone.port), gone.host + ":" + std::to_string(gone.port)};
}

TEST_F(TransferTest, EachKindOfFailureHasItsExitStatusAndOneLine)
{
    // 128+N after a signal: the signal tests of cli_tool_test.
    TFTPD_START(srv);
    serve(srv, "f.bin", "file\n");
    tu::SilentServer silent;
    fake::Server bad;
    const std::string p = std::to_string(srv.port());
    const std::string ok = "tftp://127.0.0.1:" + p + "/f.bin";
    const auto [closed, closed_at] = closed_port();
    const std::string refused = "tftp://" + closed_at + "/f.bin";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says; // the whole line, or a part of it
    };
    const std::vector<Case> cases = {
        {{"get", ok, "ok.bin"}, 0, ""},
        // The server breaks the option exchange: a protocol failure.
        {{"get", "tftp://" + bad.host() + ":" + std::to_string(bad.port()) + "/f.bin", "bad.bin"}, 1,
         "tftpc: get " + bad.url("f.bin") + ": "},
        {{"--timeout", "0", "get", ok, "t.bin"}, 2, "tftpc: --timeout 0: a reply needs at least 1 second; give 1-30\n"},
        {{"get", ok, work_ + "/nodir/f.bin"}, 3,
         "tftpc: get " + ok + ": cannot write " + work_ + "/nodir/f.bin: No such file or directory\n"},
        {{"-p", p, "get", "tftp://127.0.0.1/none.bin", "n.bin"}, 4,
         "tftpc: get tftp://127.0.0.1/none.bin: server says: File not found (TFTP error 1)\n"},
        {{"--retry", "0", "get", silent.url() + "f.bin", "s.bin"}, 5,
         "tftpc: get " + silent.url() + "f.bin: no answer from " + silent.host + " port " +
             std::to_string(silent.port) + " after 1 s\n"},
        {{"get", refused, "r.bin"}, 6,
         "tftpc: get " + refused + ": " + closed + " refused the request (port unreachable)\n"},
        {{"size", "tftp://no-such-host.invalid/f.bin"}, 6, "tftpc: size tftp://no-such-host.invalid/f.bin: cannot resolve no-such-host.invalid: "},
        // cat and write: the same refusals, statuses and lines as get and put.
        {{"-p", p, "cat", "tftp://127.0.0.1/none.bin"}, 4,
         "tftpc: cat tftp://127.0.0.1/none.bin: server says: File not found (TFTP error 1)\n"},
        {{"cat", refused}, 6,
         "tftpc: cat " + refused + ": " + closed + " refused the request (port unreachable)\n"},
        {{"write", refused}, 6,
         "tftpc: write " + refused + ": " + closed + " refused the request (port unreachable)\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[k.args.size() - 2]);
        if (k.status == 1) bad.start(fake::Script().expect().oack({{"blksize", "9000"}}).pause(500));
        Result r = tool(k.args, work_);
        if (k.status == 1) bad.finish();
        EXPECT_EQ(r.status, k.status) << describe(r);
        EXPECT_EQ(r.out, "");
        if (k.status == 0) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(lines(r.err), 1) << r.err;
            EXPECT_EQ(r.err.rfind(k.says, 0), 0u) << r.err;
        }
    }
    EXPECT_EQ(tu::read_file(work_ + "/ok.bin"), "file\n");
}

// Each line blames what failed: the server's transfer going away, an
// address that is no server's, an option answer (named, with both values),
// any ERROR code; and no text reaches the terminal with a control byte.
TEST_F(TransferTest, FailureLinesNameWhatFailed)
{
    fake::Server srv;
    const std::string at = "tftp://" + srv.host() + ":" + std::to_string(srv.port());
    tu::write_file(work_ + "/up.bin", tu::random_bytes(6000, 5));
    struct Case {
        const char *name;
        fake::Script script;
        std::vector<std::string> args;
        int status;
        std::string says; // the whole line
    };
    const std::vector<Case> cases = {
        // A window of four blocks acknowledged, then the port is gone: the
        // next window's sends meet the ICMP refusal.
        {"transfer port closed after a window",
         fake::Script().expect().oack({{"blksize", "512"}, {"windowsize", "4"}}).expect_n(4).ack(4).close_transfer().pause(3000),
         {"put", "up.bin", at + "/up.bin"}, 6,
         "tftpc: put " + at + "/up.bin: " + srv.host() + " stopped answering: it closed the transfer mid-way, after 2048 "
         "bytes (its transfer port is unreachable)\n"},
        {"unspecified address", fake::Script(), {"get", "tftp://0.0.0.0/f", "out.local"}, 2,
         "tftpc: get tftp://0.0.0.0/f: 0.0.0.0 is no server's address (it is the unspecified address)\n"},
        {"block size above the request", fake::Script().expect().oack({{"blksize", "9000"}}).pause(300),
         {"get", at + "/f", "f"}, 1,
         "tftpc: get " + at + "/f: " + srv.host() + " port " + std::to_string(srv.port()) +
             " broke the option negotiation: its answer to the option blksize is unusable: 9000 where 1408 was "
             "asked for (sent ERROR 8)\n"},
        {"an option not asked for", fake::Script().expect().oack({{"colour", "blue"}}).pause(300),
         {"get", at + "/f", "f"}, 1,
         "tftpc: get " + at + "/f: " + srv.host() + " port " + std::to_string(srv.port()) +
             " broke the option negotiation: its option answer names colour, which was not asked for (sent "
             "ERROR 8)\n"},
        {"ERROR 65535", fake::Script().expect().error(65535, "odd"), {"get", at + "/f", "f"}, 4,
         "tftpc: get " + at + "/f: server says: odd (TFTP error 65535)\n"},
        // The user's own URL (an ESC, a newline) and the server's C1
        // controls, raw and UTF-8 encoded; é stays.
        {"control bytes", fake::Script().expect().error(2, "no\x9b" "2J \xc2\x9b" "2J caf\xc3\xa9"),
         {"get", at + "/a\x1b[2Jb\nc", "f"}, 4,
         "tftpc: get " + at + "/a\\x1b[2Jb\\x0ac: server says: no\\x9b2J \\xc2\\x9b2J caf\xc3\xa9 (TFTP "
         "error 2)\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (!k.script.steps.empty()) srv.start(k.script);
        Result r = tool(k.args, work_);
        if (!k.script.steps.empty()) srv.finish();
        EXPECT_EQ(r.status, k.status) << describe(r);
        EXPECT_EQ(r.err, k.says);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(tu::list_dir(work_), std::vector<std::string>{"up.bin"});
    }
}

// -v names the port the request goes to, and the wait per reply.
TEST_F(TransferTest, VerboseLineSaysWhereTheRequestGoes)
{
    fake::Server srv;
    srv.start(fake::Script().expect().oack({{"tsize", "5"}}).pause(200));
    const std::string url = "tftp://" + srv.host() + ":" + std::to_string(srv.port()) + "/f";
    Result r = tool({"-v", "--timeout", "2", "size", url});
    srv.finish();
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "5\n");
    EXPECT_TRUE(contains(r.err, "tftpc: size " + url + ": port " + std::to_string(srv.port()) + " (the URL's), ")) << r.err;
    EXPECT_TRUE(contains(r.err, ", 2 s per reply, 30 retries\n")) << r.err;
    EXPECT_FALSE(contains(r.err, "unless")) << r.err;
}

// The configuration's timeout is what get, put and size wait and send,
// unless --timeout says otherwise; config show says so.
TEST_F(TransferTest, ConfiguredTimeoutIsTheOneUsed)
{
    fake::Server srv;
    ASSERT_EQ(tool({"config", "set", "timeout=3"}).status, 0);
    const std::string url = "tftp://" + srv.host() + ":" + std::to_string(srv.port()) + "/f";
    for (const auto &[args, sent] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"size", url}, "3"}, {{"--timeout", "2", "size", url}, "2"}}) {
        srv.start(fake::Script().expect().oack({{"tsize", "5"}}).pause(200));
        Result r = tool(args);
        srv.finish();
        ASSERT_EQ(r.status, 0) << describe(r);
        ASSERT_FALSE(srv.received(1).empty()); // the RRQs so far
        EXPECT_EQ(srv.received(1).back().option("timeout"), sent);
    }
    Result r = tool({"config", "show"});
    EXPECT_TRUE(contains(r.out, "timeout    3 (configuration file): transfers wait 3 s for each reply and "
                                "send it\n"))
        << r.out;
    ASSERT_EQ(tool({"config", "reset"}).status, 0);
    r = tool({"config", "show"});
    EXPECT_TRUE(contains(r.out, "timeout    1 (default): transfers wait 1 s for each reply and send it\n"))
        << r.out;
}

// As curl users expect: a URL that names a directory gets the local name;
// a size the server never reported is a failure, not 0.
TEST_F(TransferTest, DirectoryUrlsAndMissingSizes)
{
    TFTPD_START(srv);
    mkdir(srv.path("dir").c_str(), 0777);
    const std::string data = tu::random_bytes(3000, 8);
    tu::write_file(work_ + "/up.bin", data);
    const std::string at = "tftp://127.0.0.1:" + std::to_string(srv.port());
    Result r = tool({"put", work_ + "/up.bin", at + "/dir/"}, work_);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(tu::read_file(srv.path("dir/up.bin")) == data);

    r = tool({"--no-options", "size", at + "/dir/up.bin"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tftpc: size " + at + "/dir/up.bin: 127.0.0.1 port " + std::to_string(srv.port()) +
                         " reported no size (options are off, so no tsize was asked for)\n");
}

// ---- -d, config show, completion --------------------------------------------------

TEST_F(TransferTest, DebugLinesReachStandardErrorWithoutASyslogSocket)
{
    struct stat st;
    if (stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode)) GTEST_SKIP() << "a syslog socket is listening";
    TFTPD_START(srv);
    serve(srv, "d.txt", "d\n");
    Call c;
    c.unset = {"TFTPC_LOG"};
    c.args = {"-d", "get", "tftp://127.0.0.1:" + std::to_string(srv.port()) + "/d.txt", "d.txt"};
    c.cwd = work_;
    Result r = run(c);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.err, "TFTP DEBUG: ")) << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(TransferTest, ConfigShowSaysWhereEachValueComesFrom)
{
    // The well-known port is accepted, and stored as the default it is.
    Result r = tool({"config", "set", "port=69", "blksize=2048"});
    ASSERT_EQ(r.status, 0) << describe(r);
    r = tool({"config", "show"});
    EXPECT_TRUE(contains(r.out, "port       69 (default)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "blksize    2048 (configuration file)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "options    on (default)\n")) << r.out;
    r = tool({"-p", "6969", "--no-options", "-b", "512", "config", "show"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "port       6969 (command line)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "blksize    512 (command line) (not sent: options are off)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "options    off (command line)\n")) << r.out;
    // Per-call settings mean nothing to the commands that use the file.
    for (auto args : std::vector<std::vector<std::string>>{{"-p", "6969", "config", "set", "log=on"},
                                                           {"-b", "512", "stats"},
                                                           {"--no-options", "stats"}}) {
        r = tool(args);
        EXPECT_EQ(r.status, 2) << args[2] << ": " << describe(r);
    }
}

TEST_F(TransferTest, BashCompletionOffersCommandsOptionsAndKeys)
{
    const std::string script = std::string(TFTPC_SOURCE_DIR) + "/completion/tftpc";
    struct Case {
        std::vector<std::string> words; // the last one is being completed
        const char *offers;
    };
    const Case cases[] = {
        {{"g"}, "get"},
        {{"s"}, "size stats"},
        {{"--bl"}, "--blksize"},
        {{"--window", "4", "--fi"}, "--fixed-timer"},
        {{"-p", "6969", "s"}, "size stats"},
        {{"--vrf", "lo", "--no-o"}, "--no-options"},
        {{"--sha"}, "--sha256 --sha256-file"},
        {{"--sha256", "abc", "g"}, "get"},
        {{"config", "s"}, "show set"},
        {{"config", "set", "source"}, "source= source-if="},
        {{"stats", "--"}, "--json --help"},
    };
    for (const Case &k : cases) {
        std::string words = "tftpc";
        for (const std::string &w : k.words) words += " '" + w + "'";
        const std::string file = tu::tmpdir() + "/complete.sh";
        tu::write_file(file, ". '" + script + "'\nCOMP_WORDS=(" + words + ")\nCOMP_CWORD=" +
                                 std::to_string(k.words.size()) + "\n_tftpc\necho \"${COMPREPLY[*]}\"\n");
        const std::string cmd = "bash " + file;
        FILE *f = popen(cmd.c_str(), "r");
        ASSERT_NE(f, nullptr);
        char buf[512] = "";
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        buf[n] = '\0';
        pclose(f);
        EXPECT_EQ(std::string(buf), std::string(k.offers) + "\n") << words;
    }
}

} // namespace
