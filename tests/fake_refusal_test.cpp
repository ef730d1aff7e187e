// How the engine ends a transfer the server refuses, in either direction:
// an ERROR from the server, and an option answer it cannot accept.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "config/config.h"
#include "engine/packet.h"
#include "support/fake_server.h"
#include "support/test_host.h"
#include "support/util.h"
#include "support/xfer.h"

namespace {

enum class Dir { get, put };

const char *dir_name(Dir d) { return d == Dir::get ? "Download" : "Upload"; }

// The two loops word the failure line apart.
std::string failed_console(Dir d, const std::string &tail)
{
    return std::string("Press Ctrl+C to quit\n!% Tftp failed, error number ") + (d == Dir::get ? "" : "= ") +
           "71(Protocol error).\n" + tail;
}

template <class Row> std::string row_name(const ::testing::TestParamInfo<Row> &i)
{
    return std::string(dir_name(i.param.dir)) + "_" + i.param.name;
}

// ---- an ERROR from the server -------------------------------------------

struct ErrorCase {
    const char *name;
    Dir dir;
    fake::Bytes pkt;
    std::string msg;     // tftpc_err_msg and tftpc_strerror()
    std::string console; // the whole console
    std::string log;     // a line the log must hold; "" for none
};

void PrintTo(const ErrorCase &c, std::ostream *os) { *os << dir_name(c.dir) << " " << c.name; }

class ServerError : public xfer::TransferTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ServerError, EndsWithEproto)
{
    const ErrorCase &c = GetParam();
    fake::Server srv;
    xfer::configure(srv.port(), false);
    // A download is refused after its first block, an upload at its request.
    int rc = c.dir == Dir::get ? get(srv, fake::Script().expect().data(1, std::string(512, 'z')).expect().send(c.pkt))
                               : put(srv, fake::Script().expect().send(c.pkt), "data");
    ASSERT_EQ(rc, -1);
    EXPECT_EQ(err, EPROTO);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(tftpc_err_msg, c.msg);
    errno = EPROTO;
    EXPECT_EQ(tftpc_strerror(), c.msg);
    EXPECT_EQ(th::host().console, c.console);
    if (!c.log.empty()) {
        EXPECT_TRUE(th::logged(c.log)) << c.log;
    }
    if (c.dir == Dir::get) {
        EXPECT_FALSE(temp_exists());
        EXPECT_FALSE(tu::exists(req.dst_file));
        EXPECT_EQ(tu::dirty_ratio(), "20");
    }
}

const std::string kGot = "% Tftp: recv error packet. Error code = ";

INSTANTIATE_TEST_SUITE_P(
    Errors, ServerError,
    ::testing::Values(
        ErrorCase{"file_not_found", Dir::get, fake::error_pkt(1, "File not found"), kGot + "1:File not found",
                  failed_console(Dir::get, kGot + "1:File not found.\n\n"), ""},
        ErrorCase{"empty_text", Dir::get, fake::error_pkt(0, "", false), kGot + "0:",
                  failed_console(Dir::get, kGot + "0:.\n\n"), ""},
        ErrorCase{"code_ffff_without_nul", Dir::get, fake::error_pkt(0xffff, "no NUL", false), kGot + "-1:no NUL",
                  failed_console(Dir::get, kGot + "-1:no NUL.\n\n"), ""},
        // Cut to the 255 characters the message buffer holds.
        ErrorCase{"long_text", Dir::get, fake::error_pkt(3, std::string(400, 'L')),
                  kGot + "3:" + std::string(255 - 42, 'L'),
                  failed_console(Dir::get, kGot + "3:" + std::string(255, 'L') + ".\n\n"), ""},
        ErrorCase{"access_violation", Dir::put, fake::error_pkt(2, "Access violation"), kGot + "2: Access violation",
                  failed_console(Dir::put, kGot + "2: Access violation.\n\n"),
                  "% Tftp: recv error packet. Error code=2: Access violation.\n"},
        ErrorCase{"empty_text", Dir::put, fake::error_pkt(3, "", false), kGot + "3: ",
                  failed_console(Dir::put, kGot + "3: .\n\n"), "% Tftp: recv error packet. Error code=3: .\n"}),
    row_name<ErrorCase>);

// ---- an option answer the client refuses ----------------------------------

struct OackCase {
    const char *name;
    Dir dir;
    int blksize; // asked (0: the configuration's default)
    fake::Options oack;
    std::string log; // a line beside the parse failure; "" for none
};

void PrintTo(const OackCase &c, std::ostream *os) { *os << dir_name(c.dir) << " " << c.name; }

class OackRefused : public xfer::TransferTest, public ::testing::WithParamInterface<OackCase> {};

// Refused before any data: the server is told (ERROR 8) and nothing is kept.
TEST_P(OackRefused, EndsBeforeAnyData)
{
    const OackCase &c = GetParam();
    fake::Server srv;
    xfer::configure(srv.port(), true, c.blksize);
    fake::Script s = fake::Script().expect().oack(c.oack).expect();
    ASSERT_EQ(c.dir == Dir::get ? get(srv, s) : put(srv, s, "abc"), -1);
    EXPECT_EQ(err, EBADMSG);
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(temp_exists());
    EXPECT_TRUE(th::logged("% Tftp parse errno with OACK.\n"));
    if (!c.log.empty()) {
        EXPECT_TRUE(th::logged(c.log)) << c.log;
    }
    ASSERT_EQ(srv.received().size(), 2u); // the request and ERROR 8
    EXPECT_EQ(srv.received()[1].error_code(), 8);
    EXPECT_EQ(srv.received()[1].bytes, fake::error_pkt(8, "Option negotiation failed"));
}

INSTANTIATE_TEST_SUITE_P(
    Oacks, OackRefused,
    ::testing::Values(
        // RFC 2348: the server may only lower the size.
        OackCase{"blksize_above_request", Dir::get, 1024, {{"blksize", "8192"}}, "get option blksize 8192 > 1024.\n"},
        OackCase{"blksize_zero", Dir::get, 0, {{"blksize", "0"}}, ""},
        OackCase{"no_known_option", Dir::get, 0, {{"windowsize", "4"}}, ""},
        OackCase{"blksize_zero", Dir::put, 0, {{"blksize", "0"}}, ""}),
    row_name<OackCase>);

} // namespace
