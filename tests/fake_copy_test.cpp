// Copy, pretest and virtual files against a scripted server: the faults a
// real server does not make on demand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "api/vfs.h"
#include "config/config.h"
#include "engine/mem.h"
#include "engine/packet.h"
#include "support/call_test.h"
#include "support/fake_server.h"
#include "support/test_host.h"
#include "support/util.h"

namespace {

using Lines = std::vector<std::string>;

// Each test scripts a fake::Server, writes its port into the configuration and makes the call in
// the test's own process. errno is either checked or copied before srv.finish(), because later
// calls may change it.
class FakeCopy : public tu::CallTest {
protected:
    FakeCopy() : CallTest("copy", 0) {}
};

// One full 512-byte block arrives before the ERROR, so the failure comes when the client already
// holds data and still waits for more. The server's refusal must surface as EPROTO, not as a short
// but successful file.
TEST_F(FakeCopy, FailedDownloadKeepsDestinationAndReportsFirst)
{
    fake::Server srv;
    tu::write_config(srv.port(), false); // logging on
    tu::write_file(path("a.bin"), "old content");
    srv.start(fake::Script().expect().data(1, std::string(512, 'x')).expect().error(2, "Access violation"));
    // Cleared first, so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    int rc = tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), path("a.bin").c_str(), -1);
    int err = errno;
    srv.finish();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EPROTO);
    EXPECT_EQ(tu::read_file(path("a.bin")), "old content");
    EXPECT_EQ(tu::list_dir(dir_), Lines{"a.bin"}); // no staging file

    // The failure is logged before the memory table. The table takes three lines, so with its
    // heading at index 5, the client's row is at 7 and the final status at 8. An extra line in
    // between breaks the check on head + 3.
    int fail = th::log_index("tftp receive file fail\n");
    int head = th::log_index("TFTP Dynamic Memory Usage\n");
    int last = th::log_index("tftp copy failed, ret[-1] errno[" + std::to_string(EPROTO) + "].\n");
    ASSERT_GE(fail, 0);
    EXPECT_GT(head, fail);
    EXPECT_EQ(last, head + 3);
    // The counters are read after the call, so the row must show their final values. The last
    // column is a fixed 0, which means the row matches only if the client reports nothing there
    // once the failed copy is over.
    char in_use[160];
    snprintf(in_use, sizeof in_use, "  %-15s  %-12u  %-8u  %-8u  %-8u\n", "TFTP client", g_mem_stat.alloc_fails,
             g_mem_stat.allocs, g_mem_stat.frees, 0u);
    EXPECT_EQ(th::log_texts()[(size_t)head + 2], in_use);
    EXPECT_FALSE(th::logged("Transmission finished, file length 512 bytes.\n"));
}

// A download whose bytes contradict the size its server announced fails
// and keeps the destination: a short file, or one that runs past the size
// (stopped at the first block beyond it). A matching size, the last block
// empty, succeeds.
TEST_F(FakeCopy, DownloadContradictingItsAnnouncedSizeKeepsDestination)
{
    // With 512-byte blocks, 1000 bytes are 512 + 488, and the short second block ends the file
    // below 2000. Of the 2000 bytes sent against 1000, the second block reaches 1024 and stops the
    // transfer. 1024 bytes fill two blocks exactly, so an empty third one must mark the end.
    struct Row {
        const char *name;
        size_t announced, sent;
        int blocks_sent; // DATA the server sends before the client stops it
    } rows[] = {
        {"fewer bytes", 2000, 1000, 2},
        {"more bytes", 1000, 2000, 2},
        {"as announced", 1024, 1024, 3},
    };
    for (const Row &c : rows) {
        SCOPED_TRACE(c.name);
        th::reset();
        fake::Server srv;
        tu::write_config(srv.port(), true, 512);
        tu::write_file(path("a.bin"), "old content");
        const std::string content = tu::random_bytes(c.sent, 3);
        fake::Script s;
        // The expect() after the OACK takes the client's ACK of the options; the data starts only
        // after that.
        s.expect().oack({{"blksize", "512"}, {"tsize", std::to_string(c.announced)}}).expect();
        // For the 1024-byte row, block 3 starts at offset 1024, which equals the length: substr
        // then gives an empty string, where any larger offset would throw. The expect() after the
        // last block takes either its ACK or the ERROR sent in its place.
        for (int b = 1; b <= c.blocks_sent; b++) s.data((uint16_t)b, content.substr((size_t)(b - 1) * 512, 512)).expect();
        srv.start(s);
        errno = 0;
        int rc = tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), path("a.bin").c_str(), -1);
        int err = errno;
        srv.finish();
        EXPECT_TRUE(srv.script_ok()) << srv.why();
        EXPECT_EQ(tu::list_dir(dir_), Lines{"a.bin"});
        if (c.announced == c.sent) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(tu::read_file(path("a.bin")), content);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, EBADMSG);
        EXPECT_EQ(tu::read_file(path("a.bin")), "old content");
        // Bytes taken in when the client gave up: min(1000, 1024) = 1000 for the short file,
        // min(2000, 1024) = 1024 for the long one.
        const size_t got = std::min(c.sent, (size_t)c.blocks_sent * 512);
        EXPECT_EQ(th::log_count("% Tftp: received " + std::to_string(got) + " bytes, the server announced " +
                                std::to_string(c.announced) + ".\n"),
                  1);
        // The server is told, instead of the last ACK.
        EXPECT_EQ(srv.received(TFTP_ERROR).size(), 1u);
        // Two ACKs for two blocks: one for the OACK and one for block 1. Block 2 gets the ERROR,
        // so the count equals blocks_sent although the last block is not acknowledged.
        EXPECT_EQ(srv.received(TFTP_ACK).size(), (size_t)c.blocks_sent);
    }
}

// The server goes silent after one full block, so the client has to wait again, and that wait is
// where the interrupt is seen. ECANCELED tells a cancelled copy from one the server refused.
TEST_F(FakeCopy, InterruptedDownloadKeepsDestination)
{
    fake::Server srv;
    tu::write_config(srv.port(), false);
    tu::write_file(path("a.bin"), "old content");
    th::host().interrupt_at = 2; // Ctrl+C before the second wait
    srv.start(fake::Script().expect().data(1, std::string(512, 'x')).expect_n(1, 500));
    errno = 0;
    int rc = tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), path("a.bin").c_str(), -1);
    int err = errno;
    srv.finish();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECANCELED);
    EXPECT_EQ(tu::read_file(path("a.bin")), "old content");
    EXPECT_EQ(tu::list_dir(dir_), Lines{"a.bin"});
}

// The content goes to _temp_a.bin__ in the destination's own directory and is then renamed.
// Staying in one directory lets the rename replace the name in a single step, and the listing
// shows that no second name is left.
TEST_F(FakeCopy, DownloadReplacesDestinationByRename)
{
    fake::Server srv;
    tu::write_config(srv.port(), false);
    tu::write_file(path("a.bin"), "old content that is longer than the new one");
    std::string content = tu::random_bytes(700);
    srv.start(fake::Script().expect().serve(content));
    // Dropped so that the positions looked up below belong to this copy alone.
    th::host().logs.clear();
    ASSERT_EQ(tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), path("a.bin").c_str(), -1), 0);
    srv.finish();
    EXPECT_EQ(tu::read_file(path("a.bin")), content);
    EXPECT_EQ(tu::list_dir(dir_), Lines{"a.bin"});
    // The driver's lines, in order.
    std::vector<int> at = {
        th::log_index("Accessing " + srv.config_url("a.bin") + "...\n"),
        th::log_index("temp_patch_file = " + path("_temp_a.bin__") + "\n"),
        th::log_index("Transmission finished, file length 700 bytes.\n"),
        th::log_index("Download file [a.bin] to file system is OK.\n"),
        th::log_index("TFTP Dynamic Memory Usage\n"),
        th::log_index("tftp copy success, ret[0]\n"),
    };
    // A missing line has index -1 and fails the first check. The second compares each line with
    // the one before it, so the whole list must appear in this order.
    for (size_t i = 0; i < at.size(); i++) {
        EXPECT_GE(at[i], 0) << i;
        if (i) {
            EXPECT_GT(at[i], at[i - 1]) << i;
        }
    }
}

TEST_F(FakeCopy, RenameFailureRemovesStagingFile)
{
    // A destination that is a mount point cannot be renamed over (EBUSY).
    tu::write_file(path("m.bin"), "old");
    // The file mounted over m.bin lies outside dir_, so the listing below still has to show m.bin
    // alone.
    std::string over = tu::tmpdir() + "/over";
    tu::write_file(over, "mounted");
    if (geteuid() != 0 || mount(over.c_str(), path("m.bin").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "needs root for a bind mount";
    fake::Server srv;
    tu::write_config(srv.port(), false);
    srv.start(fake::Script().expect().serve("fresh"));
    errno = 0;
    int rc = tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), path("m.bin").c_str(), -1);
    int err = errno;
    srv.finish();
    // Read while the mount is in place, so this is the content of the mounted file. After the
    // unmount the same path shows the file underneath, and both must be unchanged.
    std::string now = tu::read_file(path("m.bin"));
    // Unmounted before the checks, since the mount hides the original m.bin from them. MNT_DETACH
    // takes it out of the tree even if something still holds it open.
    umount2(path("m.bin").c_str(), MNT_DETACH);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EBUSY);
    EXPECT_EQ(now, "mounted");
    EXPECT_EQ(tu::read_file(path("m.bin")), "old");
    EXPECT_EQ(tu::list_dir(dir_), Lines{"m.bin"});
    // All 5 bytes of "fresh" must have arrived before the rename fails. That places the error in
    // the last step, when a complete staging file exists and has to be removed.
    int done = th::log_index("Transmission finished, file length 5 bytes.\n");
    int fail = th::log_index("rename (" + path("_temp_m.bin__") + ") to (" + path("m.bin") + ") fail\n");
    EXPECT_GE(done, 0);
    EXPECT_GT(fail, done);
}

// The trailing slash leaves an empty base name, so the staging name becomes "_temp_" + "" + "__",
// that is _temp___. The name is still logged, but the call fails with EISDIR before a file is made
// or a request is sent.
TEST_F(FakeCopy, DownloadOntoDirectoryCreatesNothing)
{
    fake::Server srv;
    tu::write_config(srv.port(), false);
    std::string sub = tu::make_dir("copy/sub");
    srv.start(fake::Script());
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), (sub + "/").c_str(), -1), -1);
    EXPECT_EQ(errno, EISDIR);
    srv.finish();
    EXPECT_TRUE(srv.received().empty());
    EXPECT_TRUE(th::logged("temp_patch_file = " + sub + "/_temp___\n"));
    EXPECT_TRUE(th::logged("tftp receive file fail\n"));
    EXPECT_TRUE(tu::list_dir(sub).empty());
}

// A server that ignores the options answers with DATA 1 at once and never states a size. The
// pretest counts that as success, since the file can be read, and reports the size as 0.
TEST_F(FakeCopy, PretestWithoutOackGivesZero)
{
    fake::Server srv;
    tu::write_config(srv.port(), true);
    tu::write_file(path("a.bin"), "old");
    srv.start(fake::Script().expect().data(1, std::string(512, 'x')).pause(100));
    // Starts at a value the call must overwrite, so a 0 afterwards was really stored.
    unsigned size = 99;
    EXPECT_EQ(tftpc_copy_without_cache_pretest(srv.config_url("a.bin").c_str(), path("a.bin").c_str(), -1, 1, 3, &size),
              0);
    srv.finish();
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(srv.received(TFTP_ACK).size(), 0u); // the block is not acknowledged
    EXPECT_EQ(tu::read_file(path("a.bin")), "old");
    EXPECT_EQ(tu::list_dir(dir_), Lines{"a.bin"});
    EXPECT_EQ(tftpc_mode, 1);
    EXPECT_EQ(th::host().console, ""); // quiet while it ran
    EXPECT_TRUE(th::logged("tftp pretest , file size[0].\n"));
    EXPECT_TRUE(th::logged("tftp pretest success, ret[0]\n"));
    EXPECT_FALSE(th::logged("TFTP Dynamic Memory Usage\n"));
}

TEST_F(FakeCopy, PretestTsizeFromOack)
{
    fake::Server srv;
    tu::write_config(srv.port(), true);
    srv.start(fake::Script().expect().oack({{"tsize", "123456"}, {"blksize", "512"}}).pause(100));
    unsigned size = 0;
    // The two tests beside this one end with mode 1; starting from 0 here shows that the pretest
    // puts back the mode it found, not a fixed one.
    tftpc_set_mode(0);
    EXPECT_EQ(tftpc_copy_without_cache_pretest(srv.config_url("a.bin").c_str(), path("new.bin").c_str(), -1, 1, 3, &size),
              0);
    srv.finish();
    EXPECT_EQ(size, 123456u);
    ASSERT_GE(srv.received().size(), 1u);
    // A read request carries tsize 0 to ask for the size; the server fills in the real number in
    // its OACK.
    EXPECT_EQ(srv.received()[0].option("tsize"), "0");
    EXPECT_EQ(srv.received().size(), 1u); // nothing after the request
    EXPECT_TRUE(tu::list_dir(dir_).empty());
    EXPECT_EQ(tftpc_mode, 0);
}

// The error path has to restore the mode as well, or a failed pretest would leave later copies in
// the mode it used for itself.
TEST_F(FakeCopy, PretestFailureRestoresMode)
{
    fake::Server srv;
    tu::write_config(srv.port(), true);
    srv.start(fake::Script().expect().error(1, "File not found"));
    unsigned size = 7;
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_pretest(srv.config_url("a.bin").c_str(), path("a.bin").c_str(), -1, 1, 3, &size),
              -1);
    EXPECT_EQ(errno, EPROTO);
    srv.finish();
    EXPECT_EQ(tftpc_mode, 1);
    EXPECT_TRUE(th::logged("tftp pretest failed, ret[-1] errno[" + std::to_string(EPROTO) + "].\n"));
    EXPECT_TRUE(tu::list_dir(dir_).empty());
}

// Opening for reading downloads the whole file first, so the server's refusal is already the
// result of the open. The directory for local copies must then be empty, as no descriptor exists
// whose close could tidy it up.
TEST_F(FakeCopy, VirtualReadFailureLeavesNothing)
{
    fake::Server srv;
    tu::write_config(srv.port(), false);
    srv.start(fake::Script().expect().error(1, "File not found"));
    std::string u = srv.config_url("a.bin");
    errno = 0;
    EXPECT_EQ(tftpc_open(u.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EPROTO);
    srv.finish();
    EXPECT_TRUE(tu::list_dir(*th::host().homes[0]).empty());
    bool found = false;
    // rfind with position 0 tests for a prefix. The local name that follows is left open, so the
    // check does not depend on how it is chosen.
    for (const auto &l : th::log_texts())
        found |= l.rfind("[tftpc_vf_open]: copy file(" + u + ") to local(", 0) == 0;
    EXPECT_TRUE(found);
    EXPECT_FALSE(th::logged("errno = " + std::to_string(EPROTO) + "\n")); // only the four named values
}

// Writes are collected locally and sent by the close, so the close is where an upload can fail.
// Its return value must be checked: after a failure the local copy is gone and the data cannot be
// sent again from it.
TEST_F(FakeCopy, VirtualWriteUploadsAtCloseAndFailureLosesData)
{
    fake::Server srv;
    tu::write_config(srv.port(), false);
    std::string content = tu::random_bytes(1500);
    srv.start(fake::Script().expect().take(content.size()));
    int fd = tftpc_open_ext(srv.config_url("up.bin").c_str(), O_WRONLY, 99, 99, -1);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(srv.received().empty()); // nothing is sent before the close
    EXPECT_EQ(tftpc_write(fd, content.data(), 1000), 1000);
    EXPECT_EQ(tftpc_write(fd, content.data() + 1000, 500), 500);
    EXPECT_EQ(tftpc_close(fd), 0);
    srv.finish();
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    // The payloads are joined in the order they arrived, so a missing, swapped or repeated block
    // makes the result differ from the 1500 bytes written.
    std::string got;
    for (const auto &p : srv.received(TFTP_DATA)) got += p.payload();
    EXPECT_EQ(got, content);
    EXPECT_EQ(srv.received(TFTP_WRQ).at(0).file(), "up.bin");
    EXPECT_TRUE(tu::list_dir(*th::host().homes[0]).empty());

    fake::Server bad;
    tu::write_config(bad.port(), false);
    bad.start(fake::Script().expect().error(2, "Access violation"));
    fd = tftpc_open(bad.config_url("up.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tftpc_write(fd, "data", 4), 4);
    errno = 0;
    EXPECT_EQ(tftpc_close(fd), -1);
    EXPECT_EQ(errno, EPROTO);
    bad.finish();
    EXPECT_TRUE(tu::list_dir(*th::host().homes[0]).empty());
    // The failed close has still given up the descriptor, so a second close has nothing to act on
    // and fails too.
    EXPECT_EQ(tftpc_close(fd), -1);
}

// ---- where a download goes -------------------------------------------------

// What is left at a name: its kind, mode, owner.
struct stat lstat_of(const std::string &p)
{
    // Zeroed, so that a failed lstat leaves mode 0, which matches no file kind in the checks.
    struct stat st{};
    // A link is described itself, not its target; stat would miss that a link had been replaced by
    // a plain file.
    lstat(p.c_str(), &st);
    return st;
}

// Everything a non-blocking descriptor holds now.
std::string drain(int fd)
{
    // The loop below ends at end of file or when read gives -1 for an empty pipe. A blocking pipe
    // with a writer still open would hang here.
    std::string got;
    char b[4096];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0) got.append(b, (size_t)n);
    return got;
}

// A destination that is not a regular file takes the bytes itself: it is
// neither replaced by a staging file nor removed when the download fails.
TEST_F(FakeCopy, SpecialDestinationsAreWrittenInPlace)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mknod";
    // Small enough to fit in a pipe's buffer, so the download can finish before anything is read
    // from the other end.
    const std::string content = tu::random_bytes(1500, 7);
    int sink = open(path("sink").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    int pipe_fds[2];
    ASSERT_GE(sink, 0);
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
    // A node of the null device, made here; the machine's /dev is never used.
    ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    int fifo = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // the reader is there first
    ASSERT_GE(fifo, 0);
    // Descriptor links, like /dev/stdout: to a pipe and to a plain file.
    ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(pipe_fds[1])).c_str(), path("to-pipe").c_str()), 0);
    // Opening this link on Linux gives a new file offset. The offset of sink itself stays at 0, so
    // drain(sink) later reads the content from its start.
    ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(sink)).c_str(), path("to-file").c_str()), 0);

    struct {
        const char *name;
        mode_t kind; // what lstat must still see afterwards
        int reader;  // where the bytes must show, -1 for the null device
    } cases[] = {
        {"null", S_IFCHR, -1},
        {"fifo", S_IFIFO, fifo},
        {"to-pipe", S_IFLNK, pipe_fds[0]},
        {"to-file", S_IFLNK, sink},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fake::Server srv;
        tu::write_config(srv.port(), false);
        srv.start(fake::Script().expect().serve(content));
        ASSERT_EQ(tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), path(c.name).c_str(), -1), 0) << strerror(errno);
        srv.finish();
        EXPECT_EQ(lstat_of(path(c.name)).st_mode & S_IFMT, c.kind);
        // The null device discards what it gets, so only its kind can be checked.
        if (c.reader >= 0) {
            EXPECT_TRUE(drain(c.reader) == content);
        }
        EXPECT_FALSE(tu::exists(path(std::string("_temp_") + c.name + "__")));
        EXPECT_FALSE(th::logged("rename (" + path(std::string("_temp_") + c.name + "__") + ") to (" +
                                path(c.name) + ") fail\n"));
    }

    // A failed download has already handed its first block over and removes
    // nothing.
    fake::Server srv;
    tu::write_config(srv.port(), false);
    srv.start(fake::Script().expect().data(1, content.substr(0, 512)).expect().error(2, "Access violation"));
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), path("fifo").c_str(), -1), -1);
    EXPECT_EQ(errno, EPROTO);
    srv.finish();
    EXPECT_EQ(lstat_of(path("fifo")).st_mode & S_IFMT, (mode_t)S_IFIFO);
    // Exactly one block: the earlier rounds were drained, and bytes already written to a FIFO
    // cannot be taken back when the download fails.
    EXPECT_TRUE(drain(fifo) == content.substr(0, 512));

    // With nobody reading the FIFO, the download fails before its request
    // rather than wait where nothing could cancel it.
    close(fifo);
    fake::Server unread;
    tu::write_config(unread.port(), false);
    unread.start(fake::Script());
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache(unread.config_url("a.bin").c_str(), path("fifo").c_str(), -1), -1);
    // ENXIO is what a non-blocking open for writing gives on a FIFO without a reader; a blocking
    // open would wait for one.
    EXPECT_EQ(errno, ENXIO);
    unread.finish();
    EXPECT_TRUE(unread.received().empty());
    EXPECT_EQ(lstat_of(path("fifo")).st_mode & S_IFMT, (mode_t)S_IFIFO);

    close(sink);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// A download runs in a child process while the test's own download to the
// same destination is under way; the child reports what it saw.
enum : int { kFailed = 1, kBusy = 2, kNamed = 4 };

// The result is a sum of the flags: 7 means the call failed, with EBUSY, and named the destination
// on the console; 3 means the same without the message. -1 means the child did not exit normally.
int second_download(const std::string &src, const std::string &dst, bool pretest)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The fork copies the parent's state in mid-download. It is reset so that a message found
        // on the console comes from the child's own call.
        th::reset();
        tftpc_set_mode(1);
        errno = 0;
        unsigned size = 0;
        int rc = pretest ? tftpc_copy_without_cache_pretest(src.c_str(), dst.c_str(), -1, 1, 0, &size)
                         : tftpc_copy_without_cache_ext(src.c_str(), dst.c_str(), -1, 1, 0);
        // errno is read right after the call, before the console search could change it.
        int seen = (rc == -1 ? kFailed : 0) | (errno == EBUSY ? kBusy : 0);
        if (th::host().console.find("Another download to " + dst + " is in progress.") != std::string::npos)
            seen |= kNamed;
        // _exit leaves out the exit handlers and buffered output inherited from the parent, which
        // would otherwise run or appear twice.
        _exit(seen);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST_F(FakeCopy, SecondDownloadToSameDestinationIsRefused)
{
    fake::Server srv;
    tu::write_config(srv.port(), false);
    tu::write_file(path("a.bin"), "old content");
    const std::string first = std::string(512, 'A'), rest = "the end";
    // -1 is no possible sum of flags, so a callback that never ran fails the checks.
    int copy_seen = -1, pretest_seen = -1;
    srv.start(fake::Script()
                  .expect()
                  .data(1, first)
                  .expect()
                  .call([&] {
                      // Runs after the client has acknowledged block 1 and before block 2 is sent,
                      // so the first download is certain to be unfinished while both attempts are
                      // made.
                      copy_seen = second_download(srv.config_url("b.bin"), path("a.bin"), false);
                      pretest_seen = second_download(srv.config_url("b.bin"), path("a.bin"), true);
                  })
                  .data(2, rest)
                  .expect());
    ASSERT_EQ(tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), path("a.bin").c_str(), -1), 0) << strerror(errno);
    srv.finish();
    EXPECT_EQ(copy_seen, kFailed | kBusy | kNamed);
    // The pretest is refused for the same reason but runs quietly, so kNamed is missing.
    EXPECT_EQ(pretest_seen, kFailed | kBusy);
    EXPECT_EQ(tu::read_file(path("a.bin")), first + rest);
    EXPECT_EQ(tu::list_dir(dir_), Lines{"a.bin"});
    EXPECT_EQ(srv.received(TFTP_RRQ).size(), 1u); // the refused ones sent nothing
}

// A staging name taken over while the transfer ran (another program removed
// the file and made its own) is not moved over the destination, nor removed.
TEST_F(FakeCopy, StagingFileReplacedMidwayIsNotMoved)
{
    fake::Server srv;
    tu::write_config(srv.port(), false);
    tu::write_file(path("a.bin"), "old content");
    const std::string staging = path("_temp_a.bin__");
    srv.start(fake::Script()
                  .expect()
                  .data(1, std::string(512, 'x'))
                  .expect()
                  .call([&] {
                      // Removing and rewriting gives the name a new inode, while the client's open
                      // file is still the old one. A rename by name alone would put the other
                      // program's bytes at the destination.
                      unlink(staging.c_str());
                      tu::write_file(staging, "another's");
                  })
                  .data(2, "y")
                  .expect());
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), path("a.bin").c_str(), -1), -1);
    EXPECT_EQ(errno, EBUSY);
    srv.finish();
    EXPECT_EQ(tu::read_file(path("a.bin")), "old content");
    EXPECT_EQ(tu::read_file(staging), "another's");
}

// The staging file is private while it fills; the new file then has what
// the one it replaces had (a download makes a new inode: other hard links
// keep the old content), or 0666 less the umask when there was none.
TEST_F(FakeCopy, DownloadKeepsTheDestinationsModeAndOwner)
{
    // Only root can give a file to another user, so the owner is set and checked only then.
    const bool root = geteuid() == 0;
    struct {
        const char *name;
        bool exists;
        mode_t mode;    // of the existing file
        uid_t uid;      // its owner (root only)
        mode_t expect;  // afterwards
    } cases[] = {
        {"private.bin", true, 0600, 65534, 0600},
        {"group.bin", true, 0640, 0, 0640},
        {"new.bin", false, 0, 0, 0664}, // umask 002 below
    };
    mode_t old_mask = umask(002);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dst = path(c.name), staging = path(std::string("_temp_") + c.name + "__");
        if (c.exists) {
            tu::write_file(dst, "old");
            // Set explicitly, because the mode given at creation is cut down by the umask.
            ASSERT_EQ(chmod(dst.c_str(), c.mode), 0);
            if (root) {
                ASSERT_EQ(chown(dst.c_str(), c.uid, c.uid), 0);
            }
            // A second name for the old inode. It still reads "old" afterwards only if the
            // download replaced the name and did not write into the file.
            ASSERT_EQ(link(dst.c_str(), (dst + ".link").c_str()), 0);
        }
        mode_t during = 0;
        fake::Server srv;
        tu::write_config(srv.port(), false);
        srv.start(fake::Script()
                      .expect()
                      .data(1, std::string(512, 'n'))
                      .expect()
                      .call([&] { during = lstat_of(staging).st_mode & 07777; })
                      .data(2, "ew")
                      .expect());
        ASSERT_EQ(tftpc_copy_without_cache(srv.config_url("a.bin").c_str(), dst.c_str(), -1), 0) << strerror(errno);
        srv.finish();
        // 0600 in every row, also where the final mode is 0640 or 0664 (0666 less 002). The wider
        // mode may be set only after the content has arrived.
        EXPECT_EQ(during, 0600u);
        struct stat st = lstat_of(dst);
        EXPECT_EQ(st.st_mode & 07777, c.expect);
        if (root && c.exists) {
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_gid, c.uid);
        }
        EXPECT_EQ(tu::read_file(dst), std::string(512, 'n') + "ew");
        if (c.exists) {
            EXPECT_EQ(tu::read_file(dst + ".link"), "old");
        }
    }
    // The umask belongs to the whole process, so it is put back for the tests that follow.
    umask(old_mask);
}

} // namespace
