// Verified downloads with the tool: --sha256 and --sha256-file against
// in.tftpd and atftpd (a matching digest keeps the file; a mismatch leaves
// the old destination byte for byte, no staging file, one line naming both
// digests and its own exit status), cat's mismatch after the data went out,
// a set with a line per file, --json's digest, and the values refused
// before any request.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/atftpd.h"
#include "support/silent_server.h"
#include "support/tftpd.h"
#include "support/tool_run.h"
#include "support/tool_test.h"
#include "support/util.h"

namespace {

using tool_run::Call;
using tool_run::contains;
using tool_run::describe;
using tool_run::lines;
using tool_run::Result;
using tool_run::run;
using tool_run::tool;

using VerifyTest = tool_run::WorkTest;

constexpr int k_mismatch = 7;

#if TFTPC_HAVE_NETTLE

// The digest as coreutils computes it, independently of the tool.
std::string sha256_of(const std::string &path)
{
    std::string out;
    FILE *p = popen(("sha256sum '" + path + "'").c_str(), "r");
    char buf[128];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    return out.substr(0, 64);
}

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return (char)toupper((unsigned char)c); });
    return s;
}

// Another digest of the same length: the last digit changed.
std::string wrong(std::string hex)
{
    hex.back() = hex.back() == '0' ? '1' : '0';
    return hex;
}

void serve(const tu::ServerProc &srv, const std::string &name, const std::string &data)
{
    tu::write_file(srv.path(name), data);
    chmod(srv.path(name).c_str(), 0644);
}

void verified_downloads(const tu::ServerProc &srv, const std::string &work)
{
    const std::string data = tu::random_bytes(300000, 7), old = "the old image\n";
    serve(srv, "fw.bin", data);
    serve(srv, "b.bin", tu::random_bytes(70000, 8));
    const std::string url = "tftp://127.0.0.1:" + std::to_string(srv.port()) + "/";
    const std::string good = sha256_of(srv.path("fw.bin")), bad = wrong(good);
    const std::string b_good = sha256_of(srv.path("b.bin"));
    const std::string dest = work + "/fw.bin";
    const std::string sums = tu::make_dir("sums");
    auto sum_file = [&](const std::string &name, const std::string &text) {
        tu::write_file(sums + "/" + name, text);
        return sums + "/" + name;
    };

    struct Case {
        const char *what;
        std::vector<std::string> args; // before the URL and LOCAL
        int status;
    };
    const std::vector<Case> cases = {
        {"matching digest, either case", {"--sha256", upper(good)}, 0},
        {"mismatch", {"--sha256", bad}, k_mismatch},
        {"sha256sum text line by LOCAL", {"--sha256-file", sum_file("t", bad + "  x.bin\n" + good + "  fw.bin\n")}, 0},
        {"binary line by base name", {"--sha256-file", sum_file("b", "# images\n" + good + " *images/fw.bin\n")}, 0},
        {"sha256sum line that does not match", {"--sha256-file", sum_file("w", bad + " *fw.bin\n")}, k_mismatch},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        tu::write_file(dest, old);
        std::vector<std::string> args = {"get"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        args.insert(args.end(), {url + "fw.bin", dest});
        Result r = tool(args, work);
        ASSERT_EQ(r.status, k.status) << describe(r);
        EXPECT_EQ(tu::list_dir(work), std::vector<std::string>{"fw.bin"}); // no staging file
        if (k.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(tu::read_file(dest) == data);
            continue;
        }
        EXPECT_EQ(r.err, "tftpc: get " + url + "fw.bin: SHA-256 mismatch: expected " + bad + ", received " + good +
                             "; " + dest + " is left as it was\n");
        EXPECT_EQ(tu::read_file(dest), old);
    }

    // --json: the digest received, also when it does not match.
    tu::write_file(dest, old);
    Result r = tool({"--json", "get", "--sha256", bad, url + "fw.bin", dest}, work);
    EXPECT_EQ(r.status, k_mismatch) << describe(r);
    EXPECT_TRUE(contains(r.out, "\"status\":7,")) << r.out;
    EXPECT_TRUE(contains(r.out, ",\"sha256\":\"" + good + "\"}\n")) << r.out;
    EXPECT_EQ(tu::read_file(dest), old);

    // A set: a line per file; the one that does not match is the worst status.
    const std::string out = tu::make_dir("out");
    r = tool({"get", "--sha256-file", sum_file("set", good + "  fw.bin\n" + wrong(b_good) + "  b.bin\n"), "-O", out,
              url + "fw.bin", url + "b.bin"},
             work);
    EXPECT_EQ(r.status, k_mismatch) << describe(r);
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_TRUE(contains(r.err, "get " + url + "b.bin: SHA-256 mismatch: expected " + wrong(b_good))) << r.err;
    EXPECT_EQ(tu::list_dir(out), std::vector<std::string>{"fw.bin"});
    EXPECT_TRUE(tu::read_file(out + "/fw.bin") == data);

    // cat and get URL -: checked once all is written, which stays written.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"cat", "--sha256", bad, url + "fw.bin"},
                                                 std::vector<std::string>{"get", "--sha256", bad, url + "fw.bin", "-"}}) {
        SCOPED_TRACE(args[0]);
        r = tool(args, work);
        EXPECT_EQ(r.status, k_mismatch) << describe(r);
        EXPECT_TRUE(r.out == data);
        EXPECT_EQ(r.err, "tftpc: " + args[0] + " " + url + "fw.bin: SHA-256 mismatch: expected " + bad + ", received " +
                             good + "; the data is already written to standard output and stays there\n");
    }
    // cat finds its line by the URL's base name.
    r = tool({"cat", "--sha256-file", sum_file("c", good + "  fw.bin\n"), url + "fw.bin"}, work);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(r.out == data);
}

TEST_F(VerifyTest, DigestsWithInTftpd)
{
    TFTPD_START(srv);
    verified_downloads(srv, work_);
}

TEST_F(VerifyTest, DigestsWithAtftpd)
{
    ATFTPD_START(srv);
    verified_downloads(srv, work_);
}

// Refused with status 2 before any request goes out, the destination
// untouched.
TEST_F(VerifyTest, RefusedBeforeAnyRequest)
{
    tu::SilentServer srv;
    const std::string url = srv.url() + "fw.bin";
    const std::string good = std::string(64, 'a');
    const std::string sums = tu::make_dir("sums");
    tu::write_file(sums + "/none", good + "  other.bin\n");
    tu::write_file(sums + "/twice", good + "  fw.bin\n" + wrong(good) + "  fw.bin\n");
    tu::write_file(sums + "/short", "abc  fw.bin\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const std::vector<Case> cases = {
        {{"get", "--sha256", good.substr(1), url}, 2, "not a SHA-256 digest (64 hex digits)"},
        {{"get", "--sha256", good + "a", url}, 2, "not a SHA-256 digest"},
        {{"get", "--sha256", std::string(63, 'a') + "g", url}, 2, "not a SHA-256 digest"},
        {{"cat", "--sha256=", url}, 2, "not a SHA-256 digest"},
        {{"put", "--sha256", good, "x", url}, 2, "apply to get and cat only"},
        {{"size", "--sha256", good, url}, 2, "apply to get and cat only"},
        {{"get", "--sha256", good, "--sha256-file", sums + "/none", url}, 2, "exclude each other"},
        {{"get", "--sha256", good, "-O", ".", url, url + "2"}, 2, "give several with --sha256-file"},
        {{"get", "--sha256-file", sums + "/none", url}, 2, "no line names fw.bin"},
        {{"get", "--sha256-file", sums + "/twice", url}, 2, "more than one line names fw.bin (lines 1, 2)"},
        {{"get", "--sha256-file", sums + "/short", url}, 2, "line 1: the digest of fw.bin is not 64 hex digits"},
        {{"get", "--sha256-file", sums + "/missing", url}, 3, "No such file or directory"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[1] + " " + k.args[2]);
        tu::write_file(work_ + "/fw.bin", "old");
        Result r = tool(k.args, work_);
        EXPECT_EQ(r.status, k.status) << describe(r);
        EXPECT_TRUE(contains(r.err, k.says)) << r.err;
        EXPECT_FALSE(srv.request_arrived(0));
        EXPECT_EQ(tu::read_file(work_ + "/fw.bin"), "old");
    }
}

#else

// A tool built without Nettle refuses the options as such.
TEST_F(VerifyTest, RefusedWithoutDigestSupport)
{
    for (const char *option : {"--sha256", "--sha256-file"}) {
        Result r = tool({"get", option, std::string(64, 'a'), "tftp://127.0.0.1/f"}, work_);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_TRUE(contains(r.err, "built without SHA-256 support")) << r.err;
    }
}

#endif

} // namespace
