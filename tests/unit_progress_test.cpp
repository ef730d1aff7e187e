// The tool's progress line: the texts, and how often it is drawn.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "cli/progress.h"

namespace {

using cli::Progress;

TEST(Progress, SizesAreShortAndNeverRollOverAUnit)
{
    const struct {
        uint64_t n;
        const char *text;
    } cases[] = {
        {0, "0 B"},          {999, "999 B"},          {1000, "1.0 kB"},
        {999949, "999.9 kB"}, {999950, "1.0 MB"},     {3000000, "3.0 MB"},
        {5'000'000'000ULL, "5.0 GB"}, {UINT64_MAX, "18.4 EB"},
    };
    for (const auto &c : cases) EXPECT_EQ(cli::human_bytes(c.n), c.text) << c.n;
}

// The arguments are bytes done, total and seconds, with a total of 0 for an unknown size. The time
// left is the remainder divided by the average rate: 359400000 / 600000 is 599 s, or 9:59, and
// 3600000 / 1000 is 3600 s, or 1:00:00.
TEST(Progress, LineWithAndWithoutAKnownSize)
{
    EXPECT_EQ(Progress::line(1500000, 3000000, 1.0), " 50%  1.5 MB / 3.0 MB  1.5 MB/s  ETA 0:01");
    EXPECT_EQ(Progress::line(600000, 360000000, 1.0), "  0%  600.0 kB / 360.0 MB  600.0 kB/s  ETA 9:59");
    EXPECT_EQ(Progress::line(1000, 3601000, 1.0), "  0%  1.0 kB / 3.6 MB  1.0 kB/s  ETA 1:00:00");
    EXPECT_EQ(Progress::line(1500000, 0, 1.0), "1.5 MB  1.5 MB/s");
    // More than announced: capped at 100 %, no time left shown.
    EXPECT_EQ(Progress::line(4000000, 3000000, 2.0), "100%  4.0 MB / 3.0 MB  2.0 MB/s");
    // Nothing yet, at the very start: no division by zero.
    EXPECT_EQ(Progress::line(0, 3000000, 0.0), "  0%  0 B / 3.0 MB  0 B/s");
    EXPECT_EQ(Progress::summary(3000000, 0.09), "3.0 MB in 0.09 s, 33.3 MB/s");
    EXPECT_EQ(Progress::summary(0, 0.0), "0 B in 0.00 s, 0 B/s");
    EXPECT_EQ(Progress::summary(200000000, 12.5), "200.0 MB in 12.5 s, 16.0 MB/s");
}

TEST(Progress, NarrowTerminalsDropTheTimeLeftThenTheRate)
{
    // Each text stays off the last column.
    const struct {
        uint64_t done, total;
        int width;
        const char *text;
    } cases[] = {
        {600000, 360000000, 0, "  0%  600.0 kB / 360.0 MB  600.0 kB/s  ETA 9:59"},
        {600000, 360000000, 48, "  0%  600.0 kB / 360.0 MB  600.0 kB/s  ETA 9:59"},
        {600000, 360000000, 47, "  0%  600.0 kB / 360.0 MB  600.0 kB/s"},
        {600000, 360000000, 38, "  0%  600.0 kB / 360.0 MB  600.0 kB/s"},
        {600000, 360000000, 37, "  0%  600.0 kB / 360.0 MB"},
        {600000, 360000000, 25, "  0%"},
        {600000, 360000000, 3, "  "},
        {1500000, 0, 17, "1.5 MB  1.5 MB/s"},
        {1500000, 0, 16, "1.5 MB"},
    };
    for (const auto &c : cases) EXPECT_EQ(Progress::line(c.done, c.total, 1.0, c.width), c.text) << c.width;
    EXPECT_EQ(Progress::summary(3000000, 0.09, 28), "3.0 MB in 0.09 s, 33.3 MB/s");
    EXPECT_EQ(Progress::summary(3000000, 0.09, 27), "3.0 MB in 0.09 s");
    EXPECT_EQ(Progress::waiting("192.0.2.10 port 69", 3, 0), "waiting for 192.0.2.10 port 69, 3 s");
    EXPECT_EQ(Progress::waiting("192.0.2.10 port 69", 3, 36), "waiting for 192.0.2.10 port 69, 3 s");
    EXPECT_EQ(Progress::waiting("192.0.2.10 port 69", 3, 35), "waiting, 3 s");
}

// Takes out what was written since the last call. While the write end is open, the pipe must be
// non-blocking, or the final read would wait forever instead of failing and ending the loop.
std::string drain(int fd)
{
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, (size_t)n);
    return out;
}

size_t count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}

TEST(Progress, RedrawnAtMostTenTimesASecondOnATerminalOnceElsewhere)
{
    for (bool tty : {true, false}) {
        SCOPED_TRACE(tty ? "terminal" : "pipe");
        int p[2];
        ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
        {
            Progress pr(p[1], tty);
            // 2 s of callbacks every 10 ms.
            for (int i = 0; i <= 200; i++) pr.update_at((uint64_t)i * 1000, 200000, i * 0.01);
            pr.finish_at(200000, 2.0);
        }
        close(p[1]);
        std::string out = drain(p[0]);
        close(p[0]);
        // On a terminal a draw starts with a carriage return, elsewhere it ends with a line feed,
        // so counting that character counts the draws.
        size_t draws = tty ? count(out, "\r") - 1 : count(out, "\n") - 1; // less the summary
        EXPECT_LE(draws, tty ? 21u : 3u) << out;
        EXPECT_GE(draws, tty ? 19u : 2u) << out;
        if (tty) {
            // One line redrawn in place: a line end only after the summary.
            EXPECT_EQ(count(out, "\n"), 1u) << out;
            EXPECT_NE(out.find("\r200.0 kB in "), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find('\r'), std::string::npos) << out;
            EXPECT_EQ(out.find('\033'), std::string::npos) << out;
        }
    }
}

TEST(Progress, AbandonClearsTheLineAndSilencesTheRest)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    Progress pr(p[1], true);
    pr.update_at(10, 100, 1.0);
    pr.abandon();
    pr.update_at(20, 100, 5.0);
    pr.finish_at(100, 6.0);
    close(p[1]);
    std::string out = drain(p[0]);
    close(p[0]);
    EXPECT_EQ(out.substr(out.size() - 4), "\r\033[K") << out;
    // One return from the first draw and one from the clearing; the later update and finish must
    // add none.
    EXPECT_EQ(count(out, "\r"), 2u) << out;
}

TEST(Progress, NoteAfterASecondWithoutDataUntilDataComes)
{
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    {
        Progress pr(p[1], true);
        pr.wait_note("192.0.2.10 port 69");
        // Not yet due: woken when it is, a little late rather than early.
        int ms = pr.tick_at(0.25);
        EXPECT_GT(ms, 750);
        EXPECT_LE(ms, 752);
        EXPECT_EQ(drain(p[0]), "");
        EXPECT_GT(pr.tick_at(1.0), 0);
        EXPECT_GT(pr.tick_at(1.5), 0); // the same second: not drawn again
        // The note shows whole seconds, rounded down. Second 2 had no tick, so the text goes
        // straight from 1 s to 3 s.
        pr.tick_at(3.2);
        EXPECT_EQ(drain(p[0]), "\rwaiting for 192.0.2.10 port 69, 1 s\033[K\rwaiting for 192.0.2.10 port 69, 3 s\033[K");
        // A report without data leaves it; data replaces it at once.
        pr.update_at(0, 1000, 3.3);
        EXPECT_EQ(drain(p[0]), "");
        // The rate counts from the start, not from the first data: 500 B in 3.35 s is 149 B/s,
        // which leaves about 3 s for the other 500.
        pr.update_at(500, 1000, 3.35);
        EXPECT_EQ(drain(p[0]), "\r 50%  500 B / 1.0 kB  149 B/s  ETA 0:03\033[K");
        // A second after the data, counted from it.
        pr.tick_at(4.0);
        EXPECT_EQ(drain(p[0]), "");
        pr.tick_at(4.4);
        EXPECT_EQ(drain(p[0]), "\rwaiting for 192.0.2.10 port 69, 1 s\033[K");
        pr.abandon();
        EXPECT_EQ(drain(p[0]), "\r\033[K");
        // -1 means that there is nothing to wake up for.
        EXPECT_EQ(pr.tick_at(9.0), -1);
    }
    // Not on a terminal, nor without a note to give.
    for (bool tty : {false, true}) {
        Progress pr(p[1], tty);
        if (!tty) pr.wait_note("192.0.2.10 port 69");
        EXPECT_EQ(pr.tick_at(5.0), -1);
    }
    close(p[1]);
    EXPECT_EQ(drain(p[0]), "");
    close(p[0]);
}

} // namespace
