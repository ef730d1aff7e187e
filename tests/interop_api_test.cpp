// The public calls end to end against in.tftpd on loopback.
#include <fcntl.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "api/vfs.h"
#include "config/config.h"
#include "engine/mem.h"
#include "support/call_test.h"
#include "support/pretest.h"
#include "support/test_host.h"
#include "support/tftpd.h"
#include "support/util.h"

namespace {

using Lines = std::vector<std::string>;

// Each test starts its own server and writes its port to the configuration before the first
// library call. The URLs carry no port, so the configuration is how the library learns where to
// connect.
class Interop : public tu::CallTest {
protected:
    Interop() : CallTest("local", 3) {}
};

TEST_F(Interop, CopyDownloadAndUploadByteIdentical)
{
    TFTPD_START(srv);
    tu::write_config(srv.port());
    // Sizes around the block sizes that matter: empty, a multiple of the
    // negotiated 1408, and a larger odd size.
    for (size_t size : {size_t(0), size_t(1408 * 3), size_t(200000 + 7)}) {
        SCOPED_TRACE(size);
        // The second argument changes with the size, so no two passes use the same one. 4224 bytes
        // are exactly three 1408-byte blocks, and TFTP then needs an empty fourth block to mark
        // the end. 200007 bytes are 142 full blocks and a last one of 71.
        std::string content = tu::random_bytes(size, (uint32_t)size + 1);
        tu::write_file(srv.path("down.bin"), content);
        // Existing content makes the empty size meaningful: the download must still replace the
        // file, leaving it with no bytes.
        tu::write_file(path("down.bin"), "previous content");
        ASSERT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/down.bin", path("down.bin").c_str(), -1, 2, 5), 0)
            << tftpc_strerror();
        EXPECT_EQ(tu::read_file(path("down.bin")), content);
        EXPECT_EQ(tu::list_dir(dir_), Lines{"down.bin"}); // the staging file is gone

        // The upload source stays out of dir_, because the next pass expects down.bin to be the
        // sole entry there.
        std::string up = tu::tmpdir() + "/up.bin";
        tu::write_file(up, content);
        ASSERT_EQ(tftpc_copy_without_cache(up.c_str(), "tftp://127.0.0.1/up.bin", -1), 0)
            << tftpc_strerror();
        EXPECT_EQ(tu::read_file(srv.path("up.bin")), content);
        EXPECT_TRUE(th::logged("Transmission finished, file length " + std::to_string(size) + " bytes.\n"));
    }
    // Position 0 means the console output begins with this hint; finding it further on would fail.
    EXPECT_EQ(th::host().console.find("Press Ctrl+C to quit\n"), 0u);
}

TEST_F(Interop, CopyOverIpv6)
{
    tftpd::Options six;
    six.ipv6 = true;
    TFTPD_START(srv, six);
    tu::write_config(srv.port());
    std::string content = tu::random_bytes(5000);
    tu::write_file(srv.path("six.bin"), content);
    // The brackets separate the address's own colons from the rest of the URL, and the logged URL
    // below keeps them.
    ASSERT_EQ(tftpc_copy_without_cache("tftp://[::1]/six.bin", path("six.bin").c_str(), -1), 0) << tftpc_strerror();
    EXPECT_EQ(tu::read_file(path("six.bin")), content);
    EXPECT_TRUE(th::logged("Accessing tftp://[::1]/six.bin...\n"));
}

TEST_F(Interop, MissingRemoteFileKeepsDestination)
{
    TFTPD_START(srv);
    tu::write_config(srv.port());
    tu::write_file(path("keep.bin"), "mine");
    // Cleared first so that the EPROTO below can only come from this call.
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache("tftp://127.0.0.1/absent.bin", path("keep.bin").c_str(), -1), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(tu::read_file(path("keep.bin")), "mine");
    // The failed download must also leave no staging file beside the untouched destination.
    EXPECT_EQ(tu::list_dir(dir_), Lines{"keep.bin"});
}

TEST_F(Interop, PretestReturnsServerTsize)
{
    TFTPD_START(srv);
    tu::write_config(srv.port());
    tu::write_file(srv.path("sized.bin"), tu::random_bytes(123457));
    // 123457 is 241 blocks of 512 bytes plus 65, so a size rounded to whole blocks would not
    // match.
    tu::expect_pretest_size("tftp://127.0.0.1/sized.bin", dir_, 123457);
}

TEST_F(Interop, VirtualFileRead)
{
    TFTPD_START(srv);
    tu::write_config(srv.port());
    std::string content = tu::random_bytes(30000);
    tu::write_file(srv.path("v.bin"), content);
    // A link planted at the name the open would use is skipped, neither
    // followed nor removed.
    std::string victim = tu::tmpdir() + "/victim";
    tu::write_file(victim, "untouched");
    // The local copy is named from the process id and a sequence number. Both names must be worked
    // out before the open, which advances tftpc_vf_seq: if it is 7, the link is planted at the
    // name ending in 7 and the open has to settle on 8.
    const std::string prefix = home_ + "/_tftpc_" + std::to_string(getpid()) + "_";
    std::string planted = prefix + std::to_string(tftpc_vf_seq);
    std::string name = prefix + std::to_string(tftpc_vf_seq + 1);
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);

    int fd = tftpc_open("tftp://127.0.0.1/v.bin", O_RDONLY);
    ASSERT_GE(fd, 0) << tftpc_strerror();
    struct stat st;
    // lstat examines the entry itself. With stat, a link would be followed and the two type checks
    // could not tell a link from a regular file.
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u); // the local copy is private
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tu::read_file(victim), "untouched");
    std::string got;
    char b[4096];
    // Declared outside the loop because both end of file and an error stop it; the check for 0
    // afterwards tells them apart.
    ssize_t n;
    while ((n = tftpc_read(fd, b, sizeof b)) > 0) got.append(b, (size_t)n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(got, content);
    EXPECT_EQ(tftpc_close(fd), 0);
    EXPECT_FALSE(tu::exists(name));
    // The close removes just its own copy, so the planted link has to go before home_ can be
    // expected empty.
    unlink(planted.c_str());
    EXPECT_TRUE(tu::list_dir(home_).empty());
    unlink(victim.c_str());
}

TEST_F(Interop, VirtualFileWrittenAndUploadedAtClose)
{
    TFTPD_START(srv);
    tu::write_config(srv.port());
    std::string content = tu::random_bytes(50001, 9);
    int fd = tftpc_open("tftp://127.0.0.1/w.bin", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (size_t off = 0; off < content.size(); off += 7000) {
        // The last piece is shorter: 50001 bytes make seven writes of 7000 and one of 1001.
        size_t len = std::min<size_t>(7000, content.size() - off);
        ASSERT_EQ(tftpc_write(fd, content.data() + off, len), (ssize_t)len);
    }
    EXPECT_FALSE(tu::exists(srv.path("w.bin"))); // nothing before the close
    // The upload runs inside the close, so a failed transfer shows up in this result and not in
    // the earlier writes.
    ASSERT_EQ(tftpc_close(fd), 0) << tftpc_strerror();
    EXPECT_EQ(tu::read_file(srv.path("w.bin")), content);
    EXPECT_TRUE(tu::list_dir(home_).empty());
}

TEST_F(Interop, OutOfBandUsesManagementVrf)
{
    // On Linux a VRF is a device: the management VRF's index binds the
    // socket to that device, here loopback, whatever VRF the caller wants.
    TFTPD_START(srv);
    tu::write_config(srv.port());
    tu::write_file(srv.path("o.bin"), "oob");
    th::host().vrfs[TFTPC_MGMT_VRF_NAME] = (int)if_nametoindex("lo");
    int fd = oobtftpc_open("tftp://127.0.0.1/o.bin", O_RDONLY);
    ASSERT_GE(fd, 0) << tftpc_strerror();
    char b[8];
    // The buffer is larger than the file, so the read returns the three bytes available instead of
    // filling it.
    EXPECT_EQ(oobtftpc_read(fd, b, sizeof b), 3);
    EXPECT_EQ(oobtftpc_close(fd), 0);
    EXPECT_TRUE(th::logged("MGMT vrf is " + std::to_string(if_nametoindex("lo")) + "\n"));

    // An index the stack does not know: the binding, before any request
    // goes out, and the open fail before anything is created.
    th::host().vrfs[TFTPC_MGMT_VRF_NAME] = 4242;
    errno = 0;
    fd = oobtftpc_open_ext("tftp://127.0.0.1/o.bin", O_RDONLY, 1, 3);
    // errno is checked straight after the open, before another call can change it.
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(fd, -1);
    EXPECT_TRUE(th::logged("set vrf option IP_VRF_INCOMING error.\n"));
    // The checks above do not stop the test, so a descriptor that was opened against expectation
    // is closed here.
    if (fd >= 0) oobtftpc_close(fd);
    EXPECT_TRUE(tu::list_dir(home_).empty());
}

} // namespace
