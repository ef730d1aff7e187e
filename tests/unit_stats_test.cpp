/*
 * Pins down three things: how intervals are added up, how the record reaches its file, and how the
 * dirty ratio is raised for a download and put back. The Stats fixture switches statistics on
 * before a test, because with them off the clock and sum functions do nothing. The save tests
 * compare the file with the record byte by byte, then make the open fail, take away the path, and
 * hold a lock against it. DirtyRatio builds on Stats, and its tests need the private copy of the
 * setting to be in place before they touch the value. Several tests plant an unusual errno before
 * a call and expect to find it afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "engine/stats.h"
#include "support/lock_holder.h"
#include "support/test_host.h"
#include "support/util.h"

namespace {

using tu::LockHolder;

// Fills word i with eight copies of the byte i + 1: the first holds 01 throughout, the thirteenth
// 0d. A field written at the wrong offset then shows in a comparison, and byte order makes no
// difference.
tftp_time_stat_t sample_stats()
{
    tftp_time_stat_t s;
    uint64_t *w = reinterpret_cast<uint64_t *>(&s);
    for (size_t i = 0; i < sizeof s / 8; i++) w[i] = 0x0101010101010101ull * (i + 1);
    return s;
}

class Stats : public ::testing::Test {
protected:
    // The configuration is global to the process, so it is cleared before and after a test; a test
    // that needs statistics off clears stat_on itself.
    void SetUp() override
    {
        th::reset();
        tftpc_debug(0);
        memset(&tftpc_cfg, 0, sizeof tftpc_cfg);
        tftpc_cfg.stat_on = 1;
        tftpc_cfg.log_on = 1;
    }
    void TearDown() override { memset(&tftpc_cfg, 0, sizeof tftpc_cfg); }
};

TEST_F(Stats, AccumulateCarries)
{
    // In the first row the microseconds run backwards (900000 to 100000), so a second is borrowed:
    // 2 s - 0.8 s = 1.2 s. In the second, 3.5 s added to 0.7 s carries into 4.2 s.
    struct Case {
        tftp_timeval_t start, end, acc, want;
    } cases[] = {
        {{5, 900000}, {7, 100000}, {0, 0}, {1, 200000}},
        {{10, 0}, {13, 500000}, {0, 700000}, {4, 200000}},
        {{0, 400000}, {1, 400000}, {2, 0}, {3, 0}},  // exactly one second
        {{3, 0}, {3, 999999}, {0, 1}, {1, 0}},       // carry at exactly 1000000
        {{3, 0}, {3, 999998}, {0, 1}, {0, 999999}},  // one short of it
        {{8, 250}, {8, 250}, {6, 5}, {6, 5}},        // empty interval
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.start.sec << "." << c.start.usec << " -> " << c.end.sec << "."
                                        << c.end.usec);
        tftp_timeval_t acc = c.acc;
        // The end comes before the start in the argument list; the sum is updated in place, hence
        // the copy of the const row.
        tftp_time_accumulate(&c.end, &c.start, &acc);
        EXPECT_EQ(acc.sec, c.want.sec);
        EXPECT_EQ(acc.usec, c.want.usec);
    }

    // 0.6 s twice: the carry happens as soon as usec reaches a second.
    tftp_timeval_t a{0, 0}, s{1, 0}, e{1, 600000};
    tftp_time_accumulate(&e, &s, &a);
    EXPECT_EQ(a.sec, 0);
    EXPECT_EQ(a.usec, 600000);
    tftp_time_accumulate(&e, &s, &a);
    EXPECT_EQ(a.sec, 1);
    EXPECT_EQ(a.usec, 200000);
}

TEST_F(Stats, TimeNowReadsTheMonotonicClock)
{
    struct timespec before, after;
    // Starts at -1 so that a call which writes nothing fails the lower bound below.
    tftp_timeval_t t{-1, -1};
    // Two readings of the same clock bracket the call, so a value taken from the wall clock would
    // normally fall outside them.
    clock_gettime(CLOCK_MONOTONIC, &before);
    tftp_time_now(&t);
    clock_gettime(CLOCK_MONOTONIC, &after);
    int64_t us = t.sec * 1000000 + t.usec;
    EXPECT_GE(us, (int64_t)before.tv_sec * 1000000 + before.tv_nsec / 1000); // 32-bit time_t too
    EXPECT_LE(us, (int64_t)after.tv_sec * 1000000 + after.tv_nsec / 1000);
    EXPECT_GE(t.usec, 0);
    EXPECT_LT(t.usec, 1000000);
}

TEST_F(Stats, OffLeavesRecordsUntouched)
{
    tftpc_cfg.stat_on = 0;
    tftp_timeval_t t{42, 4242};
    tftp_time_now(&t);
    EXPECT_EQ(t.sec, 42);
    EXPECT_EQ(t.usec, 4242);
    // With statistics on, this would become 6 s and 2 us.
    tftp_timeval_t acc{1, 2}, s{0, 0}, e{5, 0};
    tftp_time_accumulate(&e, &s, &acc);
    EXPECT_EQ(acc.sec, 1);
    EXPECT_EQ(acc.usec, 2);
}

TEST_F(Stats, SaveReplacesALargerFileWithThe104ByteImage)
{
    tu::write_config(tu::blank_config()); // makes the directory
    // Longer than the record, so bytes left over from the old file would show in the size.
    tu::write_file(tu::stat_path(), std::string(1000, 'x'));
    tftp_time_stat_t s = sample_stats();
    // A marker the save has no reason to set itself: finding it afterwards shows that errno was
    // preserved.
    errno = EXDEV;
    tftp_save_time_stat(&s);
    EXPECT_EQ(errno, EXDEV);
    std::string got = tu::read_file(tu::stat_path());
    ASSERT_EQ(got.size(), 104u);
    EXPECT_EQ(memcmp(got.data(), &s, sizeof s), 0);
    // Field offsets of the image: total_bytes at 32, write_time.usec at 96.
    EXPECT_EQ(memcmp(got.data() + 32, &s.total_bytes, 8), 0);
    EXPECT_EQ(memcmp(got.data() + 96, &s.write_time.usec, 8), 0);
    EXPECT_TRUE(th::host().logs.empty());

    // A new file is created 0644 (less the umask).
    unlink(tu::stat_path().c_str());
    tftp_save_time_stat(&s);
    // The umask can only be read by setting it, so it is put back at once. The file already exists
    // by now, created under the real mask; with 022 the expected mode is 0644, with 077 it is
    // 0600.
    mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(tu::stat_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    EXPECT_EQ(st.st_size, 104);
}

TEST_F(Stats, SaveFailuresKeepErrnoAndAreOnlyLogged)
{
    tftp_time_stat_t s = sample_stats();
    {
        // The file's place is taken by a directory: open fails with EISDIR.
        tu::write_config(tu::blank_config());
        // mkdir would fail with EEXIST if an earlier test had left the file there.
        unlink(tu::stat_path().c_str());
        ASSERT_EQ(mkdir(tu::stat_path().c_str(), 0700), 0);
        errno = ENOTTY;
        tftp_save_time_stat(&s);
        EXPECT_EQ(errno, ENOTTY);
        EXPECT_TRUE(th::logged("fopen " + tu::stat_path() + " error,error:" + std::to_string(EISDIR) + ", " +
                               strerror(EISDIR) + "\n"));
        rmdir(tu::stat_path().c_str());
    }
    {
        th::reset();
        // TMPDIR has to be set when this runs, as a string cannot be built from null. It is copied
        // because unsetenv may invalidate the pointer getenv gave.
        std::string saved = getenv("TMPDIR");
        unsetenv("TMPDIR");
        errno = ENOTTY;
        tftp_save_time_stat(&s);
        EXPECT_EQ(errno, ENOTTY);
        setenv("TMPDIR", saved.c_str(), 1);
        EXPECT_TRUE(th::logged("make /app/tftpc/tftpc_stat.dat path fail\n"));
        EXPECT_FALSE(tu::exists(tu::stat_path()));
    }
}

// True once this process waits for a record lock (a "->" line of /proc/locks).
bool waiting_for_lock()
{
    // The pid is shared by all threads, so the saver thread's wait is listed under it. The space
    // after the number keeps pid 12 from matching 123.
    std::string want = " -> POSIX  ADVISORY  WRITE " + std::to_string(getpid()) + " ";
    return tu::read_file("/proc/locks").find(want) != std::string::npos;
}

TEST_F(Stats, SaveWaitsForAReaderAndLeavesTheOldRecordUntilItHasTheLock)
{
    tu::write_config(tu::blank_config());
    // 150 bytes against the record's 104: a save that truncated before it had the lock would leave
    // a shorter file for the read below to notice.
    const std::string old_record(150, 'o');
    tu::write_file(tu::stat_path(), old_record);
    LockHolder reader(tu::stat_path(), F_RDLCK);
    ASSERT_TRUE(reader.locked);
    tftp_time_stat_t s = sample_stats();
    std::atomic<bool> done{false};
    std::thread saver([&] {
        tftp_save_time_stat(&s);
        done = true;
    });
    bool waited = false;
    // Polls for up to about 30 s (3000 x 10 ms), and stops early if the save finishes without
    // waiting.
    for (int i = 0; i < 3000 && !waited && !done; i++) {
        waited = waiting_for_lock();
        if (!waited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A reader that locks the file finds the last whole record meanwhile.
    std::string meanwhile = tu::read_file(tu::stat_path());
    // Both this and the file's content are taken while the reader still holds its lock; after the
    // release they would prove nothing.
    bool early = done;
    reader.release();
    // Joined before the ASSERT further down, since returning with a joinable thread would end the
    // process.
    saver.join();
    EXPECT_TRUE(waited);
    EXPECT_FALSE(early);
    EXPECT_EQ(meanwhile, old_record);
    std::string got = tu::read_file(tu::stat_path());
    ASSERT_EQ(got.size(), 104u);
    EXPECT_EQ(memcmp(got.data(), &s, sizeof s), 0);
}

// Holds as long as no earlier test in the same process has written to the global record.
TEST_F(Stats, ExportedRecordIsZeroFilled)
{
    static const tftp_time_stat_t zero{};
    EXPECT_EQ(memcmp(&g_time_stat, &zero, sizeof zero), 0);
}

// ---- Dirty ratio (a private file over the setting; see tu::private_dirty_ratio) ----

class DirtyRatio : public Stats {
protected:
    // The skip returns from here and the test body is not run, so without the private file the
    // setting is never written by these tests.
    void SetUp() override
    {
        Stats::SetUp();
        if (!tu::private_dirty_ratio()) GTEST_SKIP() << "needs root: private mount namespace";
        tu::set_dirty_ratio("20");
    }
};

TEST_F(DirtyRatio, RaisesWhatIsLowerAndPutsItBack)
{
    struct Case {
        const char *before;
        bool tuning;
        const char *meanwhile; // written by someone else during the download, or null
        const char *during, *after;
        bool unreadable;
    } cases[] = {
        {"10", true, nullptr, "40", "10", false},
        {"20", true, nullptr, "40", "20", false},
        {"10\n", true, nullptr, "40\n", "10\n", false}, // the kernel's form (a plain file keeps the line end)
        {"40", true, nullptr, "40", "40", false},     // nothing to raise, nothing to undo
        {"60", true, nullptr, "60", "60", false},
        {"", true, nullptr, "", "", true},            // unreadable: left alone
        {"ten", true, nullptr, "ten", "ten", true},
        {"10", false, nullptr, "10", "10", false},    // switched off
        {"10", true, "30", "30", "30", false},        // another value set meanwhile is kept
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "before '" << c.before << "' tuning " << c.tuning);
        th::reset();
        tu::set_dirty_ratio(c.before);
        tftpc_set_writeback_tuning(c.tuning);
        // Checked after both the raise and the restore, including the rows where the setting
        // cannot be read.
        errno = ESPIPE;
        {
            tftp_dirty_ratio_raise raise;
            EXPECT_EQ(errno, ESPIPE);
            if (c.meanwhile) tu::set_dirty_ratio(c.meanwhile);
            EXPECT_EQ(tu::dirty_ratio(), c.during);
            // Traced for "10": raised to 40, put back to 10, then set to 77, which the destructor
            // must leave alone. With "30" written meanwhile, the value is no longer the 40 that
            // was put there, so it stays.
            raise.restore();
            EXPECT_EQ(errno, ESPIPE);
            EXPECT_EQ(tu::dirty_ratio(), c.after);
            tu::set_dirty_ratio("77"); // a second restore (the end of scope) does nothing
        }
        EXPECT_EQ(tu::dirty_ratio(), "77");
        // The message is expected for unreadable values and must be absent in the other rows, the
        // switched-off one included.
        EXPECT_EQ(th::logged("read dirty ratio setting file failed.\n"), c.unreadable);
    }
    tftpc_set_writeback_tuning(1);
}

TEST_F(DirtyRatio, OverlappingDownloadsLeaveTheValueFoundFirst)
{
    // The first to end puts the value back; the one that found it raised
    // already never writes it.
    tu::set_dirty_ratio("10");
    // Held by pointer so that either can be ended first; plain locals would always end in reverse
    // order.
    auto a = std::make_unique<tftp_dirty_ratio_raise>();
    auto b = std::make_unique<tftp_dirty_ratio_raise>();
    EXPECT_EQ(tu::dirty_ratio(), "40");
    a.reset();
    EXPECT_EQ(tu::dirty_ratio(), "10");
    b.reset();
    EXPECT_EQ(tu::dirty_ratio(), "10");

    // Ending in the other order gives the same.
    a = std::make_unique<tftp_dirty_ratio_raise>();
    b = std::make_unique<tftp_dirty_ratio_raise>();
    b.reset();
    // b found 40 and so has nothing to undo; a still remembers the 10.
    EXPECT_EQ(tu::dirty_ratio(), "40");
    a.reset();
    EXPECT_EQ(tu::dirty_ratio(), "10");
}

TEST_F(DirtyRatio, OpenAndWriteHelpers)
{
    int fd = tftp_open_dirty_ratio();
    ASSERT_GE(fd, 0);
    // Close-on-exec keeps the descriptor from leaking into a program started while it is open.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(tftp_write_dirty_ratio(fd, 40), 0);
    close(fd);
    EXPECT_EQ(tu::dirty_ratio(), "40");

    // A descriptor of -1 makes the write fail, which must be both returned and logged.
    EXPECT_EQ(tftp_write_dirty_ratio(-1, 40), -1);
    EXPECT_TRUE(th::logged("write dirty ratio setting file failed.\n"));
}

} // namespace
