// End-to-end tests of the tftpc tool: the built binary against in.tftpd,
// a silent UDP socket, and network namespaces made here.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_server.h"
#include "support/lock_holder.h"
#include "support/tftpd.h"
#include "support/tool_run.h"
#include "support/tool_test.h"
#include "support/silent_server.h"
#include "support/util.h"
#include "tftpc.h"

namespace {

using tu::SilentServer;

using tool_run::Call;
using tool_run::Child;
using tool_run::Result;
using tool_run::collect;
using tool_run::contains;
using tool_run::describe;
using tool_run::lines;
using tool_run::run;
using tool_run::spawn;
using tool_run::tool;

// Runs cmd through the shell and reports whether it ended with exit status 0; a signal, a failed
// start or any other status gives false. The redirection is appended to the text, so it silences
// the last command of cmd only, and a caller has to quote paths itself.
bool sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Files whose name holds "_temp_" (download staging files) in dir.
int staging_files(const std::string &dir)
{
    int n = 0;
    for (auto &f : tu::list_dir(dir)) n += contains(f, "_temp_");
    return n;
}

// Reads the configuration file as the raw struct image. The copy starts from a blank record and
// takes the smaller of the two sizes, so a short file leaves the trailing fields blank and a long
// one cannot overrun c. A wrong size fails the test but still returns a record, so the caller's
// own checks run too.
tftpc_cfg_t read_record()
{
    std::string img = tu::read_file(tu::config_path());
    tftpc_cfg_t c = tu::blank_config();
    EXPECT_EQ(img.size(), sizeof c);
    memcpy(&c, img.data(), std::min(img.size(), sizeof c));
    return c;
}

// Server options that differ from the defaults in the IPv6 switch alone, in a form that can be
// handed to TFTPD_START.
tftpd::Options ipv6_server()
{
    tftpd::Options o;
    o.ipv6 = true;
    return o;
}

// Fixture for the tests below. work_ comes from the base class. The helpers follow one pattern:
// configure() stores the server's port through the tool, and the URLs made afterwards carry no
// port, so a test has to configure before it transfers.
class ToolTest : public tool_run::WorkTest {
protected:
    // Points the configuration at the server, through the tool.
    void configure(int port, const std::vector<std::string> &more = {})
    {
        // The port goes first and the extra items follow in the same call, so they are stored
        // together or not at all. Keys that are not named keep what an earlier call stored.
        std::vector<std::string> args = {"config", "set", "port=" + std::to_string(port)};
        args.insert(args.end(), more.begin(), more.end());
        Result r = tool(args);
        // An ASSERT in a helper leaves the helper only. The test itself goes on after a failed
        // configure(), so later failures may just follow from this one.
        ASSERT_EQ(r.status, 0) << describe(r);
    }
    // Starts "get" of big.bin into dest (in the work directory) from a server
    // that never answers, 1 s per reply; option goes first when not empty.
    Child get_from(const SilentServer &silent, int retry, const std::string &dest, const std::string &option)
    {
        // The URL below has no port, so the silent server's port has to be in the configuration
        // before the tool starts. The child is returned still running; the caller has to pass it
        // to collect() to get its result.
        configure(silent.port);
        Call r;
        r.args = {"--timeout", "1", "--retry", std::to_string(retry), "get", "tftp://" + silent.host + "/big.bin", dest};
        // The option is put in front of everything else, which keeps it clear of the command's own
        // arguments. With an empty option nothing is inserted, because an empty string would count
        // as an argument.
        if (!option.empty()) r.args.insert(r.args.begin(), option);
        r.cwd = work_;
        return spawn(r);
    }
    std::string url(const tftpd::Server &srv, const std::string &file)
    {
        (void)srv;
        // Holds no port: the tool takes the configured one, so configure(srv.port()) has to come
        // first. The address is the IPv4 loopback, so an IPv6 server needs its URL written out by
        // the test.
        return "tftp://127.0.0.1/" + file;
    }
};

// ---- every command against a real server --------------------------------

TEST_F(ToolTest, PutSizeGetCatWriteRoundTrip)
{
    TFTPD_START(srv);
    configure(srv.port());
    // The uploaded file is the source for the later size, get and cat, so the order of the steps
    // matters. 100000 is no multiple of 512 or 1408, so at either block size the transfer ends in
    // a partly filled block; at 512 that is 195 full blocks and 160 bytes.
    const std::string data = tu::random_bytes(100000, 7);
    tu::write_file(work_ + "/up.bin", data);

    Result r = tool({"put", "up.bin", url(srv, "up.bin")}, work_);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(tu::read_file(srv.path("up.bin")), data);
    // Standard output carries answers only; off a terminal no progress line.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    r = tool({"size", url(srv, "up.bin")});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "100000\n");

    r = tool({"get", url(srv, "up.bin"), work_ + "/down.bin"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(tu::read_file(work_ + "/down.bin"), data);

    // Without LOCAL: the URL's base name in the current directory.
    tu::write_file(srv.path("named.txt"), "by name\n");
    r = tool({"-q", "get", url(srv, "named.txt")}, work_);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(tu::read_file(work_ + "/named.txt"), "by name\n");

    // cat: standard output carries exactly the file; the library's console
    // shows only on a terminal.
    r = tool({"cat", url(srv, "up.bin")});
    ASSERT_EQ(r.status, 0) << describe(r);
    // Compared with == inside EXPECT_TRUE so that a failure prints the size, and not 100000 random
    // bytes.
    EXPECT_TRUE(r.out == data) << "cat output differs, " << r.out.size() << " bytes";
    EXPECT_EQ(r.err, "");

    Call w;
    // The input is binary and longer than a single block, so it shows that write passes bytes on
    // unchanged and does not treat its input as lines of text.
    w.args = {"write", url(srv, "written.bin")};
    w.input = tu::random_bytes(70000, 9);
    r = run(w);
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(tu::read_file(srv.path("written.bin")), w.input);

    EXPECT_EQ(staging_files(work_), 0);
    // The whole directory is compared, in name order, so any leftover file fails the test, also
    // one whose name does not hold the staging mark counted above.
    EXPECT_EQ(tu::list_dir(work_), (std::vector<std::string>{"down.bin", "named.txt", "up.bin"}));
}

TEST_F(ToolTest, IPv6ServerAndSourceInterface)
{
    TFTPD_START(srv, ipv6_server());
    // The host takes the source address from lo: ::1 for an IPv6 server.
    configure(srv.port(), {"source-if=lo", "options=off"});
    tu::write_file(srv.path("v6.txt"), "six\n");
    // An IPv6 address stands in brackets in a URL, since its colons would otherwise read as the
    // start of a port. The port itself comes from the configuration, as with the IPv4 URLs.
    Result r = tool({"-q", "cat", "tftp://[::1]/v6.txt"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "six\n");
    r = tool({"-q", "get", "tftp://[::1]/v6.txt", work_ + "/v6.txt"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(tu::read_file(work_ + "/v6.txt"), "six\n");
}

TEST_F(ToolTest, StatsOfARealDownload)
{
    TFTPD_START(srv);
    configure(srv.port(), {"stats=on", "options=off"});
    // Seven full blocks make 3584 bytes and the eighth holds the other 416. A block shorter than
    // 512 ends the transfer, so no extra empty block is counted. The download has to come before
    // the stats call, which is a separate process and reads the record left on disk.
    tu::write_file(srv.path("s.bin"), tu::random_bytes(4000));
    Result r = tool({"-q", "get", url(srv, "s.bin"), work_ + "/s.bin"});
    ASSERT_EQ(r.status, 0) << describe(r);

    // 4000 bytes at 512 per block without options: 8 blocks, 8 receives,
    // the request and 8 acknowledgements.
    r = tool({"stats", "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "\"recv_count\":8,\"send_count\":9,\"resend_count\":0,")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"total_bytes\":4000,")) << r.out;
    EXPECT_EQ(lines(r.out), 1);
    r = tool({"stats"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "  bytes               4000\n")) << r.out;
}

TEST_F(ToolTest, StatsDecodesTheRecord)
{
    // The record is made by hand so that the output can be checked to the last digit. The counters
    // all differ, so two swapped fields would show. The times are seconds and microseconds: {0,
    // 1500} prints as 0.001500 and {2, 500000} as 2.500000.
    tftp_time_stat_t s{};
    s.recv_count = 8;
    s.send_count = 9;
    s.resend_count = 2;
    s.flush_count = 3;
    s.total_bytes = 10000;
    s.proc_time = {0, 1500};
    s.total_time = {2, 500000};
    s.wait_time = {1, 250000};
    s.write_time = {0, 42};
    tu::write_config(tu::blank_config()); // creates the directory
    tu::write_file(tu::stat_path(), std::string(reinterpret_cast<char *>(&s), sizeof s));

    Result r = tool({"stats", "--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    // Throughput is total_bytes over total_time: 10000 bytes in 2.5 s give 4000.0 bytes per
    // second. The plain form below divides the same figure by 1024, and 3.90625 is printed as 3.91
    // KiB/s.
    EXPECT_EQ(r.out, "{\"file\":\"" + tu::stat_path() +
                         "\",\"recv_count\":8,\"send_count\":9,\"resend_count\":2,\"flush_count\":3,"
                         "\"total_bytes\":10000,\"proc_time\":0.001500,\"total_time\":2.500000,"
                         "\"wait_time\":1.250000,\"write_time\":0.000042,\"throughput_bytes_per_second\":4000.0}\n");

    r = tool({"stats"});
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const char *line : {"  receive calls       8\n", "  packets sent        9\n", "  retransmissions     2\n",
                             "  local file writes   3\n", "  bytes               10000\n",
                             "  total time          2.500000 s\n", "  waiting for peer    1.250000 s\n",
                             "  answering           0.001500 s\n", "  writing local file  0.000042 s\n",
                             "  throughput          3.91 KiB/s (bytes / total time)\n"})
        EXPECT_TRUE(contains(r.out, line)) << line << " missing from\n" << r.out;

    // No time measured: no throughput.
    s.total_time = {0, 0};
    // Only the total time is cleared; the byte count stays at 10000. The JSON then has to hold
    // null, which keeps it valid where a division by zero would print inf.
    tu::write_file(tu::stat_path(), std::string(reinterpret_cast<char *>(&s), sizeof s));
    r = tool({"stats", "--json"});
    EXPECT_TRUE(contains(r.out, "\"throughput_bytes_per_second\":null}")) << r.out;

    // A short file is no record; a missing one says how to get one.
    tu::write_file(tu::stat_path(), std::string(50, 'x'));
    // Size is what tells a record from other content here: 50 bytes against the 104 of the struct.
    // The status is 1 and not the 2 of wrong usage, since the command line itself was right.
    r = tool({"stats"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "holds 50 bytes, not one 104-byte statistics record")) << r.err;
    unlink(tu::stat_path().c_str());
    r = tool({"stats"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "stats=on")) << r.err;
    EXPECT_EQ(lines(r.err), 1);
}

TEST_F(ToolTest, OutOfBandUsesTheManagementDevice)
{
    TFTPD_START(srv);
    configure(srv.port());
    tu::write_file(srv.path("oob.txt"), "managed\n");

    Call r;
    r.env = {{"TFTPC_MGMT_VRF", "lo"}};
    r.args = {"-q", "--oob", "cat", url(srv, "oob.txt")};
    Result res = run(r);
    ASSERT_EQ(res.status, 0) << describe(res);
    EXPECT_EQ(res.out, "managed\n");
    r.args = {"-q", "--oob", "get", url(srv, "oob.txt"), work_ + "/oob.txt"};
    res = run(r);
    ASSERT_EQ(res.status, 0) << describe(res);
    EXPECT_EQ(tu::read_file(work_ + "/oob.txt"), "managed\n");
    r.args = {"-q", "--oob", "write", url(srv, "oob-up.txt")};
    r.input = "up\n";
    res = run(r);
    ASSERT_EQ(res.status, 0) << describe(res);
    EXPECT_EQ(tu::read_file(srv.path("oob-up.txt")), "up\n");

    // No management VRF known: refused before any transfer.
    for (auto &mgmt : {std::string(""), std::string("nosuchdev0")}) {
        // An empty name and a name without a device have to end alike. The server is up and holds
        // oob.txt, so a transfer that went ahead without the management device would succeed and
        // leave none.txt behind; its absence shows that nothing was fetched.
        Call u;
        u.env = {{"TFTPC_MGMT_VRF", mgmt}};
        u.args = {"--oob", "get", url(srv, "oob.txt"), work_ + "/none.txt"};
        res = run(u);
        EXPECT_EQ(res.status, 1) << describe(res);
        EXPECT_TRUE(contains(res.err, "no management VRF")) << res.err;
        EXPECT_FALSE(tu::exists(work_ + "/none.txt"));
    }
}

TEST_F(ToolTest, DebugLinesGoToStandardErrorOnRequest)
{
    TFTPD_START(srv);
    configure(srv.port());
    tu::write_file(srv.path("d.txt"), "d\n");
    Call r;
    // Debug lines need both halves: this variable picks the place and -d turns them on. The second
    // run below keeps the variable and drops -d, which shows that the variable alone prints
    // nothing.
    r.env = {{"TFTPC_LOG", "stderr"}};
    r.args = {"-q", "-d", "get", url(srv, "d.txt"), work_ + "/d.txt"};
    Result res = run(r);
    ASSERT_EQ(res.status, 0) << describe(res);
    EXPECT_TRUE(contains(res.err, "TFTP DEBUG: Accessing tftp://127.0.0.1/d.txt...\n")) << res.err;
    // Every line ends, also those the library passes without a line end.
    EXPECT_EQ(res.err.back(), '\n');
    r.args = {"-q", "get", url(srv, "d.txt"), work_ + "/d2.txt"};
    res = run(r);
    EXPECT_EQ(res.err, ""); // no -d, log off: no debug lines
}

// ---- the configuration file ------------------------------------------------

TEST_F(ToolTest, ConfigSetWritesTheRecordImage)
{
    // Taken before any config set, while no record exists, so the output shows the defaults. The
    // later steps build on each other: each set changes the record the one before it left.
    Result r = tool({"config", "show"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "(absent: the library uses its defaults)")) << r.out;
    EXPECT_TRUE(contains(r.out, "port       69 (default)\n")) << r.out;

    // Port, block size and timeout are at the top of their ranges, so this also shows that 65534,
    // 4096 and 60 are still accepted. The two settings for the source exclude each other, so the
    // interface index has to stay 0 when an address is given.
    r = tool({"config", "set", "port=65534", "blksize=4096", "timeout=60", "options=off", "log=on", "stats=on",
              "source=192.0.2.7"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out + r.err, "");
    tftpc_cfg_t c = read_record();
    EXPECT_EQ(c.port, 65534);
    EXPECT_EQ(c.blksize, 4096);
    EXPECT_EQ(c.timeout, 60);
    EXPECT_EQ(c.option_off, 1);
    EXPECT_EQ(c.log_on, 1);
    EXPECT_EQ(c.stat_on, 1);
    EXPECT_EQ(c.source_ifindex, 0);
    sockaddr_in sin;
    // The address is kept in a sockaddr_storage. Copying it into a sockaddr_in reads it without
    // aliasing one struct type through a pointer to another.
    memcpy(&sin, &c.source_addr, sizeof sin);
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(sin.sin_port, 0);
    EXPECT_EQ(sin.sin_addr.s_addr, inet_addr("192.0.2.7"));

    // One key changes, the rest stays; source-if replaces source.
    r = tool({"config", "set", "port=1025", "options=on", "source-if=lo"});
    ASSERT_EQ(r.status, 0) << describe(r);
    // blksize and log were not named in this call, so 4096 and 1 have to survive from the first
    // one. That fails if the tool writes a fresh record and does not change the stored one.
    c = read_record();
    EXPECT_EQ(c.port, 1025);
    EXPECT_EQ(c.blksize, 4096);
    EXPECT_EQ(c.option_off, 0);
    EXPECT_EQ(c.log_on, 1);
    EXPECT_EQ(c.source_ifindex, (int32_t)if_nametoindex("lo"));
    EXPECT_EQ(c.source_addr.ss_family, 0);

    r = tool({"config", "set", "source=2001:db8::1", "blksize=default", "log=off"});
    ASSERT_EQ(r.status, 0) << describe(r);
    // The reverse change: an address clears the interface index. The word default stores 0 for
    // blksize, and 0 is what show later reports as 1408 (default).
    c = read_record();
    EXPECT_EQ(c.source_ifindex, 0);
    EXPECT_EQ(c.blksize, 0);
    EXPECT_EQ(c.log_on, 0);
    sockaddr_in6 sin6;
    memcpy(&sin6, &c.source_addr, sizeof sin6);
    EXPECT_EQ(sin6.sin6_family, AF_INET6);
    char text[INET6_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text), "2001:db8::1");

    r = tool({"config", "show"});
    ASSERT_EQ(r.status, 0) << describe(r);
    // Shows how stored values map to the text. A 0 in the record reads as the default, so
    // options=on and log=off, though set by name, appear as (default). The timeout of 60 still
    // comes from the first call, two sets earlier.
    for (const char *line : {"port       1025 (configuration file)\n", "blksize    1408 (default)\n",
                             "timeout    60 (configuration file): transfers wait 60 s for each reply and send it\n", "options    on (default)\n", "log        off (default)\n",
                             "stats      on (configuration file)\n", "source     2001:db8::1 (configuration file)\n",
                             "source-if  none (default)\n"})
        EXPECT_TRUE(contains(r.out, line)) << line << " missing from\n" << r.out;

    r = tool({"config", "reset"});
    ASSERT_EQ(r.status, 0) << describe(r);
    // Reset removes the file itself; it does not leave a record full of zeros.
    EXPECT_FALSE(tu::exists(tu::config_path()));
}

TEST_F(ToolTest, ConfigShowExplainsValuesTheLibraryIgnores)
{
    // The record is written directly, because config set would refuse a block size of 5000. Show
    // has to name both the stored value and the one in force, here 1408. With option_off at 1, the
    // block size and the timeout lines also have to say that the value is not sent.
    tftpc_cfg_t c = tu::blank_config();
    c.port = 69;
    c.blksize = 5000;
    c.timeout = 30;
    c.option_off = 1;
    tu::write_config(c);
    Result r = tool({"config", "show"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "port       69 (outside 1025-65534: the library uses 69)\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "blksize    5000 (outside 1-4096: the library uses 1408) (not sent: options are off)\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "timeout    30 (configuration file): transfers wait 30 s for each reply and "
                                "send nothing (options are off)\n"))
        << r.out;

    // A directory the library refuses (another user's, or one others can
    // write): its file is not what the library reads, so not shown.
    c = tu::blank_config();
    // 6969 serves as a marker: it may appear only when the file was read. While the directory is
    // refused, show has to print the default 69, and once the mode and the owner are back it has
    // to print 6969 again.
    c.port = 6969;
    tu::write_config(c);
    const std::string dir = tu::tmpdir() + "/app/tftpc";
    struct Case {
        const char *name;
        // make returns 0 when the directory is in the wanted state, and any other value skips the
        // case. undo brings back the mode or the owner that the next case starts from.
        std::function<int()> make, undo;
    };
    const Case cases[] = {
        {"group-writable", [&] { return chmod(dir.c_str(), 0770); }, [&] { return chmod(dir.c_str(), 0700); }},
        {"another user's", [&] { return geteuid() == 0 ? chown(dir.c_str(), 65534, 65534) : -1; },
         [&] { return chown(dir.c_str(), 0, 0); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.make() != 0) continue; // another user's needs root
        r = tool({"config", "show"});
        // Undone before the first ASSERT, so a failure does not leave a directory that later steps
        // cannot use.
        k.undo();
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_TRUE(contains(r.out, "(not used: app/ and app/tftpc/ must each be a directory of this user or root")) << r.out;
        EXPECT_TRUE(contains(r.out, "port       69 (default)\n")) << r.out;
    }
    r = tool({"config", "show"});
    EXPECT_TRUE(contains(r.out, "port       6969 (configuration file)\n")) << r.out;

    // The bytes are all zero, so only the length can give the file away: 100 of the 152 bytes a
    // record needs.
    tu::write_file(tu::config_path(), std::string(100, '\0'));
    r = tool({"config", "show"});
    EXPECT_TRUE(contains(r.out, "100 bytes, shorter than the 152-byte record")) << r.out;
}

TEST_F(ToolTest, ConfigRefusesValuesOutsideTheRanges)
{
    struct Case {
        const char *item;
        const char *says; // part of the one-line message
    };
    // The numbers lie one step outside the limits: 1024 and 65535 around 1025-65534, 68 beside the
    // single exception 69, 0 and 4097 around 1-4096, 0 and 61 around 1-60. The texts cover what a
    // lenient number parser would let through, such as 1e3, a minus sign and an empty value.
    const Case cases[] = {
        {"port=1024", "1025-65534 or 69"}, {"port=65535", "1025-65534"}, {"port=68", "1025-65534"},
        {"port=abc", "not a number"},  {"port=-5", "not a number"},  {"port=1e3", "not a number"},
        {"port=", "not a number"},     {"blksize=0", "1-4096"},      {"blksize=4097", "1-4096"},
        {"timeout=0", "1-60"},         {"timeout=61", "1-60"},       {"options=yes", "on or off"},
        {"stats=1", "on or off"},      {"source=host.example", "IPv4 or IPv6"},
        {"source=192.0.2.1:69", "IPv4 or IPv6"}, {"source-if=nosuchdev0", "no interface"},
        {"source-if=0", "1-2147483647"},
    };
    // Runs the whole table twice. With a record present, the file has to stay the same byte for
    // byte. With none, not even the app directory may appear, so the values have to be checked
    // before anything is created.
    for (bool existing : {true, false}) {
        if (existing) tu::write_config(6969, true, 2048, 7, true, false);
        else ASSERT_TRUE(sh("rm -rf '" + tu::tmpdir() + "/app'"));
        std::string before = existing ? tu::read_file(tu::config_path()) : "";
        for (const Case &k : cases) {
            // A good key before the bad one changes nothing either.
            Result r = tool({"config", "set", "log=on", k.item});
            // A bad value gives status 2 and a single line. The malformed items after this loop
            // get status 2 as well, but with the usage text, since there the form of the argument
            // is wrong and not its value.
            EXPECT_EQ(r.status, 2) << k.item << ": " << describe(r);
            EXPECT_EQ(lines(r.err), 1) << k.item << ": " << r.err;
            EXPECT_TRUE(contains(r.err, k.says)) << k.item << ": " << r.err;
            if (existing) {
                EXPECT_EQ(tu::read_file(tu::config_path()), before) << k.item;
            } else {
                EXPECT_FALSE(tu::exists(tu::tmpdir() + "/app")) << k.item;
            }
        }
    }
    // Not KEY=VALUE, or an unknown key: wrong usage.
    for (const char *item : {"port", "colour=red", "=1"}) {
        Result r = tool({"config", "set", item});
        EXPECT_EQ(r.status, 2) << item;
        EXPECT_TRUE(contains(r.err, "usage: tftpc config show | set KEY=VALUE... | reset\n")) << r.err;
    }
}

TEST_F(ToolTest, ConcurrentConfigWritersLoseNothingAndReadersSeeWholeRecords)
{
    std::atomic<bool> stop{false};
    std::atomic<int> partial{0}, reads{0};
    std::thread reader([&] {
        // Reads the file over and over while the writers run. A failed open is skipped, because
        // reset removes the file at the start of each round. The 200-byte buffer is larger than
        // the 152-byte record, so a file that is too long is noticed as well as one cut short.
        while (!stop) {
            int fd = open(tu::config_path().c_str(), O_RDONLY);
            if (fd < 0) continue;
            char buf[200];
            ssize_t n = read(fd, buf, sizeof buf);
            close(fd);
            reads++;
            if (n != (ssize_t)sizeof(tftpc_cfg_t)) partial++;
        }
    });
    const std::vector<std::string> items = {"port=2000", "blksize=1000", "timeout=9",
                                            "options=off", "log=on", "stats=on"};
    for (int round = 0; round < 5; round++) {
        // Every round starts without a record, so a value from the round before cannot hide a lost
        // one.
        ASSERT_EQ(tool({"config", "reset"}).status, 0);
        std::vector<Child> kids;
        // Six tools run at once and each sets a different key. Each has to read the record, change
        // its field and write it back. If two did that without excluding each other, the later
        // write would drop the other's key and one of the checks below would find a default.
        for (auto &item : items) {
            Call r;
            r.args = {"config", "set", item};
            kids.push_back(spawn(r));
        }
        for (auto &k : kids) EXPECT_EQ(collect(k).status, 0);
        tftpc_cfg_t c = read_record();
        EXPECT_EQ(c.port, 2000);
        EXPECT_EQ(c.blksize, 1000);
        EXPECT_EQ(c.timeout, 9);
        EXPECT_EQ(c.option_off, 1);
        EXPECT_EQ(c.log_on, 1);
        EXPECT_EQ(c.stat_on, 1);
    }
    stop = true;
    // Joined before partial and reads are looked at, so the figures are final.
    reader.join();
    EXPECT_EQ(partial, 0) << "of " << reads << " reads";
    // No temporary files are left beside the record.
    for (auto &f : tu::list_dir(tu::tmpdir() + "/app/tftpc"))
        EXPECT_TRUE(f == "tftpc_config.dat" || f == "tftpc_config.dat.lock") << f;
}

TEST_F(ToolTest, WithoutTmpdirTheToolUsesItsOwnDirectory)
{
    const std::string home = work_ + "/home", xdg = work_ + "/xdg";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    // The three ways to reach a directory: HOME alone, an absolute XDG_STATE_HOME, and a relative
    // one that has to fall back to HOME. Only home itself is made beforehand, so the tool has to
    // create the levels below it.
    struct Case {
        std::string xdg; // XDG_STATE_HOME, unset when empty
        std::string dir; // the directory the tool gives the library
    } cases[] = {
        {"", home + "/.local/state/tftpc"},
        {xdg, xdg + "/tftpc"},
        {"relative", home + "/.local/state/tftpc"}, // not absolute: ignored
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dir);
        // Takes TMPDIR away for the child. An empty xdg removes XDG_STATE_HOME too, and does not
        // set it to an empty string, so a value from the tester's own environment cannot leak into
        // the case.
        auto run_here = [&](std::vector<std::string> args) {
            Call r;
            r.args = std::move(args);
            r.cwd = work_;
            r.env = {{"HOME", home}};
            r.unset = {"TMPDIR"};
            if (c.xdg.empty()) r.unset.push_back("XDG_STATE_HOME");
            else r.env.push_back({"XDG_STATE_HOME", c.xdg});
            return run(r);
        };
        Result res = run_here({"config", "set", "port=2000"});
        ASSERT_EQ(res.status, 0) << describe(res);
        struct stat st;
        ASSERT_EQ(stat(c.dir.c_str(), &st), 0);
        // Only the owner may enter the directory, whatever umask the tests run under.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(tu::read_file(c.dir + "/app/tftpc/tftpc_config.dat").size(), sizeof(tftpc_cfg_t));

        res = run_here({"config", "show"});
        EXPECT_TRUE(contains(res.out, "file       " + c.dir + "/app/tftpc/tftpc_config.dat\n")) << res.out;
        EXPECT_TRUE(contains(res.out, "tmpdir     " + c.dir + " (TMPDIR was not set")) << res.out;
        EXPECT_TRUE(contains(res.out, "port       2000 (configuration file)\n")) << res.out;
        res = run_here({"--help"});
        EXPECT_TRUE(contains(res.out, "TMPDIR here: " + c.dir + " (TMPDIR is not set")) << res.out;
        EXPECT_TRUE(contains(res.out, "${XDG_STATE_HOME:-$HOME/.local/state}/tftpc")) << res.out;
    }
    // The library itself reads the configuration there: a request goes to
    // the port it names.
    SilentServer silent;
    Call g;
    // Stores the silent server's port with the same environment the download uses next. The URL
    // carries no port, so a request can reach that socket only if the configuration in the tool's
    // own directory was read.
    g.args = {"config", "set", "port=" + std::to_string(silent.port)};
    g.env = {{"HOME", home}};
    g.unset = {"TMPDIR", "XDG_STATE_HOME"};
    ASSERT_EQ(run(g).status, 0);
    g.args = {"--timeout", "1", "--retry", "0", "-q", "get", "tftp://" + silent.host + "/a.bin", work_ + "/a.bin"};
    Result got = run(g);
    EXPECT_EQ(got.status, 5) << describe(got);
    // The tool has already ended, so its request is either waiting on the socket or was not sent;
    // a wait of 0 is enough. Status 5 above is the one for a server that does not answer.
    EXPECT_TRUE(silent.request_arrived(0));

    // No usable directory: the library finds nothing, and the tool says why.
    for (auto &args : std::vector<std::vector<std::string>>{{"config", "show"}, {"stats"}}) {
        Call r;
        r.args = args;
        // HOME itself does not exist here, unlike in the cases above where only the levels below
        // it were missing. The tool may create those levels but not the home directory, which the
        // check after the loop confirms.
        r.env = {{"HOME", work_ + "/missing"}};
        r.unset = {"TMPDIR", "XDG_STATE_HOME"};
        Result res = run(r);
        EXPECT_EQ(res.status, 1) << args[0] << ": " << describe(res);
        EXPECT_EQ(lines(res.err), 1) << res.err;
        EXPECT_TRUE(contains(res.err, "TMPDIR is not set and the tool's own directory " + work_ +
                                          "/missing/.local/state/tftpc cannot be used")) << res.err;
    }
    EXPECT_FALSE(tu::exists(work_ + "/missing"));

    // Too long for the library's 129-byte path: the same, said so.
    Call r;
    r.args = {"config", "set", "port=2000"};
    // The directory name has 111 characters with its slash. /app/tftpc/tftpc_config.dat adds 27,
    // which makes 138 and does not fit in 129.
    r.env = {{"TMPDIR", "/" + std::string(110, 'x')}};
    Result res = run(r);
    EXPECT_EQ(res.status, 1) << describe(res);
    EXPECT_TRUE(contains(res.err, "TMPDIR is too long")) << res.err;
    EXPECT_FALSE(tu::exists("/" + std::string(110, 'x')));
}

// ---- hostile servers ------------------------------------------------------------

// A server's ERROR text with a forged line, escape sequences and a bell:
// the tool's one failure line shows it with '?' for each control byte, and
// no second line appears.
TEST_F(ToolTest, ServerTextCannotForgeLines)
{
    fake::Server srv;
    configure(srv.port(), {"options=off"});
    const std::string forged = "denied\ntftpc: get tftp://127.0.0.1/f.bin: done, 3000 bytes\x1b]0;x\x07\x1b[2J";
    srv.start(fake::Script().expect().error(2, forged));
    Result r = tool({"-q", "get", srv.config_url("f.bin"), "f.bin"}, work_);
    srv.finish();
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_EQ(lines(r.err), 1) << describe(r);
    EXPECT_TRUE(contains(r.err, "denied?tftpc: get tftp://127.0.0.1/f.bin: done, 3000 bytes?]0;x??[2J")) << r.err;
    // The cast matters where char is signed: without it, a byte of 0x80 or more would be negative
    // and count as a control byte. The one line feed that ends the message is allowed.
    for (char ch : r.err) EXPECT_FALSE(((unsigned char)ch < 0x20 && ch != '\n') || ch == 0x7f);
    EXPECT_EQ(tu::list_dir(work_), std::vector<std::string>{});
}

TEST_F(ToolTest, PlantedFilesAndDirectoriesAreNotUsed)
{
    // A FIFO or a link where the library keeps its files: reported, never
    // waited on or followed.
    tu::write_config(tu::blank_config());
    // Writing a record and removing it again leaves the directory in place without the file, so
    // the FIFO can take its name. Opening a FIFO for reading normally blocks until a writer comes,
    // so a tool that did not check first would hang here.
    tu::remove_config();
    ASSERT_EQ(mkfifo(tu::config_path().c_str(), 0600), 0);
    // The target does not exist, and the message still has to say that the path is not a regular
    // file. Had the link been followed, the file would have been reported as missing.
    ASSERT_EQ(symlink((work_ + "/target").c_str(), tu::stat_path().c_str()), 0);
    Result res = tool({"config", "show"});
    EXPECT_EQ(res.status, 0) << describe(res);
    EXPECT_TRUE(contains(res.out, "(not a regular file: the library ignores it")) << res.out;
    res = tool({"stats"});
    EXPECT_EQ(res.status, 1) << describe(res);
    EXPECT_TRUE(contains(res.err, "is not a regular file")) << res.err;
    // config set puts a regular file in the FIFO's place.
    res = tool({"config", "set", "port=2000"});
    ASSERT_EQ(res.status, 0) << describe(res);
    EXPECT_EQ(read_record().port, 2000);
    unlink(tu::stat_path().c_str());

    // A directory someone else could change: config set refuses to write
    // where the library would not look.
    const std::string dir = tu::tmpdir() + "/app/tftpc";
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    res = tool({"config", "set", "port=3000"});
    // The mode is put back before the checks, because read_record() and later steps use the
    // directory again. The port has to be the 2000 stored earlier, which shows that the refused
    // 3000 was not written.
    chmod(dir.c_str(), 0700);
    EXPECT_EQ(res.status, 1) << describe(res);
    EXPECT_TRUE(contains(res.err, "the library would not use " + dir)) << res.err;
    EXPECT_EQ(read_record().port, 2000);
}

TEST_F(ToolTest, DirtyRatioIsLeftAloneUnlessAsked)
{
    if (!tu::private_dirty_ratio()) GTEST_SKIP() << "needs root for a private dirty-ratio setting";
    for (bool tune : {false, true}) {
        SCOPED_TRACE(tune ? "--tune-writeback" : "default");
        tu::set_dirty_ratio("10");
        SilentServer silent;
        // With no retry the tool waits once for the silent server and then gives up. That wait is
        // the time in which the changed setting can be seen.
        Child c = get_from(silent, 0, "a.bin", tune ? "--tune-writeback" : "");
        // The setting is raised before the request goes out.
        ASSERT_TRUE(silent.request_arrived(5000));
        // Read while the tool is still waiting. After collect() the tool has ended and put the old
        // value back, so both runs would show 10.
        std::string during = tu::dirty_ratio();
        Result res = collect(c);
        EXPECT_EQ(res.status, 5) << describe(res);
        EXPECT_EQ(during, tune ? "40" : "10");
        EXPECT_EQ(tu::dirty_ratio(), "10");
    }
    tu::set_dirty_ratio("20");
    // The option belongs to transfers; with config it is wrong usage and gives status 2.
    Result res = tool({"--tune-writeback", "config", "show"});
    EXPECT_EQ(res.status, 2) << describe(res);
}

// ---- wrong usage and bad input --------------------------------------------

TEST_F(ToolTest, WrongUsageGivesStatus2AndTheUsageLine)
{
    struct Case {
        std::vector<std::string> args;
        const char *usage;
    };
    const char *general = "usage: tftpc [OPTIONS] COMMAND [ARGS]";
    // Which usage text appears depends on how far the arguments can be read. No command, an
    // unknown one or a bad option gives the general text, also for get --vrf, where the command is
    // known but the option lacks its value. Otherwise the command's own synopsis is shown, as for
    // options it does not take.
    const std::vector<Case> cases = {
        {{}, general},
        {{"fetch", "tftp://127.0.0.1/a"}, general},
        {{"--bogus", "get", "tftp://127.0.0.1/a"}, general},
        {{"-x", "stats"}, general},
        {{"get", "--vrf"}, general},
        {{"get"}, "usage: tftpc [OPTIONS] get URL [LOCAL]"},
        {{"get", "tftp://127.0.0.1/a", "b", "c"}, "usage: tftpc [OPTIONS] get URL [LOCAL]"},
        {{"put", "a"}, "usage: tftpc [OPTIONS] put LOCAL URL"},
        {{"size"}, "usage: tftpc [OPTIONS] size URL"},
        {{"cat", "tftp://127.0.0.1/a", "b"}, "usage: tftpc [OPTIONS] cat URL"},
        {{"write"}, "usage: tftpc [OPTIONS] write URL"},
        {{"--vrf", "lo", "--oob", "get", "tftp://127.0.0.1/a"}, "usage: tftpc [OPTIONS] get URL [LOCAL]"},
        {{"--json", "cat", "tftp://127.0.0.1/a"}, "usage: tftpc [OPTIONS] cat URL"},
        {{"--parallel", "2", "size", "tftp://127.0.0.1/a"}, "usage: tftpc [OPTIONS] size URL"},
        {{"-O", ".", "put", "a", "tftp://127.0.0.1/"}, "usage: tftpc [OPTIONS] put LOCAL URL"},
        {{"put", "a", "b", "tftp://127.0.0.1/f"}, "usage: tftpc [OPTIONS] put LOCAL URL"},
        {{"stats", "extra"}, "usage: tftpc stats [--json]"},
        {{"-q", "stats"}, "usage: tftpc stats [--json]"},
        {{"config"}, "usage: tftpc config show | set KEY=VALUE... | reset"},
        {{"config", "frob"}, "usage: tftpc config show | set KEY=VALUE... | reset"},
        {{"config", "set"}, "usage: tftpc config show | set KEY=VALUE... | reset"},
        {{"config", "show", "extra"}, "usage: tftpc config show | set KEY=VALUE... | reset"},
        {{"--vrf", "lo", "config", "show"}, "usage: tftpc config show | set KEY=VALUE... | reset"},
    };
    for (auto &k : cases) {
        Result r = tool(k.args, work_);
        std::string what = k.args.empty() ? "(none)" : k.args[0];
        EXPECT_EQ(r.status, 2) << what << ": " << describe(r);
        EXPECT_EQ(lines(r.err), 2) << what << ": " << r.err;
        // The line feed in front ties the usage text to the start of the second line. The first
        // line holds the reason, so a usage text quoted within it would not pass.
        EXPECT_TRUE(contains(r.err, std::string("\n") + k.usage)) << what << ": " << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(tu::list_dir(work_).empty());
}

TEST_F(ToolTest, BadValuesGetOneLineAndTouchNothing)
{
    TFTPD_START(srv);
    configure(srv.port());
    // The file exists and the server is running, so a bad value that slipped through would lead to
    // a working transfer and a new file. The two directory listings at the end would show it.
    tu::write_file(srv.path("a"), "a");
    const std::string long_url = "tftp://127.0.0.1/" + std::string(129, 'n'); // a file name of 129 characters
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    // Numbers just outside each range are tried, and the timeout range is the command line's 1-30,
    // narrower than the 1-60 of the configuration. Uploads name files that do not exist locally,
    // so the complaint about the value has to come before any attempt to open them.
    const std::vector<Case> cases = {
        {{"--timeout", "abc", "get", url(srv, "a")}, "1-30"},
        {{"--timeout", "31", "get", url(srv, "a")}, "1-30"},
        {{"--timeout=-1", "get", url(srv, "a")}, "1-30"},
        // No reply can come in 0 s.
        {{"--timeout", "0", "get", url(srv, "a")}, "--timeout 0: a reply needs at least 1 second"},
        {{"-p", "0", "get", url(srv, "a")}, "1-65535"},
        {{"--port=65536", "size", url(srv, "a")}, "1-65535"},
        {{"-b", "7", "get", url(srv, "a")}, "8-65464"},
        {{"--blksize", "65465", "put", "x", url(srv, "a")}, "8-65464"},
        {{"--retry", "41", "get", url(srv, "a")}, "0-40"},
        {{"--retry", "2x", "put", "x", url(srv, "b")}, "0-40"},
        {{"--vrf", "0", "get", url(srv, "a")}, "1-2147483647"},
        {{"get", "http://127.0.0.1/a"}, "not a tftp:// URL"},
        {{"get", "127.0.0.1/a", "a"}, "not a tftp:// URL"},
        {{"put", "a", "tftp:/127.0.0.1/a"}, "not a tftp:// URL"},
        {{"size", "ftp://127.0.0.1/a"}, "not a tftp:// URL"},
        {{"get", "tftp://127.0.0.1:99999/a", "a"}, "not a usable URL: tftp://HOST[:PORT]/FILE"},
        {{"size", "tftp://[::1/a"}, "not a usable URL"},
        {{"cat", "/etc/hostname"}, "not a tftp:// URL"},
        {{"write", "127.0.0.1:a"}, "not a tftp:// URL"},
        {{"get", url(srv, "a"), "tftp://127.0.0.1/b"}, "not a local file name"},
        {{"get", url(srv, "dir/")}, "names no file"},
        {{"get", long_url}, "longer than 128"},
        {{"get", url(srv, "a"), std::string(129, 'l')}, "longer than 128"},
        // The library would trim them and take another file than the one named.
        {{"get", url(srv, "a"), " b"}, "leading or trailing blanks: ' b'"},
        {{"get", url(srv, "a"), "b "}, "leading or trailing blanks: 'b '"},
        {{"put", " a", url(srv, "b")}, "leading or trailing blanks: ' a'"},
    };
    for (auto &k : cases) {
        Result r = tool(k.args, work_);
        EXPECT_EQ(r.status, 2) << k.args[0] << " " << k.args[1] << ": " << describe(r);
        // One line only, without the usage text: the form of the command was right and a value was
        // wrong.
        EXPECT_EQ(lines(r.err), 1) << r.err;
        EXPECT_TRUE(contains(r.err, k.says)) << r.err;
    }
    EXPECT_TRUE(tu::list_dir(work_).empty());
    EXPECT_EQ(tu::list_dir(srv.root()), std::vector<std::string>{"a"});
}

TEST_F(ToolTest, FailedTransfersSayWhyAndChangeNothing)
{
    TFTPD_START(srv);
    configure(srv.port());
    tu::write_file(srv.path("there.txt"), "new content\n");
    tu::write_file(work_ + "/keep.txt", "old content\n");
    mkdir((work_ + "/adir").c_str(), 0755);
    mkdir((work_ + "/adir-src").c_str(), 0755);

    struct Case {
        std::vector<std::string> args;
        std::string says;
        int status;
    };
    const std::string missing = url(srv, "missing.txt");
    // The status tells who refused: 4 for an ERROR from the server, 3 for a local file that cannot
    // be read or written, 1 for an unknown device. The first case aims at keep.txt, which already
    // exists, so a failed download also has to leave the old content alone.
    const std::vector<Case> cases = {
        // The server's own text for its ERROR.
        {{"get", missing, work_ + "/keep.txt"}, ": server says: File not found (TFTP error 1)", 4},
        {{"-q", "get", missing, work_ + "/new.txt"}, ": server says: File not found (TFTP error 1)", 4},
        {{"size", missing}, "size " + missing + ": server says: File not found (TFTP error 1)", 4},
        {{"cat", missing}, "cat " + missing + ": server says: File not found (TFTP error 1)", 4},
        {{"put", work_ + "/keep.txt", url(srv, "nodir/x.txt")}, ": server says: ", 4},
        {{"write", url(srv, "nodir/y.txt")}, ": server says: ", 4},
        // Unwritable destinations, named.
        {{"get", url(srv, "there.txt"), work_ + "/nodir/x.txt"}, "cannot write " + work_ + "/nodir/x.txt: No such file or directory", 3},
        {{"get", url(srv, "there.txt"), work_ + "/adir"}, "cannot write " + work_ + "/adir: Is a directory", 3},
        // Unreadable local files.
        {{"put", work_ + "/absent.txt", url(srv, "absent.txt")}, "cannot read " + work_ + "/absent.txt: No such file or directory", 3},
        {{"put", work_ + "/adir-src", url(srv, "adir-src")}, "Is a directory", 3},
        // Unknown VRF.
        {{"--vrf", "nosuchdev0", "get", url(srv, "there.txt"), work_ + "/v.txt"}, "no VRF or device", 1},
    };
    for (auto &k : cases) {
        Call r;
        r.args = k.args;
        r.cwd = work_;
        // Given to every case for simplicity of the loop; write is the one command here that sends
        // standard input. Its upload has to fail on the server's answer and not for lack of data.
        r.input = "data\n";
        Result res = run(r);
        std::string what = k.args[0] + " " + k.args[1];
        EXPECT_EQ(res.status, k.status) << what << ": " << describe(res);
        EXPECT_TRUE(contains(res.err, k.says)) << what << ": " << res.err;
        EXPECT_EQ(res.out, "");
        EXPECT_EQ(lines(res.err), 1) << what << ": " << res.err;
    }
    EXPECT_EQ(tu::read_file(work_ + "/keep.txt"), "old content\n");
    // Both directories were made by the test, so new.txt, v.txt and staging files are what this
    // would catch. adir is listed on its own as well, since a download aimed at a directory might
    // otherwise have put the file inside it.
    EXPECT_EQ(tu::list_dir(work_), (std::vector<std::string>{"adir", "adir-src", "keep.txt"}));
    EXPECT_TRUE(tu::list_dir(work_ + "/adir").empty());
    EXPECT_EQ(tu::list_dir(srv.root()), std::vector<std::string>{"there.txt"});
    // The virtual files' temporary files are gone too.
    for (auto &f : tu::list_dir(tu::tmpdir())) EXPECT_FALSE(contains(f, "_tftpc_")) << f;
}

// A download onto a link writes the file it names (a chain too) and keeps
// the link; a link to nothing and another user's link in a sticky
// directory anyone can write are refused, and nothing changes.
TEST_F(ToolTest, DownloadsWriteThroughLinks)
{
    TFTPD_START(srv);
    configure(srv.port());
    tu::write_file(srv.path("new.bin"), "new content\n");
    mkdir((work_ + "/images").c_str(), 0755);
    tu::write_file(work_ + "/images/v2.bin", "old\n");
    // A mode unlike the usual 0644, so the check after the download can tell whether the new
    // content took over the old file's mode or got a default one.
    chmod((work_ + "/images/v2.bin").c_str(), 0640);
    // The targets are relative and count from the directory of the link. chain.bin leads to
    // current.bin and from there to images/v2.bin, so the tool has to resolve more than one step.
    // dangling.bin points to v3.bin, which is not created.
    ASSERT_EQ(symlink("images/v2.bin", (work_ + "/current.bin").c_str()), 0);
    ASSERT_EQ(symlink("current.bin", (work_ + "/chain.bin").c_str()), 0);
    ASSERT_EQ(symlink("images/v3.bin", (work_ + "/dangling.bin").c_str()), 0);
    // Returns the text stored in the link, without following it. readlink adds no terminating
    // zero, so the length is passed on. A path that is no longer a link gives an empty string,
    // which is how a download that replaced the link would show.
    auto link_to = [](const std::string &p) {
        char t[256];
        ssize_t n = readlink(p.c_str(), t, sizeof t);
        return n < 0 ? std::string() : std::string(t, (size_t)n);
    };
    for (const char *name : {"current.bin", "chain.bin"}) {
        SCOPED_TRACE(name);
        // The old content is written again for each name, so the second pass cannot succeed on
        // what the first one left.
        tu::write_file(work_ + "/images/v2.bin", "old\n");
        Result r = tool({"-q", "get", url(srv, "new.bin"), name}, work_);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(tu::read_file(work_ + "/images/v2.bin"), "new content\n");
        struct stat st;
        ASSERT_EQ(stat((work_ + "/images/v2.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    EXPECT_EQ(link_to(work_ + "/current.bin"), "images/v2.bin");
    EXPECT_EQ(link_to(work_ + "/chain.bin"), "current.bin");

    Result r = tool({"get", url(srv, "new.bin"), "dangling.bin"}, work_);
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_EQ(r.err, "tftpc: get " + url(srv, "new.bin") +
                         ": cannot write dangling.bin: it is a link to images/v3.bin, which does not exist\n");
    EXPECT_EQ(link_to(work_ + "/dangling.bin"), "images/v3.bin");
    // The file the dangling link names must not have been created, and no staging file may be left
    // beside v2.bin.
    EXPECT_EQ(tu::list_dir(work_ + "/images"), std::vector<std::string>{"v2.bin"});

    // Returns and does not skip, since the checks above have already run and their result should
    // stand.
    if (geteuid() != 0) return; // another user's link needs root to make
    const std::string sticky = tu::make_dir("sticky");
    // Set with chmod and not at creation, where the umask would take bits away. The sticky bit
    // together with write permission for everyone is what makes the owner of a link matter in this
    // directory.
    chmod(sticky.c_str(), 01777);
    tu::write_file(sticky + "/t.bin", "keep\n");
    ASSERT_EQ(symlink("t.bin", (sticky + "/other.bin").c_str()), 0);
    // lchown changes the link itself. chown would follow it and give away t.bin, and the link
    // would still belong to root.
    ASSERT_EQ(lchown((sticky + "/other.bin").c_str(), 65534, 65534), 0);
    r = tool({"get", url(srv, "new.bin"), sticky + "/other.bin"});
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_TRUE(contains(r.err, "cannot write " + sticky + "/other.bin: it is a link to t.bin owned by another user: "
                                "Permission denied")) << r.err;
    EXPECT_EQ(tu::read_file(sticky + "/t.bin"), "keep\n");
    EXPECT_EQ(link_to(sticky + "/other.bin"), "t.bin");
    // One's own link there is followed.
    ASSERT_EQ(lchown((sticky + "/other.bin").c_str(), 0, 0), 0);
    r = tool({"-q", "get", url(srv, "new.bin"), sticky + "/other.bin"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(tu::read_file(sticky + "/t.bin"), "new content\n");
    EXPECT_EQ(tu::list_dir(sticky), (std::vector<std::string>{"other.bin", "t.bin"}));
}

// ---- Ctrl+C and other signals ---------------------------------------------------


// A line of /proc/<pid>/status as a number read in base.
unsigned long long proc_status(pid_t pid, const std::string &key, int base)
{
    // The line feed before the key keeps it from matching inside another line. For ShdPnd, at + 6
    // + 2 lands just after the colon, and strtoull skips the tab. A key that is not found gives 0,
    // so callers cannot tell it from a real zero.
    std::string st = tu::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = st.find("\n" + key + ":");
    return at == std::string::npos ? 0 : strtoull(st.c_str() + at + key.size() + 2, nullptr, base);
}

// Polls cond every 5 ms for up to ms.
template <typename Cond>
bool eventually(Cond cond, int ms = 10000)
{
    // At 5 ms a turn the default of 10000 makes 2000 tries. The time cond itself takes is not
    // counted, so the whole may last longer. The last call after the loop catches a change during
    // the final sleep, and with ms below 5 it is the only one.
    for (int i = 0; i < ms / 5; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
}

// True when the tool has taken sig off its pending set (two signals sent
// before that would merge into one).
bool signal_taken(pid_t pid, int sig)
{
    // ShdPnd is a hexadecimal mask in which signal n has bit n - 1. SIGTERM, number 15, is bit 14,
    // so 0000000000004000 means it is still pending. A process that is gone has no such line and
    // counts as having taken the signal.
    return eventually([&] { return (proc_status(pid, "ShdPnd", 16) & (1ull << (sig - 1))) == 0; });
}

// True while pid waits for a record lock (a "->" line of /proc/locks).
bool waits_for_lock(pid_t pid)
{
    // Goes through the text line by line. The blanks around the number keep 123 from matching
    // 1234. A last line without a line feed ends at the end of the text, and at then moves past it
    // and stops the loop.
    std::string locks = tu::read_file("/proc/locks");
    const std::string me = " " + std::to_string(pid) + " ";
    for (size_t at = 0, end; at < locks.size(); at = end + 1) {
        end = locks.find('\n', at);
        if (end == std::string::npos) end = locks.size();
        std::string line = locks.substr(at, end - at);
        if (contains(line, "->") && contains(line, me)) return true;
    }
    return false;
}

// True once the child has ended (it is left for collect() to reap).
bool ended(const Child &c, int ms = 10000)
{
    return eventually([&] {
        siginfo_t si{};
        // WNOWAIT leaves the ended child in place, so its status is still there for collect().
        // With WNOHANG a running child also gives 0, but with si_pid left at 0, so the number has
        // to be compared. The struct is cleared on every try for that reason.
        return waitid(P_PID, (id_t)c.pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == c.pid;
    }, ms);
}

TEST_F(ToolTest, SignalsEndADownloadThroughTheCancelPath)
{
    // What an operator, `timeout` or a service manager sends, in both
    // console modes: the library stops at its next look at the console,
    // removes the staging file and puts the dirty ratio back.
    struct Case {
        int sig;
        bool quiet;
    };
    for (Case k : {Case{SIGINT, false}, Case{SIGINT, true}, Case{SIGTERM, false}, Case{SIGHUP, true},
                   Case{SIGQUIT, false}}) {
        SCOPED_TRACE(std::string(strsignal(k.sig)) + (k.quiet ? " -q" : ""));
        fake::Server srv;
        configure(srv.port());
        tu::set_dirty_ratio("20");
        tu::write_file(work_ + "/dest.bin", "untouched\n");
        // The script is made before the tool exists, so it captures the variable and reads the
        // number when the step runs. It is atomic because it is set here while the server's script
        // is under way.
        std::atomic<pid_t> pid{-1};
        fake::Script sc;
        sc.expect();
        // Twenty blocks of 512 bytes, each waited for until it is answered, so 10240 bytes have
        // been sent and acknowledged when the signal goes out.
        for (uint16_t b = 1; b <= 20; b++) sc.data(b, std::string(512, 'd')).expect();
        // Mid-transfer, the staging file holding data: then the server goes quiet.
        sc.call([&] { kill(pid.load(), k.sig); }).pause(60000);
        srv.start(sc);
        Call r;
        r.args = {"--timeout", "1", "--retry", "40", "get", srv.config_url("big.bin"), "dest.bin"};
        if (k.quiet) r.args.insert(r.args.begin(), "-q");
        r.cwd = work_;
        Child c = spawn(r);
        pid = c.pid;
        Result res = collect(c);
        srv.finish();
        // The shell's convention for an end by signal: SIGINT, number 2, gives 130 and SIGTERM,
        // number 15, gives 143. It is an exit status the tool returns after cleaning up.
        EXPECT_EQ(res.status, 128 + k.sig) << describe(res);
        EXPECT_EQ(lines(res.err), 1) << res.err;
        EXPECT_TRUE(contains(res.err, "get " + srv.config_url("big.bin") + ": interrupted\n")) << res.err;
        EXPECT_EQ(tu::read_file(work_ + "/dest.bin"), "untouched\n");
        EXPECT_EQ(tu::list_dir(work_), std::vector<std::string>{"dest.bin"});
        // Checked only where the tests have a setting of their own; elsewhere the value belongs to
        // the whole machine and may be anything.
        if (tu::private_dirty_ratio()) {
            EXPECT_EQ(tu::dirty_ratio(), "20");
        }
    }
}

TEST_F(ToolTest, InterruptWhileTheLibraryWaitsForTheConfigurationLock)
{
    // The library cannot stop inside its lock wait: the first interrupt
    // is honoured at its next point, a second ends the tool at once.
    for (bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "twice" : "once");
        SilentServer silent;
        // The order counts: the port is stored while the file is still free, then the lock is
        // taken, then the tool starts and runs into it.
        configure(silent.port);
        tu::LockHolder holder(tu::config_path(), F_WRLCK);
        ASSERT_TRUE(holder.locked);
        Call r;
        r.args = {"--timeout", "1", "get", "tftp://" + silent.host + "/a.bin", "a.bin"};
        r.cwd = work_;
        Child c = spawn(r);
        // Sending the signal before the tool is inside the lock wait would test another path, so
        // the test first looks for the waiting entry in /proc/locks.
        ASSERT_TRUE(eventually([&] { return waits_for_lock(c.pid); })) << "the tool never waited for the lock";
        kill(c.pid, twice ? SIGINT : SIGTERM);
        // The first signal has to be off the pending set before a second SIGINT follows, or the
        // two would count as one.
        ASSERT_TRUE(signal_taken(c.pid, twice ? SIGINT : SIGTERM));
        if (twice) {
            kill(c.pid, SIGINT);
            // Asked while the lock is still held, so the end can only come from the second signal
            // and not from the lock being freed.
            EXPECT_TRUE(ended(c)) << "a second interrupt did not end the tool";
        }
        // In the case of one signal this is what lets the tool go on to the point where it notices
        // the interrupt. In the other case the tool has already ended.
        holder.release();
        Result res = collect(c);
        EXPECT_EQ(res.status, twice ? 128 + SIGINT : 128 + SIGTERM) << describe(res);
        EXPECT_EQ(lines(res.err), 1) << res.err;
        // Once: the request went out, then the cancel; twice: nothing went out.
        EXPECT_EQ(silent.request_arrived(0), !twice);
        EXPECT_TRUE(contains(res.err, "get tftp://" + silent.host + "/a.bin: interrupted\n")) << res.err;
        EXPECT_TRUE(tu::list_dir(work_).empty());
    }
}

TEST_F(ToolTest, InterruptEndsTheSizePretestAtOnce)
{
    // The size call watches the cancel flag: it ends within its wait slice.
    SilentServer silent;
    configure(silent.port);
    Call r;
    r.args = {"--timeout", "1", "--retry", "40", "size", "tftp://" + silent.host + "/a.bin"};
    Child c = spawn(r);
    // The signal is sent only after the request has arrived, so the tool is waiting for the answer
    // and no longer starting up. The server stays silent, so an answer cannot end that wait.
    ASSERT_TRUE(silent.request_arrived(5000));
    kill(c.pid, SIGTERM);
    EXPECT_TRUE(ended(c));
    Result res = collect(c);
    EXPECT_EQ(res.status, 128 + SIGTERM) << describe(res);
    EXPECT_EQ(res.err, "tftpc: size tftp://" + silent.host + "/a.bin: interrupted\n");
    EXPECT_EQ(res.out, "");
}

TEST_F(ToolTest, CtrlCWhileCatWaitsOnAFullStandardOutput)
{
    TFTPD_START(srv);
    configure(srv.port());
    // One MiB is sixteen times the usual Linux pipe of 65536 bytes, so the file cannot fit and the
    // tool is bound to block on its output.
    tu::write_file(srv.path("big.bin"), tu::random_bytes(1 << 20));
    Call r;
    r.args = {"cat", url(srv, "big.bin")};
    Child c = spawn(r);
    // Nobody reads standard output: once its pipe is full, the download
    // waits for it.
    int pipe_size = fcntl(c.out, F_GETPIPE_SZ);
    ASSERT_TRUE(eventually([&] {
        int queued = 0;
        return ioctl(c.out, FIONREAD, &queued) == 0 && queued >= pipe_size;
    }));
    kill(c.pid, SIGINT);
    EXPECT_TRUE(ended(c)) << "the interrupt left the tool waiting";
    Result res = collect(c);
    // The message gives the status and standard error only, because standard output holds a pipe
    // full of random bytes.
    EXPECT_EQ(res.status, 128 + SIGINT) << "status " << res.status << "\nstderr: " << res.err;
    EXPECT_TRUE(contains(res.err, "interrupted")) << res.err;
}

TEST_F(ToolTest, CatWithStandardErrorClosedWritesOnlyTheData)
{
    TFTPD_START(srv);
    configure(srv.port());
    const std::string content = tu::random_bytes(3000);
    tu::write_file(srv.path("f.bin"), content);
    Call r;
    r.args = {"cat", url(srv, "f.bin")};
    r.env = {{"TFTPC_HOME_TMP", tu::make_dir("home")}};
    // A process that starts without descriptor 2 gets that number for the next file or socket it
    // opens, and anything printed to standard error would then go there. The output has to match
    // the file exactly, so no message may end up in it either.
    r.close_stderr = true;
    Result res = run(r);
    EXPECT_EQ(res.status, 0);
    EXPECT_TRUE(res.out == content) << "stdout holds " << res.out.size() << " bytes, the file " << content.size();
}

TEST_F(ToolTest, CtrlCWhileWriteWaitsForItsInput)
{
    TFTPD_START(srv);
    configure(srv.port());
    tu::write_file(srv.path("remote.txt"), "");
    for (bool quiet : {false, true}) {
        Call r;
        r.args = {"write", url(srv, "remote.txt")};
        if (quiet) r.args.insert(r.args.begin(), "-q");
        // The writing end stays open in c.in, so the tool sees the eight bytes below but no end of
        // input.
        r.keep_stdin = true;
        Child c = spawn(r);
        ASSERT_EQ(write(c.in, "partial\n", 8), 8);
        // The upload has taken what there is and waits for more.
        ASSERT_TRUE(eventually([&] {
            // FIONREAD on the writing end tells how many bytes are still unread. Starting at -1
            // keeps a failed call from passing for an empty pipe.
            int queued = -1;
            return ioctl(c.in, FIONREAD, &queued) == 0 && queued == 0;
        }));
        kill(c.pid, SIGINT);
        // Its input still open: the tool must end without waiting for more.
        EXPECT_TRUE(ended(c));
        Result res = collect(c);
        EXPECT_EQ(res.status, 128 + SIGINT) << describe(res);
        EXPECT_TRUE(contains(res.err, "interrupted")) << res.err;
    }
}

// write sends its input as it comes: the server holds the first blocks
// while the input is still open, and the whole input once it ends.
TEST_F(ToolTest, WriteStreamsItsInput)
{
    TFTPD_START(srv);
    configure(srv.port());
    tu::write_file(srv.path("late.bin"), "");
    // The first part is exactly four blocks of 512 bytes, the second 700 more. Together they make
    // 2748 bytes, or five full blocks and 188 bytes, so the block borders do not fall where the
    // two writes met.
    const std::string first = tu::random_bytes(512 * 4, 3), second = tu::random_bytes(700, 4);
    Call r;
    r.args = {"-q", "--window", "1", "-b", "512", "write", url(srv, "late.bin")};
    r.keep_stdin = true;
    Child c = spawn(r);
    ASSERT_EQ(write(c.in, first.data(), first.size()), (ssize_t)first.size());
    // Three of the four blocks have to be on the server while the input is still open. A tool that
    // gathered all its input first would have sent nothing yet, and this would time out.
    ASSERT_TRUE(eventually([&] { return tu::read_file(srv.path("late.bin")).size() >= 512 * 3; }));
    ASSERT_EQ(write(c.in, second.data(), second.size()), (ssize_t)second.size());
    Result res = collect(c); // closes the input
    EXPECT_EQ(res.status, 0) << describe(res);
    EXPECT_TRUE(tu::server_file_is(srv.path("late.bin"), first + second));
}

TEST_F(ToolTest, RelativeLocalTooLongOnceAbsoluteIsRefusedByTheLibrary)
{
    TFTPD_START(srv);
    configure(srv.port());
    tu::write_file(srv.path("a"), "a");
    // A working directory of about 120 characters and a name that, joined
    // to it, pass 128.
    const std::string deep = tu::make_dir(std::string(100, 'd'));
    // The name is filled up so that the joined path always comes to 130 characters: for a
    // directory of 120 it is 9 letters, and 120 + 1 + 9 is 130. By itself the name is far below
    // 128, so only the check of the absolute path can refuse it.
    const std::string local(std::max<size_t>(1, 129 - deep.size()), 'l');
    Result r = tool({"-q", "get", url(srv, "a"), local}, deep);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_EQ(r.err, "tftpc: the absolute path of " + local + " is longer than 128 characters\n");
    EXPECT_TRUE(tu::list_dir(deep).empty());
}

// ---- VRF binding through a device -------------------------------------------

// Three namespaces: a client with two veth links, each to a server namespace
// whose in.tftpd listens on the same address 10.77.0.2. Only the device the
// socket is bound to decides which server answers.
struct VrfLab {
    std::string client, a, b;
    // Process ids of the servers, each the leader of its own process group, so the destructor can
    // end whatever they have started as well.
    std::vector<pid_t> servers;
    std::vector<std::string> roots;
    // Stays false when any step of the constructor failed, since a constructor has no result to
    // return. A test has to check it before using the lab.
    bool ok = false;

    VrfLab()
    {
        // The process id in the names keeps test programs that run at the same time from meeting
        // in one namespace; such names are shared by the whole machine.
        std::string id = std::to_string(getpid());
        client = "tftpc-cli-" + id;
        a = "tftpc-sa-" + id;
        b = "tftpc-sb-" + id;
        // The chain stops at the first command that fails. The namespaces come first because each
        // link is made with one end inside a server's namespace.
        ok = sh("ip netns add " + client) && sh("ip netns add " + a) && sh("ip netns add " + b) &&
             sh("ip -n " + client + " link set lo up") &&
             link("va", a, "10.77.0.1/24") && link("vb", b, "10.77.0.3/24");
    }
    bool link(const std::string &dev, const std::string &server_ns, const std::string &client_addr)
    {
        return sh("ip -n " + client + " link add " + dev + "0 type veth peer name " + dev + "1 netns " + server_ns) &&
               sh("ip -n " + client + " addr add " + client_addr + " dev " + dev + "0") &&
               sh("ip -n " + client + " link set " + dev + "0 up") &&
               sh("ip -n " + server_ns + " addr add 10.77.0.2/24 dev " + dev + "1") &&
               sh("ip -n " + server_ns + " link set " + dev + "1 up") && sh("ip -n " + server_ns + " link set lo up");
    }
    // in.tftpd on 10.77.0.2:69 in ns, serving who.txt with the text.
    bool serve(const std::string &ns, const std::string &text)
    {
        std::string root = tu::make_dir("root-" + ns);
        tu::write_file(root + "/who.txt", text);
        roots.push_back(root);
        pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            // Set here and again in the parent. Whichever runs first, the group exists before the
            // destructor can signal it.
            setpgid(0, 0);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // ip netns exec replaces itself with the server and -L keeps the server in the
            // foreground, so the process id from fork stays that of the server.
            execl("/usr/sbin/ip", "ip", "netns", "exec", ns.c_str(), tftpd::kBinary, "-L", "-a", "10.77.0.2:69", "-s",
                  root.c_str(), "-c", "-p", "-u", "root", (char *)nullptr);
            // Reached only when exec failed. _exit leaves without running the exit handlers and
            // flushing the buffers copied from the test program.
            _exit(127);
        }
        setpgid(pid, pid);
        servers.push_back(pid);
        // True says only that the child was started. It may still be about to bind its socket or
        // may have failed, so the caller has to try until it answers.
        return true;
    }
    // Index of a device in the client namespace.
    int index_of(const std::string &dev)
    {
        std::string cmd = "ip -n " + client + " -o link show " + dev;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return -1;
        int idx = -1;
        // The one-line form of ip starts with the index and a colon, as in "7: vb0@...". If the
        // device does not exist there is nothing to read, and -1 is returned, as it is when the
        // command cannot be started.
        if (fscanf(p, "%d:", &idx) != 1) idx = -1;
        pclose(p);
        return idx;
    }
    ~VrfLab()
    {
        for (pid_t p : servers) {
            // The negative number signals the whole group. The servers are ended and reaped before
            // the namespaces are deleted, because a process inside one would keep it alive after
            // its name is gone.
            kill(-p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        // Runs also after a constructor that stopped halfway, so some of the names may not exist;
        // the results are ignored.
        for (auto &ns : {client, a, b}) sh("ip netns del " + ns);
    }
};

TEST_F(ToolTest, VrfNameBindsTheTransferToThatDevice)
{
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (!tftpd::installed()) GTEST_SKIP() << tftpd::kBinary << " not installed";
    // Built after the skips, so nothing is created where the test cannot run. Its destructor
    // cleans up on every way out, also after a failed ASSERT.
    VrfLab lab;
    ASSERT_TRUE(lab.ok) << "could not build the namespaces";
    ASSERT_TRUE(lab.serve(lab.a, "server A\n"));
    ASSERT_TRUE(lab.serve(lab.b, "server B\n"));

    // Same address and same file for every call, so the device named by vrf is the only thing that
    // can change the answer. The short timeout keeps the tries below quick while a server is still
    // starting.
    auto fetch = [&](const std::string &vrf) {
        Call r;
        r.netns = lab.client;
        r.args = {"-q", "--timeout", "1", "--retry", "2", "--vrf", vrf, "cat", "tftp://10.77.0.2/who.txt"};
        return run(r);
    };
    // Wait until both servers answer.
    Result ra, rb;
    for (int i = 0; i < 50; i++) {
        ra = fetch("va0");
        rb = fetch("vb0");
        // Both have to answer in the same round. After 50 rounds the loop simply ends, and the
        // checks below then fail with the last results.
        if (ra.status == 0 && rb.status == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ra.status, 0) << describe(ra);
    EXPECT_EQ(ra.out, "server A\n");
    EXPECT_EQ(rb.status, 0) << describe(rb);
    EXPECT_EQ(rb.out, "server B\n");

    // Through a download, and by index: the same choice.
    Call get;
    get.netns = lab.client;
    get.args = {"-q", "--vrf", "va0", "get", "tftp://10.77.0.2/who.txt", work_ + "/who.txt"};
    Result got = run(get);
    EXPECT_EQ(got.status, 0) << describe(got);
    EXPECT_EQ(tu::read_file(work_ + "/who.txt"), "server A\n");
    int vb0 = lab.index_of("vb0");
    ASSERT_GT(vb0, 0);
    // The index was looked up inside the client namespace, where the tool runs too; each namespace
    // numbers its own devices. A failed lookup gives -1 and is stopped by the check above.
    Result byindex = fetch(std::to_string(vb0));
    EXPECT_EQ(byindex.status, 0) << describe(byindex);
    EXPECT_EQ(byindex.out, "server B\n");

    // A name that is no device there is refused before any transfer.
    Result none = fetch("nosuchdev0");
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(contains(none.err, "no VRF or device")) << none.err;
}

// ---- help, version, the host library -------------------------------------------

TEST_F(ToolTest, HelpVersionAndTheReadmeAgree)
{
    Result r = tool({"--help"});
    ASSERT_EQ(r.status, 0);
    const std::string readme = tu::read_file(std::string(TFTPC_SOURCE_DIR) + "/README.md");
    // Each command's synopsis shows in the help, in its own usage, and in the README.
    const std::vector<std::pair<std::string, std::string>> synopses = {
        {"get", "get URL [LOCAL]"}, {"put", "put LOCAL URL"},  {"size", "size URL"},
        {"cat", "cat URL"},         {"write", "write URL"},    {"config", "config show | set KEY=VALUE... | reset"},
        {"stats", "stats [--json]"},
    };
    for (auto &s : synopses) {
        EXPECT_TRUE(contains(r.out, s.second)) << s.second;
        EXPECT_TRUE(contains(readme, "tftpc " + s.second)) << "README lacks " << s.second;
        Result one = tool({s.first, "--help"});
        EXPECT_EQ(one.status, 0);
        EXPECT_TRUE(contains(one.out, "usage: tftpc ")) << one.out;
        EXPECT_TRUE(contains(one.out, s.second)) << one.out;
    }
    for (const char *opt : {"--vrf NAME|INDEX", "--oob", "--timeout S", "--retry N", "-q, --quiet", "-d, --debug",
                            "-h, --help", "--version", "--tune-writeback"}) {
        // The texts are compared literally, with the placeholder and the spacing, so rewording an
        // option in the help needs the same change in the README.
        EXPECT_TRUE(contains(r.out, opt)) << opt;
        EXPECT_TRUE(contains(readme, opt)) << "README lacks " << opt;
    }
    for (const char *key : {"port=", "blksize=", "timeout=", "options=", "log=", "stats=", "source=", "source-if="})
        EXPECT_TRUE(contains(readme, std::string("`") + key)) << "README lacks " << key;
    for (const char *var : {"TFTPC_LOG", "TFTPC_MGMT_VRF", "TFTPC_HOME_ROOTFS", "TFTPC_HOME_SATA", "TFTPC_HOME_USB",
                            "TFTPC_HOME_TMP", "TMPDIR"})
        EXPECT_TRUE(contains(readme, var)) << "README lacks " << var;

    r = tool({"--version"});
    EXPECT_EQ(r.status, 0);
    // The prefix and the line feed take 7 characters, so a size above 8 asks for a version of at
    // least two.
    EXPECT_TRUE(r.out.rfind("tftpc ", 0) == 0 && lines(r.out) == 1 && r.out.size() > 8) << r.out;
}

TEST_F(ToolTest, HostLibraryExportsItsServicesAndNeedsOnlyLibc)
{
    const std::string lib = std::string(TFTPC_BUILD_DIR) + "/libtftpc_host.so";
    ASSERT_TRUE(tu::exists(lib));
    // Runs a command and returns all it prints. If it cannot be started the result is an empty
    // string, which the exact comparisons below report as a difference.
    auto out = [](const std::string &cmd) {
        std::string s;
        FILE *p = popen(cmd.c_str(), "r");
        char buf[4096];
        size_t n;
        while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
        if (p) pclose(p);
        return s;
    };
    // An exact list of the exported names in sorted order. A helper that is exported by mistake
    // fails the test just as a missing service does, so a new export has to be added here too.
    EXPECT_EQ(out("nm -D --defined-only " + lib + " | awk '{print $3}' | sort"),
              "cli_flush\ncli_getc_no_block\ncli_printf\nfs_get_rootfs_home\nfs_get_sata_home\nfs_get_tmp_home\n"
              "fs_get_usb_home\nlsm_ipv6_get_first_addr\nlsm_netif_get_first_ip_by_index\nlsm_vrf_name2index\n"
              "printk_syslog_ext\ntftpc_host_console\ntftpc_host_interrupt\n");
#ifndef __SANITIZE_ADDRESS__ // a sanitized build links the sanitizers' runtimes
    // The fifth field of a NEEDED line is the library's name in brackets. The comparison covers
    // the whole output, so a second dependency would add a line and fail.
    EXPECT_EQ(out("readelf -d " + lib + " | awk '/NEEDED/ {print $5}'"), "[libc.so.6]\n");
#endif
}

} // namespace
