// The download loop against a scripted server: the paths a real server
// takes, and the faults only a fake one makes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "engine/fileio.h"
#include "engine/packet.h"
#include "support/fake_server.h"
#include "support/test_host.h"
#include "support/util.h"
#include "support/xfer.h"

using fake::From;

namespace {

class Download : public xfer::EngineTest {
protected:
    // Runs one download of "a.bin" into dst/temp against srv with script s.
    int run(fake::Server &srv, fake::Script s, int timeout = 1, int retry = 3, const char *mode = "octet")
    {
        req = xfer::request(srv.address(), "a.bin", path("a.bin"), path("_temp_a.bin__"), timeout, retry);
        srv.start(std::move(s));
        int rc = tftp_trans(&req, 0, &len, 2, mode);
        err = errno;
        srv.finish();
        return rc;
    }
    std::string temp() const { return tu::read_file(req.temp_file); }

    tftp_tran_t req{};
    uint32_t len = 0xdeadbeef;
    int err = 0;
};

TEST_F(Download, NoOptions1000Bytes)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    std::string content = tu::random_bytes(1000);
    ASSERT_EQ(run(srv, fake::Script().expect().serve(content)), 0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(len, 1000u);
    EXPECT_EQ(temp(), content);
    const auto &got = srv.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].at_listen);
    EXPECT_EQ(got[0].opcode(), TFTP_RRQ);
    EXPECT_EQ(got[0].file(), "a.bin");
    EXPECT_EQ(got[0].mode(), "octet");
    EXPECT_TRUE(got[0].options().empty());
    EXPECT_EQ(got[1].opcode(), TFTP_ACK);
    EXPECT_EQ(got[1].block(), 1);
    EXPECT_EQ(got[2].block(), 2);
    EXPECT_EQ(th::host().console, "Press Ctrl+C to quit\n!\n");
    EXPECT_TRUE(th::logged("Received 1000 bytes.\n"));
    EXPECT_EQ(tu::dirty_ratio(), "20");
}

} // namespace
