// Faults during a transfer: the server dies half-way (a real in.tftpd killed
// with the child serving the transfer, and a scripted server that just goes
// silent), and the local storage fills up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/mem.h"
#include "support/fake_server.h"
#include "support/faults.h"
#include "support/test_host.h"
#include "support/tftpd.h"
#include "support/util.h"

namespace {

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Snapshot of what a call must give back: descriptors and counted blocks.
struct Resources {
    int fds = tu::fd_count();
    uint32_t in_use = g_mem_stat.allocs - g_mem_stat.frees;
    void expect_same() const
    {
        EXPECT_EQ(tu::fd_count(), fds);
        EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, in_use);
        EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, 0u); // no virtual file is open
    }
};

// Kills the server's whole process group once path has grown past size.
class Killer {
public:
    Killer(pid_t group, std::string path, off_t size)
        : t_([this, group, path, size] {
              auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              while (!stop_ && std::chrono::steady_clock::now() < deadline) {
                  if (file_size(path) >= size) {
                      kill(-group, SIGKILL);
                      killed_ = true;
                      return;
                  }
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
    }
    ~Killer() { join(); }
    void join()
    {
        stop_ = true;
        if (t_.joinable()) t_.join();
    }
    bool killed() const { return killed_; }

private:
    std::atomic<bool> stop_{false}, killed_{false};
    std::thread t_;
};

class ServerDeath : public ::testing::Test {
protected:
    void SetUp() override
    {
        th::reset();
        tftpc_set_mode(0);
        dir = tu::make_dir("death");
    }
    std::string dir;
};

TEST_F(ServerDeath, KilledTftpdMidDownloadTimesOutAndKeepsOldFile)
{
    TFTPD_START(srv);
    // Small blocks, so the transfer is still running when the kill lands.
    tu::write_config(srv.port(), true, 512, 1, false, false);
    tu::write_file(srv.path("big.bin"), tu::random_bytes(16 << 20, 5));
    std::string dst = dir + "/big.bin", staging = dir + "/_temp_big.bin__";
    tu::write_file(dst, "old content");
    tu::set_dirty_ratio("33");
    Resources before;

    Killer killer(srv.pid(), staging, 256 * 1024);
    auto t0 = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/big.bin", dst.c_str(), -1, 1, 2), -1);
    int err = errno;
    auto took = std::chrono::steady_clock::now() - t0;
    killer.join();
    ASSERT_TRUE(killer.killed()) << "the download ended before the server could be killed";

    EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(tu::exists(staging));
    EXPECT_EQ(tu::read_file(dst), "old content");
    EXPECT_EQ(tu::list_dir(dir), std::vector<std::string>{"big.bin"});
    if (tu::private_dirty_ratio()) {
        EXPECT_EQ(tu::dirty_ratio(), "33");
    }
    before.expect_same();
}

TEST_F(ServerDeath, KilledTftpdMidUploadTimesOutAndLeavesLocalFile)
{
    TFTPD_START(srv);
    tu::write_config(srv.port(), true, 512, 1, false, false);
    std::string local = dir + "/up.bin", content = tu::random_bytes(16 << 20, 6);
    tu::write_file(local, content);
    Resources before;

    Killer killer(srv.pid(), srv.path("up.bin"), 256 * 1024);
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_ext(local.c_str(), "tftp://127.0.0.1/up.bin", -1, 1, 2), -1);
    int err = errno;
    killer.join();
    ASSERT_TRUE(killer.killed()) << "the upload ended before the server could be killed";

    EXPECT_EQ(err, ETIMEDOUT) << strerror(err);
    EXPECT_TRUE(tu::read_file(local) == content);
    EXPECT_EQ(tu::list_dir(dir), std::vector<std::string>{"up.bin"});
    before.expect_same();
}

// The deterministic variant: the scripted server stops answering after two
// blocks. The blocks already received do not survive the failure.
TEST_F(ServerDeath, SilentServerMidDownload)
{
    std::string dst = dir + "/f.bin";
    tu::write_file(dst, "old content");
    tu::set_dirty_ratio("33");
    Resources before; // the server's own sockets are gone again when it is
    {
        fake::Server srv;
        tu::write_config(srv.port(), false, 0, 0, false, false);
        srv.start(fake::Script()
                      .expect()
                      .data(1, std::string(512, 'a'))
                      .expect()
                      .data(2, std::string(512, 'b'))
                      .expect()
                      .pause(3000));
        errno = 0;
        EXPECT_EQ(tftpc_copy_without_cache_ext(srv.config_url("f.bin").c_str(), dst.c_str(), -1, 1, 1), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        srv.finish();
        // ACK 1, ACK 2 and its one resend (retry 1 sends it twice).
        auto acks = srv.received(4);
        ASSERT_EQ(acks.size(), 3u);
        EXPECT_EQ(acks[2].block(), 2);
    }
    EXPECT_EQ(tu::read_file(dst), "old content");
    EXPECT_EQ(tu::list_dir(dir), std::vector<std::string>{"f.bin"});
    if (tu::private_dirty_ratio()) {
        EXPECT_EQ(tu::dirty_ratio(), "33");
    }
    before.expect_same();
}

TEST_F(ServerDeath, SilentServerMidUpload)
{
    std::string local = dir + "/u.bin", content = tu::random_bytes(5000, 9);
    tu::write_file(local, content);
    Resources before;
    {
        fake::Server srv;
        tu::write_config(srv.port(), false, 0, 0, false, false);
        srv.start(fake::Script().expect().ack(0).expect().ack(1).expect().pause(3000));
        errno = 0;
        EXPECT_EQ(tftpc_copy_without_cache_ext(local.c_str(), srv.config_url("u.bin").c_str(), -1, 1, 1), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        srv.finish();
        auto data = srv.received(3);
        ASSERT_EQ(data.size(), 3u); // DATA 1, DATA 2 and its resend
        EXPECT_EQ(data[2].block(), 2);
    }
    EXPECT_TRUE(tu::read_file(local) == content);
    before.expect_same();
}

class StorageFull : public ::testing::Test {
protected:
    void SetUp() override
    {
        th::reset();
        tftpc_set_mode(1);
    }
    void TearDown() override { tftpc_set_mode(1); }
};

// A 64 KiB tmpfs cannot hold a 256 KiB download: ENOSPC, the two space lines
// naming the storage (the path's first component), no staging file, the
// old destination intact.
TEST_F(StorageFull, DownloadFailsWithSpaceLinesAndKeepsDestination)
{
    tu::SmallFs fs("size=64k");
    if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    TFTPD_START(srv);
    tu::write_config(srv.port(), true, 1408, 1, false, false);
    tu::write_file(srv.path("big.bin"), tu::random_bytes(256 * 1024, 8));
    std::string dst = fs.dir() + "/big.bin";
    std::string old = tu::random_bytes(1000, 2);
    tu::write_file(dst, old);
    tu::set_dirty_ratio("33");
    Resources before;

    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/big.bin", dst.c_str(), -1, 1, 2), -1);
    EXPECT_EQ(errno, ENOSPC) << strerror(errno);

    const std::string &con = th::host().console;
    std::string line1 = "% The " + fs.name() + " space is not enough, or something is wrong.\n";
    std::string line2 = "% Please make sure that the " + fs.name() + " can be available!\n";
    size_t p1 = con.find(line1), p2 = con.find(line2);
    EXPECT_NE(p1, std::string::npos) << con;
    EXPECT_NE(p2, std::string::npos) << con;
    EXPECT_LT(p1, p2);
    EXPECT_EQ(tu::list_dir(fs.dir()), std::vector<std::string>{"big.bin"});
    EXPECT_TRUE(tu::read_file(dst) == old);
    if (tu::private_dirty_ratio()) {
        EXPECT_EQ(tu::dirty_ratio(), "33");
    }
    before.expect_same();
}

// Quiet mode: the same failure, the space lines go to the log instead.
TEST_F(StorageFull, QuietModeLogsTheSpaceLines)
{
    tu::SmallFs fs("size=64k");
    if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    TFTPD_START(srv);
    tu::write_config(srv.port(), true, 4096, 1, false, true);
    tu::write_file(srv.path("big.bin"), tu::random_bytes(200 * 1024, 8));
    std::string dst = fs.dir() + "/big.bin";
    tftpc_set_mode(0);
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/big.bin", dst.c_str(), -1, 1, 2), -1);
    EXPECT_EQ(errno, ENOSPC) << strerror(errno);
    EXPECT_EQ(th::host().console, "");
    EXPECT_TRUE(th::logged("% The " + fs.name() + " space is not enough, or something is wrong.\n"));
    EXPECT_TRUE(th::logged("% Please make sure that the " + fs.name() + " can be available!\n"));
    EXPECT_TRUE(tu::list_dir(fs.dir()).empty());
}

// A virtual file read into a full home: the open fails with ENOSPC and
// leaves neither its temporary file nor a staging file in the home.
TEST_F(StorageFull, VirtualFileReadIntoFullHome)
{
    tu::SmallFs fs("size=64k");
    if (!fs.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
    TFTPD_START(srv);
    tu::write_config(srv.port(), true, 4096, 1, false, false);
    tu::write_file(srv.path("big.bin"), tu::random_bytes(200 * 1024, 8));
    th::host().homes[0] = fs.dir();
    Resources before;
    errno = 0;
    EXPECT_EQ(tftpc_open_ext("tftp://127.0.0.1/big.bin", O_RDONLY, 1, 2, -1), -1);
    EXPECT_EQ(errno, ENOSPC) << strerror(errno);
    EXPECT_NE(th::host().console.find("% The " + fs.name() + " space is not enough"), std::string::npos);
    EXPECT_TRUE(tu::list_dir(fs.dir()).empty());
    before.expect_same();
}

} // namespace
