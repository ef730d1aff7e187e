// The upload loop against a scripted server.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "config/config.h"
#include "engine/mem.h"
#include "engine/packet.h"
#include "support/fake_server.h"
#include "support/test_host.h"
#include "support/util.h"
#include "support/xfer.h"

using fake::From;

namespace {

using fake::blocks_of;
using fake::payloads;
using xfer::read_stats;

using Upload = xfer::TransferTest;

// A file with no bytes still costs one DATA packet: block 1 with the 4-byte header and no payload.
// The receiver needs that short block to know that the upload has ended.
TEST_F(Upload, EmptyFile)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    ASSERT_EQ(put(srv, fake::Script().expect().take(0), ""), 0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(len, 0u);
    const auto &got = srv.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].opcode(), TFTP_WRQ);
    EXPECT_TRUE(got[0].at_listen);
    EXPECT_EQ(got[0].file(), "r.bin");
    EXPECT_EQ(got[0].mode(), "octet");
    EXPECT_TRUE(got[0].options().empty());
    EXPECT_EQ(got[1].opcode(), TFTP_DATA);
    EXPECT_EQ(got[1].block(), 1);
    EXPECT_EQ(got[1].bytes.size(), 4u);
    // The byte count is logged for uploads that carried data, as the size tests below check; an
    // empty one leaves no such line.
    EXPECT_FALSE(th::logged("Sent 0.\n"));
    EXPECT_EQ(th::host().console, "Press Ctrl+C to quit\n!\n");
}

class UploadSize : public Upload, public ::testing::WithParamInterface<size_t> {};

// Sizes on both sides of a block boundary. A file that is an exact multiple of 512 needs an empty
// block after its last full one, or the server would go on waiting for more.
TEST_P(UploadSize, EndsWithShortBlock)
{
    size_t size = GetParam();
    fake::Server srv;
    xfer::configure(srv.port(), false);
    std::string content = tu::random_bytes(size, (uint32_t)size + 3);
    ASSERT_EQ(put(srv, fake::Script().expect().take(size), content), 0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(len, size);
    auto data = srv.received(TFTP_DATA);
    EXPECT_EQ(payloads(data), content);
    // 511 bytes give 511 / 512 + 1 = 1 block; 512 give 2, the second empty; 513 give 2, the second
    // with 1 byte; 5000 give 10, the last with 392.
    ASSERT_EQ(data.size(), size / 512 + 1);
    EXPECT_EQ(data.back().payload().size(), size % 512);
    for (size_t i = 0; i < data.size(); i++) EXPECT_EQ(data[i].block(), i + 1);
    EXPECT_EQ(th::logged("Sent " + std::to_string(size) + ".\n"), size != 0);
}
INSTANTIATE_TEST_SUITE_P(Sizes, UploadSize, ::testing::Values(1, 511, 512, 513, 1024, 5000));

// After an OACK the upload goes straight to DATA 1. 3000 bytes at the agreed size make blocks of
// 1408, 1408 and 184 bytes.
TEST_F(Upload, OackBlksize1408)
{
    fake::Server srv;
    xfer::configure(srv.port(), true, 1408, 9, true);
    std::string content = tu::random_bytes(3000);
    ASSERT_EQ(put(srv, fake::Script().expect().oack({{"blksize", "1408"}}).take(3000, 1408, true), content), 0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(len, 3000u);
    const auto &got = srv.received();
    fake::Options want = {{"timeout", "9"}, {"blksize", "1408"}}; // no tsize on a WRQ
    EXPECT_EQ(got[0].options(), want);
    auto data = srv.received(TFTP_DATA);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].block(), 1);
    EXPECT_EQ(data[0].payload().size(), 1408u);
    EXPECT_EQ(payloads(data), content);
    tftp_time_stat_t st = read_stats();
    EXPECT_EQ(st.total_bytes, 3000u); // the OACK counts nothing
    EXPECT_EQ(st.flush_count, 0u);
    EXPECT_EQ(st.write_time.sec, 0);
    EXPECT_EQ(st.write_time.usec, 0);
    // Sent: the WRQ and three DATA blocks. Received: the OACK and three ACKs.
    EXPECT_EQ(st.send_count, 4u);
    EXPECT_EQ(st.recv_count, 4u);
}

// An ACK for the block before the current one makes the client send the current block again, byte
// for byte. The 700 bytes make blocks of 512 and 188, so DATA 1 goes out twice and DATA 2 once.
TEST_F(Upload, DuplicateAckResendsTheCurrentBlock)
{
    fake::Server srv;
    xfer::configure(srv.port(), false, 0, 0, true);
    std::string content = tu::random_bytes(700);
    // The final argument of 0 allows no resend on a time-out (the silence tests below pass 2 and 1
    // and see that many), so the second DATA 1 can only come from the repeated ACK 0.
    ASSERT_EQ(put(srv, fake::Script()
                           .expect()
                           .ack(0)
                           .expect() // DATA 1
                           .ack(0)   // the previous ACK again
                           .expect() // DATA 1 again
                           .ack(1)
                           .expect() // DATA 2
                           .ack(2),
                  content, 1, 0),
              0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(len, 700u);
    auto data = srv.received(TFTP_DATA);
    EXPECT_EQ(blocks_of(data), (std::vector<uint16_t>{1, 1, 2}));
    EXPECT_EQ(data[0].bytes, data[1].bytes);
    EXPECT_TRUE(th::logged("% right block(1), block(0) of data is wrong.\n"));
    EXPECT_EQ(read_stats().resend_count, 1u);
}

// The 16-bit block number goes from 65535 to 0, not to 1, and the upload must carry on across it.
// One-byte blocks reach the wrap with a small file.
TEST_F(Upload, BlockNumberWrapsAfter65535)
{
    fake::Server srv;
    xfer::configure(srv.port(), true, 1);
    std::string content = tu::random_bytes(65537);
    ASSERT_EQ(put(srv, fake::Script().expect().oack({{"blksize", "1"}}).take(content.size(), 1, true), content), 0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    EXPECT_EQ(len, 65537u);
    auto data = srv.received(TFTP_DATA);
    // 65537 full blocks of one byte, then the empty one that ends the transfer. Index i holds
    // block (i + 1) mod 65536, so the last, index 65537, is block 2.
    ASSERT_EQ(data.size(), 65538u);
    EXPECT_EQ(data[65534].block(), 65535);
    EXPECT_EQ(data[65535].block(), 0);
    EXPECT_EQ(data[65536].block(), 1);
    EXPECT_EQ(data[65537].block(), 2);
    EXPECT_EQ(payloads(data), content);
}

TEST_F(Upload, SilenceAfterTheFirstBlock)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    std::string content = tu::random_bytes(100);
    // ACK 0 lets DATA 1 out and then nothing answers. With two resends allowed the block is seen 1
    // + 2 = 3 times before the upload gives up with ETIMEDOUT.
    ASSERT_EQ(put(srv, fake::Script().expect().ack(0), content, 1, 2), -1);
    EXPECT_EQ(err, ETIMEDOUT);
    // Bytes sent but never acknowledged are not reported: a failed upload leaves the length at 0.
    EXPECT_EQ(len, 0u);
    auto data = srv.received(TFTP_DATA);
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[0].bytes, data[2].bytes);
    EXPECT_TRUE(th::logged("time out\n"));
    EXPECT_EQ(th::host().console,
              "Press Ctrl+C to quit\n!..% Tftp failed, error number = " + std::to_string(ETIMEDOUT) +
                  "(Connection timed out).\n\n");
}

// With no answer at all it is the WRQ that is repeated, once here, after the one-second time-out.
TEST_F(Upload, SilenceWaitsTheTimeoutBetweenResends)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    ASSERT_EQ(put(srv, fake::Script().expect().expect(3000), "x", 1, 1), -1);
    auto wrqs = srv.received(TFTP_WRQ);
    ASSERT_EQ(wrqs.size(), 2u);
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(wrqs[1].when - wrqs[0].when).count();
    // The gap is measured on arrival at the server, so a little under the full second is accepted.
    // There is no upper bound, which keeps a busy machine from failing the test.
    EXPECT_GE(gap, 900);
}

// The local file is opened before anything is sent, so a missing one costs the server no datagram
// and the console has no "Press Ctrl+C" line.
TEST_F(Upload, MissingLocalFile)
{
    fake::Server srv;
    xfer::configure(srv.port());
    ASSERT_EQ(put_file(srv, fake::Script(), path("nothing")), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(srv.received().empty());
    EXPECT_TRUE(th::logged("open file fail\n"));
    EXPECT_EQ(th::host().console, "% Tftp failed, error number = 2(No such file or directory).\n\n");
}

// Opening a directory for reading succeeds; it is the read that fails, with EISDIR. Unlike a
// missing file, this one gets as far as the WRQ, so the server must be told with an ERROR that the
// transfer is over.
TEST_F(Upload, DirectoryAsLocalFile)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    ASSERT_EQ(put_file(srv, fake::Script().expect().ack(0).expect(), dir()), -1);
    EXPECT_EQ(err, EISDIR);
    EXPECT_EQ(len, 0u);
    const auto &got = srv.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].opcode(), TFTP_WRQ);
    EXPECT_EQ(got[1].bytes, (fake::Bytes{0, 5, 0, 0, 0})); // code 0, empty text
    EXPECT_TRUE(th::logged("readit file fail\n"));
}

TEST_F(Upload, StrayDatagramsChangeNothing)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    std::string content = tu::random_bytes(600);
    ASSERT_EQ(put(srv, fake::Script()
                           .expect()
                           .ack(0, From::stray_addr)
                           .pause(50)
                           .ack(0)
                           .expect()                   // DATA 1
                           .ack(1, From::stray_port)   // not the server's transfer port
                           .ack(1, From::listen)
                           .send({0, 4})               // too short to be an ACK
                           .send({})                   // empty
                           .error(1, "stranger", From::stray_port)
                           .pause(50)
                           .ack(1)
                           .expect()                   // DATA 2
                           .ack(2),
                  content),
              0);
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    // Had the stray ACK 1 been accepted, DATA 2 would have gone out early and the real ACK 1 would
    // then have counted as a duplicate, giving 1, 2, 2.
    EXPECT_EQ(blocks_of(srv.received(TFTP_DATA)), (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(payloads(srv.received()), content);
}

// Each LF becomes CR LF and each CR becomes CR NUL, even a CR that already stands before an LF: 8
// bytes in the file, 12 on the wire. The expected string is given its length because it contains
// NULs.
TEST_F(Upload, NetasciiConvertsLineEnds)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    ASSERT_EQ(put(srv, fake::Script().expect().take(12), std::string("a\nb\r\nc\r\xff", 8), 1, 3, "netascii"), 0);
    EXPECT_EQ(srv.received()[0].mode(), "netascii");
    EXPECT_EQ(payloads(srv.received()), std::string("a\r\nb\r\0\r\nc\r\0\xff", 12));
    EXPECT_EQ(len, 12u); // what went on the wire
}

// Conversion can split a pair: "ab" and LF become four bytes, so at a block size of 3 the CR fills
// block 1 and the LF has to be carried over to block 2.
TEST_F(Upload, NetasciiLineEndAcrossBlocks)
{
    fake::Server srv;
    xfer::configure(srv.port(), true, 3);
    ASSERT_EQ(put(srv, fake::Script().expect().oack({{"blksize", "3"}}).take(4, 3, true), "ab\n", 1, 3, "netascii"),
              0);
    auto data = srv.received(TFTP_DATA);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].payload(), "ab\r");
    EXPECT_EQ(data[1].payload(), "\n");
}

TEST_F(Upload, CtrlCCancels)
{
    fake::Server srv;
    xfer::configure(srv.port(), false);
    th::host().interrupt_at = 2;
    ASSERT_EQ(put(srv, fake::Script().expect().ack(0).expect(), std::string(2000, 'c')), -1);
    EXPECT_EQ(err, ECANCELED);
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(th::logged("ctrl+c\n"));
    // 2000 bytes would need four blocks; the cancel comes while DATA 1 is still unacknowledged, so
    // no second one is sent.
    EXPECT_EQ(srv.received(TFTP_DATA).size(), 1u);
}

// True once thread tid of this process sits in a read(2) (a reader waiting
// on an empty pipe), checked for up to ms.
bool blocked_in_read(pid_t tid, int ms)
{
    // The kernel's wait channel names the pipe read whatever the CPU; the
    // system call number is the target's own only when not emulated.
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    // The file starts with the call number; the space after it stops a longer number with the same
    // leading digits from matching.
    const std::string want = std::to_string(SYS_read) + " ";
    // Looks every 5 ms: 5000 ms allows 1000 looks. Below 5 ms there is none and the answer is
    // false.
    for (int i = 0; i < ms / 5; i++) {
        if (tu::read_file(task + "/wchan").find("pipe_read") != std::string::npos ||
            tu::read_file(task + "/syscall").rfind(want, 0) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(Upload, FifoFedInBurstsIsSentWhole)
{
    // The writer pauses after a burst that ends inside block 2: that block
    // must wait for the rest, not go out short as if the file had ended.
    fake::Server srv;
    xfer::configure(srv.port(), false);
    const std::string fifo = path("in.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string first = tu::random_bytes(700, 1), rest = tu::random_bytes(100000, 2);
    // Holds the writer between its two bursts until the server's script has seen the upload wait.
    std::promise<void> go;
    std::thread writer([&, started = go.get_future()]() mutable {
        int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC); // until the upload opens it
        if (fd < 0) return;
        bool ok = write(fd, first.data(), first.size()) == (ssize_t)first.size();
        started.wait();
        if (ok) {
            EXPECT_EQ(write(fd, rest.data(), rest.size()), (ssize_t)rest.size());
        }
        // A FIFO reader meets the end of the file only once the last writer has closed it, so this
        // close is what lets the upload finish.
        close(fd);
    });
    // Taken here because the upload runs on the test's thread, while the script's callback runs on
    // the server's.
    const pid_t client = gettid();
    fake::Script sc;
    sc.expect().ack(0).expect().call([&] {
        // The read-ahead of block 2 waits on the FIFO: only now does more come.
        EXPECT_TRUE(blocked_in_read(client, 5000));
        go.set_value();
    });
    // 100700 bytes: 196 full blocks and a last one of 348, so 197 in all.
    const size_t blocks = (first.size() + rest.size()) / 512 + 1;
    for (size_t b = 1; b <= blocks; b++) sc.ack((uint16_t)b).expect();
    int rc = put_file(srv, std::move(sc), fifo);
    // Joined before the assertion, which returns from the test on failure: destroying a thread
    // that is still joinable ends the whole program.
    writer.join();
    ASSERT_EQ(rc, 0) << strerror(err);
    EXPECT_EQ(payloads(srv.received()), first + rest);
    EXPECT_EQ(len, first.size() + rest.size());
}

// Two allocations are made to fail in turn. The server is not started, since both calls must end
// before they need an answer from it.
TEST_F(Upload, NoMemoryForTheReplyBuffer)
{
    fake::Server srv;
    xfer::configure(srv.port());
    tu::write_file(path("local.bin"), "abc");
    req = xfer::request(srv.address(), path("local.bin"), "r.bin", "", 1, 3, 1);
    tftp_mem_fail_nth = 2; // the working block succeeds, the reply buffer fails
    EXPECT_EQ(tftp_trans(&req, 0, &len, 1, "octet"), -1);
    tftp_mem_fail_nth = 0;
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(th::host().console, "% Tftp failed, error number = 12(Cannot allocate memory).\n\n");

    // A marker value shows whether the call touched the length: the failure above set it to 0,
    // while this earlier one leaves it as the caller had it.
    len = 0xdeadbeef;
    tftp_mem_fail_nth = 1; // the working block: before the upload's own set-up
    EXPECT_EQ(tftp_trans(&req, 0, &len, 1, "octet"), -1);
    tftp_mem_fail_nth = 0;
    EXPECT_EQ(len, 0xdeadbeefu);
    EXPECT_TRUE(th::logged("TFTP: Memory is not enough.\n"));
}

TEST_F(Upload, OverIpv6)
{
    fake::Server srv(true);
    xfer::configure(srv.port());
    std::string content = tu::random_bytes(3000);
    ASSERT_EQ(put(srv, fake::Script().expect().oack({{"blksize", "1408"}}).take(3000, 1408, true), content), 0);
    EXPECT_EQ(payloads(srv.received()), content);
}

} // namespace
