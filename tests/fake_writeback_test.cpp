// How the local file is written and read: a per-call download writes large
// pieces with the storage's write-out started behind them and syncs once, a
// per-call upload reads its file in chunks, and the copy call keeps its
// 4096-byte writes, its periodic fsync and its reads of one block. The file
// calls are counted by wrapping them in this binary.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/fileio.h"
#include "engine/packet.h"
#include "support/fake_server.h"
#include "support/test_host.h"
#include "support/util.h"
#include "support/xfer.h"

namespace {

struct Range {
    int64_t at, len;
    unsigned flags;
    bool operator==(const Range &) const = default;
};

// What the wrapped calls saw while armed: syncs of any descriptor, and reads
// of the file whose inode is watched.
struct Calls {
    std::mutex m;
    std::atomic<bool> armed{false};
    ino_t watched = 0;
    int fsyncs = 0, fdatasyncs = 0;
    std::vector<Range> ranges;
    std::vector<int> range_errors;
    std::vector<size_t> reads;

    void arm(ino_t ino = 0)
    {
        std::lock_guard<std::mutex> g(m);
        watched = ino;
        fsyncs = fdatasyncs = 0;
        ranges.clear();
        range_errors.clear();
        reads.clear();
        armed = true;
    }
};

Calls calls;

template <typename F>
F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd)
{
    static auto f = real<int (*)(int)>("fsync");
    if (calls.armed) {
        std::lock_guard<std::mutex> g(calls.m);
        calls.fsyncs++;
    }
    return f(fd);
}

extern "C" int fdatasync(int fd)
{
    static auto f = real<int (*)(int)>("fdatasync");
    if (calls.armed) {
        std::lock_guard<std::mutex> g(calls.m);
        calls.fdatasyncs++;
    }
    return f(fd);
}

extern "C" int sync_file_range(int fd, off64_t at, off64_t len, unsigned flags)
{
    static auto f = real<int (*)(int, off64_t, off64_t, unsigned)>("sync_file_range");
    const int r = f(fd, at, len, flags);
    const int e = errno;
    if (calls.armed) {
        std::lock_guard<std::mutex> g(calls.m);
        calls.ranges.push_back({at, len, flags});
        if (r < 0) calls.range_errors.push_back(e);
    }
    errno = e;
    return r;
}

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    static auto f = real<ssize_t (*)(int, void *, size_t)>("read");
    if (calls.armed && calls.watched != 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_ino == calls.watched) {
            std::lock_guard<std::mutex> g(calls.m);
            calls.reads.push_back(n);
        }
    }
    return f(fd, buf, n);
}

namespace {

constexpr int64_t kPiece = TFTP_WRITE_PIECE;
constexpr unsigned kStart = SYNC_FILE_RANGE_WRITE;
constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

class Writeback : public xfer::EngineTest {
protected:
    void SetUp() override
    {
        xfer::EngineTest::SetUp();
        tftpc_debug(0);
        tftpc_set_mode(0);
        ASSERT_EQ(tftpc_xfer_opts_init(&o_), 0);
        o_.quiet = 1;
        o_.no_options = 1; // 512-byte blocks
        r_.size = sizeof r_;
    }
    void TearDown() override
    {
        calls.armed = false;
        xfer::EngineTest::TearDown();
    }
    static std::string url(const fake::Server &srv, const std::string &file)
    {
        return srv.url(file);
    }
    // The copy call's form: the port comes from the configuration.
    // A per-call download of content into local; its result.
    int get(const std::string &content, const std::string &local)
    {
        fake::Server srv;
        srv.start(fake::Script().expect().serve(content));
        calls.arm();
        const int rc = tftpc_get(url(srv, "a.bin").c_str(), local.c_str(), &o_, &r_);
        calls.armed = false;
        srv.finish();
        EXPECT_TRUE(srv.script_ok()) << srv.why();
        return rc;
    }
    static ino_t inode(const std::string &p)
    {
        struct stat st {};
        stat(p.c_str(), &st);
        return st.st_ino;
    }

    tftpc_xfer_opts_t o_{};
    tftpc_xfer_result_t r_{};
};

TEST_F(Writeback, PerCallDownloadWritesLargePiecesAndSyncsOnce)
{
    const std::string content = tu::random_bytes(2 * kPiece + 1000, 5);
    ASSERT_EQ(get(content, path("a.bin")), 0) << strerror(errno);
    EXPECT_EQ(tu::read_file(path("a.bin")), content);
    // Two whole pieces; the last 1000 bytes go out with the final write.
    EXPECT_EQ(r_.stats.flush_count, 2u);
    // Each piece's write-out is started when it is written, and the one
    // before is waited for then: never more than two pieces unwritten.
    EXPECT_EQ(calls.ranges, (std::vector<Range>{{0, kPiece, kStart}, {kPiece, kPiece, kStart}, {0, kPiece, kWait}}));
    EXPECT_TRUE(calls.range_errors.empty());
    EXPECT_EQ(calls.fdatasyncs, 1);
    EXPECT_EQ(calls.fsyncs, 0);
}

TEST_F(Writeback, CopyCallKeepsItsPiecesAndPeriodicFsync)
{
    // Same file through the copy call: 4096-byte writes, an fsync every 64
    // stored blocks and one at the end, nothing else.
    fake::Server srv;
    xfer::configure(srv.port(), false);
    const std::string content = tu::random_bytes(2 * kPiece + 1000, 5);
    srv.start(fake::Script().expect().serve(content));
    tftp_write_count = 0;
    calls.arm();
    const int rc = tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), path("a.bin").c_str(), -1);
    calls.armed = false;
    srv.finish();
    ASSERT_EQ(rc, 0) << strerror(errno);
    EXPECT_EQ(tu::read_file(path("a.bin")), content);
    const int blocks = (int)(content.size() / 512 + 1);
    EXPECT_EQ(calls.fsyncs, blocks / TFTP_SYNC_EVERY + 1);
    EXPECT_EQ(calls.fdatasyncs, 0);
    EXPECT_TRUE(calls.ranges.empty());
    EXPECT_EQ(tftp_write_count, blocks % TFTP_SYNC_EVERY);
}

// Destinations written in place that cannot be written out by range.
enum class Special { fifo, char_device };

class WritebackSpecial : public Writeback, public ::testing::WithParamInterface<Special> {};

TEST_P(WritebackSpecial, PerCallDownloadStillArrives)
{
    const std::string p = path("sink");
    const std::string content = tu::random_bytes(2 * kPiece + 333, 9);
    std::string seen;
    std::thread reader;
    int hold = -1; // a writer of our own, so the reader waits for the download's data
    if (GetParam() == Special::fifo) {
        ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << strerror(errno);
        // The download opens the FIFO without waiting: its reader is there first.
        int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << strerror(errno);
        hold = open(p.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(hold, 0) << strerror(errno);
        fcntl(fd, F_SETFL, 0);
        reader = std::thread([&seen, fd] {
            char buf[65536];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) seen.append(buf, (size_t)n);
            close(fd);
        });
    } else if (mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        // A node of the null device, made here: what is written is dropped.
        GTEST_SKIP() << "mknod: " << strerror(errno);
    }
    const int rc = get(content, p);
    if (reader.joinable()) {
        close(hold);
        reader.join();
    }
    ASSERT_EQ(rc, 0) << strerror(errno);
    EXPECT_EQ(r_.bytes, content.size());
    EXPECT_EQ(r_.stats.flush_count, 2u);
    if (GetParam() == Special::fifo) {
        EXPECT_EQ(seen, content);
    }
    // Neither moves a file position along the pieces: no range is tried,
    // and the final sync's refusal is not a failure.
    EXPECT_TRUE(calls.ranges.empty());
    EXPECT_EQ(calls.fdatasyncs, 1);
    struct stat st {};
    ASSERT_EQ(lstat(p.c_str(), &st), 0);
    EXPECT_EQ(GetParam() == Special::fifo ? S_ISFIFO(st.st_mode) : S_ISCHR(st.st_mode), true);
}
INSTANTIATE_TEST_SUITE_P(Kinds, WritebackSpecial, ::testing::Values(Special::fifo, Special::char_device),
                         [](const auto &i) { return i.param == Special::fifo ? "Fifo" : "CharDevice"; });

// Upload of a file of three chunks and 100 bytes: 385 blocks of 512.
constexpr size_t kUploadSize = 3 * TFTP_READ_CHUNK + 100;

TEST_F(Writeback, PerCallUploadReadsTheFileInChunks)
{
    const std::string content = tu::random_bytes(kUploadSize, 3);
    tu::write_file(path("up.bin"), content);
    fake::Server srv;
    srv.start(fake::Script().expect().take(content.size()));
    calls.arm(inode(path("up.bin")));
    const int rc = tftpc_put(path("up.bin").c_str(), url(srv, "up.bin").c_str(), &o_, &r_);
    calls.armed = false;
    srv.finish();
    ASSERT_EQ(rc, 0) << strerror(errno);
    EXPECT_EQ(fake::payloads(srv.received(TFTP_DATA)), content);
    // Three whole chunks, the rest, the end; and the end again, by the
    // read-ahead after the last block.
    EXPECT_EQ(calls.reads, std::vector<size_t>(6, TFTP_READ_CHUNK));
}

TEST_F(Writeback, CopyCallReadsABlockAtATime)
{
    const std::string content = tu::random_bytes(kUploadSize, 3);
    tu::write_file(path("up.bin"), content);
    fake::Server srv;
    xfer::configure(srv.port(), false);
    srv.start(fake::Script().expect().take(content.size()));
    calls.arm(inode(path("up.bin")));
    const int rc = tftpc_copy_without_cache(path("up.bin").c_str(), srv.config_url("up.bin").c_str(), -1);
    calls.armed = false;
    srv.finish();
    ASSERT_EQ(rc, 0) << strerror(errno);
    EXPECT_EQ(fake::payloads(srv.received(TFTP_DATA)), content);
    // One read per block; the short block's read goes on for its rest and
    // finds the end, and the read-ahead after it finds the end again.
    std::vector<size_t> want(kUploadSize / 512 + 1, 512);
    want.insert(want.end(), {512 - kUploadSize % 512, 512});
    EXPECT_EQ(calls.reads, want);
}

TEST_F(Writeback, PerCallUploadFromAPipeSendsWholeBlocks)
{
    // A writer that hands over a few hundred bytes at a time: reads return
    // less than a chunk, yet every block but the last is full, as the
    // transfer ends at the first short one.
    const std::string p = path("in.fifo");
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0) << strerror(errno);
    const std::string content = tu::random_bytes(20 * 512 + 77, 4);
    std::thread writer([&] {
        int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC);
        for (size_t at = 0; fd >= 0 && at < content.size(); at += 300) {
            const size_t n = std::min<size_t>(300, content.size() - at);
            if (write(fd, content.data() + at, n) != (ssize_t)n) break;
        }
        if (fd >= 0) close(fd);
    });
    fake::Server srv;
    srv.start(fake::Script().expect().take(content.size()));
    const int rc = tftpc_put(p.c_str(), url(srv, "up.bin").c_str(), &o_, &r_);
    writer.join();
    srv.finish();
    ASSERT_EQ(rc, 0) << strerror(errno);
    const auto data = srv.received(TFTP_DATA);
    EXPECT_EQ(fake::payloads(data), content);
    ASSERT_EQ(data.size(), 21u);
    for (size_t i = 0; i + 1 < data.size(); i++) EXPECT_EQ(data[i].payload().size(), 512u) << i;
}

} // namespace
