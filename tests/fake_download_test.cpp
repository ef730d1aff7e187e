// The download loop against a scripted server: the paths a real server
// takes, and the faults only a fake one makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <cstring>

#include "config/config.h"
#include "engine/fileio.h"
#include "engine/mem.h"
#include "engine/packet.h"
#include "support/fake_server.h"
#include "support/faults.h"
#include "support/test_host.h"
#include "support/util.h"
#include "support/xfer.h"

using fake::From;

namespace {

using fake::blocks_of;
using xfer::read_stats;

using Download = xfer::TransferTest;

// 1000 bytes at the default block size of 512 make two DATA blocks, 512 and 488 bytes. The second
// is short and so ends the transfer. The server therefore sees three datagrams: the request, ACK 1
// and ACK 2.
TEST_F(Download, NoOptions1000Bytes)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    std::string content = tu::random_bytes(1000);
    ASSERT_EQ(get(srv, fake::Script().expect().serve(content)), 0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(len, 1000u);
    EXPECT_EQ(temp(), content);
    const auto &got = srv.received();
    ASSERT_EQ(got.size(), 3u);
    // The request goes to the server's listening port. The ACKs go to the port the DATA came from,
    // which line by line is what at_listen tells apart.
    EXPECT_TRUE(got[0].at_listen);
    EXPECT_EQ(got[0].opcode(), TFTP_RRQ);
    EXPECT_EQ(got[0].file(), "a.bin");
    EXPECT_EQ(got[0].mode(), "octet");
    EXPECT_TRUE(got[0].options().empty());
    // With no options the request is 14 bytes: 2 for the opcode, "a.bin" with its terminating zero
    // (6) and "octet" with its zero (6). Any further byte would mean an option slipped in.
    EXPECT_EQ(got[0].bytes.size(), 2u + 6 + 6);
    EXPECT_EQ(got[1].opcode(), TFTP_ACK);
    EXPECT_EQ(got[1].block(), 1);
    EXPECT_EQ(got[2].block(), 2);
    EXPECT_FALSE(got[1].at_listen); // to the server's transfer port
    EXPECT_EQ(th::host().console, "Press Ctrl+C to quit\n!\n");
    EXPECT_TRUE(th::logged("Received 1000 bytes.\n"));
    // Received data is gathered up to 4096 bytes before it is written, so a 1000-byte file reaches
    // the disk only through the final write.
    EXPECT_TRUE(th::logged("write the last 1000 bytes.\n"));
    // The transfer changes the system's dirty ratio while it runs, so the value has to be 20 again
    // once it ends.
    EXPECT_EQ(tu::dirty_ratio(), "20");
}

// Sizes around the block size: a multiple ends with an empty block.
class DownloadSize : public Download, public ::testing::WithParamInterface<size_t> {};

// A transfer ends at the first block shorter than 512 bytes, even an empty one. The sizes straddle
// that edge: 511 fits in one block, while 512 needs a full block plus an empty one to mark the
// end.
TEST_P(DownloadSize, EndsWithShortBlock)
{
    size_t size = GetParam();
    fake::Server srv;
    xfer::configure(srv.port(), false);
    // The size doubles as the seed, so each case gets its own repeatable content.
    std::string content = tu::random_bytes(size, (uint32_t)size);
    ASSERT_EQ(get(srv, fake::Script().expect().serve(content)), 0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(len, size);
    EXPECT_EQ(temp(), content);
    auto acks = srv.received(TFTP_ACK);
    // Integer division counts the full blocks and the 1 is the short or empty last one: size 0
    // gives 1 ACK, 1024 gives 3, and 10000 gives 19 + 1 = 20.
    EXPECT_EQ(acks.size(), size / 512 + 1);
    EXPECT_EQ(acks.back().block(), size / 512 + 1);
    // An empty file completes without the "Received" line, so the line must be present exactly
    // when the size is not 0.
    EXPECT_EQ(th::logged("Received " + std::to_string(size) + " bytes.\n"), size != 0);
}
INSTANTIATE_TEST_SUITE_P(Sizes, DownloadSize, ::testing::Values(0, 1, 511, 512, 513, 1024, 4096, 10000));

// 5000 bytes at 1408 make three full blocks (4224 bytes) and a last one of 776. The OACK is
// answered with ACK 0 before any data flows, hence ACKs 0 to 4.
TEST_F(Download, OackBlksize1408)
{
    fake::Server srv;
    xfer::configure(srv.port(), true, 1408, 7);
    std::string content = tu::random_bytes(5000);
    // The second expect() waits for ACK 0. Only after that may the server send block 1, cut to the
    // agreed 1408 bytes.
    ASSERT_EQ(get(srv, fake::Script()
                           .expect()
                           .oack({{"blksize", "1408"}, {"tsize", "5000"}})
                           .expect()
                           .serve(content, 1408)),
              0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(len, 5000u);
    EXPECT_EQ(temp(), content);
    const auto &got = srv.received();
    // The comparison covers the order of the options as well as their values. A download sends
    // tsize as 0, which asks the server to fill in the real size.
    fake::Options want = {{"timeout", "7"}, {"blksize", "1408"}, {"tsize", "0"}};
    EXPECT_EQ(got[0].options(), want);
    EXPECT_EQ(blocks_of(srv.received(TFTP_ACK)), (std::vector<uint16_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(th::logged("% Tftp: receive option and continue.\n"));
}

TEST_F(Download, DataLongerThanBlockSizeFails)
{
    fake::Server srv;
    xfer::configure(srv.port(), true, 1024);
    // A server that sends more than it agreed to: the block cannot be
    // stored as sent, so the download stops instead of keeping a cut block.
    ASSERT_EQ(get(srv, fake::Script()
                           .expect()
                           .oack({{"blksize", "1024"}})
                           .expect()
                           .data(1, std::string(8192, 'x'))
                           .expect()),
              -1);
    EXPECT_EQ(err, EMSGSIZE);
    // A failure after the transfer has begun sets the length to 0 and removes the staging file.
    // Failures during set-up leave the length as it was, which other tests check with 0xdeadbeef.
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(temp_exists());
    EXPECT_TRUE(th::logged("% Tftp: writeit error.\n"));
    auto errs = srv.received(TFTP_ERROR);
    ASSERT_EQ(errs.size(), 1u);
    // The bytes are opcode 5 (ERROR), a two-byte error code of 0, and the zero that ends an empty
    // message.
    EXPECT_EQ(errs[0].bytes, (fake::Bytes{0, 5, 0, 0, 0})); // code 0, empty text
}

// Block numbers are 16 bits wide, so block 65536 goes out as 0. One-byte blocks reach that point
// with only 65537 bytes of content, and the client has to keep counting across the wrap instead of
// taking block 0 or 1 for an old copy.
TEST_F(Download, BlockNumberWrapsAfter65535)
{
    fake::Server srv;
    // The tests that call read_stats() pass true as the last argument here.
    xfer::configure(srv.port(), true, 1, 5, true);
    std::string content = tu::random_bytes(65537);
    ASSERT_EQ(get(srv, fake::Script().expect().oack({{"blksize", "1"}}).expect().serve(content, 1)), 0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(len, 65537u);
    EXPECT_EQ(temp(), content);
    auto acks = blocks_of(srv.received(TFTP_ACK));
    ASSERT_EQ(acks.size(), 65539u); // ACK 0 for the OACK, 65537 blocks, the empty last
    // Since the list begins with the ACK for the OACK, entry n answers the n-th block. Block 65536
    // is acknowledged as 0, 65537 as 1, and the empty block 65538 as 2.
    EXPECT_EQ(acks[65535], 65535);
    EXPECT_EQ(acks[65536], 0);
    EXPECT_EQ(acks[65537], 1);
    EXPECT_EQ(acks[65538], 2);
    tftp_time_stat_t st = read_stats();
    EXPECT_EQ(st.resend_count, 0u);
    // 65537 / 4096 is 16 full buffers. The one byte left over goes out with the final write, which
    // is not counted as a flush.
    EXPECT_EQ(st.flush_count, 65537u / 4096);
}

TEST_F(Download, CopyOfTheBlockJustAcknowledgedIsNotAnswered)
{
    // The copy comes right after ACK 1: one on the wire, or a server too
    // quick to resend. The client's own time-out sends ACK 1 again.
    fake::Server srv;
    // With no options in play, the interval comes from the call below: a wait of 1 second and a
    // retry limit of 2.
    xfer::configure(srv.port(), false, 0, 0, true);
    std::string b1 = tu::random_bytes(512, 1), b2 = "tail";
    ASSERT_EQ(get(srv, fake::Script()
                           .expect()
                           .data(1, b1)
                           .expect()
                           .data(1, b1)
                           .expect()
                           .data(2, b2)
                           .expect(),
                  1, 2),
              0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(temp(), b1 + b2);
    EXPECT_EQ(len, 516u);
    // The second ACK 1 is the client's resend after its wait ran out, not a reply to the copy. A
    // reply on top of it would give a third ACK 1.
    EXPECT_EQ(blocks_of(srv.received(TFTP_ACK)), (std::vector<uint16_t>{1, 1, 2}));
    // ETIMEDOUT is 110 on most CPUs, 145 on MIPS.
    EXPECT_TRUE(th::logged("% Tftp: socket timeout,errno=" + std::to_string(ETIMEDOUT) + ", Connection timed out.\n"));
    // The copy must be dropped quietly. Block 1 arriving while block 2 is awaited is not to be
    // reported as a wrong block.
    EXPECT_FALSE(th::logged("% right block(2), block(1) of data is wrong.\n"));
    tftp_time_stat_t st = read_stats();
    // Four datagrams go out: the request, ACK 1, ACK 1 again and ACK 2. Three come in, because the
    // ignored copy still counts as received.
    EXPECT_EQ(st.resend_count, 1u);
    EXPECT_EQ(st.send_count, 4u);
    EXPECT_EQ(st.recv_count, 3u);
}

// A server that answers every ACK with the next DATA, as atftpd does:
// copies of blocks on the wire must not make the client acknowledge
// twice (each extra ACK would cost a DATA for the rest of the transfer),
// and a lost ACK is still recovered, by the server's resend or by the
// client's own time-out.
TEST_F(Download, SenderAnsweringEveryAck)
{
    // dup lists the blocks the server sends twice and lose the ACKs it acts as if it had not
    // received. resend_ms is the server's own resend interval, with 0 meaning it waits for the
    // client.
    struct Row {
        const char *name;
        std::set<uint16_t> dup, lose;
        int resend_ms;
        int max_extra_data; // DATA beyond one per block
    } rows[] = {
        {"blocks 2, 1000 and 2000 duplicated", {2, 1000, 2000}, {}, 0, 3},
        // The server resends every 300 ms: its copies within the client's
        // 1 s interval after the lost ACK are not answered, the next one is.
        {"ACK 500 lost, the server resends", {}, {500}, 300, 5},
        {"ACK 500 lost, the server waits", {}, {500}, 0, 1},
    };
    // 2978 full blocks and one of 100 bytes give the 2979 blocks below; the two numbers must be
    // changed together.
    const std::string content = tu::random_bytes(2978 * 512 + 100, 12);
    const size_t blocks = 2979;
    for (const Row &c : rows) {
        SCOPED_TRACE(c.name);
        fake::Server srv;
        xfer::configure(srv.port(), false);
        ASSERT_EQ(get(srv, fake::Script().react(fake::lock_step_sender({content, 512, c.dup, c.lose, c.resend_ms}),
                                                30000),
                      1, 3),
                  0)
            << strerror(err);
        EXPECT_EQ(temp(), content);
        const size_t data = (size_t)srv.sent();
        // For the duplicated blocks the two bounds meet: at least 2979 + 3 and at most 2979 + 3. A
        // single needless ACK would draw one more DATA from this server and break the upper one.
        EXPECT_GE(data, blocks + c.dup.size());
        EXPECT_LE(data, blocks + (size_t)c.max_extra_data);
        EXPECT_LE((double)data / blocks, 1.01);
        // One ACK per block, and one more for the lost one.
        EXPECT_LE(srv.received(TFTP_ACK).size(), blocks + c.lose.size() * 2);
    }
}

// Until the first accepted block arrives the client does not know the server's transfer port, so a
// sender must be judged by its address. After that both address and port must match, which rules
// out even the server's own listening port.
TEST_F(Download, StrayDatagramsChangeNothing)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    std::string b1 = tu::random_bytes(512, 7);
    // The stray blocks carry the very number the client is waiting for. Only their origin can give
    // them away, and their distinct contents would show up in the staging file if one were taken.
    // The pauses let them arrive before the real block.
    ASSERT_EQ(get(srv, fake::Script()
                           .expect()
                           .data(1, std::string(512, 's'), From::stray_addr) // another host
                           .pause(50)
                           .data(1, b1)
                           .expect()
                           .data(2, "stray", From::stray_port)  // the server's address, wrong port
                           .data(2, "listen", From::listen)     // the request port, once the port is fixed
                           .send({0, 3})                        // too short to be a block
                           .send({})                            // empty datagram
                           .pause(50)
                           .data(2, "real")
                           .expect()),
              0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(temp(), b1 + "real");
    EXPECT_EQ(blocks_of(srv.received(TFTP_ACK)), (std::vector<uint16_t>{1, 2}));
    // The request and two ACKs are all the server gets: the strays draw neither an extra ACK nor
    // an ERROR packet.
    EXPECT_EQ(srv.received().size(), 3u);
}

// rrqs is the total number of requests sent, the first one included. It is retry + 1, except that
// a retry of 0 acts like 1 and still gives two requests.
struct RetryCase {
    int retry;
    size_t rrqs;
};
class DownloadRetry : public Download, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(DownloadRetry, SilenceTimesOut)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    ASSERT_EQ(get(srv, fake::Script(), 0, GetParam().retry), -1);
    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(temp_exists());
    EXPECT_EQ(srv.received(TFTP_RRQ).size(), GetParam().rrqs);
    // Each expired wait that leads to a resend logs one line and prints one dot. The last wait
    // ends the transfer with "timeout." instead, so retry 3 gives four requests but three lines
    // and three dots.
    int timeouts = (int)GetParam().rrqs - 1;
    EXPECT_EQ(th::log_count("% Tftp: socket timeout,errno=" + std::to_string(ETIMEDOUT) + ", Connection timed out.\n"), timeouts);
    EXPECT_TRUE(th::logged("% Tftp: timeout.\n"));
    EXPECT_EQ(th::host().console, "Press Ctrl+C to quit\n" + std::string((size_t)timeouts, '.') +
                                      "% Tftp failed, error number " + std::to_string(ETIMEDOUT) + "(Connection timed out).\n\n");
    EXPECT_EQ(tu::dirty_ratio(), "20");
}
INSTANTIATE_TEST_SUITE_P(Retries, DownloadRetry,
                         ::testing::Values(RetryCase{0, 2}, RetryCase{1, 2}, RetryCase{3, 4}));

// One block arrives and then silence. What is sent again must be the last packet, ACK 1, and not
// the request, and only after the full one-second wait.
TEST_F(Download, TimeoutResendsTheLastAckAfterTheWait)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    // expect(3000) gives the repeated ACK up to 3 seconds to arrive, well beyond the client's
    // wait.
    ASSERT_EQ(get(srv, fake::Script().expect().data(1, std::string(512, 'a')).expect().expect(3000), 1, 1), -1);
    EXPECT_EQ(err, ETIMEDOUT);
    auto acks = srv.received(TFTP_ACK);
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[1].block(), 1);
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(acks[1].when - acks[0].when).count();
    // The client waits 1 second. The bound of 900 ms leaves room for timing noise yet still
    // catches a resend made at once.
    EXPECT_GE(gap, 900);
}

TEST_F(Download, ServerTimeoutZeroBecomesOneSecond)
{
    fake::Server srv;
    xfer::configure(srv.port());
    // An OACK timeout of 0 would make every wait return at once.
    ASSERT_EQ(get(srv, fake::Script().expect().oack({{"timeout", "0"}}).expect().expect(3000), 1, 1), -1);
    // Both entries are ACK 0, the answer to the OACK. The second is the resend, so the gap between
    // them measures the wait actually in force.
    auto acks = srv.received(TFTP_ACK);
    ASSERT_EQ(acks.size(), 2u);
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(acks[1].when - acks[0].when).count();
    EXPECT_GE(gap, 900);
}

// The size pretest: the OACK's tsize is stored and the transfer goes no
// further (no ACK); a server without options sends block 1, which is kept.
struct PretestCase {
    const char *name;
    bool options;
    fake::Script script;
    // size is what must be stored through the request's file_size pointer, and len the number of
    // data bytes received. An OACK brings a size but no data; a plain DATA block brings 512 bytes
    // and size 0.
    uint32_t size, len;
    std::string temp; // what the staging file holds
    std::string log;  // a line the log must hold; "" for none
};
// GoogleTest finds this overload by name and prints the case's name in messages instead of a dump
// of the object.
void PrintTo(const PretestCase &c, std::ostream *os) { *os << c.name; }
class DownloadPretest : public Download, public ::testing::WithParamInterface<PretestCase> {};

TEST_P(DownloadPretest, StoresTheSizeAndSendsOnlyTheRequest)
{
    const PretestCase &c = GetParam();
    fake::Server srv;
    xfer::configure(srv.port(), c.options);
    // 7 matches none of the expected sizes, so a case expecting 0 passes only if the engine really
    // stores 0.
    uint32_t size = 7;
    req = xfer::request(srv.address(), "a.bin", path("a.bin"), path("_temp_a.bin__"));
    req.pretest = 1;
    req.file_size = &size;
    ASSERT_EQ(get_req(srv, c.script), 0);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(srv.received().size(), 1u); // the RRQ only
    EXPECT_TRUE(temp_exists());
    EXPECT_EQ(temp(), c.temp);
    if (!c.log.empty()) {
        EXPECT_TRUE(th::logged(c.log)) << c.log;
    }
}
// The same bytes serve as the block sent and as the expected staging file. It is a full 512 bytes,
// so an ordinary download would go on and acknowledge it; a pretest stops there.
const std::string kPretestBlock = tu::random_bytes(512);
INSTANTIATE_TEST_SUITE_P(
    Pretests, DownloadPretest,
    ::testing::Values(
        PretestCase{"oack_with_tsize", true,
                    fake::Script().expect().oack({{"tsize", "12345"}, {"blksize", "1408"}}).pause(100), 12345, 0, "",
                    ""},
        PretestCase{"oack_without_tsize", true, fake::Script().expect().oack({{"blksize", "512"}}).pause(100), 0, 0,
                    "", ""},
        PretestCase{"without_options", false, fake::Script().expect().data(1, kPretestBlock).pause(100), 0, 512,
                    kPretestBlock, "% Tftp: server doesn't support tsize option.\n"}),
    [](const auto &i) { return std::string(i.param.name); });

// The destination is checked before the staging file is created or a packet is sent. The length
// therefore keeps its marker value and the server sees nothing.
TEST_F(Download, DirectoryDestinationIsRefused)
{
    fake::Server srv;
    xfer::configure(srv.port());
    req = xfer::request(srv.address(), "a.bin", dir(), path("_temp_a.bin__"));
    ASSERT_EQ(get_req(srv, fake::Script()), -1);
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(len, 0xdeadbeefu);
    EXPECT_TRUE(srv.received().empty());
    EXPECT_FALSE(temp_exists());
    EXPECT_TRUE(th::logged("% File name error, " + dir() + " is a directory.\n"));
}

// Netascii is not turned down at set-up. The request goes out with that mode, and the error comes
// from the write path once there are bytes to store.
TEST_F(Download, NetasciiFailsAtTheFirstBlockWithData)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    ASSERT_EQ(get(srv, fake::Script().expect().data(1, std::string(512, 'n')).expect().data(2, "x").pause(100), 1,
                  3, "netascii"),
              -1);
    EXPECT_EQ(srv.received()[0].mode(), "netascii");
    EXPECT_EQ(err, EOPNOTSUPP);
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(temp_exists());
    EXPECT_TRUE(th::logged("% Tftp: write_behind error. errno=" + std::to_string(EOPNOTSUPP) +
                           ", Operation not supported.\n"));
}

// A single empty block ends the transfer with nothing to write, so the step that refuses netascii
// data has no work and the download succeeds.
TEST_F(Download, NetasciiEmptyFileCompletes)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    ASSERT_EQ(get(srv, fake::Script().expect().data(1, "").expect(), 1, 3, "netascii"), 0);
    EXPECT_EQ(temp(), "");
}

// The console is polled once before each wait. The first poll lets block 1 in, which prints the
// "!", and the second reports the interrupt, so the transfer stops with a block already received.
TEST_F(Download, CtrlCCancels)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    th::host().interrupt_at = 2; // asked before the first and the second wait
    ASSERT_EQ(get(srv, fake::Script().expect().data(1, std::string(512, 'c')).expect().pause(200)), -1);
    EXPECT_EQ(err, ECANCELED);
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(temp_exists());
    EXPECT_TRUE(th::logged("% Tftp: ctrl+c.\n"));
    EXPECT_EQ(th::host().console,
              "Press Ctrl+C to quit\n!% Tftp failed, error number " + std::to_string(ECANCELED) +
                  "(Operation canceled).\n\n");
    EXPECT_EQ(tu::dirty_ratio(), "20");
}

// The interrupt is armed for the very first poll. The download still completes because quiet mode
// does not poll at all, as the count of 0 confirms.
TEST_F(Download, QuietModeNeitherPrintsNorPollsTheConsole)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    tftpc_set_mode(0);
    th::host().interrupt_at = 1;
    ASSERT_EQ(get(srv, fake::Script().expect().serve(std::string(700, 'q'))), 0);
    EXPECT_EQ(th::host().console, "");
    EXPECT_EQ(th::host().polls, 0);
    EXPECT_EQ(th::host().flushes, 0);
}

// The 8-block example: the request and 8 ACKs out, 8 DATA in; an OACK adds
// one to each count.
TEST_F(Download, StatisticsOfEightBlocks)
{
    std::string content = tu::random_bytes(7 * 512 + 100);
    {
        fake::Server srv;
        xfer::configure(srv.port(), false, 0, 0, true);
        ASSERT_EQ(get(srv, fake::Script().expect().serve(content)), 0);
        tftp_time_stat_t st = read_stats();
        EXPECT_EQ(st.resend_count, 0u);
        EXPECT_EQ(st.send_count, 9u);
        EXPECT_EQ(st.recv_count, 8u);
        EXPECT_EQ(st.total_bytes, content.size());
        // The content is 7 * 512 + 100 = 3684 bytes. That is under the 4096-byte buffer, so it is
        // all written at the end and no flush is counted.
        EXPECT_EQ(st.flush_count, 0u);
        EXPECT_TRUE(st.total_time.sec > 0 || st.total_time.usec > 0);
    }
    {
        fake::Server srv;
        xfer::configure(srv.port(), true, 512, 0, true);
        // The OACK adds one datagram received and ACK 0 adds one sent, which moves the counts from
        // 9 and 8 to 10 and 9.
        ASSERT_EQ(get(srv, fake::Script().expect().oack({{"blksize", "512"}}).expect().serve(content)), 0);
        tftp_time_stat_t st = read_stats();
        EXPECT_EQ(st.send_count, 10u);
        EXPECT_EQ(st.recv_count, 9u);
    }
}

// Blocks of 1408 do not divide 4096, so a block may be split between two buffers. 10000 bytes fill
// two buffers (8192) and leave 1808 for the last write.
TEST_F(Download, WriteBackFlushesOf10000BytesAt1408)
{
    fake::Server srv;
    xfer::configure(srv.port(), true, 1408, 0, true);
    std::string content = tu::random_bytes(10000);
    ASSERT_EQ(get(srv, fake::Script().expect().oack({{"blksize", "1408"}}).expect().serve(content, 1408)), 0);
    EXPECT_EQ(temp(), content);
    EXPECT_EQ(read_stats().flush_count, 2u);
    EXPECT_TRUE(th::logged("write the last 1808 bytes.\n"));
}

TEST_F(Download, DirtyRatioIs40DuringAndTheOldValueAfterUnlessTuningIsOff)
{
    if (!tu::private_dirty_ratio()) GTEST_SKIP() << "needs root for a private dirty-ratio setting";
    for (bool tuning : {true, false}) {
        SCOPED_TRACE(tuning ? "tuning on" : "tuning off");
        tu::set_dirty_ratio("10");
        tftpc_set_writeback_tuning(tuning);
        fake::Server srv;
        xfer::configure(srv.port(), false);
        std::string during;
        // The callback runs after ACK 1 and before the empty last block, so it reads the setting
        // while the transfer is still open.
        int r = get(srv, fake::Script()
                             .expect()
                             .data(1, std::string(512, 'd'))
                             .expect()
                             .call([&] { during = tu::dirty_ratio(); })
                             .data(2, "")
                             .expect());
        // The tuning switch outlives the transfer, so it is turned on again before the assertion,
        // which would leave the test early on failure.
        tftpc_set_writeback_tuning(1);
        ASSERT_EQ(r, 0);
        EXPECT_EQ(during, tuning ? "40" : "10");
        EXPECT_EQ(tu::dirty_ratio(), "10");
    }
    // Other tests expect to find 20 after a transfer, so the 10 used here must not remain.
    tu::set_dirty_ratio("20");
}

// The old file is longer than the new content. Without truncation or replacement, 4997 old bytes
// would remain after "new".
TEST_F(Download, LeftoverStagingFileIsReplaced)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    tu::write_file(path("_temp_a.bin__"), std::string(5000, 'o'));
    ASSERT_EQ(get(srv, fake::Script().expect().serve("new")), 0);
    EXPECT_EQ(temp(), "new");
}

// Writing through the link would overwrite its target. The staging name must end up as a new
// regular file, with the linked file untouched.
TEST_F(Download, LinkAtTheStagingNameIsNotFollowed)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    tu::write_file(path("victim"), "keep");
    ASSERT_EQ(symlink(path("victim").c_str(), path("_temp_a.bin__").c_str()), 0);
    ASSERT_EQ(get(srv, fake::Script().expect().serve("data")), 0);
    EXPECT_EQ(tu::read_file(path("victim")), "keep");
    struct stat st;
    // lstat() looks at the name itself; stat() would follow a link and report a regular file
    // either way.
    ASSERT_EQ(lstat(req.temp_file, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(temp(), "data");
    // umask() can only be read by setting it, so the old mask is put back at once. With a mask of
    // 022 the expected mode is 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask); // a new destination's mode
}

// The staging file is opened before the request goes out. A missing directory therefore costs no
// network traffic and leaves the length at its marker value.
TEST_F(Download, StagingFileThatCannotBeCreated)
{
    fake::Server srv;
    xfer::configure(srv.port());
    req = xfer::request(srv.address(), "a.bin", path("a.bin"), path("missing/_temp_a.bin__"));
    ASSERT_EQ(get_req(srv, fake::Script()), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(len, 0xdeadbeefu);
    EXPECT_TRUE(srv.received().empty());
    EXPECT_TRUE(th::logged("TFTP: Failed to create file " + path("missing/_temp_a.bin__") +
                           ", No such file or directory.\n"));
}

// The n-th counted allocation fails: working block, ACK buffer, write-back data.
class DownloadNoMemory : public Download, public ::testing::WithParamInterface<int> {};

// All three buffers are allocated before the first packet, so running out of memory at any of them
// reaches neither the server nor the disk.
TEST_P(DownloadNoMemory, FailsBeforeAnythingIsSent)
{
    fake::Server srv;
    xfer::configure(srv.port());
    tftp_mem_stat_t before = g_mem_stat;
    tftp_mem_fail_nth = GetParam();
    ASSERT_EQ(get(srv, fake::Script()), -1);
    tftp_mem_fail_nth = 0;
    EXPECT_EQ(err, ENOMEM);
    EXPECT_EQ(len, 0xdeadbeefu);
    EXPECT_TRUE(srv.received().empty());
    EXPECT_FALSE(temp_exists());
    EXPECT_TRUE(th::logged("TFTP: Memory is not enough.\n"));
    EXPECT_EQ(g_mem_stat.alloc_fails - before.alloc_fails, 1u);
    // If allocation n fails, the n - 1 before it succeeded and none is tried afterwards: a
    // parameter of 3 means two allocations and one failure.
    EXPECT_EQ(g_mem_stat.allocs - before.allocs, (uint32_t)GetParam() - 1);
}
INSTANTIATE_TEST_SUITE_P(Allocations, DownloadNoMemory, ::testing::Values(1, 2, 3));

// A server that missed ACK 0 repeats its OACK and will not send data until it is answered. The
// client must send ACK 0 again and then carry on with blocks 1 (512 bytes) and 2 (88 bytes).
TEST_F(Download, RepeatedOackIsAcknowledgedAgain)
{
    fake::Server srv;
    xfer::configure(srv.port(), true, 512);
    std::string content = tu::random_bytes(600);
    ASSERT_EQ(get(srv, fake::Script()
                           .expect()
                           .oack({{"blksize", "512"}})
                           .expect()
                           .oack({{"blksize", "512"}})
                           .expect()
                           .serve(content)),
              0);
    EXPECT_EQ(temp(), content);
    EXPECT_EQ(blocks_of(srv.received(TFTP_ACK)), (std::vector<uint16_t>{0, 0, 1, 2}));
}

// The address family follows from the server's address in the request. 3000 bytes at 1408 make
// three blocks, so both the option exchange and the data path run over IPv6.
TEST_F(Download, OverIpv6)
{
    fake::Server srv(true);
    xfer::configure(srv.port());
    std::string content = tu::random_bytes(3000);
    ASSERT_EQ(get(srv, fake::Script().expect().oack({{"blksize", "1408"}}).expect().serve(content, 1408)), 0);
    EXPECT_EQ(temp(), content);
}

// 200000 bytes cannot fit in 64 KiB, so a write fails part-way through. The client must report the
// storage problem, give ENOSPC and remove the partial file.
TEST_F(Download, WriteFailureOnFullStorage)
{
    tu::SmallFs fs("size=64k");
    if (!fs.ok()) GTEST_SKIP() << "needs root to mount a small file system";
    fake::Server srv;
    xfer::configure(srv.port(), true, 1408);
    // The staging file is placed on the small file system too, since the data is written there
    // during the transfer.
    req = xfer::request(srv.address(), "a.bin", fs.dir() + "/a.bin", fs.dir() + "/_temp_a.bin__");
    std::string content = tu::random_bytes(200000);
    fake::Script s;
    s.expect().oack({{"blksize", "1408"}}).expect();
    // Served until the client stops answering.
    for (size_t at = 0; at < content.size(); at += 1408) s.data((uint16_t)(at / 1408 + 1), content.substr(at, 1408)).expect(2000);
    ASSERT_EQ(get_req(srv, std::move(s)), -1);
    EXPECT_EQ(err, ENOSPC);
    EXPECT_EQ(len, 0u);
    EXPECT_FALSE(tu::exists(req.temp_file));
    std::string dev = fs.name();
    const std::string &con = th::host().console;
    EXPECT_NE(con.find("% The " + dev + " space is not enough, or something is wrong.\n"), std::string::npos) << con;
    EXPECT_NE(con.find("% Please make sure that the " + dev + " can be available!\n"), std::string::npos);
    EXPECT_TRUE(th::logged("% Tftp: write_behind error. errno=28, No space left on device.\n"));
}

// The first 4096 bytes fit below the limit. The second write would end at 8192, so only 1904 bytes
// are taken and the call returns a short count with no error. Writing the remaining 2192 bytes
// then fails with EFBIG, the reason to report.
TEST_F(Download, ShortWriteAtTheFileSizeLimitReportsTheRealReason)
{
    fake::Server srv;
    xfer::configure(srv.port(), true, 1408);
    std::string content = tu::random_bytes(10000);
    // At 6000 bytes the second 4096-byte write is cut short; only the next
    // write says why.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Only the soft limit is lowered. Keeping the hard limit lets the process raise the soft one
    // again without privileges.
    rlimit lim = {6000, old.rlim_max};
    // By default SIGXFSZ ends the process when the limit is passed. With the signal ignored,
    // write() returns EFBIG instead.
    auto prev = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    srv.start(fake::Script().expect().oack({{"blksize", "1408"}}).expect().serve(content, 1408));
    req = xfer::request(srv.address(), "a.bin", path("a.bin"), path("_temp_a.bin__"));
    int rc = tftp_trans(&req, 0, &len, 2, "octet");
    // errno is saved at once, because the clean-up calls that follow may change it. The limit
    // holds for the whole process, so it is lifted before the checks.
    err = errno;
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    srv.finish();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EFBIG) << strerror(err);
    const std::string line = "write error " + std::to_string(EFBIG) + ":" + strerror(EFBIG) + "\n";
    EXPECT_NE(th::host().console.find(line), std::string::npos) << th::host().console;
    EXPECT_FALSE(temp_exists());
}

// ---- set-up of tftp_trans (shared by both directions) ----------------------

TEST_F(Download, EmptyServerAddressFailsBeforeAnySocket)
{
    xfer::configure(tu::free_udp_port()); // logging on
    tftp_mem_stat_t before = g_mem_stat;
    // An address that is all zero is refused for IPv4 and IPv6, and the unsupported family takes
    // the same path.
    for (int fam : {AF_INET, AF_INET6, AF_UNIX}) {
        sockaddr_storage a{};
        a.ss_family = (sa_family_t)fam;
        req = xfer::request(a, "a.bin", path("a.bin"), path("_temp_a.bin__"));
        errno = 1234;
        EXPECT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), -1);
        // This refusal sets no errno, so a caller sees whatever was there before; 1234 stands in
        // for such an older value.
        EXPECT_EQ(errno, 1234);
    }
    EXPECT_EQ(len, 0xdeadbeefu);
    EXPECT_EQ(th::log_count("% Dest ip is null.\n"), 3);
    // The check comes before the working block is allocated, so there is nothing to release on
    // this path.
    EXPECT_EQ(g_mem_stat.allocs, before.allocs);
}

// A download is direction 2; 0 and 3 are not valid. The direction is looked at only after the
// working block is allocated, so this path must free it: one allocation, one release.
TEST_F(Download, BadDirectionReleasesTheWorkingBlock)
{
    fake::Server srv;
    xfer::configure(srv.port());
    for (int direction : {0, 3}) {
        tftp_mem_stat_t before = g_mem_stat;
        req = xfer::request(srv.address(), "a.bin", path("a.bin"), path("_temp_a.bin__"));
        errno = 1234;
        EXPECT_EQ(tftp_trans(&req, 0, &len, direction, "octet"), -1);
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(g_mem_stat.allocs - before.allocs, 1u);
        EXPECT_EQ(g_mem_stat.frees - before.frees, 1u);
    }
    EXPECT_EQ(len, 0xdeadbeefu);
    // The server is run only after the calls, with an empty script, to collect any datagram they
    // might have sent to its port.
    srv.start(fake::Script());
    srv.finish();
    EXPECT_TRUE(srv.received().empty());
}

// The source address and port in the request must be bound to the client's socket. The server
// confirms this by the port the request came from.
TEST_F(Download, SourceAddressIsBound)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    req = xfer::request(srv.address(), "a.bin", path("a.bin"), path("_temp_a.bin__"));
    auto *src = reinterpret_cast<sockaddr_in *>(&req.source_addr);
    src->sin_family = AF_INET;
    src->sin_addr.s_addr = htonl(0x7f000001);
    int port = tu::free_udp_port();
    src->sin_port = htons((uint16_t)port);
    ASSERT_EQ(get_req(srv, fake::Script().expect().serve("x")), 0);
    EXPECT_EQ(srv.received()[0].client_port, port);
}

// Two different failures: a source of another family than the server's is refused without setting
// errno, while a source of the right family that this host does not own fails in bind(), which
// does set it.
TEST_F(Download, SourceAddressProblems)
{
    fake::Server srv;
    xfer::configure(srv.port());
    req = xfer::request(srv.address(), "a.bin", path("a.bin"), path("_temp_a.bin__"));
    auto *src6 = reinterpret_cast<sockaddr_in6 *>(&req.source_addr);
    src6->sin6_family = AF_INET6;
    src6->sin6_addr = in6addr_loopback;
    errno = 1234;
    EXPECT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), -1);
    EXPECT_EQ(errno, 1234);
    EXPECT_TRUE(th::logged("% Src_ip and dest_ip type no equal.\n"));

    // The IPv6 form fills bytes that the IPv4 form leaves unset, so the storage is cleared before
    // it is used again.
    memset(&req.source_addr, 0, sizeof req.source_addr);
    auto *src = reinterpret_cast<sockaddr_in *>(&req.source_addr);
    src->sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &src->sin_addr); // not an address of this host
    EXPECT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    EXPECT_TRUE(th::logged("% Socket bind error. \n"));
    EXPECT_EQ(len, 0xdeadbeefu);
    EXPECT_FALSE(temp_exists());
}

TEST_F(Download, VrfNamingNoDeviceIsRefusedBeforeAnySend)
{
    fake::Server srv;
    xfer::configure(srv.port());
    // No interface index is negative; the other one is unused here.
    for (int vrf : {-2, 999999}) {
        // The log is cleared for each index, so the message checked below cannot come from the
        // previous round.
        th::reset();
        req = xfer::request(srv.address(), "a.bin", path("a.bin"), path("_temp_a.bin__"));
        req.vrf_index = vrf;
        EXPECT_EQ(tftp_trans(&req, 0, &len, 2, "octet"), -1);
        EXPECT_EQ(errno, ENODEV) << vrf;
        EXPECT_TRUE(th::logged("set vrf option IP_VRF_INCOMING error.\n")) << vrf;
        EXPECT_EQ(len, 0xdeadbeefu);
        EXPECT_FALSE(temp_exists());
    }
    srv.start(fake::Script());
    srv.finish();
    EXPECT_TRUE(srv.received().empty());
}

} // namespace

namespace {

// A host process may run with descriptor 0 closed; the socket then gets 0,
// which the wait list would read as its end and never watch.
TEST_F(Download, WorksWhenDescriptorZeroIsFree)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    std::string content = tu::random_bytes(700);
    // The descriptor is duplicated so that standard input can be restored afterwards. The server
    // already exists at this point, so its own sockets do not take number 0.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    // The result is kept and checked later. An assertion here could leave the test with descriptor
    // 0 still closed.
    int rc = get(srv, fake::Script().expect().serve(content));
    // This has to be read before dup2() fills descriptor 0 again. F_GETFD fails on a closed
    // descriptor, so a negative result means the transfer closed what it had opened there.
    bool zero_free = fcntl(0, F_GETFD) < 0;
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(rc, 0) << strerror(err);
    EXPECT_TRUE(zero_free) << "the engine left descriptor 0 open";
    EXPECT_EQ(temp(), content);
}

} // namespace
