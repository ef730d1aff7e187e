// Copy and pretest calls and virtual files: everything decided before a
// packet is sent (arguments, configuration reload, report, console mode,
// flags, entries, names, storage homes).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "api/vfs.h"
#include "config/config.h"
#include "engine/mem.h"
#include "tftpc_host.h"
#include "support/faults.h"
#include "support/call_test.h"
#include "support/test_host.h"
#include "support/util.h"

namespace {

using Lines = std::vector<std::string>;

const std::string k128 = "tftp://192.0.2.1/" + std::string(128 - 17, 'a');
const std::string k129 = k128 + "a";
const std::string kReportHead = "TFTP Dynamic Memory Usage\n";

// Gives each test a configuration file with logging on, written after the base fixture's setup.
// The tests read the library's decisions from its log lines, so a test that removes the file has
// to turn on the debug switch to see any.
class Api : public tu::CallTest {
protected:
    Api() : CallTest("api", 0) {}
    void SetUp() override
    {
        CallTest::SetUp();
        tu::write_config(0); // logging on, everything else default
    }
};

// The entry of an open virtual file.
const tftpc_vf_t *entry(int fd)
{
    // The list is circular with tftpc_vf_list as its head, so coming back to the head ends the
    // walk. The casts need the list node to sit at the very start of tftpc_vf_t.
    for (tftpc_list_t *n = tftpc_vf_list.next; n != &tftpc_vf_list; n = n->next)
        if (reinterpret_cast<tftpc_vf_t *>(n)->fd == fd) return reinterpret_cast<tftpc_vf_t *>(n);
    return nullptr;
}

// ---- copy and pretest ------------------------------------------------------

TEST_F(Api, CopyRefusesNames)
{
    struct {
        const char *src, *dst;
        const char *line;
    } cases[] = {
        {nullptr, "/f", "error: input src is NULL or long than 128\n"},
        {"", "/f", "error: input src is NULL or long than 128\n"},
        {k129.c_str(), "/f", "error: input src is NULL or long than 128\n"},
        {k128.c_str(), nullptr, "error: input dst is NULL or long than 128\n"},
        {k128.c_str(), "", "error: input dst is NULL or long than 128\n"},
        {"/f", k129.c_str(), "error: input dst is NULL or long than 128\n"},
    };
    for (const auto &c : cases) {
        th::reset();
        // With the configuration gone, the debug switch is what lets the refusal line through.
        tftpc_debug(1);
        tu::remove_config(); // the refusal comes first: no reload, no report
        errno = 0;
        EXPECT_EQ(tftpc_copy_without_cache_ext(c.src, c.dst, -1, 1, 30), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(th::log_texts(), Lines{c.line});
        th::reset();
        errno = 0;
        // 77 is a marker: a refused pretest must leave the caller's size as it was.
        unsigned size = 77;
        EXPECT_EQ(tftpc_copy_without_cache_pretest(c.src, c.dst, -1, 1, 30, &size), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(th::log_texts(), Lines{c.line});
        EXPECT_EQ(size, 77u);
    }
}

TEST_F(Api, CopyRefusesTimeoutAndRetryWithoutReport)
{
    struct {
        int timeout, retry;
        const char *line;
    } cases[] = {
        {31, 30, "error:timeout  input error.\n"},
        {-1, 30, "error:timeout  input error.\n"},
        {1, 41, "error:trytime input error.\n"},
        {1, -1, "error:trytime input error.\n"},
    };
    // Each row puts one value just past its range and keeps the other inside: 31 against a timeout
    // limit of 30, 41 against a retry limit of 40, and -1 below both.
    for (const auto &c : cases) {
        th::reset();
        // A marker value: unlike a refused name, a refused timeout or retry returns -1 without
        // setting errno. It is not set again before the pretest, so the second check covers both
        // calls.
        errno = 1234;
        EXPECT_EQ(tftpc_copy_without_cache_ext("tftp://127.0.0.1/a", "/f", -1, c.timeout, c.retry), -1);
        EXPECT_EQ(errno, 1234);
        auto logs = th::log_texts();
        ASSERT_FALSE(logs.empty());
        EXPECT_EQ(logs.back(), c.line);
        EXPECT_FALSE(th::logged(kReportHead));

        th::reset();
        unsigned size = 0;
        EXPECT_EQ(tftpc_copy_without_cache_pretest("tftp://127.0.0.1/a", "/f", -1, c.timeout, c.retry, &size), -1);
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(th::log_texts().back(), c.line);
    }
}

TEST_F(Api, CopyBoundsAcceptedAndReported)
{
    // Neither name is a URL: the driver refuses at once, after the report
    // has been made ready, so every accepted combination shows the report.
    const int bounds[][2] = {{0, 0}, {30, 40}, {0, 40}, {30, 0}};
    for (const auto &b : bounds) {
        th::reset();
        errno = 0;
        EXPECT_EQ(tftpc_copy_without_cache_ext(k128.substr(7).c_str(), "/f", 3, b[0], b[1]), -1);
        EXPECT_EQ(errno, EINVAL);
        const auto logs = th::log_texts();
        int head = th::log_index(kReportHead);
        ASSERT_GE(head, 0);
        // The report is three lines (heading, columns, one row of counters) and the failure line
        // follows it, so the heading is fourth from the end and nothing may be logged later.
        ASSERT_EQ((size_t)head + 4, logs.size());
        char want[160];
        snprintf(want, sizeof want, "  %-15s  %-8s  %-8s  %-8s  %-8s\n", "Memory Block", "Allocs(Fail)", "Allocs",
                 "Free", "In Use");
        EXPECT_EQ(logs[(size_t)head + 1], want);
        // Filled from the counters as they stand after the call, so the row matches only if no
        // counted block is allocated or freed once the report is printed.
        snprintf(want, sizeof want, "  %-15s  %-12u  %-8u  %-8u  %-8u\n", "TFTP client", g_mem_stat.alloc_fails,
                 g_mem_stat.allocs, g_mem_stat.frees, g_mem_stat.allocs - g_mem_stat.frees);
        EXPECT_EQ(logs[(size_t)head + 2], want);
        EXPECT_EQ(logs[(size_t)head + 3], "tftp copy failed, ret[-1] errno[22].\n");
    }
}

TEST_F(Api, ShortCopyIsExtWithOneAndThirty)
{
    // The call's first line prints errno as it was before the refusal set it. Both calls need the
    // same starting value, or their logs would differ.
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache("/g", "/f", 4), -1);
    Lines short_form = th::log_texts();
    th::reset();
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_ext("/g", "/f", 4, 1, 30), -1);
    // The whole log is compared, including the memory report, so the counters must read the same
    // after both calls too.
    EXPECT_EQ(th::log_texts(), short_form);
    EXPECT_TRUE(th::logged("tftp copy.src [/g] dst[/f] vrf_index[4] timeout[1], retry[30], errno[0].\n"));
}

TEST_F(Api, ConfigurationReloadedEveryCall)
{
    tu::remove_config();
    tftpc_cfg.log_on = 1; // stale: the call clears it before reading
    EXPECT_EQ(tftpc_copy_without_cache("/g", "/f", -1), -1);
    EXPECT_TRUE(th::host().logs.empty()); // no file, no debug switch: nothing, not even "read config error"

    // The debug switch opens the log without a configuration. The read error is then the first
    // line, which places the reload ahead of the other logged steps.
    tftpc_debug(1);
    EXPECT_EQ(tftpc_copy_without_cache("/g", "/f", -1), -1);
    EXPECT_EQ(th::log_texts().front(), "read config error\n");

    th::reset();
    // With the switch off again, the report can show only if log_on was taken from the file just
    // written.
    tftpc_debug(0);
    tu::write_config(0); // log_on from the file
    EXPECT_EQ(tftpc_copy_without_cache("/g", "/f", -1), -1);
    EXPECT_FALSE(th::logged("read config error\n"));
    EXPECT_TRUE(th::logged(kReportHead));
}

TEST_F(Api, PretestNeedsSizeAddressBeforeReadingConfiguration)
{
    memset(&tftpc_cfg, 0, sizeof tftpc_cfg); // the file has log_on: a reload would show lines
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache_pretest("tftp://127.0.0.1/a", "/f", -1, 1, 30, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // Still 0 although the file on disk has log_on set: the null size address was refused before
    // the reload.
    EXPECT_EQ(tftpc_cfg.log_on, 0);
    EXPECT_TRUE(th::host().logs.empty());

    // log_on is still 0 in memory, so the message needs the debug switch to appear. It must be the
    // sole line, which again rules out a reload.
    tftpc_debug(1);
    EXPECT_EQ(tftpc_copy_without_cache_pretest("tftp://127.0.0.1/a", "/f", -1, 1, 30, nullptr), -1);
    EXPECT_EQ(th::log_texts(), Lines{"error: input file size address is NULL \n"});
}

TEST_F(Api, PretestRestoresModeAndWritesNoReport)
{
    // Both modes are tried because a pretest that left one fixed mode behind would still pass for
    // the other.
    for (int mode : {1, 0}) {
        th::reset();
        tftpc_set_mode(mode);
        unsigned size = 5;
        errno = 0;
        EXPECT_EQ(tftpc_copy_without_cache_pretest("/g", "/f", 2, 1, 30, &size), -1);
        EXPECT_EQ(tftpc_mode, mode);
        EXPECT_EQ(size, 5u);
        EXPECT_FALSE(th::logged(kReportHead));
        EXPECT_TRUE(th::logged("tftp copy.src [/g] dst[/f] vrf_index[2], errno[0].\n"));
        EXPECT_EQ(th::log_texts().back(), "tftp pretest failed, ret[-1] errno[22].\n");
    }
}

TEST_F(Api, CallersStringsUnchanged)
{
    const std::string src = "  tftp://0.0.0.0/  a  ", dst = "  /f  ";
    // Writable copies, so that trimming or splitting done in place would show up as a changed
    // buffer. The names have blanks at both ends, and the URL has them inside as well, to give a
    // parser something to trim.
    std::vector<char> s(src.begin(), src.end()), d(dst.begin(), dst.end());
    s.push_back('\0');
    d.push_back('\0');
    unsigned size = 0;
    errno = 0;
    EXPECT_EQ(tftpc_copy_without_cache(s.data(), d.data(), -1), -1);
    EXPECT_TRUE(th::logged("tftp copy.src [" + src + "] dst[" + dst + "] vrf_index[-1] timeout[1], retry[30], errno[0].\n"));
    EXPECT_EQ(tftpc_copy_without_cache_pretest(s.data(), d.data(), -1, 1, 30, &size), -1);
    EXPECT_EQ(std::string(s.data()), src);
    EXPECT_EQ(std::string(d.data()), dst);

    // The open parses the URL and the close hands it to the upload; the buffer is compared after
    // both.
    int fd = tftpc_open(s.data(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tftpc_close(fd), -1);
    EXPECT_EQ(std::string(s.data()), src);
}

// ---- virtual files ---------------------------------------------------------

// A URL that parses but names no server: opens for writing work, uploads
// fail at once without a packet.
const char *kBadHostUrl = "tftp://0.0.0.0/dir/a.bin";

TEST_F(Api, VfsFlags)
{
    struct {
        int flags;
        bool write_file; // else refused
    } cases[] = {
        {O_WRONLY, true},
        {O_WRONLY | O_CREAT | O_TRUNC, true},
        {O_WRONLY | O_APPEND, true},
        {O_WRONLY | O_CREAT | O_EXCL, true}, // the open itself creates the file
        {O_RDWR, false},
        {O_RDONLY | O_CREAT, false},
        {O_RDONLY | O_NONBLOCK, false},
    };
    // Write-only access is accepted with each of the modifiers tried. The read-only rows are
    // refused for one extra flag, and O_RDWR for its access mode.
    for (const auto &c : cases) {
        th::reset();
        // Set again after the reset, so the temporary file goes to the fixture's directory.
        th::host().homes[0] = home_;
        errno = 1234;
        int fd = tftpc_open(kBadHostUrl, c.flags);
        if (!c.write_file) {
            EXPECT_EQ(fd, -1) << c.flags;
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(th::log_texts().back(), "[tftpc_vfs_open] error input flags\n");
            continue;
        }
        ASSERT_GE(fd, 0) << c.flags;
        const tftpc_vf_t *vf = entry(fd);
        ASSERT_NE(vf, nullptr);
        // The flags are kept exactly as the caller passed them, modifiers included.
        EXPECT_EQ(vf->flags, c.flags);
        EXPECT_EQ(vf->vrf_index, -1);
        EXPECT_STREQ(vf->file, kBadHostUrl);
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(tftpc_write(fd, "abc", 3), 3);
        // Copied out now, because the close below removes the entry that vf points to.
        std::string local = vf->local_file;
        EXPECT_EQ(tu::read_file(local), "abc");
        struct stat st;
        ASSERT_EQ(lstat(local.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u); // private, whatever the umask
        EXPECT_TRUE(th::logged("tftpc open " + std::to_string(fd) + " success.\n"));
        // The upload fails before a packet: -1, the data is gone, the entry too.
        EXPECT_EQ(tftpc_close(fd), -1);
        EXPECT_FALSE(tu::exists(local));
        EXPECT_TRUE(th::logged("[tftpc_vf_close]: copy local(" + local + ") to file(" + kBadHostUrl + ") error!\n"));
        EXPECT_TRUE(th::logged("% Dest ip is null.\n"));
        // The failed upload did not keep the descriptor open for another try: a second close finds
        // no entry and returns -1.
        EXPECT_EQ(tftpc_close(fd), -1);
    }
}

TEST_F(Api, VfsRefusedPaths)
{
    const std::string p128 = "tftp://0.0.0.0/" + std::string(128 - 15, 'p'); // upload fails at once
    struct {
        const char *path;
        std::string line;
    } cases[] = {
        {nullptr, "error: input argument is NULL or long than 128\n"},
        {"", "error: input argument is NULL or long than 128\n"},
        {nullptr, "error: input argument is NULL or long than 128\n"}, // 129, below
        {"tftp://192.0.2.1/dir/", "[tftpc_vfs_trans_vfile]file name error\n"},
        {"a.bin", "[tftpc_vfs_trans_vfile]file name error\n"},
        // A write file's URL is parsed at the open, not at the upload.
        {"tftp://bad url", "[tftpc_vfs_trans_vfile]file name error\n"},
        {"tftp://300.1.1.1/a.bin", "[tftpc_vfs_trans_vfile]file name error\n"},
        {"/flash/a.bin", "[tftpc_vfs_trans_vfile]file name error\n"},
    };
    const std::string p129 = p128 + "p";
    // Row 2 takes its path here, once the 129-character string exists. p129 must outlive the loop,
    // since the row holds just a pointer into it.
    cases[2].path = p129.c_str();
    int seq = tftpc_vf_seq;
    for (const auto &c : cases) {
        th::reset();
        th::host().homes[0] = home_;
        errno = 0;
        EXPECT_EQ(tftpc_open(c.path, O_WRONLY), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(th::log_texts().back(), c.line);
    }
    EXPECT_EQ(tftpc_vf_seq, seq); // refused before a name was made
    EXPECT_TRUE(tu::list_dir(home_).empty());

    // The same URL one character shorter is accepted, and the entry stores all 128 characters
    // uncut.
    int fd = tftpc_open(p128.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(std::string(entry(fd)->file), p128);
    EXPECT_EQ(tftpc_close(fd), -1);
}

TEST_F(Api, VfsReadWriteCloseOfMinusOne)
{
    char b[4];
    EXPECT_EQ(tftpc_read(-1, b, 4), -1);
    EXPECT_EQ(tftpc_write(-1, b, 4), -1);
    EXPECT_EQ(oobtftpc_read(-1, b, 4), -1);
    EXPECT_EQ(oobtftpc_write(-1, b, 4), -1);
    EXPECT_EQ(tftpc_close(-1), -1);
    EXPECT_EQ(oobtftpc_close(-1), -1);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(tftpc_close(p[0]), -1); // not a virtual file: left open
    // A result of 0 means that the descriptor is still open and has no close-on-exec flag, just as
    // pipe() made it.
    EXPECT_EQ(fcntl(p[0], F_GETFD), 0);
    // Read and write pass any other descriptor through.
    EXPECT_EQ(tftpc_write(p[1], "xy", 2), 2);
    EXPECT_EQ(oobtftpc_read(p[0], b, 4), 2);
    close(p[0]);
    close(p[1]);
    tftpc_vfs_lock();
    tftpc_vfs_unlock();
}

TEST_F(Api, VfsSequenceNumbersAndNames)
{
    const std::string pid = std::to_string(getpid());
    int seq = tftpc_vf_seq;
    int a = tftpc_open(kBadHostUrl, O_WRONLY);
    int b = tftpc_open(kBadHostUrl, O_WRONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // The name is built from the home, the process id and a running number. The number was read
    // before the first open, so a gets seq and b gets seq + 1.
    EXPECT_EQ(std::string(entry(a)->local_file), home_ + "/_tftpc_" + pid + "_" + std::to_string(seq));
    EXPECT_EQ(std::string(entry(b)->local_file), home_ + "/_tftpc_" + pid + "_" + std::to_string(seq + 1));
    // Newest first on the list.
    EXPECT_EQ(reinterpret_cast<tftpc_vf_t *>(tftpc_vf_list.next)->fd, b);
    EXPECT_EQ(reinterpret_cast<tftpc_vf_t *>(tftpc_vf_list.prev)->fd, a);
    EXPECT_EQ(tftpc_vfi_num, 2);
    // Closed in opening order, so the first close takes the entry at the tail of the list, not the
    // newest one at its head.
    EXPECT_EQ(tftpc_close(a), -1);
    EXPECT_EQ(tftpc_close(b), -1);

    // A read open refused for its timeout has used its number up, and
    // leaves neither an entry nor a file.
    th::reset();
    th::host().homes[0] = home_ + "/"; // a trailing "/" gives the same names
    errno = 1234;
    EXPECT_EQ(tftpc_open_ext("tftp://127.0.0.1/a", O_RDONLY, 31, 30, -1), -1);
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(th::log_texts().back(), "error:timeout  input error.\n");
    EXPECT_EQ(tftpc_open_ext("tftp://127.0.0.1/a", O_RDONLY, 1, 41, -1), -1);
    EXPECT_EQ(th::log_texts().back(), "error:trytime input error.\n");
    int c = tftpc_open_ext(kBadHostUrl, O_WRONLY, 99, 99, -1); // write files ignore both
    ASSERT_GE(c, 0);
    // The count runs a = seq, b = seq + 1, the two refused reads seq + 2 and seq + 3, so this file
    // gets seq + 4. A refusal that used no number would give a lower one.
    EXPECT_EQ(std::string(entry(c)->local_file), home_ + "/_tftpc_" + pid + "_" + std::to_string(seq + 4));
    EXPECT_EQ(tftpc_close(c), -1);
    EXPECT_TRUE(tu::list_dir(home_).empty());
}

TEST_F(Api, VfsLimitOf129)
{
    std::vector<int> fds;
    // Fills the table to its limit of 129 open files; the next open has to be refused.
    for (int i = 0; i < TFTPC_VFI_MAX; i++) {
        int fd = tftpc_open(kBadHostUrl, O_WRONLY);
        ASSERT_GE(fd, 0) << i;
        fds.push_back(fd);
    }
    EXPECT_EQ(tftpc_vfi_num, 129);
    uint32_t allocs = g_mem_stat.allocs;
    // Only the log is emptied here, so the open files and the home stay as they are for the
    // refused call.
    th::host().logs.clear();
    errno = 1234;
    EXPECT_EQ(tftpc_open(kBadHostUrl, O_WRONLY), -1);
    EXPECT_EQ(errno, 1234);
    auto logs = th::log_texts();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[logs.size() - 2], "[tftpc_vfi_create_vf]reach max vfi num\n");
    EXPECT_EQ(logs.back(), "[tftpc_vfs_create_vf] vfi create failed\n");
    // No counted allocation was even made, so the limit is checked before memory for an entry is
    // taken.
    EXPECT_EQ(g_mem_stat.allocs, allocs);

    // The close returns -1 because the upload fails, yet it still gives the slot back, as the
    // successful open after it shows.
    EXPECT_EQ(tftpc_close(fds.back()), -1);
    fds.pop_back();
    int fd = tftpc_open(kBadHostUrl, O_WRONLY);
    EXPECT_GE(fd, 0);
    fds.push_back(fd);
    for (int f : fds) EXPECT_EQ(tftpc_close(f), -1);
    // An empty directory shows that the refused open left no temporary file and that the failed
    // uploads removed theirs.
    EXPECT_TRUE(tu::list_dir(home_).empty());
}

TEST_F(Api, VfsEntryAllocationFailure)
{
    uint32_t fails = g_mem_stat.alloc_fails;
    // Makes the first counted allocation fail. It is set back to 0 right after the open, so that
    // no later allocation is hit.
    tftp_mem_fail_nth = 1;
    errno = 0;
    EXPECT_EQ(tftpc_open(kBadHostUrl, O_WRONLY), -1);
    tftp_mem_fail_nth = 0;
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(g_mem_stat.alloc_fails, fails + 1);
    auto logs = th::log_texts();
    // The last line is the same as for a full table; the line before it tells the two causes
    // apart.
    EXPECT_EQ(logs[logs.size() - 2], "[tftpc_vfs_create_vf]no memory\n");
    EXPECT_EQ(logs.back(), "[tftpc_vfs_create_vf] vfi create failed\n");
}

TEST_F(Api, VfsNamesThatExistAreSkipped)
{
    const std::string pid = std::to_string(getpid());
    // A file left by an earlier process with this id (or another container's
    // process with the same id), and a planted link: neither is touched.
    int seq = tftpc_vf_seq;
    std::string stale = home_ + "/_tftpc_" + pid + "_" + std::to_string(seq);
    // Takes the name the next open would use. Its old content would show in the later read if the
    // open reused or appended to this file.
    tu::write_file(stale, "stale bytes from before");
    std::string target = tu::tmpdir() + "/victim";
    tu::write_file(target, "keep");
    // The name after that is a link to a file outside the home. Writing through it would change
    // the victim's content.
    std::string link = home_ + "/_tftpc_" + pid + "_" + std::to_string(seq + 1);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    int a = tftpc_open(kBadHostUrl, O_WRONLY | O_APPEND);
    int b = tftpc_open(kBadHostUrl, O_WRONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // seq is taken by the stale file and seq + 1 by the link, so the opens move on to seq + 2 and
    // seq + 3. Each skipped name uses up its number.
    EXPECT_EQ(std::string(entry(a)->local_file), home_ + "/_tftpc_" + pid + "_" + std::to_string(seq + 2));
    EXPECT_EQ(std::string(entry(b)->local_file), home_ + "/_tftpc_" + pid + "_" + std::to_string(seq + 3));
    EXPECT_EQ(tftpc_write(a, "new", 3), 3);
    EXPECT_EQ(tftpc_write(b, "new", 3), 3);
    EXPECT_EQ(tu::read_file(entry(a)->local_file), "new");
    EXPECT_EQ(tftpc_close(a), -1);
    EXPECT_EQ(tftpc_close(b), -1);
    EXPECT_EQ(tu::read_file(stale), "stale bytes from before");
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the victim, a plain file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tu::read_file(target), "keep");
    unlink(stale.c_str());
    unlink(link.c_str());
    unlink(target.c_str());
}

TEST_F(Api, VfsOutOfBand)
{
    errno = 1234;
    EXPECT_EQ(oobtftpc_open(kBadHostUrl, O_WRONLY), -1); // the host knows no management VRF
    EXPECT_EQ(errno, 1234);
    EXPECT_EQ(th::log_texts().back(), "Operation not supported or get MGMT vrf index fail\n");
    EXPECT_EQ(oobtftpc_open_ext(kBadHostUrl, O_WRONLY, 1, 30), -1);
    EXPECT_TRUE(tu::list_dir(home_).empty());

    // From here the host resolves the management VRF to 5, and the same open that was just refused
    // goes through.
    th::host().vrfs[TFTPC_MGMT_VRF_NAME] = 5;
    int fd = oobtftpc_open_ext(kBadHostUrl, O_WRONLY, 1, 30);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(th::logged("MGMT vrf is 5\n"));
    EXPECT_EQ(entry(fd)->vrf_index, 5);
    EXPECT_EQ(oobtftpc_write(fd, "z", 1), 1);
    EXPECT_EQ(oobtftpc_close(fd), -1);

    // 9 differs from the registered 5, so a plain open that looked up the management VRF would be
    // noticed.
    fd = tftpc_open_ext(kBadHostUrl, O_WRONLY, 1, 30, 9); // the plain family keeps the caller's VRF
    ASSERT_GE(fd, 0);
    EXPECT_EQ(entry(fd)->vrf_index, 9);
    EXPECT_EQ(tftpc_close(fd), -1);
}

// ---- storage homes ----------------------------------------------------------

TEST_F(Api, HomeTableBoundAtLoad)
{
    // The tests fill th::host().homes in this order: slot 0 root file system, 1 SATA, 2 USB, 3
    // temporary storage. Reordering the table would change which home each test sets.
    EXPECT_EQ(__tftpc_get_dev_home[0], &fs_get_rootfs_home);
    EXPECT_EQ(__tftpc_get_dev_home[1], &fs_get_sata_home);
    EXPECT_EQ(__tftpc_get_dev_home[2], &fs_get_usb_home);
    EXPECT_EQ(__tftpc_get_dev_home[3], &fs_get_tmp_home);
}

// Checks which home a temporary file goes to. Each test sets the four slots itself, with nullopt
// for a home that does not exist, and most look at the result through the path stored in the open
// file's entry.
class Homes : public Api {
protected:
    // Opens a write file and returns the directory its temporary file is in.
    std::string chosen()
    {
        int fd = tftpc_open(kBadHostUrl, O_WRONLY);
        // No directory has this name, so a failed open shows up as a mismatch in the caller's
        // comparison.
        if (fd < 0) return "<failed>";
        // Copied before the close removes the entry. Cutting at the last slash then leaves the
        // directory: "/tmp/x/_tftpc_7_0" gives "/tmp/x".
        std::string local = entry(fd)->local_file;
        tftpc_close(fd);
        return local.substr(0, local.rfind('/'));
    }
};

TEST_F(Homes, MostFreeSpaceWinsTiesGoFirst)
{
    // Separate mounts give each home a free space of its own; plain directories on one file system
    // would all tie.
    tu::SmallFs small("size=1m"), big("size=8m"), big2("size=8m");
    if (!small.ok() || !big.ok() || !big2.ok()) GTEST_SKIP() << "needs root to mount tmpfs";
    auto &h = th::host().homes;
    h = {small.dir(), big.dir(), std::nullopt, std::nullopt};
    EXPECT_EQ(chosen(), big.dir());
    // big and big2 have the same size and are both empty, since chosen() closes its file and the
    // close removes it. Slot 1 therefore wins over slot 2 by order alone.
    h = {small.dir(), big.dir(), big2.dir(), std::nullopt};
    EXPECT_EQ(chosen(), big.dir()); // equal space: the earlier one
    h = {std::nullopt, std::nullopt, std::nullopt, small.dir()};
    EXPECT_EQ(chosen(), small.dir()); // only temporary storage
    h = {tu::tmpdir() + "/missing", small.dir(), std::nullopt, std::nullopt};
    EXPECT_EQ(chosen(), small.dir()); // statfs fails: no space
}

TEST_F(Homes, NoSpaceAnywhereTakesTheFirst)
{
    auto &h = th::host().homes;
    // The first home is missing and every statfs fails: it is still chosen,
    // and created (its parent exists).
    std::string fresh = tu::tmpdir() + "/fresh-home";
    // The second home lacks its parent as well, so a single mkdir could not create it.
    h = {fresh, tu::tmpdir() + "/no/such", std::nullopt, std::nullopt};
    EXPECT_EQ(chosen(), fresh);
    rmdir(fresh.c_str());

    // No home at all: an empty path, which mkdir refuses.
    h = {std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // Clearing just the log keeps the homes set above.
    th::host().logs.clear();
    errno = 0;
    EXPECT_EQ(tftpc_open(kBadHostUrl, O_WRONLY), -1);
    // Two different errors are expected: mkdir on the empty path gives ENOENT, logged as errno=2
    // with nothing where the path would stand, while the open itself reports EINVAL.
    EXPECT_EQ(errno, EINVAL);
    auto logs = th::log_texts();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[logs.size() - 2], "Failed to create directory , errno=2, No such file or directory.\n");
    EXPECT_EQ(logs.back(), "get temp file path fail\n");
}

TEST_F(Homes, HomePathTooLongForSlash)
{
    std::string deep = tu::tmpdir() + "/";
    // Pads the path to exactly 128 characters. tmpdir() is 22 characters and the slash makes 23,
    // so 105 letters are added; a base longer than 128 would make the unsigned subtraction wrap.
    deep += std::string(128 - deep.size(), 'h');
    ASSERT_EQ(deep.size(), 128u);
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    th::host().homes = {deep, std::nullopt, std::nullopt, std::nullopt};
    int seq = tftpc_vf_seq;
    errno = 0;
    EXPECT_EQ(tftpc_open(kBadHostUrl, O_WRONLY), -1);
    EXPECT_EQ(errno, EINVAL);
    auto logs = th::log_texts();
    EXPECT_EQ(logs[logs.size() - 2], "path_len is not enough.\n");
    EXPECT_EQ(logs.back(), "get temp file path fail\n");
    // Unchanged, so the path was refused before a number was drawn for the name.
    EXPECT_EQ(tftpc_vf_seq, seq);
    rmdir(deep.c_str());
}

TEST_F(Homes, LongHomeNameIsCut)
{
    // 125 characters and a "/": the temporary name is cut to 127.
    std::string deep = tu::tmpdir() + "/";
    // 23 characters are there already, so 102 letters make 125.
    deep += std::string(125 - deep.size(), 'k');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    th::host().homes = {deep, std::nullopt, std::nullopt, std::nullopt};
    int fd = tftpc_open(kBadHostUrl, O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string local = entry(fd)->local_file;
    // 125 characters and the slash make 126, which leaves room for one more: the expected path
    // ends in "/_". Both the process id and the running number are cut off, so the expectation
    // leaves the number out.
    EXPECT_EQ(local, (deep + "/_tftpc_" + std::to_string(getpid())).substr(0, 127));
    EXPECT_EQ(tftpc_close(fd), -1);
    rmdir(deep.c_str());
}

} // namespace
