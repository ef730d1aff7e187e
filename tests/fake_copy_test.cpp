// Copy, pretest and virtual files against a scripted server: the faults a
// real server does not make on demand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "api/vfs.h"
#include "config/config.h"
#include "engine/mem.h"
#include "engine/packet.h"
#include "support/fake_server.h"
#include "support/test_host.h"
#include "support/util.h"

namespace {

using Lines = std::vector<std::string>;

class FakeCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        th::reset();
        tftpc_debug(0);
        tftpc_set_mode(1);
        dir_ = tu::make_dir("copy");
        th::host().homes[0] = tu::make_dir("home");
        mem_ = g_mem_stat.allocs - g_mem_stat.frees;
        fds_ = tu::fd_count();
    }
    void TearDown() override
    {
        EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, mem_);
        EXPECT_EQ(tu::fd_count(), fds_);
        EXPECT_EQ(tftpc_vfi_num, 0);
        tftpc_set_mode(1);
    }
    std::string path(const std::string &n) const { return dir_ + "/" + n; }
    static std::string url(const std::string &file) { return "tftp://127.0.0.1/" + file; }

    std::string dir_;
    uint32_t mem_ = 0;
    int fds_ = 0;
};

TEST_F(FakeCopy, FailedDownloadKeepsDestinationAndReportsFirst)
{
    fake::Server srv;
    tu::write_config(srv.port(), false); // logging on
    tu::write_file(path("a.bin"), "old content");
    srv.start(fake::Script().expect().data(1, std::string(512, 'x')).expect().error(2, "Access violation"));
    errno = 0;
    int rc = tftpc_copy_without_cache(url("a.bin").c_str(), path("a.bin").c_str(), -1);
    int err = errno;
    srv.finish();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EPROTO);
    EXPECT_EQ(tu::read_file(path("a.bin")), "old content");
    EXPECT_EQ(tu::list_dir(dir_), Lines{"a.bin"}); // no staging file

    int fail = th::log_index("tftp receive file fail\n");
    int head = th::log_index("TFTP Dynamic Memory Usage\n");
    int last = th::log_index("tftp copy failed, ret[-1] errno[" + std::to_string(EPROTO) + "].\n");
    ASSERT_GE(fail, 0);
    EXPECT_GT(head, fail);
    EXPECT_EQ(last, head + 3);
    char in_use[160];
    snprintf(in_use, sizeof in_use, "  %-15s  %-12u  %-8u  %-8u  %-8u\n", "TFTP client", g_mem_stat.alloc_fails,
             g_mem_stat.allocs, g_mem_stat.frees, 0u);
    EXPECT_EQ(th::log_texts()[(size_t)head + 2], in_use);
    EXPECT_FALSE(th::logged("Transmission finished, file length 512 bytes.\n"));
}

TEST_F(FakeCopy, InterruptedDownloadKeepsDestination)
{
    fake::Server srv;
    tu::write_config(srv.port(), false);
    tu::write_file(path("a.bin"), "old content");
    th::host().interrupt_at = 2; // Ctrl+C before the second wait
    srv.start(fake::Script().expect().data(1, std::string(512, 'x')).expect_n(1, 500));
    errno = 0;
    int rc = tftpc_copy_without_cache(url("a.bin").c_str(), path("a.bin").c_str(), -1);
    int err = errno;
    srv.finish();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, ECANCELED);
    EXPECT_EQ(tu::read_file(path("a.bin")), "old content");
    EXPECT_EQ(tu::list_dir(dir_), Lines{"a.bin"});
}

TEST_F(FakeCopy, DownloadReplacesDestinationByRename)
{
    fake::Server srv;
    tu::write_config(srv.port(), false);
    tu::write_file(path("a.bin"), "old content that is longer than the new one");
    std::string content = tu::random_bytes(700);
    srv.start(fake::Script().expect().serve(content));
    th::host().logs.clear();
    ASSERT_EQ(tftpc_copy_without_cache(url("a.bin").c_str(), path("a.bin").c_str(), -1), 0);
    srv.finish();
    EXPECT_EQ(tu::read_file(path("a.bin")), content);
    EXPECT_EQ(tu::list_dir(dir_), Lines{"a.bin"});
    // The driver's lines, in order.
    std::vector<int> at = {
        th::log_index("Accessing tftp://127.0.0.1/a.bin...\n"),
        th::log_index("temp_patch_file = " + path("_temp_a.bin__") + "\n"),
        th::log_index("Transmission finished, file length 700 bytes.\n"),
        th::log_index("Download file [a.bin] to file system is OK.\n"),
        th::log_index("TFTP Dynamic Memory Usage\n"),
        th::log_index("tftp copy success, ret[0]\n"),
    };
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
    std::string over = tu::tmpdir() + "/over";
    tu::write_file(over, "mounted");
    if (geteuid() != 0 || mount(over.c_str(), path("m.bin").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "needs root for a bind mount";
    fake::Server srv;
    tu::write_config(srv.port(), false);
    srv.start(fake::Script().expect().serve("fresh"));
    errno = 0;
    int rc = tftpc_copy_without_cache(url("a.bin").c_str(), path("m.bin").c_str(), -1);
    int err = errno;
    srv.finish();
    std::string now = tu::read_file(path("m.bin"));
    umount2(path("m.bin").c_str(), MNT_DETACH);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EBUSY);
    EXPECT_EQ(now, "mounted");
    EXPECT_EQ(tu::read_file(path("m.bin")), "old");
    EXPECT_EQ(tu::list_dir(dir_), Lines{"m.bin"});
    int done = th::log_index("Transmission finished, file length 5 bytes.\n");
    int fail = th::log_index("rename (" + path("_temp_m.bin__") + ") to (" + path("m.bin") + ") fail\n");
    EXPECT_GE(done, 0);
    EXPECT_GT(fail, done);
}

TEST_F(FakeCopy, DownloadOntoDirectoryCreatesNothing)
{
    fake::Server srv;
    tu::write_config(srv.port(), false);
    std::string sub = tu::make_dir("copy/sub");
    srv.start(fake::Script());
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache(url("a.bin").c_str(), (sub + "/").c_str(), -1), -1);
    EXPECT_EQ(errno, EISDIR);
    srv.finish();
    EXPECT_TRUE(srv.received().empty());
    EXPECT_TRUE(th::logged("temp_patch_file = " + sub + "/_temp___\n"));
    EXPECT_TRUE(th::logged("tftp receive file fail\n"));
    EXPECT_TRUE(tu::list_dir(sub).empty());
}

TEST_F(FakeCopy, PretestWithoutOackGivesZero)
{
    fake::Server srv;
    tu::write_config(srv.port(), true);
    tu::write_file(path("a.bin"), "old");
    srv.start(fake::Script().expect().data(1, std::string(512, 'x')).pause(100));
    unsigned size = 99;
    EXPECT_EQ(tftpc_copy_without_cache_pretest(url("a.bin").c_str(), path("a.bin").c_str(), -1, 1, 3, &size),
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
    tftpc_set_mode(0);
    EXPECT_EQ(tftpc_copy_without_cache_pretest(url("a.bin").c_str(), path("new.bin").c_str(), -1, 1, 3, &size),
              0);
    srv.finish();
    EXPECT_EQ(size, 123456u);
    ASSERT_GE(srv.received().size(), 1u);
    EXPECT_EQ(srv.received()[0].option("tsize"), "0");
    EXPECT_EQ(srv.received().size(), 1u); // nothing after the request
    EXPECT_TRUE(tu::list_dir(dir_).empty());
    EXPECT_EQ(tftpc_mode, 0);
}

TEST_F(FakeCopy, PretestFailureRestoresMode)
{
    fake::Server srv;
    tu::write_config(srv.port(), true);
    srv.start(fake::Script().expect().error(1, "File not found"));
    unsigned size = 7;
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_pretest(url("a.bin").c_str(), path("a.bin").c_str(), -1, 1, 3, &size),
              -1);
    EXPECT_EQ(errno, EPROTO);
    srv.finish();
    EXPECT_EQ(tftpc_mode, 1);
    EXPECT_TRUE(th::logged("tftp pretest failed, ret[-1] errno[" + std::to_string(EPROTO) + "].\n"));
    EXPECT_TRUE(tu::list_dir(dir_).empty());
}

TEST_F(FakeCopy, VirtualReadFailureLeavesNothing)
{
    fake::Server srv;
    tu::write_config(srv.port(), false);
    srv.start(fake::Script().expect().error(1, "File not found"));
    std::string u = url("a.bin");
    errno = 0;
    EXPECT_EQ(tftpc_open(u.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, EPROTO);
    srv.finish();
    EXPECT_TRUE(tu::list_dir(*th::host().homes[0]).empty());
    bool found = false;
    for (const auto &l : th::log_texts())
        found |= l.rfind("[tftpc_vf_open]: copy file(" + u + ") to local(", 0) == 0;
    EXPECT_TRUE(found);
    EXPECT_FALSE(th::logged("errno = " + std::to_string(EPROTO) + "\n")); // only the four named values
}

TEST_F(FakeCopy, VirtualWriteUploadsAtCloseAndFailureLosesData)
{
    fake::Server srv;
    tu::write_config(srv.port(), false);
    std::string content = tu::random_bytes(1500);
    srv.start(fake::Script().expect().take(content.size()));
    int fd = tftpc_open_ext(url("up.bin").c_str(), O_WRONLY, 99, 99, -1);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(srv.received().empty()); // nothing is sent before the close
    EXPECT_EQ(tftpc_write(fd, content.data(), 1000), 1000);
    EXPECT_EQ(tftpc_write(fd, content.data() + 1000, 500), 500);
    EXPECT_EQ(tftpc_close(fd), 0);
    srv.finish();
    ASSERT_TRUE(srv.script_ok()) << srv.why();
    std::string got;
    for (const auto &p : srv.received(TFTP_DATA)) got += p.payload();
    EXPECT_EQ(got, content);
    EXPECT_EQ(srv.received(TFTP_WRQ).at(0).file(), "up.bin");
    EXPECT_TRUE(tu::list_dir(*th::host().homes[0]).empty());

    fake::Server bad;
    tu::write_config(bad.port(), false);
    bad.start(fake::Script().expect().error(2, "Access violation"));
    fd = tftpc_open(url("up.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tftpc_write(fd, "data", 4), 4);
    errno = 0;
    EXPECT_EQ(tftpc_close(fd), -1);
    EXPECT_EQ(errno, EPROTO);
    bad.finish();
    EXPECT_TRUE(tu::list_dir(*th::host().homes[0]).empty());
    EXPECT_EQ(tftpc_close(fd), -1);
}

} // namespace
