// Local attacks: another user of the same directory plants a link or a file
// at a name the library is about to write (a download's staging file
// _temp_<base>__, a virtual file's <home>/_tftpc_<pid>_<seq>), or the
// destination itself is a link. No write may be redirected through a link
// or mixed with what was there before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/vfs.h"
#include "support/test_host.h"
#include "support/tftpd.h"
#include "support/util.h"

namespace {

bool is_regular(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class LocalAttack : public ::testing::Test {
protected:
    void SetUp() override
    {
        th::reset();
        tftpc_set_mode(0);
        dir = tu::make_dir("attack");
        victim = dir + "/victim";
        tu::write_file(victim, "precious");
    }
    // The next virtual file's temporary name in home.
    std::string next_vf_name(const std::string &home) const
    {
        return home + "/_tftpc_" + std::to_string(getpid()) + "_" + std::to_string(tftpc_vf_seq);
    }
    std::string dir, victim;
    const std::string content = tu::random_bytes(3000, 21);
};

TEST_F(LocalAttack, LinkAtStagingNameIsNotFollowed)
{
    TFTPD_START(srv);
    tu::write_config(srv.port(), true, 1408, 1, false, false);
    tu::write_file(srv.path("a.bin"), content);
    std::string dst = dir + "/a.bin", staging = dir + "/_temp_a.bin__";
    // A link to an existing file, then one to a file that does not exist yet.
    for (std::string target : {victim, dir + "/created"}) {
        unlink(staging.c_str());
        ASSERT_EQ(symlink(target.c_str(), staging.c_str()), 0);
        ASSERT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/a.bin", dst.c_str(), -1, 1, 2), 0)
            << strerror(errno);
        EXPECT_TRUE(tu::read_file(dst) == content);
        EXPECT_TRUE(is_regular(dst));
        EXPECT_EQ(tu::read_file(victim), "precious");
        EXPECT_FALSE(tu::exists(dir + "/created"));
        EXPECT_FALSE(tu::exists(staging));
    }
}

TEST_F(LocalAttack, LeftoverAtStagingNameDoesNotPollute)
{
    TFTPD_START(srv);
    tu::write_config(srv.port(), true, 1408, 1, false, false);
    tu::write_file(srv.path("a.bin"), content);
    std::string dst = dir + "/a.bin", staging = dir + "/_temp_a.bin__";
    tu::write_file(staging, std::string(20000, 'J')); // longer than the new file
    ASSERT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/a.bin", dst.c_str(), -1, 1, 2), 0) << strerror(errno);
    EXPECT_TRUE(tu::read_file(dst) == content);
    EXPECT_FALSE(tu::exists(staging));

    // A directory there cannot be replaced: the download fails and the
    // destination stays as it is.
    tu::write_file(dst, "old content");
    ASSERT_EQ(mkdir(staging.c_str(), 0700), 0);
    EXPECT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/a.bin", dst.c_str(), -1, 1, 2), -1);
    EXPECT_EQ(tu::read_file(dst), "old content");
    rmdir(staging.c_str());
}

// rename() replaces the link itself; its target is never written.
TEST_F(LocalAttack, DestinationLinkIsReplacedNotFollowed)
{
    TFTPD_START(srv);
    tu::write_config(srv.port(), true, 1408, 1, false, false);
    tu::write_file(srv.path("a.bin"), content);
    std::string dst = dir + "/a.bin";
    ASSERT_EQ(symlink(victim.c_str(), dst.c_str()), 0);
    ASSERT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/a.bin", dst.c_str(), -1, 1, 2), 0) << strerror(errno);
    EXPECT_TRUE(is_regular(dst));
    EXPECT_TRUE(tu::read_file(dst) == content);
    EXPECT_EQ(tu::read_file(victim), "precious");

    // A failed download leaves the link and its target alone.
    unlink(dst.c_str());
    ASSERT_EQ(symlink(victim.c_str(), dst.c_str()), 0);
    EXPECT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/none.bin", dst.c_str(), -1, 1, 2), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_FALSE(is_regular(dst));
    EXPECT_EQ(tu::read_file(victim), "precious");
}

// A write file starts empty at a name of its own: a planted link or a
// leftover at the next name is skipped, not written through or uploaded.
TEST_F(LocalAttack, VirtualWriteFileIgnoresPlantedNames)
{
    TFTPD_START(srv);
    tu::write_config(srv.port(), true, 1408, 1, false, false);
    std::string home = tu::make_dir("home");
    th::host().homes[0] = home;
    const std::string data = "what the caller wrote";

    std::string name = next_vf_name(home);
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
    int fd = tftpc_open("tftp://127.0.0.1/w1.bin", O_WRONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(tftpc_write(fd, data.data(), data.size()), (ssize_t)data.size());
    ASSERT_EQ(tftpc_close(fd), 0) << strerror(errno);
    EXPECT_EQ(tu::read_file(victim), "precious");
    EXPECT_EQ(tu::read_file(srv.path("w1.bin")), data);

    name = next_vf_name(home);
    tu::write_file(name, std::string(5000, 'J'));
    fd = tftpc_open("tftp://127.0.0.1/w2.bin", O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_EQ(tftpc_write(fd, data.data(), data.size()), (ssize_t)data.size());
    ASSERT_EQ(tftpc_close(fd), 0) << strerror(errno);
    EXPECT_EQ(tu::read_file(srv.path("w2.bin")), data);
    EXPECT_EQ(tu::list_dir(home).size(), 2u); // only what was planted
}

// A read file is downloaded through its own staging name and renamed into
// place: a link at the next name is skipped, one at its staging name
// replaced; neither is followed.
TEST_F(LocalAttack, VirtualReadFileIgnoresPlantedLinks)
{
    TFTPD_START(srv);
    tu::write_config(srv.port(), true, 1408, 1, false, false);
    tu::write_file(srv.path("r.bin"), content);
    std::string home = tu::make_dir("home");
    th::host().homes[0] = home;
    std::string victim2 = dir + "/victim2";
    tu::write_file(victim2, "also precious");

    std::string name = next_vf_name(home);
    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0);
    std::string used = home + "/_tftpc_" + std::to_string(getpid()) + "_" + std::to_string(tftpc_vf_seq + 1);
    ASSERT_EQ(symlink(victim2.c_str(), (home + "/_temp_" + used.substr(home.size() + 1) + "__").c_str()), 0);
    int fd = tftpc_open("tftp://127.0.0.1/r.bin", O_RDONLY);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string got(content.size() + 10, '\0');
    ssize_t n = tftpc_read(fd, got.data(), got.size());
    ASSERT_EQ(n, (ssize_t)content.size());
    got.resize((size_t)n);
    EXPECT_TRUE(got == content);
    EXPECT_EQ(tftpc_close(fd), 0);
    EXPECT_EQ(tu::read_file(victim), "precious");
    EXPECT_EQ(tu::read_file(victim2), "also precious");
    EXPECT_EQ(tu::list_dir(home), std::vector<std::string>{name.substr(home.size() + 1)}); // the skipped link
}

} // namespace
