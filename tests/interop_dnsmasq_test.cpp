// The library against a third real server, dnsmasq's read-only TFTP
// server: byte-identical downloads through the engine and through the
// public copy call, around the block size, at a whole number of the block
// size it grants and of about 1 MiB, with options off, at the default block
// size and asking more than it grants, over IPv4 and IPv6; the size
// pretest, a virtual-file read, and its refusals (a missing, unreadable or
// outside file, a directory, any upload) with the server's text.
//
// Where it differs from the other servers, as found on dnsmasq 2.90:
// - it grants at most 2263-byte blocks, so a request for 4096 comes back
//   smaller and the library must follow;
// - it answers tsize and blksize but leaves timeout and windowsize out of
//   its OACK (no windowed transfers);
// - a repeated ACK draws no DATA: it resends only on its own timer (after
//   1.5 s, then 2 s, 3 s, ...), so an early resend from the client gains
//   nothing against it;
// - its ERROR texts name the full path on the server and the client's
//   address.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "config/config.h"
#include "support/dnsmasq.h"
#include "support/loopback.h"
#include "support/pretest.h"
#include "support/server_pair.h"
#include "support/test_host.h"
#include "support/util.h"
#include "support/virtual_read.h"
#include "support/xfer.h"

namespace {

constexpr int kOptionsOff = 0;
constexpr int kDefaultBlock = -1; // none configured: the library's default
constexpr int kGranted = 2263;    // the most dnsmasq grants

// blksize: kOptionsOff, kDefaultBlock or the configured block size.
using Case = std::tuple<size_t /*size*/, int /*blksize*/, bool /*ipv6*/>;

// One dnsmasq per address family for each suite.
using DnsmasqServers = xfer::ServerPairTest<dnsmasq::Server, dnsmasq::Options>;

class Dnsmasq : public DnsmasqServers, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        DnsmasqServers::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::tie(size, blksize, v6) = GetParam();
        srv = &server(v6);
        if (blksize == kOptionsOff) xfer::configure(srv->port(), false);
        else xfer::configure(srv->port(), true, blksize == kDefaultBlock ? 0 : blksize);
        name = "f" + std::to_string(size) + "-" + std::to_string(blksize) + (v6 ? "-6" : "-4");
        content = tu::random_bytes(size, (uint32_t)(size * 13 + (size_t)blksize + v6));
        srv->put(name, content);
    }

    dnsmasq::Server *srv = nullptr;
    size_t size = 0;
    int blksize = 0;
    bool v6 = false;
    std::string name, content;
};

TEST_P(Dnsmasq, EngineDownload)
{
    uint32_t len = 0xdeadbeef;
    tftp_tran_t req = xfer::request(tu::loopback(v6), name, path(name), path("_temp_" + name + "__"), 2, 5);
    ASSERT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), 0) << strerror(errno);
    EXPECT_EQ(len, content.size());
    EXPECT_TRUE(tu::read_file(req.temp_file) == content);
}

// The public call reloads the configuration written by SetUp, so the same
// table drives it.
TEST_P(Dnsmasq, CopyDownloadReplacesDestination)
{
    tu::write_file(path(name), "previous content");
    ASSERT_EQ(tftpc_copy_without_cache_ext(tu::loopback_url(v6, name).c_str(), path(name).c_str(), -1, 2, 5), 0)
        << tftpc_strerror();
    EXPECT_TRUE(tu::read_file(path(name)) == content);
    EXPECT_EQ(tu::list_dir(dir()), std::vector<std::string>{name}); // the staging file is gone
    EXPECT_TRUE(th::logged("Transmission finished, file length " + std::to_string(size) + " bytes.\n"));
}

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    auto [size, blksize, v6] = info.param;
    std::string blk = blksize == kOptionsOff     ? "off"
                      : blksize == kDefaultBlock ? "default"
                                                 : std::to_string(blksize);
    return "size" + std::to_string(size) + "_blk" + blk + (v6 ? "_v6" : "_v4");
}

// 3 * kGranted ends on an empty block only when the granted size is the
// one in use.
INSTANTIATE_TEST_SUITE_P(Sizes, Dnsmasq,
                         ::testing::Combine(::testing::Values(0, 511, 512, 513, 3 * kGranted, 1024 * 1024 + 17),
                                            ::testing::Values(kOptionsOff, kDefaultBlock, TFTPC_MAX_BLKSIZE),
                                            ::testing::Bool()),
                         case_name);

class DnsmasqOne : public DnsmasqServers {};

TEST_F(DnsmasqOne, PretestReturnsTsize)
{
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        tu::write_config(server(v6).port());
        server(v6).put("sized.bin", tu::random_bytes(123457));
        tu::expect_pretest_size(tu::loopback_url(v6, "sized.bin"), dir(), 123457);
    }
}

TEST_F(DnsmasqOne, VirtualFileRead)
{
    auto &srv = server(false);
    tu::write_config(srv.port());
    std::string content = tu::random_bytes(30000, 5);
    srv.put("v.bin", content);
    tu::expect_virtual_read(tu::loopback_url(false, "v.bin"), content);
}

// A refused download fails with EPROTO and the server's code and text, in
// the engine and through the public call, and leaves the destination as it
// was. A server of its own, for the odd entries in its root.
TEST_F(DnsmasqOne, RefusedDownloadsCarryTheServerText)
{
    DNSMASQ_START(srv);
    xfer::configure(srv.port());
    ASSERT_EQ(mkdir(srv.path("sub").c_str(), 0755), 0);
    tu::write_file(srv.path("private.bin"), "not world-readable");
    chmod(srv.path("private.bin").c_str(), 0600);
    struct Refusal {
        const char *name;
        std::string text; // after "Error code = "
    };
    const Refusal refusals[] = {
        {"absent.bin", "1:file " + srv.path("absent.bin") + " not found for 127.0.0.1"},
        {"private.bin", "2:cannot access " + srv.path("private.bin") + ": Permission denied"},
        {"../x.bin", "2:cannot access " + srv.path("../x.bin") + ": Permission denied"},
        {"sub", "0:cannot read " + srv.path("sub") + ": Is a directory"},
    };
    tu::write_file(path("keep.bin"), "mine");
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.name);
        const std::string want = "% Tftp: recv error packet. Error code = " + r.text;
        uint32_t len = 0xdeadbeef;
        tftp_tran_t req = xfer::request(tu::loopback(false), r.name, path("n.bin"), path("_temp_n__"));
        errno = 0;
        EXPECT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(tftpc_strerror(), want);
        EXPECT_EQ(len, 0u);

        errno = 0;
        EXPECT_EQ(tftpc_copy_without_cache_ext(tu::loopback_url(false, r.name).c_str(), path("keep.bin").c_str(),
                                               -1, 1, 3),
                  -1);
        EXPECT_EQ(errno, EPROTO);
        EXPECT_EQ(tftpc_strerror(), want);
        EXPECT_EQ(tu::read_file(path("keep.bin")), "mine");
        EXPECT_EQ(tu::list_dir(dir()), std::vector<std::string>{"keep.bin"});
    }
}

// The server is read-only: every write request gets ERROR 4, with options
// or without, over either family, and nothing lands in its root. (An
// upload's text has a blank after the colon, a download's none.)
TEST_F(DnsmasqOne, UploadIsRefused)
{
    tu::write_file(path("up.bin"), tu::random_bytes(3000, 8));
    for (bool v6 : {false, true}) {
        for (bool options : {true, false}) {
            SCOPED_TRACE(std::string(v6 ? "IPv6" : "IPv4") + (options ? " options" : " no options"));
            auto &srv = server(v6);
            xfer::configure(srv.port(), options);
            const std::string want =
                std::string("% Tftp: recv error packet. Error code = 4: unsupported request from ") +
                (v6 ? "::1" : "127.0.0.1");
            uint32_t len = 0xdeadbeef;
            tftp_tran_t req = xfer::request(tu::loopback(v6), path("up.bin"), "up.bin", "", 1, 3, 1);
            errno = 0;
            EXPECT_EQ(tftp_trans(&req, 0, &len, 1, "octet"), -1);
            EXPECT_EQ(errno, EPROTO);
            EXPECT_EQ(tftpc_strerror(), want);

            errno = 0;
            EXPECT_EQ(tftpc_copy_without_cache_ext(path("up.bin").c_str(), tu::loopback_url(v6, "up.bin").c_str(),
                                                   -1, 1, 3),
                      -1);
            EXPECT_EQ(errno, EPROTO);
            EXPECT_EQ(tftpc_strerror(), want);
            EXPECT_FALSE(tu::exists(srv.path("up.bin")));
        }
    }
}

} // namespace
