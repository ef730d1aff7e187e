// The progress line: percentage, bytes, rate and time left when the size is
// known, bytes and rate otherwise; on a narrow terminal the time left goes
// first, then the rate.
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <initializer_list>

namespace cli {

namespace {

constexpr double k_tty_interval = 0.1;  // seconds between redraws on a terminal
constexpr double k_line_interval = 1.0; // between lines elsewhere (a log file stays short)
constexpr double k_min_elapsed = 1e-3;  // a rate over no time at all would be infinite
constexpr double k_wait_note = 1.0;     // seconds without data before the note shows

// A text stays off a terminal's last column: a character there leaves the
// cursor waiting to wrap, and some terminals then clear that character or
// wrap at the next one.
bool fits(const std::string &s, int width) { return width <= 0 || s.size() < (size_t)width; }

// The first of the texts, longest first, that fits; the last one cut.
std::string fitted(std::initializer_list<std::string> texts, int width)
{
    for (const std::string &t : texts)
        if (fits(t, width)) return t;
    std::string last = *(texts.end() - 1);
    return width <= 1 ? "" : last.substr(0, (size_t)width - 1);
}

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

// One guard per public call: the transfer's thread and the one that ticks
// draw on the same line.
struct hold_line {
    pthread_mutex_t &m;
    explicit hold_line(pthread_mutex_t &l) : m(l) { pthread_mutex_lock(&m); }
    ~hold_line() { pthread_mutex_unlock(&m); }
    hold_line(const hold_line &) = delete;
    hold_line &operator=(const hold_line &) = delete;
};

// The columns left after a prefix (0: no limit), at least 2 when limited.
int rest(int width, const std::string &prefix)
{
    if (width <= 0) return 0;
    const int left = width - (int)prefix.size();
    return left < 2 ? 2 : left;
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

Progress::Progress(int fd, bool terminal) : fd_(fd), tty_(terminal), start_(now()) { cols_ = width(); }

Progress::~Progress() { pthread_mutex_destroy(&lock_); }

int Progress::width() const
{
    winsize ws;
    if (fd_ < 0 || !tty_ || ioctl(fd_, TIOCGWINSZ, &ws) != 0) return 0;
    return ws.ws_col;
}

double Progress::now() const
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void Progress::callback(void *arg, uint64_t done, uint64_t total) { static_cast<Progress *>(arg)->update(done, total); }

std::string Progress::line(uint64_t done, uint64_t total, double elapsed, int width)
{
    const std::string rate = "  " + rate_text(done, elapsed);
    if (total == 0) return fitted({human_bytes(done) + rate, human_bytes(done)}, width);
    // A server may send more than it announced: never past 100 %.
    uint64_t shown = done > total ? total : done;
    char pct[8];
    snprintf(pct, sizeof pct, "%3u%%", (unsigned)(shown * 100 / total));
    const std::string bytes = std::string(pct) + "  " + human_bytes(done) + " / " + human_bytes(total);
    std::string eta;
    if (done > 0 && done < total && elapsed > 0)
        eta = "  ETA " + clock_text((double)(total - done) * elapsed / (double)done);
    return fitted({bytes + rate + eta, bytes + rate, bytes, pct}, width);
}

std::string Progress::summary(uint64_t done, double elapsed, int width)
{
    const std::string s = human_bytes(done) + " in " + seconds_text(elapsed);
    return fitted({s + ", " + rate_text(done, elapsed), s}, width);
}

std::string Progress::waiting(const std::string &where, unsigned seconds, int width)
{
    const std::string s = ", " + std::to_string(seconds) + " s";
    return fitted({"waiting for " + where + s, "waiting" + s}, width);
}

void Progress::put(const std::string &text) const
{
    if (write(fd_, text.data(), text.size()) < 0) {
        // a progress line that cannot be shown changes nothing
    }
}

void Progress::draw(const std::string &text)
{
    put("\r" + text + "\033[K");
}

void Progress::update_at(uint64_t done, uint64_t total, double t)
{
    hold_line hold(lock_);
    total_ = total;
    // A call without data moved (at the start, at a failure) leaves what
    // stands, the note too.
    if (done == done_ && last_ >= 0) return;
    last_data_ = t;
    done_ = done;
    if (fd_ < 0) return;
    // Data has come: the note gives way at once.
    if (waited_ == 0 && last_ >= 0 && t - last_ < (tty_ ? k_tty_interval : k_line_interval)) return;
    last_ = t;
    waited_ = 0;
    if (tty_) draw(prefixed(line(done, total, t, rest(cols_, prefix_)), cols_));
    else put(prefix_ + line(done, total, t) + "\n");
}

void Progress::finish_at(uint64_t done, double t)
{
    hold_line hold(lock_);
    if (fd_ < 0) return;
    if (tty_) put("\r" + prefixed(summary(done, t, rest(cols_, prefix_)), cols_) + "\033[K\n");
    else put(prefix_ + summary(done, t) + "\n");
    last_ = -1;
    fd_ = -1;
}

void Progress::abandon()
{
    hold_line hold(lock_);
    if (fd_ >= 0 && tty_ && last_ >= 0) put("\r\033[K");
    fd_ = -1;
}

void Progress::wait_note(const std::string &where)
{
    hold_line hold(lock_);
    where_ = where;
}

int Progress::tick_at(double t)
{
    hold_line hold(lock_);
    if (fd_ < 0 || !tty_ || where_.empty()) return -1;
    const double quiet = t - last_data_;
    double due = k_wait_note;
    if (quiet >= k_wait_note) {
        const unsigned s = (unsigned)quiet;
        if (s != waited_) {
            waited_ = s;
            last_ = t;
            draw(waiting(where_, s, cols_));
        }
        due = s + 1;
    }
    // Woken a little late rather than early, so that the next second has come.
    // Rounded up by hand: a call of ceil would bring in the maths library.
    const double ms = (due - quiet) * 1000;
    const int whole = (int)ms;
    return whole + (whole < ms) + 1;
}

void Progress::resize_at(double t)
{
    hold_line hold(lock_);
    cols_ = width();
    if (fd_ < 0 || !tty_ || last_ < 0) return;
    if (waited_ != 0) draw(waiting(where_, waited_, cols_));
    else draw(prefixed(line(done_, total_, t, rest(cols_, prefix_)), cols_));
}

void Progress::prefix(const std::string &text)
{
    hold_line hold(lock_);
    prefix_ = text;
}

void Progress::interject(const std::string &text)
{
    hold_line hold(lock_);
    if (fd_ < 0 || !tty_ || last_ < 0) {
        if (write(fd_ >= 0 ? fd_ : STDERR_FILENO, text.data(), text.size()) < 0) {
            // nowhere else to say it
        }
        return;
    }
    // One write: the line, then the progress line as it stood.
    const std::string again = waited_ != 0 ? waiting(where_, waited_, cols_)
                                           : prefixed(line(done_, total_, now() - start_, rest(cols_, prefix_)), cols_);
    put("\r\033[K" + text + again + "\033[K");
}

std::string Progress::prefixed(const std::string &text, int width) const
{
    const std::string s = prefix_ + text;
    return fits(s, width) ? s : s.substr(0, width <= 1 ? 0 : (size_t)width - 1);
}

} // namespace cli
