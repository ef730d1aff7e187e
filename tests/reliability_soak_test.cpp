// A long mixed run: a few hundred downloads, uploads, pretests and virtual
// files, half of them failing (names the real server does not have, a
// server that never answers, refused arguments), must end with as many open
// descriptors as it began with, no counted block in use, and no file left
// behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/vfs.h"
#include "engine/mem.h"
#include "support/test_host.h"
#include "support/tftpd.h"
#include "support/silent_server.h"
#include "support/util.h"

namespace {

TEST(Soak, MixedRunLeavesNothingBehind)
{
    th::reset();
    tftpc_set_mode(0);
    TFTPD_START(srv);
    tu::SilentServer silent;
    std::string dir = tu::make_dir("soak"), home = tu::make_dir("home");
    th::host().homes[3] = home;
    const std::string content = tu::random_bytes(5000, 31);
    tu::write_file(srv.path("s.bin"), content);
    std::string local = dir + "/up.bin";
    tu::write_file(local, content);
    std::string dst = dir + "/got.bin";

    auto real = [&] { tu::write_config(srv.port(), true, 1408, 1, false, false); };
    auto mute = [&] { tu::write_config(silent.port, true, 1408, 1, false, false); };

    const int fds = tu::fd_count();
    const uint32_t in_use = g_mem_stat.allocs - g_mem_stat.frees;
    int ok = 0, failed = 0;
    auto count = [&](bool success) { (success ? ok : failed)++; };

    for (int i = 0; i < 30; i++) {
        std::string up = "tftp://127.0.0.1/up" + std::to_string(i) + ".bin";
        real();
        // Downloads: present, missing, and a refused timeout.
        count(tftpc_copy_without_cache_ext("tftp://127.0.0.1/s.bin", dst.c_str(), -1, 1, 2) == 0);
        count(tftpc_copy_without_cache_ext("tftp://127.0.0.1/none.bin", dst.c_str(), -1, 1, 2) == 0);
        count(tftpc_copy_without_cache_ext("tftp://127.0.0.1/s.bin", dst.c_str(), -1, 31, 2) == 0);
        // Upload, and one of a local file that does not exist.
        count(tftpc_copy_without_cache_ext(local.c_str(), up.c_str(), -1, 1, 2) == 0);
        count(tftpc_copy_without_cache_ext((dir + "/absent").c_str(), up.c_str(), -1, 1, 2) == 0);
        // Pretests.
        unsigned size = 0;
        count(tftpc_copy_without_cache_pretest("tftp://127.0.0.1/s.bin", dst.c_str(), -1, 1, 2, &size) == 0);
        count(tftpc_copy_without_cache_pretest("tftp://127.0.0.1/none.bin", dst.c_str(), -1, 1, 2, &size) == 0);
        // Virtual files: read, write, and a read of a missing name.
        int fd = tftpc_open_ext("tftp://127.0.0.1/s.bin", O_RDONLY, 1, 2, -1);
        count(fd >= 0);
        if (fd >= 0) {
            char b[64];
            EXPECT_EQ(tftpc_read(fd, b, sizeof b), (ssize_t)sizeof b);
            EXPECT_EQ(tftpc_close(fd), 0);
        }
        fd = tftpc_open(up.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
        count(fd >= 0);
        if (fd >= 0) {
            EXPECT_EQ(tftpc_write(fd, "vf", 2), 2);
            EXPECT_EQ(tftpc_close(fd), 0);
        }
        count(tftpc_open_ext("tftp://127.0.0.1/none.bin", O_RDONLY, 1, 2, -1) >= 0);
        // A write file whose upload at close the server refuses.
        fd = tftpc_open("tftp://127.0.0.1/../escape.bin", O_WRONLY);
        EXPECT_GE(fd, 0) << strerror(errno);
        if (fd >= 0) {
            EXPECT_EQ(tftpc_write(fd, "vf", 2), 2);
            count(tftpc_close(fd) == 0);
        }

        // The silent server: every wait times out at once (timeout 0).
        mute();
        const std::string gone = "tftp://" + silent.host + "/s.bin";
        const std::string gone_up = "tftp://" + silent.host + "/up" + std::to_string(i) + ".bin";
        count(tftpc_copy_without_cache_ext(gone.c_str(), dst.c_str(), -1, 0, 1) == 0);
        count(tftpc_copy_without_cache_ext(local.c_str(), gone_up.c_str(), -1, 0, 1) == 0);
        count(tftpc_copy_without_cache_pretest(gone.c_str(), dst.c_str(), -1, 0, 1, &size) == 0);
        count(tftpc_open_ext(gone.c_str(), O_RDONLY, 0, 1, -1) >= 0);
        silent.drain();
        th::host().logs.clear(); // keep the recorded log small
    }
    printf("%d calls succeeded, %d failed\n", ok, failed);
    EXPECT_GE(ok + failed, 400);
    EXPECT_GE(failed, (ok + failed) / 2 - 10);
    EXPECT_EQ(tu::fd_count(), fds);
    EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, in_use);
    EXPECT_EQ(g_mem_stat.allocs - g_mem_stat.frees, 0u); // "In Use" of the memory report
    EXPECT_EQ(tftpc_vfi_num, 0);
    EXPECT_EQ(tftpc_vf_list.next, &tftpc_vf_list);
    EXPECT_EQ(tu::list_dir(dir), (std::vector<std::string>{"got.bin", "up.bin"}));
    EXPECT_TRUE(tu::list_dir(home).empty());
    EXPECT_TRUE(tu::read_file(dst) == content);
}

} // namespace
