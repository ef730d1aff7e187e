// The buffer pair and the local file: netascii read-ahead, write-behind
// through the 4096-byte write-back buffer, the space messages.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/fileio.h"
#include "engine/mem.h"
#include "support/test_host.h"
#include "support/util.h"

namespace {

class FileIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        th::reset();
        tftpc_set_mode(1);
        memset(&tftpc_cfg, 0, sizeof tftpc_cfg);
        tftpc_cfg.log_on = 1;
        memset(&s, 0, sizeof s);
        memset(&stats, 0, sizeof stats);
        dir = tu::make_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        tftp_write_count = 0;
    }
    void TearDown() override
    {
        if (fd >= 0) close(fd);
        tftp_set_dev_name("");
    }
    // Upload set-up values of the buffer pair.
    void upload_pair()
    {
        s.bufs[0].count = TFTP_BUF_ALLOCATED;
        s.bufs[1].count = TFTP_BUF_FREE;
        s.cur_idx = 0;
        s.next_idx = 1;
        s.cr_pending = 0;
        s.last_char = -1;
    }
    // Download set-up values and an empty write-back buffer.
    void download_pair()
    {
        s.bufs[0].count = TFTP_BUF_ALLOCATED;
        s.bufs[1].count = TFTP_BUF_FREE;
        s.cur_idx = 0;
        s.next_idx = 0;
        s.last_char = -1;
        w = {TFTP_WBUF_SIZE, 0, data};
        memset(data, 0, sizeof data);
    }
    // The blocks an upload of content sends with block size bs, the way the
    // loop takes them: readit, then the read-ahead.
    // With chunk > 0 the file is read that many bytes at a time.
    std::vector<std::string> upload_blocks(const std::string &content, int bs, bool netascii, uint32_t chunk = 0)
    {
        std::string p = dir + "/src";
        tu::write_file(p, content);
        if (fd >= 0) close(fd);
        fd = open(p.c_str(), O_RDONLY);
        upload_pair();
        tftp_rbuf_owner reads;
        EXPECT_TRUE(tftp_rbuf_attach(&reads, &s, chunk));
        std::vector<std::string> out;
        tftp_fill_buffer(fd, netascii, &s, bs); // after ACK 0
        for (int guard = 0; guard < 100; guard++) {
            int32_t n = readit(&s, fd, netascii, bs);
            if (n < 0) break;
            out.emplace_back(reinterpret_cast<char *>(s.bufs[s.cur_idx].pkt) + 4, (size_t)n);
            if (n < bs) break;
            tftp_fill_buffer(fd, netascii, &s, bs);
        }
        return out;
    }
    // Hands a received block of data to writeit as the download does.
    int32_t receive(const std::string &block)
    {
        memcpy(s.bufs[s.cur_idx].pkt + 4, block.data(), block.size());
        return writeit(&s, (int32_t)block.size(), fd, 0, &w, &stats);
    }

    tftp_sess_t s;
    tftp_time_stat_t stats;
    uint8_t data[TFTP_WBUF_SIZE];
    tftp_wbuf_t w{};
    int fd = -1;
    std::string dir;
};

struct AsciiCase {
    std::string local;
    int bs;
    std::vector<std::string> blocks;
};

class Netascii : public FileIo, public ::testing::WithParamInterface<AsciiCase> {};

TEST_P(Netascii, LineEndsOnTheWire)
{
    // Read a byte at a time, or in chunks that cut line ends and blocks anywhere.
    for (uint32_t chunk : {0u, 1u, 2u, 3u, 4096u}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(upload_blocks(GetParam().local, GetParam().bs, true, chunk), GetParam().blocks);
    }
}

using S = std::string;
INSTANTIATE_TEST_SUITE_P(
    Cases, Netascii,
    ::testing::Values(AsciiCase{"a\nb", 512, {"a\r\nb"}},
                      AsciiCase{"\r", 512, {S("\r\0", 2)}},
                      AsciiCase{"\r\n", 512, {S("\r\0\r\n", 4)}},
                      // A pair cut by the block boundary ends at the next block's start.
                      AsciiCase{"ab\n", 3, {"ab\r", "\n"}},
                      AsciiCase{"ab\r", 3, {"ab\r", S("\0", 1)}},
                      AsciiCase{"\xff\x01", 512, {"\xff\x01"}},
                      AsciiCase{"abc", 3, {"abc", ""}},
                      AsciiCase{"", 512, {""}}));

TEST_F(FileIo, PlainBlocksAndReadError)
{
    for (uint32_t chunk : {0u, 3u, 4u, 4096u}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(upload_blocks("0123456789", 4, false, chunk), (std::vector<std::string>{"0123", "4567", "89"}));
        EXPECT_EQ(upload_blocks("01234567", 4, false, chunk), (std::vector<std::string>{"0123", "4567", ""}));
    }
    close(fd);
    // A directory opens but cannot be read.
    fd = open(dir.c_str(), O_RDONLY);
    upload_pair();
    EXPECT_LT(readit(&s, fd, 0, 512), 0);
    EXPECT_EQ(errno, EISDIR);
}

TEST_F(FileIo, WriteBehindOnAnEmptyBufferDoesNothing)
{
    download_pair();
    for (int32_t c : {TFTP_BUF_ALLOCATED, TFTP_BUF_FREE}) {
        s.bufs[0].count = c;
        EXPECT_EQ(write_behind(-1, 0, &s, &w, &stats), 0);
        EXPECT_EQ(s.bufs[0].count, c);
        EXPECT_EQ(s.next_idx, 0);
        EXPECT_EQ(w.filled, 0u);
    }
}

// 10000 bytes in blocks of 1408: a 4096-byte write after the third and the
// sixth block, 1808 bytes left for the final write.
TEST_F(FileIo, WriteBackOf10000BytesAt1408)
{
    std::string p = dir + "/out";
    fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    download_pair();
    std::string content = tu::random_bytes(10000);
    std::vector<size_t> written;
    for (size_t at = 0; at < content.size(); at += 1408) {
        std::string block = content.substr(at, 1408);
        ASSERT_EQ(receive(block), (int32_t)block.size());
        ASSERT_EQ(write_behind(fd, 0, &s, &w, &stats), (int32_t)block.size()); // after its ACK
        written.push_back(tu::read_file(p).size());
    }
    EXPECT_EQ(written, (std::vector<size_t>{0, 0, 4096, 4096, 4096, 8192, 8192, 8192}));
    EXPECT_EQ(stats.flush_count, 2u);
    EXPECT_EQ(w.filled, 1808u);
    EXPECT_EQ(w.room, 4096u - 1808u);
    EXPECT_EQ(tu::read_file(p), content.substr(0, 8192));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), 1808), content.substr(8192));
}

TEST_F(FileIo, HeldBlockIsStoredBeforeItsBufferIsReused)
{
    std::string p = dir + "/out";
    fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    download_pair();
    ASSERT_EQ(receive("first"), 5);
    // No write_behind in between: writeit stores the held block itself.
    ASSERT_EQ(receive("second"), 6);
    ASSERT_EQ(write_behind(fd, 0, &s, &w, &stats), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), w.filled), "firstsecond");
}

TEST_F(FileIo, PeriodicFsyncCountCarriesOver)
{
    std::string p = dir + "/out";
    fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    download_pair();
    tftp_write_count = 62; // left by earlier transfers
    ASSERT_EQ(receive("x"), 1);
    ASSERT_EQ(write_behind(fd, 0, &s, &w, &stats), 1);
    EXPECT_EQ(tftp_write_count, 63);
    ASSERT_EQ(receive(""), 0);
    ASSERT_EQ(write_behind(fd, 0, &s, &w, &stats), 0); // an empty block stores nothing
    EXPECT_EQ(tftp_write_count, 63);
    ASSERT_EQ(receive("y"), 1);
    ASSERT_EQ(write_behind(fd, 0, &s, &w, &stats), 1);
    EXPECT_EQ(tftp_write_count, 0); // the 64th: forced to disk, counting starts again
}

TEST_F(FileIo, NetasciiDownloadBlockIsNotStored)
{
    download_pair();
    s.bufs[0].count = 10;
    EXPECT_EQ(write_behind(-1, 1, &s, &w, &stats), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(w.filled, 0u);
}

TEST_F(FileIo, FullStoragePrintsTheSpaceLines)
{
    // A full device of our own in the scratch directory: as root the
    // machine's /dev is never opened for writing. Without root nothing of
    // /dev can be changed, and its /dev/full serves.
    std::string full = dir + "/full";
    if (geteuid() == 0) {
        ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0) << strerror(errno);
    } else {
        full = "/dev/full";
    }
    fd = open(full.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    tftp_set_dev_name("/flash/dir/a.bin");
    download_pair();
    w.filled = TFTP_WBUF_SIZE;
    w.room = 0;
    EXPECT_EQ(tftp_flush_wbuf(fd, &w, &stats), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(w.filled, 0u);
    EXPECT_EQ(stats.flush_count, 1u);
    EXPECT_EQ(th::host().console,
              "% The flash space is not enough, or something is wrong.\n"
              "% Please make sure that the flash can be available!\n");

    // Quiet mode: the same lines go to the log.
    th::reset();
    tftpc_set_mode(0);
    w.filled = 100;
    EXPECT_EQ(tftp_flush_wbuf(fd, &w, &stats), -1);
    EXPECT_EQ(th::host().console, "");
    EXPECT_TRUE(th::logged("% The flash space is not enough, or something is wrong.\n"));
    EXPECT_TRUE(th::logged("% Please make sure that the flash can be available!\n"));
    tftpc_set_mode(1);
}

TEST_F(FileIo, WriteOutRefusedByTheFileIsLeftToTheFinalSync)
{
    // A pipe, taken as if it could be written out by range: it cannot
    // (ESPIPE), which is no failure, and it is not tried again.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fd = p[1];
    download_pair();
    w.behind = true;
    w.ranges = 1;
    w.filled = 10;
    w.room = TFTP_WBUF_SIZE - 10;
    EXPECT_EQ(tftp_flush_wbuf(fd, &w, &stats), 10);
    EXPECT_EQ(w.ranges, -1);
    EXPECT_EQ(w.filled, 0u);
    EXPECT_EQ(th::host().console, "");
    close(p[0]);
}

TEST_F(FileIo, OtherWriteErrorsPrintTheirNumber)
{
    tu::write_file(dir + "/ro", "");
    fd = open((dir + "/ro").c_str(), O_RDONLY); // writing it fails with EBADF
    download_pair();
    w.filled = 10;
    w.room = TFTP_WBUF_SIZE - 10;
    EXPECT_EQ(tftp_flush_wbuf(fd, &w, &stats), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(th::host().console, "write error 9:Bad file descriptor\n");
    EXPECT_EQ(w.filled, 0u);
}

struct DevCase {
    std::string path;
    std::string name;
};
class DevName : public FileIo, public ::testing::WithParamInterface<DevCase> {};

TEST_P(DevName, FirstPathComponent)
{
    tftp_set_dev_name(GetParam().path.c_str());
    EXPECT_EQ(std::string(tftp_dev_name), GetParam().name);
}
INSTANTIATE_TEST_SUITE_P(Paths, DevName,
                         ::testing::Values(DevCase{"/flash/a.bin", "flash"}, DevCase{"//usb//a", "usb"},
                                           DevCase{"sata/x/y", "sata"}, DevCase{"/a.bin", ""},
                                           DevCase{"a.bin", ""}, DevCase{"/" + std::string(31, 'n') + "/a", std::string(31, 'n')},
                                           DevCase{"/" + std::string(32, 'n') + "/a", ""}));

} // namespace
