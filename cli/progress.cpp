// The progress line: percentage, bytes, rate and time left when the size is
// known, bytes and rate otherwise.
#include "cli/progress.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace cli {

namespace {

constexpr double k_tty_interval = 0.1;  // seconds between redraws on a terminal
constexpr double k_line_interval = 1.0; // between lines elsewhere (a log file stays short)
constexpr double k_min_elapsed = 1e-3;  // a rate over no time at all would be infinite

std::string printf_text(const char *fmt, double a, const char *unit)
{
    char buf[64];
    snprintf(buf, sizeof buf, fmt, a, unit);
    return buf;
}

std::string clock_text(double s)
{
    unsigned long t = (unsigned long)(s + 0.5);
    char buf[32];
    if (t >= 3600) snprintf(buf, sizeof buf, "%lu:%02lu:%02lu", t / 3600, t / 60 % 60, t % 60);
    else snprintf(buf, sizeof buf, "%lu:%02lu", t / 60, t % 60);
    return buf;
}

std::string seconds_text(double s)
{
    char buf[32];
    snprintf(buf, sizeof buf, s < 10 ? "%.2f s" : "%.1f s", s);
    return buf;
}

std::string rate_text(uint64_t done, double elapsed)
{
    double r = (double)done / (elapsed < k_min_elapsed ? k_min_elapsed : elapsed);
    return human_bytes((uint64_t)r) + "/s";
}

} // namespace

std::string human_bytes(uint64_t n)
{
    if (n < 1000) return std::to_string(n) + " B";
    static const char *const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double v = (double)n / 1000;
    int u = 0;
    while (v >= 999.95 && u < 5) {
        v /= 1000;
        u++;
    }
    return printf_text("%.1f %s", v, units[u]);
}

Progress::Progress(int fd, bool terminal) : fd_(fd), tty_(terminal), start_(now()) {}

double Progress::now() const
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void Progress::callback(void *arg, uint64_t done, uint64_t total) { static_cast<Progress *>(arg)->update(done, total); }

std::string Progress::line(uint64_t done, uint64_t total, double elapsed)
{
    if (total == 0) return human_bytes(done) + "  " + rate_text(done, elapsed);
    // A server may send more than it announced: never past 100 %.
    uint64_t shown = done > total ? total : done;
    char pct[8];
    snprintf(pct, sizeof pct, "%3u%%", (unsigned)(shown * 100 / total));
    std::string s = std::string(pct) + "  " + human_bytes(done) + " / " + human_bytes(total) + "  " + rate_text(done, elapsed);
    if (done > 0 && done < total && elapsed > 0)
        s += "  ETA " + clock_text((double)(total - done) * elapsed / (double)done);
    return s;
}

std::string Progress::summary(uint64_t done, double elapsed)
{
    return human_bytes(done) + " in " + seconds_text(elapsed) + ", " + rate_text(done, elapsed);
}

void Progress::put(const std::string &text) const
{
    if (write(fd_, text.data(), text.size()) < 0) {
        // a progress line that cannot be shown changes nothing
    }
}

void Progress::update_at(uint64_t done, uint64_t total, double t)
{
    if (fd_ < 0) return;
    if (last_ >= 0 && t - last_ < (tty_ ? k_tty_interval : k_line_interval)) return;
    last_ = t;
    const std::string l = line(done, total, t);
    put(tty_ ? "\r" + l + "\033[K" : l + "\n");
}

void Progress::finish_at(uint64_t done, double t)
{
    if (fd_ < 0) return;
    const std::string l = summary(done, t);
    put(tty_ ? "\r" + l + "\033[K\n" : l + "\n");
    last_ = -1;
    fd_ = -1;
}

void Progress::abandon()
{
    if (fd_ >= 0 && tty_ && last_ >= 0) put("\r\033[K");
    fd_ = -1;
}

} // namespace cli
