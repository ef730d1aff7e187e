/*
 * Exercises reading the client's configuration record into global settings, the mode and debug
 * setters, the builder of paths under TMPDIR and the record-lock wrapper. A typical Config test
 * writes a file with the tu helpers, calls tftpc_read_config and compares its return value and the
 * tftpc_* globals with the expected ones. Those globals, the TMPDIR variable and the captured log
 * lines are process-wide, so fixtures and scoped objects put them into a known state around a
 * test. Lock tests pair the code under test with a LockHolder, which must release before a blocked
 * reader can be joined.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "config/config.h"
#include "support/lock_holder.h"
#include "support/test_host.h"
#include "support/util.h"

namespace {

using tu::LockHolder;

// Runs fn on a thread while holder keeps its lock; true when fn returned
// within ms. The lock is then released and fn allowed to finish.
template <typename Fn>
bool finishes_while_held(Fn fn, LockHolder &holder, int ms)
{
    // Written by the worker and polled by the caller, so it has to be atomic.
    std::atomic<bool> done{false};
    std::thread t([&] {
        fn();
        done = true;
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The limit is an upper bound: a quick fn ends the wait within about 10 ms, while a blocked
    // one uses up the whole of ms.
    while (!done && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Sampled before the release. Read afterwards, a call that had been blocked could finish in
    // between and be reported as early.
    bool early = done;
    // Must come before the join: an fn still waiting for the lock would otherwise keep join() from
    // returning.
    holder.release();
    t.join();
    return early;
}

// Replaces TMPDIR for the length of a scope; a null value removes the variable. Nested objects
// unwind in reverse order, so an inner one restores the outer one's value first.
struct ScopedTmpdir {
    // Copied into a string because the pointer from getenv may stop being valid once setenv or
    // unsetenv runs. The member initializer runs before the constructor body changes the variable.
    std::string saved = getenv("TMPDIR") ? getenv("TMPDIR") : "";
    explicit ScopedTmpdir(const char *value)
    {
        if (value)
            setenv("TMPDIR", value, 1);
        else
            unsetenv("TMPDIR");
    }
    ~ScopedTmpdir() { setenv("TMPDIR", saved.c_str(), 1); }
};

// Starts a test with logging off, a zeroed record and no config file, so what a test sees comes
// from its own writes.
class Config : public ::testing::Test {
protected:
    void SetUp() override
    {
        th::reset();
        tftpc_debug(0);
        memset(&tftpc_cfg, 0, sizeof tftpc_cfg);
        tu::remove_config();
    }
    // The mode is a global that outlives the test; SetMode relies on finding it at 1 when it
    // starts.
    void TearDown() override
    {
        tftpc_debug(0);
        tftpc_set_mode(1);
    }
    // Argument order is support, timeout, blksize, port, whereas tu::write_config takes port,
    // option, blksize, timeout. Mixing the two up still compiles.
    static void expect_settings(int support, int timeout, int blksize, int port)
    {
        EXPECT_EQ(tftpc_opt_support, support);
        EXPECT_EQ(tftpc_timeout, timeout);
        EXPECT_EQ(tftpc_blksize, blksize);
        EXPECT_EQ(tftpc_port, port);
    }
};

TEST_F(Config, MissingFileGivesDefaultsAndLeavesRecord)
{
    // A previous read left other values behind; they must all be reset.
    tu::write_config(2000, true, 512, 9);
    ASSERT_EQ(tftpc_read_config(), 0);
    tu::remove_config();
    // A marker in the raw record: it would be lost if the failed read cleared or refilled the
    // structure.
    tftpc_cfg.port = 1234;
    EXPECT_EQ(tftpc_read_config(), -1);
    expect_settings(1, 5, 1408, 69);
    EXPECT_EQ(tftpc_cfg.port, 1234); // untouched: the caller clears it
}

// Accepted ranges are 1 to 60 for the timeout, 1 to 4096 for the block size and 1025 to 65534 for
// the port. Fields are judged separately: the last row keeps 30 and 512 although its port falls
// back to 69. That port, -70000, would become 61072 if cut to 16 bits and pass, so the check has
// to look at the full integer.
TEST_F(Config, ValuesAndRanges)
{
    struct Case {
        int timeout, blksize, port;
        int want_timeout, want_blksize, want_port;
    } cases[] = {
        {0, 5000, 69, 5, 1408, 69},
        {60, 4096, 65534, 60, 4096, 65534},
        {61, 4097, 65535, 5, 1408, 69},
        {1, 1, 1025, 1, 1, 1025},
        {-1, -1, 1024, 5, 1408, 69},
        {30, 512, -70000, 30, 512, 69},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.timeout << "/" << c.blksize << "/" << c.port);
        tu::write_config(c.port, true, c.blksize, c.timeout);
        EXPECT_EQ(tftpc_read_config(), 0);
        expect_settings(1, c.want_timeout, c.want_blksize, c.want_port);
    }
}

// The first read loads 9 and 512, so finding 5 and 1408 later proves the second read reset them.
// The port does not depend on the option and still follows the file.
TEST_F(Config, OptionOffKeepsTimeoutAndBlksizeDefaults)
{
    tu::write_config(2000, true, 512, 9);
    ASSERT_EQ(tftpc_read_config(), 0);
    tu::write_config(3000, false, 512, 30);
    EXPECT_EQ(tftpc_read_config(), 0);
    expect_settings(0, 5, 1408, 3000);
}

TEST_F(Config, RecordImageIsReadAsIs)
{
    tftpc_cfg_t c = tu::blank_config();
    auto *sin = reinterpret_cast<sockaddr_in *>(&c.source_addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(4000);
    sin->sin_addr.s_addr = htonl(0x7f000001);
    c.source_ifindex = 7;
    c.stat_on = 1;
    c.port = 1100;
    tu::write_config(c);
    ASSERT_EQ(tftpc_read_config(), 0);
    // Compares the whole structure byte for byte, padding included, so the record has to be loaded
    // as a raw image.
    EXPECT_EQ(memcmp(&tftpc_cfg, &c, sizeof c), 0);
}

TEST_F(Config, LongFileReadsFirst152Bytes)
{
    tftpc_cfg_t c = tu::blank_config();
    c.port = 5000;
    c.timeout = 10;
    std::string image(reinterpret_cast<const char *>(&c), sizeof c);
    tu::write_config(c);
    // Adds 48 bytes of 0x7f after the record; the read must still succeed and take its settings
    // from the record alone.
    tu::write_file(tu::config_path(), image + std::string(48, '\x7f'));
    EXPECT_EQ(tftpc_read_config(), 0);
    expect_settings(1, 10, 1408, 5000);
}

TEST_F(Config, ShortFileDerivesFromWhatWasRead)
{
    // 140 bytes end after `timeout`: blksize and port keep the record's old values.
    tftpc_cfg_t c = tu::blank_config();
    c.timeout = 7;
    c.blksize = 3000; // not in the file
    tu::write_config(c);
    std::string image(reinterpret_cast<const char *>(&c), 140);
    tu::write_file(tu::config_path(), image);
    // Chosen to differ both from the defaults and from the 3000 in the unwritten part, so the
    // source of each result can be told apart. The read returns -1, yet the timeout of 7 that did
    // arrive is applied.
    tftpc_cfg.blksize = 1000;
    tftpc_cfg.port = 3000;
    EXPECT_EQ(tftpc_read_config(), -1);
    expect_settings(1, 7, 1000, 3000);

    tu::write_file(tu::config_path(), "");
    // Without this the values kept from the previous read would show through; with a zeroed record
    // an empty file yields the defaults.
    memset(&tftpc_cfg, 0, sizeof tftpc_cfg);
    EXPECT_EQ(tftpc_read_config(), -1);
    expect_settings(1, 5, 1408, 69);
}

// SetUp switched logging off, so the two lines can appear only if the read applies the file's log
// flag before it logs. The second half checks that a file with the flag off produces no lines.
TEST_F(Config, LogLinesFollowTheLogSwitchJustRead)
{
    tu::write_config(2000, true, 512, 9, false, /*log=*/true);
    ASSERT_EQ(tftpc_read_config(), 0);
    ASSERT_EQ(th::host().logs.size(), 2u);
    EXPECT_EQ(th::host().logs[0].text, "read config support 1 blk 512 timeout 9\n");
    EXPECT_EQ(th::host().logs[1].text, "read config tftp client used port 2000\n");
    const auto &l = th::host().logs[0];
    EXPECT_EQ(l.level, 7);
    EXPECT_EQ(l.module, "TFTP");
    EXPECT_EQ(l.tag, "DEBUG");
    EXPECT_EQ(l.flag, 2);

    th::reset();
    tu::write_config(2000, true, 512, 9, false, /*log=*/false);
    ASSERT_EQ(tftpc_read_config(), 0);
    EXPECT_TRUE(th::host().logs.empty());
}

TEST_F(Config, NoTmpdirFindsNoFile)
{
    tu::write_config(2000, true, 512, 9);
    // No file will be found to turn logging on, so it is switched on here to make the path failure
    // visible. The config file does exist; without TMPDIR its path cannot be built.
    tftpc_debug(1);
    ScopedTmpdir none(nullptr);
    EXPECT_EQ(tftpc_read_config(), -1);
    expect_settings(1, 5, 1408, 69);
    EXPECT_TRUE(th::logged("make /app/tftpc/tftpc_config.dat path fail\n"));
}

// Uses a generous 5000 ms where the read should succeed at once, and a short 300 ms where it
// should block, since the second case waits out its whole limit.
TEST_F(Config, ReadWaitsForAnExclusiveLockButNotASharedOne)
{
    tu::write_config(2000, true, 512, 9);
    int result = 99;
    auto read = [&] { result = tftpc_read_config(); };
    {
        LockHolder shared(tu::config_path(), F_RDLCK);
        ASSERT_TRUE(shared.locked);
        EXPECT_TRUE(finishes_while_held(read, shared, 5000)); // readers share the file
    }
    LockHolder writer(tu::config_path(), F_WRLCK);
    ASSERT_TRUE(writer.locked);
    // The helper releases the writer and joins the thread before returning, so the read has
    // completed when its result is examined below.
    EXPECT_FALSE(finishes_while_held(read, writer, 300));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(tftpc_port, 2000);
}

TEST_F(Config, SetMode)
{
    // Every test of this binary leaves the mode at its load value 1.
    EXPECT_EQ(tftpc_mode, 1);
    // The refusal message is checked through the log, which needs the debug switch on.
    tftpc_debug(1);
    for (int bad : {2, -1, INT_MIN}) {
        EXPECT_EQ(tftpc_set_mode(bad), -1);
        EXPECT_EQ(tftpc_mode, 1);
    }
    EXPECT_EQ(th::log_count("mode is error.\n"), 3);
    EXPECT_EQ(tftpc_set_mode(0), 0);
    EXPECT_EQ(tftpc_mode, 0);
    // Refused while the mode is 0, which shows that a bad value keeps the current mode and does
    // not fall back to 1.
    EXPECT_EQ(tftpc_set_mode(7), -1);
    EXPECT_EQ(tftpc_mode, 0);
    EXPECT_EQ(tftpc_set_mode(1), 0);
    EXPECT_EQ(tftpc_mode, 1);
}

// The call returns its argument unchanged but keeps the low byte, read back as unsigned: 0x101
// stores 1, 0x1ff stores 255, and 0x200 stores 0, so a nonzero argument can leave the switch off.
TEST_F(Config, DebugSwitchStoresLowByte)
{
    EXPECT_EQ(tftpc_debug_is_open(), 0);
    EXPECT_EQ(tftpc_debug(0x101), 0x101);
    EXPECT_EQ(debug_tftpc, 1);
    EXPECT_EQ(tftpc_debug_is_open(), 1);
    EXPECT_EQ(tftpc_debug(0x1ff), 0x1ff);
    EXPECT_EQ(tftpc_debug_is_open(), 255);
    EXPECT_EQ(tftpc_debug(0x200), 0x200);
    EXPECT_EQ(tftpc_debug_is_open(), 0);
}

// ---- Paths and locks --------------------------------------------------------

class MakePath : public ::testing::Test {
protected:
    std::string base;
    void SetUp() override { base = tu::make_dir("mp"); }
};

TEST_F(MakePath, CreatesTheLastDirectoryLevelOnly)
{
    char buf[129];
    // Made by hand because the builder adds just the directory that directly holds the file.
    mkdir((base + "/app").c_str(), 0755);
    ScopedTmpdir t(base.c_str());
    ASSERT_EQ(tftpc_make_path(buf, sizeof buf, "/app/tftpc/tftpc_stat.dat"), buf);
    EXPECT_EQ(std::string(buf), base + "/app/tftpc/tftpc_stat.dat");
    struct stat st;
    ASSERT_EQ(stat((base + "/app/tftpc").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(tu::exists(base + "/app/tftpc/tftpc_stat.dat")); // only the directory

    // Already there: built again without a mkdir.
    ASSERT_EQ(tftpc_make_path(buf, sizeof buf, "/app/tftpc/tftpc_stat.dat"), buf);

    // A missing intermediate level is not created.
    errno = 0;
    EXPECT_EQ(tftpc_make_path(buf, sizeof buf, "/nope/tftpc/x.dat"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // On this failure the buffer is not blank: it holds the directory part, up to and including
    // the last slash. Callers must go by the null return.
    EXPECT_EQ(std::string(buf), base + "/nope/tftpc/");
    EXPECT_FALSE(tu::exists(base + "/nope"));
}

// TMPDIR and the name are put together as they stand: a trailing slash gives "//app", and a name
// without a leading slash is glued to the last directory name, as in base + "x.dat".
TEST_F(MakePath, JoinsWithoutASeparator)
{
    char buf[129];
    mkdir((base + "/app").c_str(), 0755);
    struct Case {
        std::string tmpdir;
        const char *name;
        std::string want;
    } cases[] = {
        {base + "/", "/app/tftpc/tftpc_stat.dat", base + "//app/tftpc/tftpc_stat.dat"},
        {base + "/", "x.dat", base + "/x.dat"},
        {base, "x.dat", base + "x.dat"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tmpdir + " + " + c.name);
        ScopedTmpdir t(c.tmpdir.c_str());
        ASSERT_EQ(tftpc_make_path(buf, sizeof buf, c.name), buf);
        EXPECT_EQ(std::string(buf), c.want);
    }
    // A name without '/' creates nothing.
    EXPECT_EQ(tu::list_dir(base), (std::vector<std::string>{"app"}));
    EXPECT_EQ(tu::list_dir(base + "/app"), (std::vector<std::string>{"tftpc"}));
}

TEST_F(MakePath, LengthLimitAndBadArguments)
{
    ScopedTmpdir t(base.c_str());
    const std::string name = "/file.dat";
    const size_t total = base.size() + name.size();
    char buf[256];

    memset(buf, 'Z', sizeof buf);
    // The size counts the terminator, so total + 1 is the smallest that fits. The terminator lands
    // at index total, and the 'Z' after it must survive.
    ASSERT_EQ(tftpc_make_path(buf, total + 1, name.c_str()), buf);
    EXPECT_EQ(std::string(buf), base + name);
    EXPECT_EQ(buf[total + 1], 'Z');

    memset(buf, 'Z', sizeof buf);
    // One byte less leaves no room for the terminator, and the call is refused before it touches
    // the buffer.
    EXPECT_EQ(tftpc_make_path(buf, total, name.c_str()), nullptr);
    EXPECT_EQ(buf[0], 'Z'); // not written
    EXPECT_EQ(tftpc_make_path(buf, 0, name.c_str()), nullptr);

    EXPECT_EQ(tftpc_make_path(nullptr, sizeof buf, name.c_str()), nullptr);
    EXPECT_EQ(tftpc_make_path(buf, sizeof buf, nullptr), nullptr);
    // Saves the base value set by the outer object; being destroyed first, it hands that value
    // back before the outer one restores the original.
    ScopedTmpdir none(nullptr);
    EXPECT_EQ(tftpc_make_path(buf, sizeof buf, name.c_str()), nullptr);
}

TEST(FileLock, TakesAndReportsRecordLocks)
{
    std::string path = tu::make_dir("lk") + "/f";
    tu::write_file(path, "data");
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A length of 0 means up to the end of the file, however large it grows. Record locks belong
    // to a process and do not conflict within it, so checking them takes a second process.
    EXPECT_EQ(file_lock(fd, F_SETLK, F_WRLCK, 0, SEEK_SET, 0), 0);
    {
        // Another process now sees the whole file locked.
        LockHolder other(path, F_RDLCK);
        EXPECT_FALSE(other.locked);
    }
    EXPECT_EQ(file_lock(fd, F_SETLK, F_UNLCK, 0, SEEK_SET, 0), 0);
    {
        LockHolder other(path, F_RDLCK);
        EXPECT_TRUE(other.locked);
    }
    close(fd);
    errno = 0;
    // A bad descriptor makes even the waiting command return at once with the error.
    EXPECT_EQ(file_lock(-1, F_SETLKW, F_RDLCK, 0, SEEK_SET, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
