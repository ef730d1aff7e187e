// The library against a second real server, atftpd: byte-identical
// downloads and uploads through the engine and through the public copy
// call, around the block size and of about 1 MiB, with options off and at
// two block sizes, over IPv4 and IPv6; the size pretest, a missing file and
// a virtual file read; and where atftpd answers differently from in.tftpd.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>

#include "api/vfs.h"
#include "config/config.h"
#include "support/atftpd.h"
#include "support/test_host.h"
#include "support/util.h"
#include "support/xfer.h"

namespace {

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

std::string url(bool v6, const std::string &name)
{
    return std::string("tftp://") + (v6 ? "[::1]/" : "127.0.0.1/") + name;
}

// blksize 0 = options off; otherwise the configured block size.
using Case = std::tuple<size_t /*size*/, int /*blksize*/, bool /*ipv6*/>;

// One atftpd per address family for the whole table.
class Atftpd : public xfer::EngineTest, public ::testing::WithParamInterface<Case> {
protected:
    static void SetUpTestSuite()
    {
        if (!atftpd::installed()) return;
        v4_ = std::make_unique<atftpd::Server>();
        atftpd::Options six;
        six.ipv6 = true;
        v6_ = std::make_unique<atftpd::Server>(six);
    }
    static void TearDownTestSuite()
    {
        v4_.reset();
        v6_.reset();
    }
    void SetUp() override
    {
        if (!atftpd::installed()) GTEST_SKIP() << atftpd::kBinary << " not unpacked";
        ASSERT_TRUE(v4_->started()) << v4_->error();
        ASSERT_TRUE(v6_->started()) << v6_->error();
        xfer::EngineTest::SetUp();
        std::tie(size, blksize, v6) = GetParam();
        srv = v6 ? v6_.get() : v4_.get();
        if (blksize == 0) xfer::configure(srv->port(), false);
        else xfer::configure(srv->port(), true, blksize);
        name = "f" + std::to_string(size) + "-" + std::to_string(blksize) + (v6 ? "-6" : "-4");
        content = tu::random_bytes(size, (uint32_t)(size * 13 + (size_t)blksize + v6));
    }

    static std::unique_ptr<atftpd::Server> v4_, v6_;
    atftpd::Server *srv = nullptr;
    size_t size = 0;
    int blksize = 0;
    bool v6 = false;
    std::string name, content;
    uint32_t len = 0xdeadbeef;
};
std::unique_ptr<atftpd::Server> Atftpd::v4_, Atftpd::v6_;

TEST_P(Atftpd, EngineDownload)
{
    tu::write_file(srv->path(name), content);
    tftp_tran_t req = xfer::request(server_addr(v6), name, path(name), path("_temp_" + name + "__"), 2, 5);
    ASSERT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), 0) << strerror(errno);
    EXPECT_EQ(len, content.size());
    EXPECT_TRUE(tu::read_file(req.temp_file) == content);
}

TEST_P(Atftpd, EngineUpload)
{
    tu::write_file(path(name), content);
    tftp_tran_t req = xfer::request(server_addr(v6), path(name), name, "", 2, 5, 1);
    ASSERT_EQ(tftp_trans(&req, 0, &len, 1, "octet"), 0) << strerror(errno);
    EXPECT_EQ(len, content.size());
    EXPECT_TRUE(tu::read_file(srv->path(name)) == content);
}

// The public call reloads the configuration written by SetUp, so the same
// table drives it.
TEST_P(Atftpd, CopyDownloadReplacesDestination)
{
    tu::write_file(srv->path(name), content);
    tu::write_file(path(name), "previous content");
    ASSERT_EQ(tftpc_copy_without_cache_ext(url(v6, name).c_str(), path(name).c_str(), -1, 2, 5), 0)
        << tftpc_strerror();
    EXPECT_TRUE(tu::read_file(path(name)) == content);
    EXPECT_EQ(tu::list_dir(dir()), std::vector<std::string>{name}); // the staging file is gone
}

TEST_P(Atftpd, CopyUpload)
{
    tu::write_file(path(name), content);
    ASSERT_EQ(tftpc_copy_without_cache_ext(path(name).c_str(), url(v6, "up-" + name).c_str(), -1, 2, 5), 0)
        << tftpc_strerror();
    EXPECT_TRUE(tu::read_file(srv->path("up-" + name)) == content);
    EXPECT_TRUE(th::logged("Transmission finished, file length " + std::to_string(size) + " bytes.\n"));
}

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    auto [size, blksize, v6] = info.param;
    return "size" + std::to_string(size) + "_blk" + std::to_string(blksize) + (v6 ? "_v6" : "_v4");
}

INSTANTIATE_TEST_SUITE_P(Sizes, Atftpd,
                         ::testing::Combine(::testing::Values(0, 1, 511, 512, 513, 1024 * 1024 + 17),
                                            ::testing::Values(0, 1408, 4096), ::testing::Bool()),
                         case_name);

class AtftpdOne : public xfer::EngineTest {};

TEST_F(AtftpdOne, PretestReturnsTsize)
{
    ATFTPD_START(srv);
    tu::write_config(srv.port());
    tu::write_file(srv.path("sized.bin"), tu::random_bytes(123457));
    unsigned size = 0;
    ASSERT_EQ(tftpc_copy_without_cache_pretest(url(false, "sized.bin").c_str(), path("sized.bin").c_str(), -1, 1,
                                               3, &size),
              0)
        << tftpc_strerror();
    EXPECT_EQ(size, 123457u);
    EXPECT_TRUE(tu::list_dir(dir()).empty()); // no destination, no staging file
    EXPECT_EQ(tftpc_mode, 1);
}

TEST_F(AtftpdOne, MissingRemoteFile)
{
    ATFTPD_START(srv);
    xfer::configure(srv.port());
    uint32_t len = 0xdeadbeef;
    tftp_tran_t req = xfer::request(server_addr(false), "nothing.bin", path("n.bin"), path("_temp_n__"));
    ASSERT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_STREQ(tftpc_strerror(), "% Tftp: recv error packet. Error code = 1:File not found");
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(tu::exists(req.temp_file));

    // The same through the public call: the destination keeps its content.
    tu::write_file(path("keep.bin"), "mine");
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_ext(url(false, "absent.bin").c_str(), path("keep.bin").c_str(), -1, 1, 3), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_STREQ(tftpc_strerror(), "% Tftp: recv error packet. Error code = 1:File not found");
    EXPECT_EQ(tu::read_file(path("keep.bin")), "mine");
    EXPECT_EQ(tu::list_dir(dir()), std::vector<std::string>{"keep.bin"});
}

TEST_F(AtftpdOne, VirtualFileRead)
{
    ATFTPD_START(srv);
    tu::write_config(srv.port());
    std::string home = tu::make_dir("home");
    th::host().homes[3] = home;
    std::string content = tu::random_bytes(30000, 5);
    tu::write_file(srv.path("v.bin"), content);
    int fd = tftpc_open(url(false, "v.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << tftpc_strerror();
    std::string got;
    char b[4096];
    ssize_t n;
    while ((n = tftpc_read(fd, b, sizeof b)) > 0) got.append(b, (size_t)n);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(got == content);
    EXPECT_EQ(tftpc_close(fd), 0);
    EXPECT_TRUE(tu::list_dir(home).empty());
    EXPECT_EQ(tftpc_vfi_num, 0);
}

} // namespace
