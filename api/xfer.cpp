// The per-call transfer interface: options record, download, upload and
// size pretest, each with its whole state in the call.
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "config/config.h"
#include "api/xfer.h"
#include "config/diag.h"
#include "engine/fileio.h"
#include "engine/settings.h"
#include "engine/trans.h"
#include "frontend/frontend.h"
#include "frontend/parse_url.h"
#include "frontend/zone.h"

namespace {

constexpr int32_t kTimeoutMin = TFTPC_XFER_MIN_TIMEOUT, kTimeoutMax = TFTPC_XFER_MAX_TIMEOUT;
constexpr int32_t kRetryMax = TFTPC_XFER_MAX_RETRY;
constexpr int32_t kBlkMin = TFTPC_XFER_MIN_BLKSIZE, kBlkMax = TFTPC_XFER_MAX_BLKSIZE;

bool in_range(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

// The caller's record over the defaults: a caller built against an older,
// shorter record gets the defaults for what it does not know.
bool take_opts(const tftpc_xfer_opts_t *o, tftpc_xfer_opts_t *out)
{
    if (o && o->size < offsetof(tftpc_xfer_opts_t, vrf_index) + sizeof o->vrf_index) return false;
    // The configuration file is read only for what the caller's record lacks.
    if (!o || o->size < sizeof *out) tftpc_xfer_opts_init(out);
    if (!o) return true;
    memcpy(out, o, o->size < sizeof *out ? o->size : sizeof *out);
    out->size = sizeof *out;
    return true;
}

bool opts_ok(const tftpc_xfer_opts_t &o)
{
    return in_range(o.timeout, kTimeoutMin, kTimeoutMax) && in_range(o.retry, 0, kRetryMax) && o.port != 0 &&
           in_range(o.blksize, kBlkMin, kBlkMax) && o.vrf_index >= -1 && o.cancel_fd >= -1 &&
           o.adaptive_timer <= 1 && memchr(o.source_if, '\0', sizeof o.source_if) != nullptr &&
           (o.source.ss_family == AF_UNSPEC || o.source.ss_family == AF_INET || o.source.ss_family == AF_INET6);
}

bool name_ok(const char *s) { return s && s[0] != '\0' && strnlen(s, TFTPC_NAME_SIZE) <= TFTPC_NAME_MAX; }

// The source address of a request to server: the record's address, or
// the first address of its interface in the server's family.
int source_for(const tftpc_xfer_opts_t &o, const struct sockaddr_storage &server, struct sockaddr_storage *src)
{
    memset(src, 0, sizeof *src);
    if (o.source_if[0] != '\0') {
        const int index = (int)if_nametoindex(o.source_if);
        if (index <= 0) return ENODEV;
        if (server.ss_family == AF_INET) {
            uint32_t ip = lsm_netif_get_first_ip_by_index(index);
            if (ip == 0) return EADDRNOTAVAIL;
            auto *in = reinterpret_cast<sockaddr_in *>(src);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = ip;
        } else {
            uint8_t ip6[16] = {};
            if (lsm_ipv6_get_first_addr(index, ip6) == 0) return EADDRNOTAVAIL;
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(src);
            in6->sin6_family = AF_INET6;
            memcpy(&in6->sin6_addr, ip6, sizeof ip6);
        }
        return 0;
    }
    if (o.source.ss_family == AF_UNSPEC) return 0;
    if (o.source.ss_family != server.ss_family) return EINVAL;
    *src = o.source;
    return 0;
}

// What one call keeps: its options, settings, results and request, and
// the download's running state the existing calls keep process-wide.
struct call {
    tftpc_xfer_opts_t o;
    tftp_settings set;
    tftp_call_out out;
    tftp_tran_t req;
    tftp_url url;
    char dev_name[TFTP_DEV_NAME_SIZE];
    int32_t write_count;
};

// Checks everything, resolves the server and fills the request; 0 or an
// errno value. Runs with the call's switches already, so its lines follow
// them.
int prepare(call &c, const tftpc_xfer_opts_t *o, const char *url, const char *local, int operation)
{
    if (!take_opts(o, &c.o) || !opts_ok(c.o)) return EINVAL;
    if (!url || strnlen(url, 2 * TFTPC_NAME_SIZE + 16) > 2 * TFTPC_NAME_MAX + 16) return EINVAL;
    if (local && !name_ok(local)) return EINVAL;
    if (!tftp_parse_url(url, &c.url)) return EINVAL;

    tftp_settings &s = c.set;
    s.port = c.url.port ? c.url.port : c.o.port;
    s.blksize = c.o.blksize;
    s.opt_timeout = c.o.timeout;
    s.options = !c.o.no_options;
    s.max_block = c.o.blksize > TFTPC_MAX_BLKSIZE ? c.o.blksize : TFTPC_MAX_BLKSIZE;
    // Measured for the result; the statistics file belongs to the existing calls.
    s.gates.stats = true;
    s.save_stats = false;
    s.tune_writeback = c.o.tune_writeback != 0;
    s.fail_fast = c.o.fail_fast != 0;
    s.gates.log = c.o.debug != 0;
    s.window = c.o.window;
    s.adaptive = c.o.adaptive_timer != 0;
    s.gates.console = !c.o.quiet;
    s.sliced = true;
    s.cancel = c.o.cancel;
    s.cancel_fd = c.o.cancel_fd;
    s.progress = c.o.progress;
    s.progress_arg = c.o.progress_arg;
    // Only a download has data to verify and tap; the size query stores none.
    if (operation == 2) {
        s.verify = c.o.verify;
        s.verify_arg = c.o.verify_arg;
        s.on_data = c.o.on_data;
        s.on_data_arg = c.o.on_data_arg;
    }
    s.callback_ms = -1;
    s.keep_timeout = true;
    s.stats_laps = true;
    s.path_fallback = true;
    s.out = &c.out;
    s.dev_name = c.dev_name;
    s.write_count = &c.write_count;
    s.write_piece = TFTP_WRITE_PIECE;
    s.read_chunk = TFTP_READ_CHUNK;
    if (!s.gates.log) {
        // The configuration's log switch counts too, read from the file.
        tftpc_cfg_t cfg{};
        if (tftp_load_config(&cfg) == (ssize_t)sizeof cfg) s.gates.log = cfg.log_on != 0;
    }

    tftp_tran_init(&c.req, c.o.vrf_index, c.o.timeout, c.o.retry, nullptr, 0);
    if (tftp_resolve_url(c.url, (uint16_t)s.port, &c.req.server_addr) != 0) return errno;
    if (int e = tftp_zone_fit(c.req.server_addr, c.o.vrf_index, c.o.source_if, &c.o.source)) return e;
    if (int e = source_for(c.o, c.req.server_addr, &c.req.source_addr)) return e;
    c.req.operation = operation;
    char *remote = operation == 1 ? c.req.dst_file : c.req.src_file;
    memcpy(remote, c.url.path.data(), c.url.path.size());
    remote[c.url.path.size()] = '\0';
    if (local) {
        char *field = operation == 1 ? c.req.src_file : c.req.dst_file;
        memcpy(field, local, strlen(local) + 1);
    }
    return 0;
}

bool result_ok(const tftpc_xfer_result_t *r)
{
    return !r || r->size >= offsetof(tftpc_xfer_result_t, error) + sizeof r->error;
}

// Ends a call with err (0: success): the caller's result record, as far as
// its size says it reaches, and errno.
int finish(const call &c, int err, tftpc_xfer_result_t *r)
{
    if (r) {
        tftpc_xfer_result_t full{};
        full.size = r->size;
        full.error = err;
        full.bytes = c.out.bytes;
        full.tsize = c.out.tsize;
        full.tsize_known = c.out.tsize_known;
        full.server_code = c.out.server_code;
        memcpy(full.server_text, c.out.server_text, sizeof full.server_text);
        full.stats = c.out.stats;
        full.server = c.req.server_addr;
        memcpy(full.bad_option, c.out.bad_option, sizeof full.bad_option);
        memcpy(full.bad_option_value, c.out.bad_value, sizeof full.bad_option_value);
        full.bad_option_asked = (uint32_t)c.out.bad_asked;
        full.server_heard = c.out.heard;
        full.size_contradicted = c.out.size_contradicted;
        full.idle_ms = c.out.idle_ms;
        full.blksize = (uint32_t)c.out.blksize;
        full.window = (uint32_t)c.out.window;
        memcpy(r, &full, r->size < sizeof full ? r->size : sizeof full);
    }
    errno = err;
    return err ? -1 : 0;
}

// Runs one call: prepare, then the transfer, with the call's own switches;
// on the caller's descriptor fd instead of local when fd is not -1.
int run(const tftpc_xfer_opts_t *o, const char *url, const char *local, int operation, tftpc_xfer_result_t *r,
        int (*transfer)(call &), const int *fd = nullptr)
{
    if (!result_ok(r)) {
        errno = EINVAL;
        return -1;
    }
    call c{};
    c.out.server_code = -1;
    // Silent until the options say otherwise.
    c.set.cancel_fd = -1;
    tftp_gates_scope scope(&c.set.gates);
    c.set.fd_given = fd != nullptr;
    c.set.local_fd = fd ? *fd : -1;
    // Only the size query (operation 0) has no local name.
    int err = operation == 0 || local || c.set.fd_given ? prepare(c, o, url, local, operation) : EINVAL;
    if (err == 0 && fd) err = tftp_fd_fit(*fd, operation == 2);
    if (err == 0) {
        errno = 0; // a failure below always sets its own reason
        if (transfer(c) != 0) err = errno ? errno : EIO;
    }
    return finish(c, err, r);
}

} // namespace

extern "C" int tftpc_xfer_opts_init(tftpc_xfer_opts_t *o)
{
    if (!o) {
        errno = EINVAL;
        return -1;
    }
    const int saved = errno;
    memset(o, 0, sizeof *o);
    o->size = sizeof *o;
    o->vrf_index = -1;
    o->timeout = 1;
    o->retry = TFTPC_SHORT_RETRY;
    o->fail_fast = 1;
    o->cancel_fd = -1;
    o->port = TFTPC_DEFAULT_PORT;
    o->blksize = TFTPC_DEFAULT_BLKSIZE;
    o->source.ss_family = AF_UNSPEC;

    // The configuration file's values where they are usable, as the
    // existing calls derive them; an unreadable file leaves the defaults.
    tftpc_cfg_t cfg{};
    if (tftp_load_config(&cfg) != (ssize_t)sizeof cfg) memset(&cfg, 0, sizeof cfg);
    if (in_range(cfg.port, TFTPC_MIN_PORT, TFTPC_MAX_PORT)) o->port = (uint16_t)cfg.port;
    // The file's option timeout, which these calls also wait for each reply.
    if (in_range(cfg.timeout, TFTPC_MIN_TIMEOUT, TFTPC_MAX_TIMEOUT)) o->timeout = cfg.timeout;
    o->no_options = cfg.option_off != 0;
    // The file allows blocks from 1 byte; below 8 the default is used.
    if (in_range(cfg.blksize, kBlkMin, TFTPC_MAX_BLKSIZE)) o->blksize = (uint16_t)cfg.blksize;
    if (cfg.source_ifindex != 0) {
        char name[IF_NAMESIZE];
        if (if_indextoname((unsigned)cfg.source_ifindex, name)) {
            static_assert(sizeof o->source_if == IF_NAMESIZE, "an interface name fits");
            memcpy(o->source_if, name, sizeof name);
        }
    } else if (!tftpc_is_addr_empty(&cfg.source_addr)) {
        o->source = cfg.source_addr;
    }
    errno = saved;
    return 0;
}

extern "C" int tftpc_get(const char *url, const char *local, const tftpc_xfer_opts_t *o, tftpc_xfer_result_t *r)
{
    return run(o, url, local, 2, r, [](call &c) {
        // A link keeps being a link: the file it names is replaced.
        if (tftp_follow_dst_link(c.req.dst_file) != 0) return -1;
        // The copy driver's placement: staging file, fsync, rename. It
        // makes a relative name absolute, which must still fit a name.
        if (c.req.dst_file[0] != '/') {
            char cwd[TFTPC_NAME_MAX];
            if (getcwd(cwd, sizeof cwd) &&
                strlen(cwd) + 1 + strlen(c.req.dst_file) > TFTPC_NAME_MAX) {
                errno = ENAMETOOLONG;
                return -1;
            }
        }
        return tftp_fetch_placed(&c.req, &c.set) == 0 ? 0 : -1;
    });
}

namespace {

int upload(call &c)
{
    uint32_t len = 0;
    return tftp_run(&c.req, &c.set, &len, 1, "octet", nullptr);
}

} // namespace

extern "C" int tftpc_put(const char *local, const char *url, const tftpc_xfer_opts_t *o, tftpc_xfer_result_t *r)
{
    return run(o, url, local, 1, r, upload);
}

int tftp_xfer_on_fd(const tftpc_xfer_opts_t *o, const char *url, int fd, int operation, tftpc_xfer_result_t *r)
{
    if (operation == 2) return run(o, url, nullptr, 2, r, [](call &c) { return tftp_fetch_to_fd(&c.req, &c.set); }, &fd);
    return run(o, url, nullptr, 1, r, upload, &fd);
}

extern "C" int tftpc_size(const char *url, const tftpc_xfer_opts_t *o, tftpc_xfer_result_t *r)
{
    return run(o, url, nullptr, 0, r, [](call &c) {
        uint32_t size32 = 0, len = 0;
        c.req.operation = 2; // a download's request, which asks for tsize
        c.req.pretest = 1;
        c.req.file_size = &size32;
        c.set.size_only = true;
        return tftp_run(&c.req, &c.set, &len, 2, "octet", nullptr);
    });
}
