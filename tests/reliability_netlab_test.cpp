// The delayed link the loss and window tests build on: two network
// namespaces joined through a 10 ms round trip. The lab must really delay
// (a measured RTT at least the one asked for), carry the tool's and the
// library's transfers byte-identical to both real servers running on its
// far side, and lose what set_loss() says.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "support/atftpd.h"
#include "support/netlab.h"
#include "support/test_host.h"
#include "support/tftpd.h"
#include "support/util.h"
#include "tftpc.h"

namespace {

const std::string k_tool = std::string(TFTPC_BUILD_DIR) + "/tftpc";
constexpr double k_rtt_ms = 10;
constexpr size_t k_size = 64 * 1024; // 47 lock-step round trips: half a second

// One of the two real servers, started in the lab's server namespace.
struct FarServer {
    std::unique_ptr<tftpd::Server> hpa;
    std::unique_ptr<atftpd::Server> atftp;
    bool started() const { return hpa ? hpa->started() : atftp->started(); }
    std::string error() const { return hpa ? hpa->error() : atftp->error(); }
    int port() const { return hpa ? hpa->port() : atftp->port(); }
    std::string path(const std::string &n) const { return hpa ? hpa->path(n) : atftp->path(n); }
};

tftpd::Options far_side(const netlab::Lab &lab)
{
    tftpd::Options o;
    o.address = netlab::kServer;
    o.netns = lab.server_ns();
    return o;
}

class Netlab : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        th::reset();
        tftpc_set_mode(0);
    }

    // Empty when the server could not be had (the test is then skipped or failed).
    FarServer start(const netlab::Lab &lab)
    {
        FarServer f;
        if (std::string(GetParam()) == "in.tftpd") {
            f.hpa = std::make_unique<tftpd::Server>(far_side(lab));
        } else {
            atftpd::Options o;
            o.netns = lab.server_ns();
            f.atftp = std::make_unique<atftpd::Server>(o);
        }
        return f;
    }
};

TEST_P(Netlab, DelaysAndCarriesTransfersByteIdentical)
{
    if (std::string(GetParam()) == "atftpd" && !atftpd::installed())
        GTEST_SKIP() << atftpd::kBinary << " not unpacked";
    NETLAB_START(lab, k_rtt_ms);
    EXPECT_GE(lab.rtt_ms(), k_rtt_ms) << "the link does not delay";
    FarServer srv = start(lab);
    ASSERT_TRUE(srv.started()) << srv.error();
    tu::write_config(srv.port(), true, 1408, 1, false, false);
    std::string dir = tu::make_dir("netlab");
    std::string content = tu::random_bytes(k_size, 15);
    std::string base = std::string("tftp://") + netlab::kServer + "/";

    // The tool, lock-step, in the client namespace.
    tu::write_file(srv.path("down.bin"), content);
    std::string out;
    ASSERT_EQ(lab.run_in_client({k_tool, "-q", "--window", "1", "--fixed-timer", "get", base + "down.bin", dir + "/down.bin"}, &out), 0)
        << out;
    EXPECT_TRUE(tu::read_file(dir + "/down.bin") == content) << "download differs";

    // The library in-process, from this thread moved into the client namespace.
    tu::write_file(dir + "/up.bin", content);
    {
        netlab::InNetns in(lab.client_ns());
        ASSERT_TRUE(in.ok());
        ASSERT_EQ(tftpc_copy_without_cache_ext((dir + "/up.bin").c_str(), (base + "up.bin").c_str(), -1, 1, 5), 0)
            << strerror(errno);
    }
    // The server writes its last block after acknowledging it.
    for (int i = 0; i < 200 && tu::read_file(srv.path("up.bin")) != content; i++) usleep(10000);
    EXPECT_TRUE(tu::read_file(srv.path("up.bin")) == content) << "upload differs";
}

// The tool's default window and timer across the link: atftpd grants the
// window both ways, in.tftpd ignores it and gets lock-step. The download's
// statistics tell which: one ACK per window, or one per block.
TEST_P(Netlab, ToolsDefaultWindowBothWaysByteIdentical)
{
    const bool grants = std::string(GetParam()) == "atftpd";
    if (grants && !atftpd::installed()) GTEST_SKIP() << atftpd::kBinary << " not unpacked";
    NETLAB_START(lab, k_rtt_ms);
    FarServer srv = start(lab);
    ASSERT_TRUE(srv.started()) << srv.error();
    tu::write_config(srv.port(), true, 1408, 1, true, false);
    std::string dir = tu::make_dir("netlab-window");
    // 200 KiB: 146 blocks, 2 s of lock-step round trips each way here.
    constexpr size_t size = 200 * 1024;
    constexpr unsigned long blocks = size / 1408 + 1;
    std::string content = tu::random_bytes(size, 16);
    std::string base = std::string("tftp://") + netlab::kServer + "/";

    tu::write_file(dir + "/up.bin", content);
    tu::write_file(srv.path("w.bin"), ""); // in.tftpd writes only over an existing file
    std::string out;
    ASSERT_EQ(lab.run_in_client({k_tool, "-q", "put", dir + "/up.bin", base + "w.bin"}, &out), 0) << out;
    for (int i = 0; i < 200 && tu::read_file(srv.path("w.bin")) != content; i++) usleep(10000);
    EXPECT_TRUE(tu::read_file(srv.path("w.bin")) == content) << "upload differs";

    ASSERT_EQ(lab.run_in_client({k_tool, "-q", "get", base + "w.bin", dir + "/back.bin"}, &out), 0) << out;
    EXPECT_TRUE(tu::read_file(dir + "/back.bin") == content) << "download differs";
    ASSERT_EQ(lab.run_in_client({k_tool, "stats", "--json"}, &out), 0) << out;
    const size_t at = out.find("\"send_count\":");
    ASSERT_NE(at, std::string::npos) << out;
    const unsigned long sent = std::stoul(out.substr(at + 13));
    if (grants) EXPECT_LE(sent, 2 + blocks / 16 + 2) << out;
    else EXPECT_GE(sent, 1 + blocks) << out;
}

INSTANTIATE_TEST_SUITE_P(Servers, Netlab, ::testing::Values("in.tftpd", "atftpd"),
                         [](const auto &info) { return std::string(info.param) == "in.tftpd" ? "InTftpd" : "Atftpd"; });

// All UDP lost each way: the transfer times out; the link itself still
// answers pings, and with the loss taken away the same transfer succeeds.
TEST(NetlabLoss, DropsUdpEachWayUntilLifted)
{
    NETLAB_START(lab, 2);
    TFTPD_START(srv, far_side(lab));
    tu::write_config(srv.port(), true, 1408, 1, false, false);
    tu::write_file(srv.path("a.bin"), tu::random_bytes(5000, 3));
    std::string url = std::string("tftp://") + netlab::kServer + "/a.bin";
    std::string dst = tu::make_dir("netlab-loss") + "/a.bin";

    ASSERT_TRUE(lab.set_loss(100));
    std::string out;
    EXPECT_EQ(lab.run_in_client({k_tool, "-q", "--timeout", "1", "--retry", "1", "get", url, dst}, &out), 5) << out; // timed out
    EXPECT_GE(lab.measure_rtt_ms(3), 2.0);
    ASSERT_TRUE(lab.set_loss(0));
    EXPECT_EQ(lab.run_in_client({k_tool, "-q", "get", url, dst}, &out), 0) << out;
    EXPECT_EQ(tu::read_file(dst), tu::read_file(srv.path("a.bin")));
}

} // namespace
