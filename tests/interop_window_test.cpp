// Windowed transfers and the adaptive timer against real servers: atftpd
// grants windowsize both ways; in.tftpd ignores it (and takes utimeout), so
// the same call falls back to lock-step with the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/atftpd.h"
#include "support/server_pair.h"
#include "support/tftpd.h"
#include "support/util.h"

namespace {

// 300 KiB in 1408-byte blocks: 219 blocks and a short one.
constexpr size_t kSize = 300 * 1024 + 5;
constexpr uint64_t kBlocks = kSize / 1408 + 1;

// Put, then get back, with window 16 and the adaptive timer. The ACKs a
// download sends tell whether the server granted the window.
template <class Server> void round_trip(Server &srv, const std::string &dir, bool windowed)
{
    tftpc_xfer_opts_t o;
    ASSERT_EQ(tftpc_xfer_opts_init(&o), 0);
    o.quiet = 1;
    o.window = 16;
    o.adaptive_timer = 1;
    o.retry = 5;
    tftpc_xfer_result_t r{};
    r.size = sizeof r;
    const std::string url = "tftp://127.0.0.1:" + std::to_string(srv.port()) + "/w.bin";
    const std::string content = tu::random_bytes(kSize, 11);
    const std::string local = dir + "/w.bin", back = dir + "/back.bin";
    tu::write_file(local, content);
    tu::write_file(srv.path("w.bin"), ""); // in.tftpd writes only over an existing file

    ASSERT_EQ(tftpc_put(local.c_str(), url.c_str(), &o, &r), 0) << strerror(errno);
    EXPECT_EQ(r.bytes, kSize);
    EXPECT_TRUE(tu::server_file_is(srv.path("w.bin"), content));

    ASSERT_EQ(tftpc_get(url.c_str(), back.c_str(), &o, &r), 0) << strerror(errno);
    EXPECT_TRUE(tu::read_file(back) == content) << "download differs";
    EXPECT_EQ(r.bytes, kSize);
    EXPECT_EQ(r.tsize, kSize);
    // The RRQ and one ACK per window (loopback loses nothing), or one per block.
    if (windowed) EXPECT_LE(r.stats.send_count, 2 + kBlocks / 16 + 2);
    else EXPECT_GE(r.stats.send_count, 1 + kBlocks);
    EXPECT_EQ(tu::list_dir(dir), (std::vector<std::string>{"back.bin", "w.bin"}));
}

class WindowAtftpd : public xfer::ServerPairTest<atftpd::Server, atftpd::Options> {};

TEST_F(WindowAtftpd, WindowedBothWays) { round_trip(server(false), dir(), true); }

class WindowTftpd : public xfer::ServerPairTest<tftpd::Server, tftpd::Options> {};

TEST_F(WindowTftpd, IgnoredWindowFallsBackToLockStep) { round_trip(server(false), dir(), false); }

} // namespace
