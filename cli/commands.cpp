// The transfer commands: get, put, size (copy and pretest calls) and cat,
// write (virtual files).
#include <climits>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/tool.h"
#include "host/tftpc_host_linux.h"
#include "tftpc.h"

namespace cli {

namespace {

// "tftpc: <what>: <the library's text for err>".
int library_failure(const std::string &what, int err, int status = k_fail)
{
    if (err == 0) return fail(status, what + ": failed (the library gave no reason; -d shows its log)");
    errno = err;
    return fail(status, what + ": " + tftpc_strerror());
}

// The end of a library call that a signal interrupted, or -1 when none
// did: status 128 + the signal. A cancel without a signal of ours is a
// SIGINT the host took itself.
int interrupted(const std::string &what, int r, int err, int sig)
{
    if (sig == 0 && r != 0 && err == ECANCELED) sig = SIGINT;
    if (sig == 0) return -1;
    if (r == 0) return fail(128 + sig, what + ": interrupted after the transfer completed");
    return library_failure(what, err, 128 + sig);
}

int check_url(const std::string &url)
{
    if (url.compare(0, 7, "tftp://") != 0) return fail(k_usage, "not a tftp:// URL: " + url);
    if (url.size() > TFTPC_NAME_MAX) return fail(k_usage, "URL longer than 128 characters: " + url);
    return -1;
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

// The library makes a relative destination absolute and refuses it when
// that is longer than 128 characters, without a reason in errno.
int check_absolute(const std::string &local)
{
    if (local[0] == '/') return -1;
    char cwd[128];
    if (getcwd(cwd, sizeof cwd) == nullptr) return -1; // the library then keeps it relative
    size_t len = strcmp(cwd, "/") == 0 ? 1 + local.size() : strlen(cwd) + 1 + local.size();
    if (len > TFTPC_NAME_MAX)
        return fail(k_usage, "the absolute path of " + local + " is longer than 128 characters");
    return -1;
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
    // Ctrl+C; the host then discards what it prints.
    tftpc_set_mode(1);
    tftpc_host_console(o.quiet ? -1 : STDOUT_FILENO);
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

bool write_all(int fd, const char *p, size_t n, ssize_t (*wr)(int, const void *, size_t))
{
    while (n > 0) {
        ssize_t w = wr(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

ssize_t plain_write(int fd, const void *p, size_t n) { return write(fd, p, n); }

// The local copy of an open virtual file.
std::string local_copy(int fd)
{
    for (tftpc_list_t *l = tftpc_vf_list.next; l != &tftpc_vf_list; l = l->next) {
        tftpc_vf_t *vf = reinterpret_cast<tftpc_vf_t *>(l);
        if (vf->fd == fd) return vf->local_file;
    }
    return "";
}

// Drops a virtual file opened for writing without uploading it: with its
// temporary file gone, the upload at close fails before any packet is sent.
bool drop_write_file(int fd, int (*close_fn)(int))
{
    std::string local = local_copy(fd);
    if (local.empty()) return false;
    unlink(local.c_str());
    close_fn(fd);
    own_file("");
    return true;
}

} // namespace

int cmd_get(const Options &o)
{
    const std::string &url = o.args[0];
    int st = check_url(url);
    if (st >= 0) return st;
    std::string local;
    if (o.args.size() > 1) {
        local = o.args[1];
    } else {
        local = trim_blanks(url.substr(url.rfind('/') + 1));
        if (local.empty() || local == "." || local == "..")
            return fail(k_usage, "the URL names no file to store under its name; give LOCAL: " + url);
    }
    if ((st = check_local(local)) >= 0 || (st = check_absolute(local)) >= 0) return st;
    int vrf;
    if ((st = prepare(o, vrf)) >= 0) return st;

    interrupt_note("get " + url + ": interrupted");
    int r, err, sig;
    {
        library_call call;
        errno = 0;
        r = tftpc_copy_without_cache_ext(url.c_str(), local.c_str(), vrf, o.timeout, o.retry);
        err = errno;
        sig = call.finish();
    }
    if ((st = interrupted("get " + url, r, err, sig)) >= 0) return st;
    if (r != 0) return library_failure("get " + url, err);
    return k_ok;
}

int cmd_put(const Options &o)
{
    const std::string &local = o.args[0];
    const std::string &url = o.args[1];
    int st;
    if ((st = check_local(local)) >= 0 || (st = check_url(url)) >= 0) return st;
    // Refuse what the upload could only discover after its request reached
    // the server (which may then have created or truncated the remote file).
    int fd = open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(k_fail, "put: cannot read " + local + ": " + strerror(errno));
    struct stat sb;
    bool is_dir = fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode);
    close(fd);
    if (is_dir) return fail(k_fail, "put: cannot read " + local + ": " + strerror(EISDIR));
    int vrf;
    if ((st = prepare(o, vrf)) >= 0) return st;

    interrupt_note("put " + url + ": interrupted");
    int r, err, sig;
    {
        library_call call;
        errno = 0;
        r = tftpc_copy_without_cache_ext(local.c_str(), url.c_str(), vrf, o.timeout, o.retry);
        err = errno;
        sig = call.finish();
    }
    if ((st = interrupted("put " + url, r, err, sig)) >= 0) return st;
    if (r != 0) return library_failure("put " + url, err);
    return k_ok;
}

int cmd_size(const Options &o)
{
    const std::string &url = o.args[0];
    int st = check_url(url);
    if (st >= 0) return st;
    int vrf;
    if ((st = prepare(o, vrf)) >= 0) return st;
    // The pretest stages next to a destination and removes the staging
    // file; no destination is created. Both live in a directory of the
    // tool's own, which an interrupt removes with whatever is in it.
    const char *tmp = getenv("TMPDIR");
    if (tmp == nullptr || tmp[0] != '/' || strlen(tmp) > 80) tmp = "/tmp";
    std::string dir = std::string(tmp) + "/.tftpc-size-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return fail(k_fail, "size: cannot make a directory in " + std::string(tmp) + ": " + strerror(errno));
    own_dir(dir);
    std::string dst = dir + "/size";

    unsigned int size = 0;
    // The pretest never watches the console: an interrupt ends the tool at
    // once.
    interrupt_note("size " + url + ": interrupted");
    errno = 0;
    int r = tftpc_copy_without_cache_pretest(url.c_str(), dst.c_str(), vrf, o.timeout, o.retry, &size);
    int err = errno;
    own_dir("");
    remove_dir(dir.c_str());
    if (r != 0) return library_failure("size " + url, err);
    printf("%u\n", size);
    return k_ok;
}

int cmd_cat(const Options &o)
{
    const std::string &url = o.args[0];
    int st = check_url(url);
    if (st >= 0) return st;
    int vrf;
    if ((st = prepare(o, vrf)) >= 0) return st;
    ssize_t (*rd)(int, void *, size_t) = o.oob ? oobtftpc_read : tftpc_read;
    int (*close_fn)(int) = o.oob ? oobtftpc_close : tftpc_close;
    // Standard output carries only the file's data.
    tftpc_host_console(o.quiet ? -1 : STDERR_FILENO);

    interrupt_note("cat " + url + ": interrupted");
    int fd, err, sig;
    {
        library_call call;
        errno = 0;
        fd = o.oob ? oobtftpc_open_ext(url.c_str(), O_RDONLY, o.timeout, o.retry)
                   : tftpc_open_ext(url.c_str(), O_RDONLY, o.timeout, o.retry, vrf);
        err = errno;
        if (fd >= 0) own_file(local_copy(fd));
        sig = call.finish();
    }
    if (fd >= 0 && sig != 0) {
        close_fn(fd); // a read file: only removes the local copy
        own_file("");
        return fail(128 + sig, "cat " + url + ": interrupted");
    }
    if ((st = interrupted("cat " + url, fd < 0 ? -1 : 0, err, sig)) >= 0) return st;
    if (fd < 0) return library_failure("cat " + url, err);

    // From here an interrupt ends the tool at once and removes the copy,
    // also while standard output is full and the write waits.
    std::string problem;
    static char buf[65536];
    for (;;) {
        ssize_t n = rd(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = "cat " + url + ": reading the local copy: " + strerror(errno);
            break;
        }
        if (n == 0) break;
        if (!write_all(STDOUT_FILENO, buf, (size_t)n, plain_write)) {
            problem = std::string("cat ") + url + ": writing standard output: " + strerror(errno);
            break;
        }
    }
    close_fn(fd);
    own_file("");
    if (!problem.empty()) return fail(k_fail, problem);
    return k_ok;
}

int cmd_write(const Options &o)
{
    const std::string &url = o.args[0];
    int st = check_url(url);
    if (st >= 0) return st;
    int vrf;
    if ((st = prepare(o, vrf)) >= 0) return st;
    ssize_t (*wr)(int, const void *, size_t) = o.oob ? oobtftpc_write : tftpc_write;
    int (*close_fn)(int) = o.oob ? oobtftpc_close : tftpc_close;

    const std::string nothing = "write " + url + ": interrupted; nothing was uploaded";
    interrupt_note(nothing);
    int fd, err, sig;
    {
        library_call call;
        errno = 0;
        // A write file ignores timeout and retry: its upload at close uses 1 and 30.
        fd = o.oob ? oobtftpc_open(url.c_str(), O_WRONLY) : tftpc_open_ext(url.c_str(), O_WRONLY, 1, 30, vrf);
        err = errno;
        if (fd >= 0) own_file(local_copy(fd));
        sig = call.finish();
    }
    if (fd >= 0 && sig != 0) {
        drop_write_file(fd, close_fn);
        return fail(128 + sig, nothing);
    }
    if (fd < 0) return library_failure("write " + url, err);

    // Reading standard input may wait for ever: an interrupt here ends the
    // tool at once and removes the temporary file.
    std::string problem;
    static char buf[65536];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            problem = std::string("write ") + url + ": reading standard input: " + strerror(errno) +
                      "; nothing was uploaded";
            break;
        }
        if (n == 0) break;
        if (!write_all(fd, buf, (size_t)n, wr)) {
            problem = std::string("write ") + url + ": storing the data locally: " + strerror(errno) +
                      "; nothing was uploaded";
            break;
        }
    }
    if (!problem.empty()) {
        if (!drop_write_file(fd, close_fn)) problem += " (its temporary file stays)";
        return fail(k_fail, problem);
    }

    interrupt_note("write " + url + ": interrupted");
    int r;
    {
        library_call call;
        errno = 0;
        r = close_fn(fd); // uploads, then removes the temporary file
        err = errno;
        sig = call.finish();
    }
    own_file("");
    if ((st = interrupted("write " + url, r, err, sig)) >= 0) return st;
    if (r != 0) return library_failure("write " + url, err);
    return k_ok;
}

} // namespace cli
