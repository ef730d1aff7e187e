// Logging service: syslog(3), or standard error when TFTPC_LOG=stderr or
// when there is no syslog socket to take the lines.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "host/tftpc_host_linux.h"

static bool log_to_stderr()
{
    const char *v = getenv("TFTPC_LOG");
    if (v != nullptr && strcmp(v, "stderr") == 0) return true;
    // Without a listener syslog(3) drops every line (containers, minimal
    // systems): asked-for debug lines would vanish.
    struct stat sb;
    return stat(_PATH_LOG, &sb) != 0 || !S_ISSOCK(sb.st_mode);
}

extern "C" TFTPC_HOST_API int printk_syslog_ext(int level, const char *module, const char *tag,
                                                int flag, const char *fmt, ...)
{
    (void)flag;
    if (fmt == nullptr) return 0;
    // syslog's priorities are the same 0..7 scale the library uses.
    int prio = (level >= LOG_EMERG && level <= LOG_DEBUG) ? level : LOG_DEBUG;
    va_list ap;
    va_start(ap, fmt);
    if (!log_to_stderr()) {
        vsyslog(LOG_USER | prio, fmt, ap);
        va_end(ap);
        return 0;
    }
    // One write per line, so lines of concurrent processes do not interleave.
    char line[1024];
    int n = snprintf(line, sizeof line, "%s %s: ", module ? module : "-", tag ? tag : "-");
    if (n < 0) n = 0;
    int m = vsnprintf(line + n, sizeof line - (size_t)n, fmt, ap);
    va_end(ap);
    size_t len = (size_t)n + (m > 0 ? (size_t)m : 0);
    if (len > sizeof line - 2) len = sizeof line - 2;
    // A few library lines have no line end; give every line one.
    if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
    ssize_t w = write(STDERR_FILENO, line, len);
    (void)w;
    return 0;
}
