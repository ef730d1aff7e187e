// The engine against a real server (in.tftpd of tftpd-hpa): byte-identical
// downloads and uploads around the block size and of a few MiB, with and
// without options, over IPv4 and IPv6.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>

#include "config/config.h"
#include "support/test_host.h"
#include "support/tftpd.h"
#include "support/util.h"
#include "support/xfer.h"

namespace {

// 0 = options off; otherwise the configured block size.
using Case = std::tuple<size_t /*size*/, int /*blksize*/, bool /*ipv6*/>;

// Builds the loopback address for either family in storage large enough for both. The port stays 0
// from the initializer; the library gets the real one through xfer::configure. The IPv4 constant
// is in host order and needs htonl, while in6addr_loopback is already in network order.
sockaddr_storage server_addr(bool v6)
{
    sockaddr_storage a{};
    if (v6) {
        auto *s = reinterpret_cast<sockaddr_in6 *>(&a);
        s->sin6_family = AF_INET6;
        s->sin6_addr = in6addr_loopback;
    } else {
        auto *s = reinterpret_cast<sockaddr_in *>(&a);
        s->sin_family = AF_INET;
        s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return a;
}

// Both servers start once and serve the whole table; each case picks one by address family and
// works on a file name of its own parameters.
class Interop : public xfer::EngineTest, public ::testing::WithParamInterface<Case> {
protected:
    static void SetUpTestSuite()
    {
        // Without the server binary both pointers stay null, so SetUp must skip before it
        // dereferences them.
        if (!tftpd::installed()) return;
        v4_ = std::make_unique<tftpd::Server>();
        tftpd::Options v6;
        v6.ipv6 = true;
        v6_ = std::make_unique<tftpd::Server>(v6);
    }
    static void TearDownTestSuite()
    {
        v4_.reset();
        v6_.reset();
    }
    void SetUp() override
    {
        if (!tftpd::installed()) GTEST_SKIP() << tftpd::kBinary << " not installed";
        ASSERT_TRUE(v4_->started()) << v4_->error();
        ASSERT_TRUE(v6_->started()) << v6_->error();
        xfer::EngineTest::SetUp();
        auto [size, blksize, v6] = GetParam();
        srv = v6 ? v6_.get() : v4_.get();
        if (blksize == 0) xfer::configure(srv->port(), false);
        else xfer::configure(srv->port(), true, blksize);
        // Size, block size and family all go into the name, as in f513-1408-6, so different
        // parameter sets never share a file in the common server root.
        name = "f" + std::to_string(size) + "-" + std::to_string(blksize) + (v6 ? "-6" : "-4");
        // The second argument varies with the parameters too: 513 bytes at 1408 over IPv6 gives
        // 3591 + 1408 + 1 = 5000.
        content = tu::random_bytes(size, (uint32_t)(size * 7 + (size_t)blksize + v6));
        addr = server_addr(v6);
    }

    static std::unique_ptr<tftpd::Server> v4_, v6_;
    tftpd::Server *srv = nullptr;
    std::string name, content;
    sockaddr_storage addr{};
    // Starts at a value that is no size in the table, so a matching length shows that the engine
    // stored it, even for the empty file.
    uint32_t len = 0xdeadbeef;
};
std::unique_ptr<tftpd::Server> Interop::v4_, Interop::v6_;

TEST_P(Interop, Download)
{
    tu::write_file(srv->path(name), content);
    tftp_tran_t req = xfer::request(addr, name, path(name), path("_temp_" + name + "__"), 2, 5);
    ASSERT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), 0) << strerror(errno);
    EXPECT_EQ(len, content.size());
    // The received bytes are still in the temporary file when tftp_trans returns, so that is what
    // gets compared. Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of
    // binary data.
    EXPECT_TRUE(tu::read_file(req.temp_file) == content);
    EXPECT_EQ(tu::dirty_ratio(), "20");
}

TEST_P(Interop, Upload)
{
    tu::write_file(path(name), content);
    // For an upload the local path comes first and the remote name second, with no temporary file.
    tftp_tran_t req = xfer::request(addr, path(name), name, "", 2, 5, 1);
    ASSERT_EQ(tftp_trans(&req, 0, &len, 1, "octet"), 0) << strerror(errno);
    EXPECT_EQ(len, content.size());
    EXPECT_TRUE(tu::read_file(srv->path(name)) == content);
}

// GoogleTest requires unique names made of letters, digits and underscores, hence
// size513_blk1408_v6 without dashes.
std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    auto [size, blksize, v6] = info.param;
    return "size" + std::to_string(size) + "_blk" + std::to_string(blksize) + (v6 ? "_v6" : "_v4");
}

// With options off, blocks are 512 bytes: 511 fits in one short block, 512 needs an empty second
// block to end, and 513 puts one byte in the second. The largest size is 6144 full blocks and 17
// bytes. Six sizes, three block settings and two families give 36 cases per test.
INSTANTIATE_TEST_SUITE_P(Sizes, Interop,
                         ::testing::Combine(::testing::Values(0, 1, 511, 512, 513, 3 * 1024 * 1024 + 17),
                                            ::testing::Values(0, 1408, 4096), ::testing::Bool()),
                         case_name);

class InteropOne : public xfer::EngineTest {};

TEST_F(InteropOne, PretestGetsTheSizeFromTheOack)
{
    TFTPD_START(srv);
    xfer::configure(srv.port());
    tu::write_file(srv.path("sized.bin"), std::string(123457, 's'));
    uint32_t size = 0, len = 0xdeadbeef;
    tftp_tran_t req = xfer::request(server_addr(false), "sized.bin", path("sized.bin"), path("_temp_sized__"));
    // The announced size arrives through file_size, while len counts received data and must
    // therefore end at 0.
    req.pretest = 1;
    req.file_size = &size;
    ASSERT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), 0);
    EXPECT_EQ(size, 123457u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(tu::read_file(req.temp_file), "");
}

TEST_F(InteropOne, MissingRemoteFile)
{
    TFTPD_START(srv);
    xfer::configure(srv.port());
    uint32_t len = 0xdeadbeef;
    tftp_tran_t req = xfer::request(server_addr(false), "nothing.bin", path("n.bin"), path("_temp_n__"));
    ASSERT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_STREQ(tftpc_strerror(), "% Tftp: recv error packet. Error code = 1:File not found");
    // A failed transfer still sets the length, replacing the starting value with 0.
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(tu::exists(req.temp_file));
}

} // namespace
