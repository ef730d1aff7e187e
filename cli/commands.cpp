// The transfer commands, all on the per-call transfers: get, put, size, and
// cat and write, which are get to standard output and put from standard
// input.
#include <arpa/inet.h>
#include <climits>
#include <cerrno>
#include <ctime>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/progress.h"
#include "cli/tool.h"
#include "cli/verify.h"
#include "host/tftpc_host_linux.h"
#include "tftpc.h"

namespace cli {

namespace {

double seconds_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// "HOST port N" as the URL names the server, N from the URL unless it
// names none, for the note while the server is awaited.
std::string awaited(const tftpc_url_t &u, int port)
{
    return std::string(u.host) + " port " + std::to_string(u.port ? u.port : port);
}

// One per-call transfer: its options from the command line over the
// configuration's defaults, the progress line, the cancel flag.
struct transfer {
    enum kind { get, put, size } what;
    std::string url, local;
    tftpc_url_t parts; // the library's reading of url
    int fd = -1;       // the descriptor a stream transfer uses instead of local
    const char *name = nullptr; // the command, when it is not the kind's own
    std::string sha256 = "";    // the digest a download must have, "" = none
};

// Standard output or input as the local side: "get URL -", "put - URL".
const char k_stdio[] = "-";

// A stream transfer on a terminal: the progress line would mix with the
// data or the typing there.
bool stream_on_terminal(const transfer &t) { return t.fd >= 0 && isatty(t.fd) == 1; }

} // namespace

// The configuration's defaults (tftpc_xfer_opts_init) under the command
// line's settings, with the tool's cancel flag.
void xfer_opts_from(const Options &o, int vrf, tftpc_xfer_opts_t &x)
{
    tftpc_xfer_opts_init(&x);
    x.vrf_index = vrf;
    // Else the configuration's timeout, as the initializer took it.
    if (o.timeout_set) x.timeout = o.timeout;
    x.retry = o.retry;
    if (o.port != 0) x.port = (uint16_t)o.port;
    if (o.blksize != 0) x.blksize = (uint16_t)o.blksize;
    if (o.no_options) x.no_options = 1;
    x.window = (uint16_t)(o.window > 1 ? o.window : 0);
    x.adaptive_timer = o.fixed_timer ? 0 : 1;
    x.quiet = 1; // the tool draws its own progress; stdout carries only answers
    x.tune_writeback = o.tune_writeback ? 1 : 0;
    x.debug = o.debug ? 1 : 0;
    x.cancel = cancel_flag();
}

namespace {

int run_transfer(const transfer &t, int vrf, const Options &o)
{
    static const char *const names[] = {"get", "put", "size"};
    const std::string what = std::string(t.name ? t.name : names[t.what]) + " " + t.url;
    interrupt_note(shown(what + ": interrupted"));
    tftpc_xfer_opts_t x;
    // The configuration's defaults: a read that may wait for the file's
    // lock, so already inside the call (an interrupt then cancels it, a
    // second one ends the tool: nothing exists yet).
    library_call call(true);
    xfer_opts_from(o, vrf, x);
    Verifier verifier;
    verifier.expect(t.sha256);
    verifier.attach(x);
    bool tty = isatty(STDERR_FILENO) == 1;
    const bool drawn = !o.quiet && ((tty && !stream_on_terminal(t)) || o.progress);
    Progress progress(drawn ? STDERR_FILENO : -1, tty);
    if (drawn && t.what != transfer::size) {
        x.progress = Progress::callback;
        x.progress_arg = &progress;
    }
    progress.wait_note(awaited(t.parts, x.port));
    watched_progress watched(progress);
    tftpc_xfer_result_t res;
    memset(&res, 0, sizeof res);
    res.size = sizeof res;
    const int named_port = t.parts.port;
    detail(o, what + ": port " + std::to_string(named_port != 0 ? named_port : x.port) +
                  (named_port != 0 ? " (the URL's)" : "") + ", block size " + std::to_string(x.blksize) +
                  ", options " + (x.no_options ? "off" : "on") + ", window " + std::to_string(o.window) + ", " +
                  (o.fixed_timer ? "fixed" : "adaptive") + " timer, " + std::to_string(x.timeout) +
                  " s per reply, " + std::to_string(x.retry) + " retries");

    int r, err;
    double start = seconds_now();
    errno = 0;
    // A stream leaves no file behind: a second signal may end the tool.
    if (t.fd < 0) call.holds_files();
    if (t.what == transfer::get && t.fd >= 0) r = tftpc_get_fd(t.url.c_str(), t.fd, &x, &res);
    else if (t.what == transfer::get) r = tftpc_get(t.url.c_str(), t.local.c_str(), &x, &res);
    else if (t.what == transfer::put && t.fd >= 0) r = tftpc_put_fd(t.fd, t.url.c_str(), &x, &res);
    else if (t.what == transfer::put) r = tftpc_put(t.local.c_str(), t.url.c_str(), &x, &res);
    else r = tftpc_size(t.url.c_str(), &x, &res);
    err = errno;
    int sig = call.finish();
    double seconds = seconds_now() - start;
    if (r != 0 || sig != 0 || t.what == transfer::size) progress.abandon();
    // Only our flag cancels these calls.
    if (sig != 0) return fail(128 + sig, what + (r == 0 ? ": interrupted after the transfer completed" : ": interrupted"));

    Outcome f = outcome_of(res, err, seconds, t.parts, x.port);
    if (r != 0) {
        if (verifier.mismatched()) return fail(k_digest, verifier.mismatch_text(what, t.local));
        f.local = t.local;
        f.writing = t.what == transfer::get;
        return report_failure(what, f);
    }
    if (t.what == transfer::size) {
        if (!res.tsize_known)
            return fail(k_fail, what + ": " + f.host + " port " + std::to_string(f.port) + " reported no size (" +
                                    (x.no_options ? "options are off, so no tsize was asked for"
                                                  : "its answer carried no usable tsize") + ")");
        printf("%llu\n", (unsigned long long)res.tsize);
        detail(o, what + ": announced by " + f.host + " port " + std::to_string(f.port));
        return k_ok;
    }
    if (config_stats_on()) save_stats(res.stats);
    progress.finish(res.bytes);
    detail(o, what + ": " + std::to_string(res.bytes) + " bytes " + (t.what == transfer::get ? "from " : "to ") + f.host +
                  " port " + std::to_string(f.port) + ", " + std::to_string(res.stats.send_count) + " packets sent, " +
                  std::to_string(res.stats.resend_count) + " sent again");
    if (!t.sha256.empty()) detail(o, what + ": SHA-256 " + verifier.received() + " as expected");
    return k_ok;
}

} // namespace

// Asks the library whether it takes url as the per-call calls do: -1 with
// its parts in u, or the exit status after saying which rule it breaks.
int check_url(const std::string &url, tftpc_url_t &u)
{
    memset(&u, 0, sizeof u);
    u.size = sizeof u;
    if (tftpc_url_parse(url.c_str(), TFTPC_URL_NAMED, &u) == 0) return -1;
    const char *why = "";
    switch (u.fault) {
    case TFTPC_URL_SCHEME: return fail(k_usage, "not a tftp:// URL: " + url);
    case TFTPC_URL_LENGTH: why = "longer than 272 characters"; break;
    case TFTPC_URL_HOST: why = "no host, or one longer than 128 characters"; break;
    case TFTPC_URL_ADDRESS: why = "the host is no name, IPv4 address or bracketed IPv6 address"; break;
    case TFTPC_URL_LINK_LOCAL: why = "a link-local address needs its zone, as in [fe80::1%25eth0]"; break;
    case TFTPC_URL_ZONE: why = "a zone is an interface name or index, on a link-local address only"; break;
    case TFTPC_URL_PORT: why = "the port is not 1-65535"; break;
    case TFTPC_URL_PATH: why = "no file name, or one longer than 128 characters"; break;
    }
    return fail(k_usage, "not a usable URL: tftp://HOST[:PORT]/FILE, HOST a name, an IPv4 address or [IPv6 "
                         "address] ([fe80::1%25IF] for a link-local one), PORT 1-65535 (" + std::string(why) +
                             "): " + url);
}

int check_local(const std::string &local)
{
    if (local.find_first_not_of(' ') == std::string::npos) return fail(k_usage, "the local file name is empty");
    // The library trims them, and would use another file than the one named.
    if (local.front() == ' ' || local.back() == ' ')
        return fail(k_usage, "the local file name has leading or trailing blanks: '" + local + "'");
    // The library takes whichever name holds "tftp://" for the URL.
    if (local.find("tftp://") != std::string::npos)
        return fail(k_usage, "not a local file name (it holds \"tftp://\"): " + local);
    if (local.size() > TFTPC_NAME_MAX) return fail(k_usage, "local file name longer than 128 characters: " + local);
    return -1;
}

// The library makes a relative destination absolute from a working
// directory of up to 127 characters (a longer one leaves it relative) and
// refuses it, without a reason in errno, when that comes out longer than
// its names may be: its own building block says so before anything starts.
int check_absolute(const std::string &local)
{
    char cwd[TFTPC_NAME_MAX];
    if (local[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr) return -1;
    tftp_tran_t req;
    tftp_tran_init(&req, -1, 0, 0, nullptr, 0);
    memcpy(req.dst_file, local.c_str(), local.size() + 1); // at most 128 characters: checked
    if (tftp_get_absolute_patch_file(&req, cwd) == 0) return -1;
    return fail(k_usage, "the absolute path of " + local + " is longer than " CLI_TEXT(TFTPC_NAME_MAX) " characters");
}

int upload_readable(const std::string &local)
{
    int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat sb;
    bool is_dir = fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode);
    close(fd);
    return is_dir ? EISDIR : 0;
}

std::string trim_blanks(const std::string &s)
{
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Console mode, debug switch and the VRF index to use (-1 = none).
int prepare(const Options &o, int &vrf)
{
    // Interactive also with -q, so that the library still watches for
    // Ctrl+C. Its console output (prompt, marks) never goes to standard
    // output, and only to a terminal: not into files or cron mail.
    tftpc_set_mode(1);
    tftpc_host_console(!o.quiet && isatty(STDERR_FILENO) == 1 ? STDERR_FILENO : -1);
    tftpc_debug(o.debug ? 1 : 0);
    vrf = -1;
    if (o.oob) {
        vrf = lsm_vrf_name2index(TFTPC_MGMT_VRF_NAME);
        if (vrf == -1) return fail(k_fail, "--oob: no management VRF (TFTPC_MGMT_VRF names no device)");
    } else if (!o.vrf.empty()) {
        if (o.vrf.find_first_not_of("0123456789") == std::string::npos) {
            long v;
            if (!parse_int(o.vrf, 1, INT_MAX, v)) return fail(k_usage, "--vrf " + o.vrf + ": not an index in 1-2147483647");
            vrf = (int)v;
        } else {
            vrf = lsm_vrf_name2index(o.vrf.c_str());
            if (vrf == -1) return fail(k_fail, "--vrf " + o.vrf + ": no VRF or device of that name");
        }
    }
    return -1;
}

namespace {

// The digest the download t must have (none for standard output unless
// asked): -1 with t.sha256 set, or the exit status.
int download_digest(const Options &o, transfer &t)
{
    ExpectedDigests want;
    int st = want.load(o);
    if (st < 0) st = want.find(std::string(t.name ? t.name : "get") + " " + t.url, t.fd >= 0 ? "" : t.local, t.parts, t.sha256);
    return st;
}

// A transfer between a URL and standard input or output.
int run_stream(const Options &o, transfer t)
{
    int st;
    if (t.what == transfer::get && (st = download_digest(o, t)) >= 0) return st;
    int vrf;
    st = prepare(o, vrf);
    if (st >= 0) return st;
    return run_transfer(t, vrf, o);
}

} // namespace

int cmd_get(const Options &o)
{
    const std::string &url = o.args[0];
    tftpc_url_t parts;
    int st = check_url(url, parts);
    if (st >= 0) return st;
    std::string local;
    if (o.args.size() > 1) {
        local = o.args[1];
        if (local == k_stdio) return run_stream(o, {transfer::get, url, "standard output", parts, STDOUT_FILENO});
    } else {
        const std::string path = parts.path;
        local = trim_blanks(path.substr(path.rfind('/') + 1));
        if (local.empty() || local == "." || local == "..")
            return fail(k_usage, "the URL names no file to store under its name; give LOCAL: " + url);
    }
    if ((st = check_local(local)) >= 0 || (st = check_absolute(local)) >= 0) return st;
    transfer t{transfer::get, url, local, parts};
    if ((st = download_digest(o, t)) >= 0) return st;
    int vrf;
    if ((st = prepare(o, vrf)) >= 0) return st;

    return run_transfer(t, vrf, o);
}

int cmd_put(const Options &o)
{
    const std::string &local = o.args[0];
    std::string url = o.args[1];
    tftpc_url_t parts;
    int st;
    if (local == k_stdio) {
        if ((st = check_url(url, parts)) >= 0) return st;
        return run_stream(o, {transfer::put, url, "standard input", parts, STDIN_FILENO});
    }
    if ((st = check_local(local)) >= 0 || (st = check_url(url, parts)) >= 0) return st;
    // A URL that ends in '/' names a directory: the file keeps its own name
    // there, as other URL clients do.
    if (url.back() == '/') {
        url += local.substr(local.rfind('/') + 1);
        if ((st = check_url(url, parts)) >= 0) return st;
    }
    // Refuse what the upload could only discover after its request reached
    // the server (which may then have created or truncated the remote file).
    if (int e = upload_readable(local)) return fail(k_local, "put " + url + ": cannot read " + local + ": " + strerror(e));
    int vrf;
    if ((st = prepare(o, vrf)) >= 0) return st;

    return run_transfer({transfer::put, url, local, parts}, vrf, o);
}

int cmd_size(const Options &o)
{
    const std::string &url = o.args[0];
    tftpc_url_t parts;
    int st = check_url(url, parts);
    if (st >= 0) return st;
    int vrf;
    if ((st = prepare(o, vrf)) >= 0) return st;
    return run_transfer({transfer::size, url, "", parts}, vrf, o);
}

int cmd_cat(const Options &o)
{
    tftpc_url_t parts;
    int st = check_url(o.args[0], parts);
    if (st >= 0) return st;
    return run_stream(o, {transfer::get, o.args[0], "standard output", parts, STDOUT_FILENO, "cat"});
}

int cmd_write(const Options &o)
{
    tftpc_url_t parts;
    int st = check_url(o.args[0], parts);
    if (st >= 0) return st;
    return run_stream(o, {transfer::put, o.args[0], "standard input", parts, STDIN_FILENO, "write"});
}

} // namespace cli
