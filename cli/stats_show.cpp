// The statistics file: the 104-byte record of the last transfer that saved
// one, decoded as text or as one JSON object.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/fd_owner.h"
#include "cli/tool.h"
#include "tftpc.h"

namespace cli {

namespace {

double seconds(const tftp_timeval_t &t) { return (double)t.sec + (double)t.usec / 1e6; }

std::string json_string(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += (char)ch;
        } else if (ch < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", ch);
            out += esc;
        } else {
            out += (char)ch;
        }
    }
    return out + "\"";
}

std::string rate_text(double bytes_per_s)
{
    static const char *const units[] = {"B/s", "KiB/s", "MiB/s", "GiB/s"};
    int u = 0;
    while (bytes_per_s >= 1024 && u < 3) {
        bytes_per_s /= 1024;
        u++;
    }
    char text[64];
    snprintf(text, sizeof text, "%.2f %s", bytes_per_s, units[u]);
    return text;
}

// Reads the record under a shared lock: the library saves it under an
// exclusive one. false with a message when there is no whole record.
bool read_stats(const std::string &path, tftp_time_stat_t &s, std::string &why)
{
    bool not_regular;
    fd_owner f(open_regular(path, O_RDONLY, not_regular));
    if (f.fd < 0) {
        if (not_regular)
            why = path + " is not a regular file: the library neither writes nor uses it";
        else if (errno == ENOENT)
            why = "no statistics file " + path + " (transfers save one while stats=on: tftpc config set stats=on)";
        else why = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    lock_whole(f.fd, F_RDLCK);
    char buf[sizeof s + 1];
    size_t got = 0;
    for (;;) {
        ssize_t n = read(f.fd, buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
        if (got == sizeof buf) break;
    }
    if (got != sizeof s) {
        why = path + " holds " + (got > sizeof s ? "more" : std::to_string(got)) +
              " bytes, not one 104-byte statistics record";
        return false;
    }
    memcpy(&s, buf, sizeof s);
    return true;
}

} // namespace

void save_stats(const tftp_time_stat_t &s)
{
    // The library's own checks of app/ and app/tftpc/ (owner, mode), as
    // for the file it saves itself.
    char path[TFTPC_NAME_SIZE];
    if (tftpc_make_path(path, sizeof path, TFTPC_STAT_NAME) == nullptr) return;
    bool not_regular;
    fd_owner f(open_regular(path, O_WRONLY | O_CREAT, not_regular));
    // Cut to one record only under the lock, once the whole of it is written:
    // a reader that locks sees the old record or the new one.
    if (f.fd < 0 || !lock_whole(f.fd, F_WRLCK)) return;
    if (write_record(f.fd, &s, sizeof s) && ftruncate(f.fd, (off_t)sizeof s) == 0) fsync(f.fd);
}

int cmd_stats(const Options &o)
{
    std::string why;
    std::string path = library_path(TFTPC_STAT_NAME, "statistics file", why);
    if (path.empty()) return fail(k_fail, "stats: " + why);
    tftp_time_stat_t s;
    if (!read_stats(path, s, why)) return fail(k_fail, "stats: " + why);

    double total = seconds(s.total_time);
    bool have_rate = total > 0;
    double rate = have_rate ? (double)s.total_bytes / total : 0;
    if (o.json) {
        printf("{\"file\":%s,\"recv_count\":%" PRIu64 ",\"send_count\":%" PRIu64 ",\"resend_count\":%" PRIu64
               ",\"flush_count\":%" PRIu64 ",\"total_bytes\":%" PRIu64
               ",\"proc_time\":%.6f,\"total_time\":%.6f,\"wait_time\":%.6f,\"write_time\":%.6f,"
               "\"throughput_bytes_per_second\":",
               json_string(path).c_str(), s.recv_count, s.send_count, s.resend_count, s.flush_count,
               s.total_bytes, seconds(s.proc_time), total, seconds(s.wait_time), seconds(s.write_time));
        if (have_rate) printf("%.1f}\n", rate);
        else printf("null}\n");
        return k_ok;
    }
    printf("statistics of the last transfer (%s)\n", path.c_str());
    printf("  receive calls       %" PRIu64 "\n", s.recv_count);
    printf("  packets sent        %" PRIu64 "\n", s.send_count);
    printf("  retransmissions     %" PRIu64 "\n", s.resend_count);
    printf("  local file writes   %" PRIu64 "\n", s.flush_count);
    printf("  bytes               %" PRIu64 "\n", s.total_bytes);
    printf("  total time          %.6f s\n", total);
    printf("  waiting for peer    %.6f s\n", seconds(s.wait_time));
    printf("  answering           %.6f s\n", seconds(s.proc_time));
    printf("  writing local file  %.6f s\n", seconds(s.write_time));
    if (have_rate) printf("  throughput          %s (bytes / total time)\n", rate_text(rate).c_str());
    else printf("  throughput          n/a (no time measured)\n");
    return k_ok;
}

} // namespace cli
