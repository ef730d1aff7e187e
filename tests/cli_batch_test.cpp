// The tool's sets of transfers: get URL... -O DIR and put LOCAL... into a
// directory URL against in.tftpd and atftpd, --parallel with a failing file,
// the --json lines read back by a JSON parser, the checks before anything
// moves, and Ctrl+C while several transfers are held by the servers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/atftpd.h"
#include "support/fake_server.h"
#include "support/silent_server.h"
#include "support/tftpd.h"
#include "support/tool_run.h"
#include "support/tool_test.h"
#include "support/util.h"

namespace {

using tool_run::Call;
using tool_run::Child;
using tool_run::contains;
using tool_run::describe;
using tool_run::frames;
using tool_run::lines;
using tool_run::Result;
using tool_run::run;

using BatchTest = tool_run::WorkTest;

// One --json line as a JSON parser reads it: every member by name, nested
// error members as "error.NAME", each value as Python prints it ("None" for
// null). The parser also checks that the members are all there, in order.
using Json = std::map<std::string, std::string>;

std::vector<Json> parse_json_lines(const std::string &out, const std::string &dir)
{
    const std::string input = dir + "/results.json";
    const std::string script = dir + "/read.py";
    tu::write_file(input, out);
    tu::write_file(script, R"(import json, sys
top = ["url", "local", "operation", "bytes", "seconds", "rate", "server_address", "server_port",
       "blksize", "window", "resends", "status", "error", "sha256"]
inner = ["errno", "message", "server_code", "server_text"]
for line in open(sys.argv[1], encoding="utf-8"):
    assert line.endswith("\n")
    o = json.loads(line)
    assert list(o) == top, list(o)
    pairs = [(k, o[k]) for k in top if k != "error"]
    if o["error"] is not None:
        assert list(o["error"]) == inner, list(o["error"])
        pairs += [("error." + k, o["error"][k]) for k in inner]
    else:
        pairs.append(("error", None))
    for k, v in pairs:
        kind = "null" if v is None else type(v).__name__
        print(k + "\t" + kind + "\t" + str(v).replace("\n", " "))
    print("--")
)");
    FILE *p = popen(("python3 " + script + " " + input + " 2>&1").c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int rc = p ? pclose(p) : -1;
    EXPECT_EQ(rc, 0) << text;
    std::vector<Json> objects(1);
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l == "--") {
            objects.emplace_back();
            continue;
        }
        size_t a = l.find('\t'), b = l.find('\t', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        // "kind value": the type the parser saw, then the value.
        objects.back()[l.substr(0, a)] = l.substr(a + 1, b - a - 1) + " " + l.substr(b + 1);
    }
    objects.pop_back();
    return objects;
}

double number(const Json &j, const std::string &key)
{
    const std::string &v = j.at(key);
    return atof(v.substr(v.find(' ') + 1).c_str());
}

// The members every transfer has, success or not.
void expect_common(const Json &j, const std::string &url, const std::string &local, const char *operation,
                   const std::string &port)
{
    EXPECT_EQ(j.at("url"), "str " + url);
    EXPECT_EQ(j.at("local"), "str " + local);
    EXPECT_EQ(j.at("operation"), std::string("str ") + operation);
    EXPECT_EQ(j.at("server_address"), "str 127.0.0.1");
    EXPECT_EQ(j.at("server_port"), "int " + port);
    EXPECT_EQ(j.at("seconds").substr(0, 6), "float ");
    EXPECT_GT(number(j, "seconds"), 0);
    EXPECT_EQ(j.at("resends").substr(0, 4), "int ");
    EXPECT_EQ(j.at("sha256"), "null None");
}

void expect_success(const Json &j, size_t bytes, int window)
{
    EXPECT_EQ(j.at("bytes"), "int " + std::to_string(bytes));
    EXPECT_EQ(j.at("status"), "int 0");
    EXPECT_EQ(j.at("error"), "null None");
    EXPECT_EQ(j.at("blksize"), "int 1408"); // the default block size, granted
    EXPECT_EQ(j.at("window"), "int " + std::to_string(window));
    // rate = bytes / seconds, to the rounding of the printed seconds.
    if (bytes > 0) {
        EXPECT_NEAR(number(j, "rate") * number(j, "seconds"), (double)bytes, (double)bytes * 1e-2 + 1);
    } else {
        EXPECT_EQ(j.at("rate"), "float 0.0");
    }
}

std::string base_url(const tu::ServerProc &srv) { return "tftp://127.0.0.1:" + std::to_string(srv.port()) + "/"; }

// Several gets into -O DIR, three at a time, one file missing; then the
// same files put into a directory URL. window: what the server grants the
// tool's default request of 16.
void sets_against(const tu::ServerProc &srv, int window, const std::string &work)
{
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.bin", tu::random_bytes(300000, 1)}, {"b.bin", tu::random_bytes(70000, 2)}, {"c.bin", ""}};
    for (const auto &[name, data] : files) {
        tu::write_file(srv.path(name), data);
        chmod(srv.path(name).c_str(), 0644);
    }
    const std::string url = base_url(srv), port = std::to_string(srv.port());
    const std::string out = tu::make_dir("out");
    const std::vector<std::string> urls = {url + "a.bin", url + "missing.bin", url + "b.bin", url + "c.bin"};
    Call c;
    c.args = {"--parallel", "3", "--json", "get", "-O", out};
    c.args.insert(c.args.end(), urls.begin(), urls.end());
    Result r = run(c);
    EXPECT_EQ(r.status, 4) << describe(r);
    // One line for the missing file, none for the others (no terminal: no progress).
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_TRUE(contains(r.err, "tftpc: get " + url + "missing.bin: server says: ")) << r.err;
    EXPECT_EQ(tu::list_dir(out), (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
    for (const auto &[name, data] : files) EXPECT_TRUE(tu::read_file(out + "/" + name) == data) << name;

    std::vector<Json> got = parse_json_lines(r.out, work);
    ASSERT_EQ(got.size(), 4u) << r.out;
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(urls[i]);
        const std::string name = urls[i].substr(url.size());
        expect_common(got[i], urls[i], out + "/" + name, "get", port);
    }
    expect_success(got[0], 300000, window);
    expect_success(got[2], 70000, window);
    expect_success(got[3], 0, window);
    const Json &missing = got[1];
    EXPECT_EQ(missing.at("bytes"), "int 0");
    EXPECT_EQ(missing.at("status"), "int 4");
    EXPECT_EQ(missing.at("blksize"), "null None"); // refused: nothing was in force
    EXPECT_EQ(missing.at("window"), "null None");
    EXPECT_EQ(missing.at("error.errno"), "int " + std::to_string(EPROTO));
    EXPECT_EQ(missing.at("error.server_code"), "int 1");
    EXPECT_EQ(missing.at("error.message"),
              "str get " + url + "missing.bin: server says: " + missing.at("error.server_text").substr(4) + " (TFTP error 1)");
    EXPECT_NE(missing.at("error.server_text"), "str ");

    // The same files back into a directory of the server, under their own
    // names, with the set's line and summary on a terminal.
    mkdir(srv.path("up").c_str(), 0777);
    chmod(srv.path("up").c_str(), 0777);
    Call p;
    p.args = {"--json", "put"};
    for (const auto &f : files) p.args.push_back(out + "/" + f.first);
    p.args.push_back(url + "up/");
    p.tty_stderr = true;
    r = run(p);
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const auto &[name, data] : files) EXPECT_TRUE(tu::read_file(srv.path("up/" + name)) == data) << name;
    std::vector<std::string> f = frames(r.err);
    ASSERT_FALSE(f.empty()) << r.err;
    EXPECT_TRUE(f.back().rfind("3 files: 370.0 kB in ", 0) == 0) << f.back();
    got = parse_json_lines(r.out, work);
    ASSERT_EQ(got.size(), 3u) << r.out;
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE(files[i].first);
        expect_common(got[i], url + "up/" + files[i].first, out + "/" + files[i].first, "put", port);
        expect_success(got[i], files[i].second.size(), window);
    }
}

TEST_F(BatchTest, SetsOfFilesWithInTftpd)
{
    TFTPD_START(srv);
    sets_against(srv, 1, work_); // in.tftpd ignores windowsize
}

TEST_F(BatchTest, SetsOfFilesWithAtftpd)
{
    ATFTPD_START(srv);
    sets_against(srv, 16, work_);
}

// Whatever would make one transfer of the set wrong ends the command before
// the first request; nothing is created.
TEST_F(BatchTest, SetsAreCheckedBeforeAnyRequest)
{
    tu::SilentServer silent;
    const std::string url = silent.url();
    tu::write_file(work_ + "/x.bin", "x");
    const std::string dir = tu::make_dir("dir");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {{"get", "-O", dir, url + "a", url + "sub/a"}, 2, "two transfers would write "},
        {{"get", "-O", dir, url + "a", "b"}, 2, "not a tftp:// URL: b"},
        {{"get", "-O", dir, url + "sub/"}, 2, "names no file to store under its name in "},
        {{"get", "-O", work_ + "/x.bin", url + "a"}, 3, "Not a directory"},
        {{"get", "-O", work_ + "/none", url + "a"}, 3, "No such file or directory"},
        {{"put", "x.bin", "dir/x.bin", url + "d/"}, 2, "two transfers would write "},
        {{"--parallel", "0", "get", url + "a"}, 2, "--parallel 0: not a number of transfers in 1-16"},
        {{"--parallel", "17", "put", "x.bin", url + "d/"}, 2, "1-16"},
    };
    tu::write_file(dir + "/x.bin", "y");
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[k.args.size() - 1]);
        Result r = tool_run::tool(k.args, work_);
        EXPECT_EQ(r.status, k.status) << describe(r);
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_TRUE(contains(r.err, k.says)) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(silent.request_arrived(0));
    EXPECT_EQ(tu::list_dir(dir), std::vector<std::string>{"x.bin"});
}

// Ctrl+C while two servers each hold a download mid-way: both end through
// the library's cancel path (no staging file), the third never starts, and
// the results still come out.
TEST_F(BatchTest, InterruptCancelsEveryTransferOfTheSet)
{
    fake::Server one, two;
    std::atomic<int> held{0};
    for (fake::Server *srv : {&one, &two}) {
        fake::Script sc;
        sc.expect();
        for (uint16_t b = 1; b <= 4; b++) sc.data(b, std::string(512, 'd')).expect();
        // The staging file holds data; then the server goes quiet.
        sc.call([&] { held++; }).pause(60000);
        srv->start(sc);
    }
    const std::string out = tu::make_dir("out");
    const std::string a = "tftp://" + one.host() + ":" + std::to_string(one.port()) + "/a.bin";
    const std::string b = "tftp://" + two.host() + ":" + std::to_string(two.port()) + "/b.bin";
    const std::string c = "tftp://" + one.host() + ":" + std::to_string(one.port()) + "/c.bin";
    Call call;
    call.args = {"--timeout", "1", "--retry", "40", "--parallel", "2", "--json", "get", "-O", out, a, b, c};
    Child child = tool_run::spawn(call);
    for (int i = 0; i < 1000 && held.load() < 2; i++) usleep(10000);
    ASSERT_EQ(held.load(), 2) << "the servers never held both transfers";
    // A second signal at once (a closing terminal sends two) must not cut
    // the clean-up short.
    kill(child.pid, SIGINT);
    kill(child.pid, SIGTERM);
    Result r = tool_run::collect(child);
    one.finish();
    two.finish();
    EXPECT_EQ(r.status, 130) << describe(r);
    EXPECT_EQ(r.err, "tftpc: get: interrupted; 0 of 3 files complete\n");
    EXPECT_TRUE(tu::list_dir(out).empty()) << tu::list_dir(out).size() << " files left";
    // One request each: the third transfer never started.
    EXPECT_EQ(one.received(1).size(), 1u);
    EXPECT_EQ(two.received(1).size(), 1u);
    std::vector<Json> got = parse_json_lines(r.out, work_);
    ASSERT_EQ(got.size(), 3u) << r.out;
    for (const Json &j : got) {
        EXPECT_EQ(j.at("status"), "int 130");
        EXPECT_EQ(j.at("error.errno"), "int " + std::to_string(ECANCELED));
        EXPECT_EQ(j.at("error.server_code"), "null None");
    }
    EXPECT_EQ(got[0].at("bytes"), "int 2048");
    EXPECT_EQ(got[0].at("blksize"), "int 512"); // no option answer: RFC 1350's
    EXPECT_EQ(got[0].at("window"), "int 1");
    EXPECT_EQ(got[2].at("seconds"), "null None");
    EXPECT_EQ(got[2].at("error.message"), "str get " + c + ": interrupted before it started");
}

} // namespace
