// The tool's --window and --fixed-timer: what the requests ask for, a
// windowed round trip through a server that grants the window, and the
// commands that refuse them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/atftpd.h"
#include "support/fake_server.h"
#include "support/tool_run.h"
#include "support/tool_test.h"
#include "support/util.h"

namespace {

using tool_run::contains;
using tool_run::describe;
using tool_run::Result;
using tool_run::tool;

class WindowFlagsTest : public tool_run::WorkTest {
protected:
    void SetUp() override
    {
        WorkTest::SetUp();
        tu::write_file(work_ + "/up.bin", "payload");
    }
};

// The request each command line sends: the server refuses it at once, so
// only the request is looked at.
TEST_F(WindowFlagsTest, RequestsCarryTheWindowAndTimerOptions)
{
    struct Case {
        std::vector<std::string> flags;
        const char *command;    // get put size
        const char *windowsize; // "" = absent
        bool utimeout;
        const char *timeout; // "" = absent
    };
    const std::vector<Case> cases = {
        {{}, "get", "16", true, "1"},
        {{}, "put", "16", true, "1"},
        {{}, "size", "16", true, "1"},
        {{"--timeout", "3"}, "get", "16", true, "3"},
        {{"--window", "64"}, "put", "64", true, "1"},
        // RFC 7440's largest is taken, and asks for the largest this client runs.
        {{"--window", "65535"}, "put", "32767", true, "1"},
        {{"--window=4", "--fixed-timer"}, "get", "4", false, "1"},
        {{"--window", "1"}, "get", "", true, "1"},
        {{"--window", "1", "--fixed-timer", "--timeout", "2"}, "get", "", false, "2"},
        {{"--window", "1", "--fixed-timer"}, "put", "", false, "1"},
        // No options at all, whatever the window and timer.
        {{"--no-options"}, "get", "", false, ""},
    };
    for (const Case &k : cases) {
        std::string what = k.command;
        for (const std::string &f : k.flags) what += " " + f;
        SCOPED_TRACE(what);
        fake::Server srv;
        srv.start(fake::Script().expect().error(2, "no"));
        const std::string url = "tftp://" + srv.host() + ":" + std::to_string(srv.port()) + "/f.bin";
        std::vector<std::string> args = k.flags;
        args.push_back(k.command);
        if (std::string(k.command) == "put") args.push_back(work_ + "/up.bin");
        args.push_back(url);
        if (std::string(k.command) == "get") args.push_back(work_ + "/f.bin");
        Result r = tool(args);
        srv.finish();
        EXPECT_EQ(r.status, 4) << describe(r);
        ASSERT_FALSE(srv.received().empty());
        const fake::Packet &req = srv.received()[0];
        EXPECT_EQ(req.opcode(), std::string(k.command) == "put" ? 2 : 1);
        EXPECT_EQ(req.option("windowsize"), k.windowsize);
        EXPECT_EQ(req.has_option("utimeout"), k.utimeout);
        if (k.utimeout) {
            EXPECT_EQ(req.option("utimeout"), "100000");
        }
        EXPECT_EQ(req.option("timeout"), k.timeout);
        EXPECT_EQ(req.has_option("blksize"), *k.timeout != '\0');
    }
}

TEST_F(WindowFlagsTest, RefusedValuesAndCommands)
{
    struct Case {
        std::vector<std::string> args;
        const char *says;
        int lines;
    };
    const std::vector<Case> cases = {
        {{"--window", "0", "get", "tftp://127.0.0.1/a"}, "--window 0: not a window in 1-65535", 1},
        {{"--window", "65536", "get", "tftp://127.0.0.1/a"}, "--window 65536: not a window in 1-65535", 1},
        {{"--window", "get", "tftp://127.0.0.1/a"}, "not a window", 1},
        {{"--window", "4", "stats"}, "--window and --fixed-timer apply to get, put, size, cat and write only", 2},
        {{"--fixed-timer", "config", "show"}, "--window and --fixed-timer apply to get, put, size, cat and write only", 2},
    };
    for (const Case &k : cases) {
        Result r = tool(k.args, work_);
        EXPECT_EQ(r.status, 2) << k.args[0] << ": " << describe(r);
        EXPECT_TRUE(contains(r.err, k.says)) << r.err;
        EXPECT_EQ(tool_run::lines(r.err), k.lines) << r.err;
    }
    EXPECT_EQ(tu::list_dir(work_), std::vector<std::string>{"up.bin"});
}

// The default window both ways through a server that grants it; the
// statistics show a download acknowledged per window, not per block.
TEST_F(WindowFlagsTest, DefaultWindowRoundTripThroughAtftpd)
{
    ATFTPD_START(srv);
    // 13 windows of 16 blocks of 1408 bytes, then a short block.
    const std::string data = tu::random_bytes(16 * 1408 * 13 + 777, 21);
    tu::write_file(work_ + "/up.bin", data);
    Result r = tool({"config", "set", "stats=on"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string url = "tftp://127.0.0.1:" + std::to_string(srv.port()) + "/w.bin";

    r = tool({"-q", "put", work_ + "/up.bin", url});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(tu::server_file_is(srv.path("w.bin"), data));

    r = tool({"-q", "get", url, work_ + "/back.bin"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(tu::read_file(work_ + "/back.bin") == data) << "download differs";
    r = tool({"stats", "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    // The request, 13 window ACKs and the last block's: lock-step would send 210.
    const size_t at = r.out.find("\"send_count\":");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_LE(std::stoul(r.out.substr(at + 13)), 20u) << r.out;
}

} // namespace
