// The configuration file: show, set (an atomic rewrite of the 152-byte
// record image under an exclusive lock) and reset.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/fd_owner.h"
#include "cli/tool.h"
#include "tftpc.h"

namespace cli {

namespace {

// What a read of the file found.
struct record_state {
    bool refused = false;     // the library refuses the file's directories and uses its defaults
    bool present = false;
    bool not_regular = false; // a link, FIFO or device stands there: the library ignores it
    ssize_t bytes = 0; // bytes read, at most 152
    off_t size = 0;    // the file's size
};

// Reads the record the way the library does (shared lock, up to 152 bytes
// over a zeroed record). false with errno when the file exists but cannot
// be read.
bool read_record(const std::string &path, tftpc_cfg_t &cfg, record_state &st)
{
    memset(&cfg, 0, sizeof cfg);
    fd_owner f(open_regular(path, O_RDONLY, st.not_regular));
    if (f.fd < 0) return errno == ENOENT || st.not_regular;
    st.present = true;
    if (!lock_whole(f.fd, F_RDLCK)) return false;
    struct stat sb;
    if (fstat(f.fd, &sb) == 0) st.size = sb.st_size;
    char *p = reinterpret_cast<char *>(&cfg);
    while (st.bytes < (ssize_t)sizeof cfg) {
        ssize_t n = read(f.fd, p + st.bytes, sizeof cfg - (size_t)st.bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        st.bytes += n;
    }
    return true;
}

// The record the library reads: none when its own check refuses the
// file's directories (owner, mode, links), else the file as it opens it.
bool read_library_record(const std::string &path, tftpc_cfg_t &cfg, record_state &st)
{
    memset(&cfg, 0, sizeof cfg);
    char checked[TFTPC_NAME_SIZE];
    if (tftpc_make_path(checked, sizeof checked, TFTPC_CONFIG_NAME) == nullptr) {
        // EPERM, ENOTDIR: a level it will not use; otherwise one is missing.
        st.refused = errno == EPERM || errno == ENOTDIR;
        return true;
    }
    return read_record(path, cfg, st);
}

std::string dir_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

// $TMPDIR/app/tftpc, level by level (the library creates only the last).
bool make_dirs(const std::string &path, std::string &why)
{
    std::string dir = dir_of(path);         // .../app/tftpc
    std::string parent = dir_of(dir);       // .../app
    for (const std::string &d : {parent, dir}) {
        if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
            why = "cannot create " + d + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

// ---- show ----------------------------------------------------------------

const char k_from_file[] = " (configuration file)";
const char k_from_default[] = " (default)";
const char k_from_command_line[] = " (command line)";

// A number key: from the command line (given, non-zero), else the file,
// else the default.
std::string ranged(int32_t v, long lo, long hi, int32_t dflt, bool used, int given = 0)
{
    std::string s;
    if (given != 0) s = std::to_string(given) + k_from_command_line;
    else if (v == 0) s = std::to_string(dflt) + k_from_default;
    else if (v < lo || v > hi)
        s = std::to_string(v) + " (outside " + std::to_string(lo) + "-" + std::to_string(hi) +
            ": the library uses " + std::to_string(dflt) + ")";
    else s = std::to_string(v) + k_from_file;
    if (!used) s += " (not sent: options are off)";
    return s;
}

// An on/off key; the file can only say what differs from the default.
std::string switched(bool on, bool dflt, bool given = false)
{
    return std::string(on ? "on" : "off") + (given ? k_from_command_line : on == dflt ? k_from_default : k_from_file);
}

// What get, put and size wait for each reply, and send as the timeout option.
std::string timeout_text(const tftpc_cfg_t &c, bool options)
{
    const bool usable = c.timeout >= TFTPC_MIN_TIMEOUT && c.timeout <= TFTPC_MAX_TIMEOUT;
    std::string s;
    if (c.timeout == 0) s = CLI_TEXT(TFTPC_SHORT_TIMEOUT) + std::string(k_from_default);
    else if (!usable) s = std::to_string(c.timeout) + " (outside " CLI_TEXT(TFTPC_MIN_TIMEOUT) "-" CLI_TEXT(TFTPC_MAX_TIMEOUT) ": not used)";
    else s = std::to_string(c.timeout) + k_from_file;
    const std::string wait = usable ? std::to_string(c.timeout) : CLI_TEXT(TFTPC_SHORT_TIMEOUT);
    s += ": transfers wait " + wait + " s for each reply and " +
         (options ? "send it" : "send nothing (options are off)");
    return s;
}

std::string source_text(const tftpc_cfg_t &c)
{
    char text[INET6_ADDRSTRLEN] = "";
    uint16_t port = 0;
    if (c.source_addr.ss_family == AF_INET) {
        sockaddr_in sin;
        memcpy(&sin, &c.source_addr, sizeof sin);
        inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
        port = ntohs(sin.sin_port);
    } else if (c.source_addr.ss_family == AF_INET6) {
        sockaddr_in6 sin6;
        memcpy(&sin6, &c.source_addr, sizeof sin6);
        inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
        port = ntohs(sin6.sin6_port);
    } else {
        return std::string("none") + k_from_default;
    }
    std::string s = text;
    s += k_from_file;
    if (port != 0) s += " (local port " + std::to_string(port) + ")";
    if (c.source_ifindex != 0) s += " (not used: source-if is set)";
    return s;
}

std::string source_if_text(const tftpc_cfg_t &c)
{
    if (c.source_ifindex == 0) return std::string("none") + k_from_default;
    char name[IF_NAMESIZE];
    std::string s = std::to_string(c.source_ifindex) + k_from_file;
    if (c.source_ifindex > 0 && if_indextoname((unsigned)c.source_ifindex, name) != nullptr)
        s += std::string(" (") + name + ")";
    else s += " (no such interface now)";
    return s;
}

// The values a transfer would use, with -p, -b and --no-options of this
// command line over the file's.
int show(const std::string &path, const Options &o)
{
    tftpc_cfg_t c;
    record_state st;
    if (!read_library_record(path, c, st))
        return fail(k_fail, "config show: cannot read " + path + ": " + strerror(errno));
    std::string note;
    if (st.refused)
        note = " (not used: app/ and app/tftpc/ must each be a directory of this user or root that nobody else "
               "can write; the library uses its defaults)";
    else if (st.not_regular) note = " (not a regular file: the library ignores it and uses its defaults)";
    else if (!st.present) note = " (absent: the library uses its defaults)";
    else if (st.bytes < (ssize_t)sizeof c)
        note = " (" + std::to_string(st.size) +
               " bytes, shorter than the 152-byte record: the library reports a failed read)";
    bool options = c.option_off == 0 && !o.no_options;
    const std::pair<const char *, std::string> lines[] = {
        {"file", path + note},
        {"tmpdir", library_home_note()},
        {"port", ranged(c.port, TFTPC_MIN_PORT, TFTPC_MAX_PORT, TFTPC_DEFAULT_PORT, true, o.port)},
        {"blksize", ranged(c.blksize, TFTPC_MIN_BLKSIZE, TFTPC_MAX_BLKSIZE, TFTPC_DEFAULT_BLKSIZE, options, o.blksize)},
        {"timeout", timeout_text(c, options)},
        {"options", switched(options, true, o.no_options)},
        {"log", switched(c.log_on != 0, false)},
        {"stats", switched(c.stat_on != 0, false)},
        {"source", source_text(c)},
        {"source-if", source_if_text(c)},
    };
    for (const auto &[key, value] : lines) printf("%-10s %s\n", key, shown(value).c_str());
    return k_ok;
}

// ---- set -----------------------------------------------------------------

int bad_value(const std::string &item, const std::string &why) { return fail(k_usage, "config set " + item + ": " + why); }

// One KEY=VALUE applied to the record; -1 when accepted, else the status.
int apply(const std::string &item, tftpc_cfg_t &c)
{
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return usage_error("config", "not KEY=VALUE: " + item);
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);

    struct ranged_key {
        const char *name;
        long lo, hi;
        int32_t tftpc_cfg_t::*field;
        const char *dflt;
    };
    static const ranged_key k_ranged[] = {
        {"port", TFTPC_MIN_PORT, TFTPC_MAX_PORT, &tftpc_cfg_t::port, CLI_TEXT(TFTPC_DEFAULT_PORT)},
        {"blksize", TFTPC_MIN_BLKSIZE, TFTPC_MAX_BLKSIZE, &tftpc_cfg_t::blksize, CLI_TEXT(TFTPC_DEFAULT_BLKSIZE)},
        {"timeout", TFTPC_MIN_TIMEOUT, TFTPC_MAX_TIMEOUT, &tftpc_cfg_t::timeout, CLI_TEXT(TFTPC_DEFAULT_TIMEOUT)},
    };
    for (const ranged_key &k : k_ranged) {
        if (key != k.name) continue;
        std::string range = std::to_string(k.lo) + "-" + std::to_string(k.hi);
        if (k.field == &tftpc_cfg_t::port) range += " or " CLI_TEXT(TFTPC_DEFAULT_PORT);
        if (value == "default") {
            c.*k.field = 0;
            return -1;
        }
        long v;
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
            return bad_value(item, "not a number; the library accepts " + range + " (or default)");
        // The well-known port is what the library uses without a value: the
        // file then says "default", which every reader takes as 69.
        if (k.field == &tftpc_cfg_t::port && value == CLI_TEXT(TFTPC_DEFAULT_PORT)) {
            c.*k.field = 0;
            return -1;
        }
        if (!parse_int(value, k.lo, k.hi, v))
            return bad_value(item, "out of range; the library accepts " + range + " and uses " + k.dflt +
                                       " otherwise (or default)");
        c.*k.field = (int32_t)v;
        return -1;
    }

    struct switch_key {
        const char *name;
        uint8_t tftpc_cfg_t::*field;
        bool inverted;
    };
    static const switch_key k_switches[] = {
        {"options", &tftpc_cfg_t::option_off, true},
        {"log", &tftpc_cfg_t::log_on, false},
        {"stats", &tftpc_cfg_t::stat_on, false},
    };
    for (const switch_key &k : k_switches) {
        if (key != k.name) continue;
        bool on;
        if (value == "on") on = true;
        else if (value == "off") on = false;
        else return bad_value(item, "must be on or off");
        c.*k.field = (on != k.inverted) ? 1 : 0;
        return -1;
    }

    if (key == "source") {
        memset(&c.source_addr, 0, sizeof c.source_addr);
        if (value == "none") return -1;
        sockaddr_in sin;
        sockaddr_in6 sin6;
        memset(&sin, 0, sizeof sin);
        memset(&sin6, 0, sizeof sin6);
        if (inet_pton(AF_INET, value.c_str(), &sin.sin_addr) == 1) {
            sin.sin_family = AF_INET;
            memcpy(&c.source_addr, &sin, sizeof sin);
        } else if (inet_pton(AF_INET6, value.c_str(), &sin6.sin6_addr) == 1) {
            sin6.sin6_family = AF_INET6;
            memcpy(&c.source_addr, &sin6, sizeof sin6);
        } else {
            return bad_value(item, "not a numeric IPv4 or IPv6 address (or none)");
        }
        c.source_ifindex = 0; // an interface would take precedence over it
        return -1;
    }
    if (key == "source-if") {
        if (value == "none") {
            c.source_ifindex = 0;
            return -1;
        }
        long v;
        if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
            if (!parse_int(value, 1, INT32_MAX, v)) return bad_value(item, "not an interface index in 1-2147483647");
        } else {
            v = value.empty() ? 0 : (long)if_nametoindex(value.c_str());
            if (v == 0) return bad_value(item, "no interface of that name");
        }
        c.source_ifindex = (int32_t)v;
        memset(&c.source_addr, 0, sizeof c.source_addr);
        return -1;
    }
    return usage_error("config", "unknown key " + key);
}

// Replaces the file with the record: a new file in the same directory,
// written and synced, renamed over the old one. A reader opens either the
// old or the new file, never a partial one.
bool replace_file(const std::string &path, const tftpc_cfg_t &c, std::string &why)
{
    std::string tmp = dir_of(path) + "/.tftpc_config.dat." + std::to_string(getpid());
    fd_owner f(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (f.fd < 0) {
        why = "cannot create " + tmp + ": " + strerror(errno);
        return false;
    }
    if (!write_record(f.fd, &c, sizeof c) || fsync(f.fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        why = "cannot write " + path + ": " + strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    fd_owner d(open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0) fsync(d.fd);
    return true;
}

// Exclusive lock that serialises writers of the file (a reader needs none:
// it sees one whole file or the other).
int take_writer_lock(const std::string &path, std::string &why)
{
    std::string lock = path + ".lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = "cannot open " + lock + ": " + strerror(errno);
        return -1;
    }
    if (!lock_whole(fd, F_WRLCK)) {
        why = "cannot lock " + lock + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int set(const std::string &path, const std::vector<std::string> &items)
{
    if (items.empty()) return usage_error("config", "config set needs KEY=VALUE");
    // Every item is checked before anything is touched.
    tftpc_cfg_t probe;
    memset(&probe, 0, sizeof probe);
    for (const std::string &item : items) {
        int st = apply(item, probe);
        if (st >= 0) return st;
    }
    std::string why;
    if (!make_dirs(path, why)) return fail(k_fail, "config set: " + why);
    char checked[TFTPC_NAME_SIZE];
    if (tftpc_make_path(checked, sizeof checked, TFTPC_CONFIG_NAME) == nullptr)
        return fail(k_fail, "config set: the library would not use " + dir_of(path) + " (" + strerror(errno) +
                                "): app/ and app/tftpc/ must be directories of this user or root that nobody "
                                "else can write");
    fd_owner lock(take_writer_lock(path, why));
    if (lock.fd < 0) return fail(k_fail, "config set: " + why);
    tftpc_cfg_t c;
    record_state st;
    if (!read_record(path, c, st)) return fail(k_fail, "config set: cannot read " + path + ": " + strerror(errno));
    for (const std::string &item : items) apply(item, c);
    if (!replace_file(path, c, why)) return fail(k_fail, "config set: " + why);
    return k_ok;
}

int reset(const std::string &path)
{
    std::string why;
    struct stat sb;
    if (stat(dir_of(path).c_str(), &sb) != 0) return k_ok; // no directory, no file
    fd_owner lock(take_writer_lock(path, why));
    if (lock.fd < 0) return fail(k_fail, "config reset: " + why);
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(k_fail, "config reset: cannot remove " + path + ": " + strerror(errno));
    return k_ok;
}

} // namespace

std::string library_path(const char *name, const char *what, std::string &why)
{
    const char *dir = getenv("TMPDIR");
    if (dir == nullptr) {
        why = library_home_note() + ": the library finds no " + what + " then";
        return "";
    }
    // The library builds the path in 129 bytes, TMPDIR and the name joined as
    // they stand.
    std::string path = std::string(dir) + name;
    if (path.size() >= TFTPC_NAME_SIZE) {
        why = "TMPDIR is too long: " + path + " has more than 128 characters, so the library finds no " +
              what + " then";
        return "";
    }
    return path;
}

bool config_stats_on()
{
    std::string why;
    std::string path = library_path(TFTPC_CONFIG_NAME, "configuration", why);
    tftpc_cfg_t c;
    record_state st;
    return !path.empty() && read_library_record(path, c, st) && st.bytes == (ssize_t)sizeof c && c.stat_on != 0;
}

int cmd_config(const Options &o)
{
    const std::string &sub = o.args[0];
    if (sub != "show" && sub != "set" && sub != "reset") return usage_error("config", "unknown config command " + sub);
    if (sub != "set" && o.args.size() != 1) return usage_error("config", "config " + sub + " takes no arguments");
    std::string why;
    std::string path = library_path(TFTPC_CONFIG_NAME, "configuration", why);
    if (path.empty()) return fail(k_fail, "config " + sub + ": " + why);
    if (sub == "show") return show(path, o);
    if (sub == "reset") return reset(path);
    return set(path, std::vector<std::string>(o.args.begin() + 1, o.args.end()));
}

} // namespace cli
