// Copy driver: request set-up, absolute and staging names, the access line,
// and the refusals that come before any transfer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "support/logging_test.h"
#include "support/test_host.h"
#include "support/util.h"

namespace {

using Lines = std::vector<std::string>;

using Copy = th::LoggingTest;

// Gives a request that is initialized apart from its destination. snprintf cuts an overlong name
// to the field and terminates it, so tests that need an unterminated field overwrite it
// themselves.
tftp_tran_t with_dst(const std::string &dst)
{
    tftp_tran_t r;
    tftp_tran_init(&r, -1, 1, 30, nullptr, 0);
    snprintf(r.dst_file, sizeof r.dst_file, "%s", dst.c_str());
    return r;
}

TEST_F(Copy, TranInitClearsAndStores)
{
    tftp_tran_t r;
    // Filled with a nonzero pattern first, so a byte that the initializer fails to clear shows up
    // in the comparison below.
    memset(&r, 0x5a, sizeof r);
    uint32_t size = 0;
    tftp_tran_init(&r, 7, 3, 11, &size, 1);
    EXPECT_EQ(r.vrf_index, 7);
    EXPECT_EQ(r.timeout, 3);
    EXPECT_EQ(r.retry, 11);
    EXPECT_EQ(r.file_size, &size);
    EXPECT_EQ(r.pretest, 1);
    tftp_tran_t z;
    memset(&z, 0, sizeof z);
    z.vrf_index = 7, z.timeout = 3, z.retry = 11, z.file_size = &size, z.pretest = 1;
    // The range ends with the first byte of pretest, leaving out whatever follows it in the
    // structure. Padding between earlier members is compared too, which is why z is zeroed before
    // its fields are set.
    EXPECT_EQ(memcmp(&r, &z, offsetof(tftp_tran_t, pretest) + 1), 0);
    tftp_tran_init(nullptr, 0, 0, 0, nullptr, 0); // no effect
}

TEST_F(Copy, AbsoluteDestination)
{
    // With a directory of "/" plus 100 characters and a joining slash, a 26-character name gives 1
    // + 100 + 1 + 26 = 128, the longest result accepted; 27 gives 129.
    const std::string d100(100, 'd'), f26(26, 'f'), f27(27, 'f');
    struct {
        std::string dst, cwd;
        int ret;
        std::string after;
    } cases[] = {
        {"a.bin", "/flash", 0, "/flash/a.bin"},
        {"a.bin", "/", 0, "/a.bin"},
        {"sub/a.bin", "/flash/", 0, "/flash//sub/a.bin"},
        {"/abs/a.bin", "/flash", 0, "/abs/a.bin"},
        {f26, "/" + d100, 0, "/" + d100 + "/" + f26}, // exactly 128
        {f27, "/" + d100, -1, f27},                   // 129: left as it was
        {"", "/flash", -1, ""},
    };
    for (const auto &c : cases) {
        // The log is compared as a complete list, so lines from the previous row have to go first.
        th::reset();
        tftp_tran_t r = with_dst(c.dst);
        EXPECT_EQ(tftp_get_absolute_patch_file(&r, c.cwd.c_str()), c.ret) << c.dst;
        EXPECT_EQ(std::string(r.dst_file), c.after);
        // An empty destination is refused as well, but the length message belongs to the overlong
        // case.
        if (c.ret != 0 && !c.dst.empty()) {
            EXPECT_EQ(th::log_texts(), Lines{"the length of absolute dest file is longer than 128\n"});
        }
    }
    tftp_tran_t r = with_dst("a");
    EXPECT_EQ(tftp_get_absolute_patch_file(&r, nullptr), -1);
    EXPECT_EQ(tftp_get_absolute_patch_file(nullptr, "/"), -1);
}

// The staging file sits in the destination's own directory and is named "_temp_" + base + "__". A
// destination ending in a slash has an empty base and is still accepted here.
TEST_F(Copy, StagingName)
{
    // The full staging name would take 119 + 6 + 6 + 2 = 133 characters. Cut to 128, it keeps 9
    // after the directory, "_temp_abc", while base_name still holds all of "abcdef".
    const std::string d118 = "/" + std::string(117, 'd') + "/"; // 119 with both slashes
    const std::string long_dst = d118 + "abcdef";                // 125 characters
    struct {
        std::string dst, temp, base;
    } cases[] = {
        {"/flash/cfg/a.bin", "/flash/cfg/_temp_a.bin__", "a.bin"},
        {"/flash/a.bin", "/flash/_temp_a.bin__", "a.bin"},
        {"a.bin", "_temp_a.bin__", "a.bin"},
        {"/flash/", "/flash/_temp___", ""},
        {long_dst, (d118 + "_temp_abcdef__").substr(0, 128), "abcdef"},
    };
    for (const auto &c : cases) {
        th::reset();
        tftp_tran_t r = with_dst(c.dst);
        ASSERT_EQ(tftp_get_temp_patch_file(&r), 0) << c.dst;
        EXPECT_EQ(std::string(r.temp_file), c.temp);
        EXPECT_EQ(std::string(r.base_name), c.base);
        EXPECT_EQ(th::log_texts(), Lines{"temp_patch_file = " + c.temp + "\n"});
    }
    EXPECT_EQ(long_dst.size(), 125u);
    tftp_tran_t r = with_dst("");
    EXPECT_EQ(tftp_get_temp_patch_file(&r), -1);
    EXPECT_EQ(tftp_get_temp_patch_file(nullptr), -1);
    // A destination field without a terminator is refused, not read past.
    memset(r.dst_file, 'x', sizeof r.dst_file);
    EXPECT_EQ(tftp_get_temp_patch_file(&r), -1);
    EXPECT_EQ(tftp_get_absolute_patch_file(&r, "/"), -1);
    // Discards lines logged by the calls above, so the empty log at the end speaks for the two
    // refused copies alone.
    th::reset();
    errno = 0;
    EXPECT_EQ(tftp_copy_from_tftp_to_other(&r), -1);
    EXPECT_EQ(errno, EINVAL);
    // Restores a valid destination, so the next refusal can only be due to the unterminated
    // source.
    r = with_dst("/f");
    memset(r.src_file, 'x', sizeof r.src_file);
    EXPECT_EQ(tftp_copy_from_tftp_to_other(&r), -1);
    EXPECT_TRUE(th::host().logs.empty());
}

TEST_F(Copy, AccessLine)
{
    sockaddr_storage s{};
    auto &a4 = reinterpret_cast<sockaddr_in &>(s);
    a4.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &a4.sin_addr);
    tftp_print_cli(s, "a.bin");
    // The same storage is reused for another family, so the bytes of the IPv4 address are cleared
    // first.
    memset(&s, 0, sizeof s);
    auto &a6 = reinterpret_cast<sockaddr_in6 &>(s);
    a6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &a6.sin6_addr);
    tftp_print_cli(s, "a.bin");
    memset(&s, 0, sizeof s); // any other family is read as IPv6
    tftp_print_cli(s, "x");
    EXPECT_EQ(th::log_texts(), (Lines{"Accessing tftp://192.0.2.1/a.bin...\n",
                                      "Accessing tftp://[2001:db8::1]/a.bin...\n", "Accessing tftp://[::]/x...\n"}));
}

TEST_F(Copy, RefusedBeforeAnyTransfer)
{
    tftp_tran_t r;
    tftp_tran_init(&r, -1, 1, 30, nullptr, 0);
    char url[] = "tftp://192.0.2.1/a", blank[] = "   ", blank2[] = " ", empty[] = "";

    // A marker that shows which refusals leave errno alone: null arguments and a pair without a
    // URL do, while an empty file name sets EINVAL.
    errno = 1234;
    EXPECT_EQ(tftp_copy(nullptr, url, &r), -1);
    EXPECT_EQ(tftp_copy(url, nullptr, &r), -1);
    EXPECT_EQ(errno, 1234);
    EXPECT_TRUE(th::host().logs.empty());

    EXPECT_EQ(tftp_copy(blank, blank2, &r), -1);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(th::log_texts(), Lines{"error:after tftp no URL\n"});

    th::reset();
    EXPECT_EQ(tftp_copy(empty, url, &r), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(th::log_texts(),
              (Lines{"Error: File name can't be space.\n", "tftp get other file fail\n"}));

    // The URL's host is a name, not a numeric address, and the copy is refused with EINVAL.
    char bad[] = "tftp://server/a", local[] = "/f";
    errno = 0;
    EXPECT_EQ(tftp_copy(local, bad, &r), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Changes the process-wide working directory so that a relative name becomes too long once made
// absolute.
TEST_F(Copy, LongRelativeDestinationFailsBeforeTransfer)
{
    std::string dir = tu::make_dir(std::string(60, 'c'));
    char cwd[256];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Keeps the subtraction below from wrapping around, as it is done in size_t. A directory of
    // 100 characters gets a name of 28, and 100 + 1 + 28 = 129, one over the limit.
    ASSERT_LT(dir.size(), 120u);
    std::string rel(129 - dir.size() - 1, 'r'); // "<dir>/<rel>" is 129 characters
    std::vector<char> d(rel.begin(), rel.end());
    d.push_back('\0');
    char url[] = "tftp://127.0.0.1/a";
    tftp_tran_t r;
    tftp_tran_init(&r, -1, 1, 30, nullptr, 0);
    errno = 1234;
    int ret = tftp_copy(d.data(), url, &r);
    // Saved at once because the chdir that follows may change errno.
    int e = errno;
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(e, 1234);
    EXPECT_TRUE(th::logged("the length of absolute dest file is longer than 128\n"));
    EXPECT_TRUE(th::logged("tftp get absolute patch file fail\n"));
    // Neither a staging file nor a destination was left in the directory.
    EXPECT_TRUE(tu::list_dir(dir).empty());
}

TEST_F(Copy, StagingNameThatWouldBeTheDestinationIsRefused)
{
    // Cut to 128 characters, "/" + "_temp_" + base equals "/" + base when
    // the base repeats "_temp_": the staging file would be the destination.
    std::string rep;
    while (rep.size() < 200) rep += "_temp_";
    // The base is 127 characters of the repeated "_temp_". Putting "_temp_" in front shifts it by
    // exactly one period, so the first 128 characters of the staging name match the destination,
    // and the closing "__" is cut off.
    std::string dst = "/" + rep.substr(0, 127);
    ASSERT_EQ(dst.size(), 128u);
    std::vector<char> d(dst.begin(), dst.end());
    d.push_back('\0');
    char url[] = "tftp://127.0.0.1/a";
    tftp_tran_t r;
    tftp_tran_init(&r, -1, 1, 30, nullptr, 0);
    errno = 0;
    EXPECT_EQ(tftp_copy(d.data(), url, &r), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The request still holds the colliding name after the refusal, which confirms that the
    // collision and not some other check stopped the copy.
    EXPECT_EQ(std::string(r.temp_file), dst);
    EXPECT_TRUE(th::logged("tftp get temp patch file fail\n"));
    EXPECT_FALSE(th::logged("tftp receive file fail\n")); // no transfer was tried
    EXPECT_FALSE(tu::exists(dst));
}

} // namespace
