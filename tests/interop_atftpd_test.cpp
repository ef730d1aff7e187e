// The library against a second real server, atftpd: byte-identical
// downloads and uploads through the engine and through the public copy
// call, around the block size and of about 1 MiB, with options off and at
// two block sizes, over IPv4 and IPv6; the size pretest, a missing file and
// a virtual file read; and where atftpd answers differently from in.tftpd.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "config/config.h"
#include "support/atftpd.h"
#include "support/loopback.h"
#include "support/pretest.h"
#include "support/server_pair.h"
#include "support/test_host.h"
#include "support/util.h"
#include "support/virtual_read.h"
#include "support/xfer.h"

namespace {

using tu::server_file_is;

// blksize 0 = options off; otherwise the configured block size.
using Case = std::tuple<size_t /*size*/, int /*blksize*/, bool /*ipv6*/>;

// One atftpd per address family for the whole table.
class Atftpd : public xfer::ServerPairTest<atftpd::Server, atftpd::Options>,
               public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        ServerPairTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::tie(size, blksize, v6) = GetParam();
        srv = &server(v6);
        if (blksize == 0) xfer::configure(srv->port(), false);
        else xfer::configure(srv->port(), true, blksize);
        name = "f" + std::to_string(size) + "-" + std::to_string(blksize) + (v6 ? "-6" : "-4");
        content = tu::random_bytes(size, (uint32_t)(size * 13 + (size_t)blksize + v6));
    }

    atftpd::Server *srv = nullptr;
    size_t size = 0;
    int blksize = 0;
    bool v6 = false;
    std::string name, content;
    uint32_t len = 0xdeadbeef;
};

TEST_P(Atftpd, EngineDownload)
{
    tu::write_file(srv->path(name), content);
    tftp_tran_t req = xfer::request(tu::loopback(v6), name, path(name), path("_temp_" + name + "__"), 2, 5);
    ASSERT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), 0) << strerror(errno);
    EXPECT_EQ(len, content.size());
    EXPECT_TRUE(tu::read_file(req.temp_file) == content);
}

TEST_P(Atftpd, EngineUpload)
{
    tu::write_file(path(name), content);
    tftp_tran_t req = xfer::request(tu::loopback(v6), path(name), name, "", 2, 5, 1);
    ASSERT_EQ(tftp_trans(&req, 0, &len, 1, "octet"), 0) << strerror(errno);
    EXPECT_EQ(len, content.size());
    EXPECT_TRUE(tu::server_file_is(srv->path(name), content));
}

// The public call reloads the configuration written by SetUp, so the same
// table drives it.
TEST_P(Atftpd, CopyDownloadReplacesDestination)
{
    tu::write_file(srv->path(name), content);
    tu::write_file(path(name), "previous content");
    ASSERT_EQ(tftpc_copy_without_cache_ext(tu::loopback_url(v6, name).c_str(), path(name).c_str(), -1, 2, 5), 0)
        << tftpc_strerror();
    EXPECT_TRUE(tu::read_file(path(name)) == content);
    EXPECT_EQ(tu::list_dir(dir()), std::vector<std::string>{name}); // the staging file is gone
}

TEST_P(Atftpd, CopyUpload)
{
    tu::write_file(path(name), content);
    ASSERT_EQ(tftpc_copy_without_cache_ext(path(name).c_str(), tu::loopback_url(v6, "up-" + name).c_str(), -1, 2, 5), 0)
        << tftpc_strerror();
    EXPECT_TRUE(tu::server_file_is(srv->path("up-" + name), content));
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
    tu::expect_pretest_size(tu::loopback_url(false, "sized.bin"), dir(), 123457);
}

TEST_F(AtftpdOne, MissingRemoteFile)
{
    ATFTPD_START(srv);
    xfer::configure(srv.port());
    uint32_t len = 0xdeadbeef;
    tftp_tran_t req = xfer::request(tu::loopback(false), "nothing.bin", path("n.bin"), path("_temp_n__"));
    ASSERT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_STREQ(tftpc_strerror(), "% Tftp: recv error packet. Error code = 1:File not found");
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(tu::exists(req.temp_file));

    // The same through the public call: the destination keeps its content.
    tu::write_file(path("keep.bin"), "mine");
    errno = 0;
    EXPECT_EQ(
        tftpc_copy_without_cache_ext(tu::loopback_url(false, "absent.bin").c_str(), path("keep.bin").c_str(), -1, 1, 3),
        -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_STREQ(tftpc_strerror(), "% Tftp: recv error packet. Error code = 1:File not found");
    EXPECT_EQ(tu::read_file(path("keep.bin")), "mine");
    EXPECT_EQ(tu::list_dir(dir()), std::vector<std::string>{"keep.bin"});
}

TEST_F(AtftpdOne, VirtualFileRead)
{
    ATFTPD_START(srv);
    tu::write_config(srv.port());
    std::string content = tu::random_bytes(30000, 5);
    tu::write_file(srv.path("v.bin"), content);
    tu::expect_virtual_read(tu::loopback_url(false, "v.bin"), content);
}

// atftpd can leave single options out of its OACK. The library then falls
// back: 512-byte blocks without blksize (RFC 2348), a pretest size of 0
// without tsize.
struct Trimmed {
    const char *label;
    std::vector<std::string> args; // atftpd switches
    bool tsize;                    // the OACK still carries tsize
};

class AtftpdTrimmed : public xfer::EngineTest, public ::testing::WithParamInterface<Trimmed> {};

TEST_P(AtftpdTrimmed, DownloadAndPretest)
{
    atftpd::Options o;
    o.extra = GetParam().args;
    ATFTPD_START(srv, o);
    xfer::configure(srv.port(), true, 4096);
    // Longer than one 4096 block, and a multiple of 512: the fallback block
    // size must end it with an empty block.
    std::string content = tu::random_bytes(512 * 17, 3);
    tu::write_file(srv.path("t.bin"), content);
    uint32_t len = 0xdeadbeef;
    tftp_tran_t req = xfer::request(tu::loopback(false), "t.bin", path("t.bin"), path("_temp_t__"), 2, 5);
    ASSERT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), 0) << strerror(errno);
    EXPECT_EQ(len, content.size());
    EXPECT_TRUE(tu::read_file(req.temp_file) == content);
    EXPECT_TRUE(th::logged("% Tftp: receive option and continue.\n"));

    th::reset();
    unsigned size = 0xdeadbeef;
    ASSERT_EQ(tftpc_copy_without_cache_pretest(tu::loopback_url(false, "t.bin").c_str(), path("p.bin").c_str(), -1, 1,
                                               3, &size),
              0)
        << tftpc_strerror();
    EXPECT_EQ(size, GetParam().tsize ? content.size() : 0u);
    EXPECT_FALSE(tu::exists(path("p.bin")));
}

INSTANTIATE_TEST_SUITE_P(Options, AtftpdTrimmed,
                         ::testing::Values(Trimmed{"NoTsize", {"--no-tsize"}, false},
                                           Trimmed{"NoBlksize", {"--no-blksize"}, true}),
                         [](const ::testing::TestParamInfo<Trimmed> &i) { return std::string(i.param.label); });

// With every option switched off atftpd still answers a request that
// carries options with an OACK, an empty one (in.tftpd would answer with
// DATA or ACK, RFC 2347). The library takes an OACK without a known option
// as unusable: the transfer fails before any data moves, with EBADMSG and
// an ERROR 8 to the server, and leaves nothing behind.
TEST_F(AtftpdOne, EmptyOackEndsTheTransfer)
{
    atftpd::Options o;
    o.extra = {"--no-tsize", "--no-blksize", "--no-timeout"};
    ATFTPD_START(srv, o);
    xfer::configure(srv.port());
    tu::write_file(srv.path("e.bin"), "empty oack");
    uint32_t len = 0xdeadbeef;
    tftp_tran_t req = xfer::request(tu::loopback(false), "e.bin", path("e.bin"), path("_temp_e__"), 1, 3);
    EXPECT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_TRUE(th::logged("% Tftp parse errno with OACK.\n"));
    EXPECT_FALSE(tu::exists(req.temp_file));

    th::reset();
    tu::write_file(path("u.bin"), "upload");
    tftp_tran_t up = xfer::request(tu::loopback(false), path("u.bin"), "u.bin", "", 1, 3, 1);
    EXPECT_EQ(tftp_trans(&up, 0, &len, 1, "octet"), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_TRUE(th::logged("% Tftp parse errno with OACK.\n"));
    EXPECT_NE(tu::read_file(srv.path("u.bin")), "upload");

    // Without options the same server serves plain RFC 1350.
    th::reset();
    xfer::configure(srv.port(), false);
    req = xfer::request(tu::loopback(false), "e.bin", path("e.bin"), path("_temp_e__"), 1, 3);
    ASSERT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), 0) << strerror(errno);
    EXPECT_EQ(tu::read_file(req.temp_file), "empty oack");
}

TEST_F(AtftpdOne, UploadReplacesALongerFile)
{
    ATFTPD_START(srv);
    tu::write_config(srv.port());
    tu::write_file(srv.path("old.bin"), std::string(10000, 'o'));
    std::string content = tu::random_bytes(3000, 8);
    tu::write_file(path("new.bin"), content);
    ASSERT_EQ(
        tftpc_copy_without_cache_ext(path("new.bin").c_str(), tu::loopback_url(false, "old.bin").c_str(), -1, 1, 3), 0)
        << tftpc_strerror();
    EXPECT_TRUE(tu::server_file_is(srv.path("old.bin"), content)); // truncated, no stale tail
}

// atftpd refuses an upload into a missing directory, onto a directory and
// any name with "../" with code 2; the upload's text has a blank after the
// colon, the download's none.
TEST_F(AtftpdOne, RefusalsCarryTheServerText)
{
    ATFTPD_START(srv);
    tu::write_config(srv.port());
    ASSERT_EQ(mkdir(srv.path("sub").c_str(), 0777), 0);
    tu::write_file(path("new.bin"), "data");
    for (const char *name : {"nodir/x.bin", "sub", "../x.bin"}) {
        SCOPED_TRACE(name);
        errno = 0;
        EXPECT_EQ(
            tftpc_copy_without_cache_ext(path("new.bin").c_str(), tu::loopback_url(false, name).c_str(), -1, 1, 3), -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_STREQ(tftpc_strerror(), "% Tftp: recv error packet. Error code = 2: Access violation");
    }
    errno = 0;
    EXPECT_EQ(
        tftpc_copy_without_cache_ext(tu::loopback_url(false, "../x.bin").c_str(), path("x.bin").c_str(), -1, 1, 3), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_STREQ(tftpc_strerror(), "% Tftp: recv error packet. Error code = 2:Access violation");
    EXPECT_EQ(tu::list_dir(dir()), std::vector<std::string>{"new.bin"});
}

// atftpd serves a directory: an OACK announcing the directory's size, then
// one empty DATA block. The received length contradicts the size: the
// download fails and the destination is kept.
TEST_F(AtftpdOne, DirectoryContradictsItsAnnouncedSize)
{
    ATFTPD_START(srv);
    tu::write_config(srv.port());
    ASSERT_EQ(mkdir(srv.path("sub").c_str(), 0777), 0);
    tu::write_file(path("d.bin"), "previous");
    errno = 0;
    ASSERT_EQ(tftpc_copy_without_cache_ext(tu::loopback_url(false, "sub").c_str(), path("d.bin").c_str(), -1, 1, 3), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_EQ(tu::read_file(path("d.bin")), "previous");
    EXPECT_EQ(tu::list_dir(dir()), std::vector<std::string>{"d.bin"});
}

} // namespace
